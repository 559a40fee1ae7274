/*
 * Keeps a recorder's episodes in a ledger of day files and copies that ledger to a save location,
 * doing the disk and network work on two background threads. The public calls queue jobs; the
 * appender thread takes them in order, writes the lines and hands copy requests on to the
 * publisher thread. Both threads work on one shared state, which they co-own so that a slow one
 * can outlive the ledger object. Queueing calls do nothing before start(), and a stopped ledger
 * can't be started again. Repeated write or copy failures are reported once when they begin and
 * once when they end.
 */
#include "recorder/RecorderLedger.h"

#include "archive/CallRecord.h"
#include "archive/RecorderStatus.h"
#include "archive/RecordingName.h"
#include "archive/SmbFolder.h"
#include "delivery/Credentials.h"
#include "delivery/SaveLocation.h"
#include "delivery/SmbClient.h"
#include "recorder/TelqFolder.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace telq {

namespace {

// Of an earlier run's episodes, those of the last days are looked at: a recording left longer
// than that is saved without one.
constexpr std::size_t kDaysLookedBack = 31;

// How far a recording's name may be from its episode's start: the capture names its file a
// moment after the start (the device's opening can take seconds), within the same second or two.
constexpr std::time_t kStartBeforeName = 30;
// The slack the other way: an episode whose start lies up to 2 seconds after the time in the name
// still matches.
constexpr std::time_t kNameAfterStart = 2;

// An episode line with no saved or dropped line naming it yet. `seq` is the line's own number, by
// which later lines refer to it; `startMs` is the start in milliseconds, or 0 if the line held no
// whole number there.
struct OpenEpisode {
    std::uint64_t seq = 0;
    std::int64_t startMs = 0;
};

// The episodes the ledger in `linesDir` leaves open, in the order they were written.
std::vector<OpenEpisode> openEpisodes(const std::string& linesDir) {
    namespace fs = std::filesystem;
    std::vector<std::string> days;
    std::error_code ec;
    // With the error code passed in, a folder that can't be opened yields no entries instead of
    // throwing, so the result is then empty.
    for (const auto& e : fs::directory_iterator(linesDir, ec))
        if (e.path().extension() == ".jsonl")
            days.push_back(e.path().string());
    // Paths are sorted as text, so this relies on day names that sort by date. With 40 files the
    // first 9 are dropped and the last 31 are read.
    std::sort(days.begin(), days.end());
    if (days.size() > kDaysLookedBack)
        days.erase(days.begin(), days.end() - static_cast<std::ptrdiff_t>(kDaysLookedBack));
    std::vector<OpenEpisode> open;
    for (const std::string& day : days) {
        std::ifstream in(day, std::ios::binary);
        for (std::string text; std::getline(in, text);) {
            std::string error;
            // A line that doesn't parse, such as one cut short, is skipped; the rest of the day
            // still counts.
            const auto line = archive::parseLedgerLine(text, error);
            if (!line)
                continue;
            const nlohmann::json& f = line->fields;
            // Gives nothing for a field that is missing or not an integer, so a malformed line
            // can't make the json library throw here.
            const auto number = [&f](const char* name) -> std::optional<std::int64_t> {
                const auto it = f.find(name);
                if (it == f.end() || !it->is_number_integer())
                    return std::nullopt;
                return it->get<std::int64_t>();
            };
            if (line->event == archive::ledger_event::kEpisode) {
                // The field "episode" has two meanings: in an episode line it is the start in
                // milliseconds, in saved and dropped lines it is the `seq` of the episode line
                // they close.
                open.push_back({line->seq, number("episode").value_or(0)});
            } else if (line->event == archive::ledger_event::kSaved ||
                       line->event == archive::ledger_event::kDropped) {
                const auto named = number("episode");
                if (named)
                    std::erase_if(open, [&](const OpenEpisode& o) {
                        return static_cast<std::int64_t>(o.seq) == *named;
                    });
            }
        }
    }
    // Still in written order, which append() relies on when it searches from the back for the
    // latest match.
    return open;
}

// Splits milliseconds into whole seconds and the rest: 1700000000123 becomes 1700000000 s and 123
// ms.
std::string isoOfMs(std::int64_t ms) {
    return archive::isoLocalTime(static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000));
}

// An empty folder gets no separator, so the result doesn't start with a slash: "" and "a" give
// "a", "rec" and "a" give "rec/a".
std::string joined(const std::string& folder, const std::string& sub) {
    return folder.empty() ? sub : folder + "/" + sub;
}

} // namespace

// What the owner and both threads work on. Each thread holds a shared_ptr to it, so it lives until
// the last of them lets go, even after stop() has detached a thread.
struct RecorderLedger::Shared {
    Shared(std::string ini, std::function<void()> n, std::chrono::milliseconds t)
        : iniPath(std::move(ini)), notify(std::move(n)), timeout(t) {}

    // One queued request. LeftOpen and Publish write no line themselves; they go through the same
    // queue to keep their place among the jobs that do.
    struct Job {
        enum class Kind {
            Episode,
            LeftOpen,
            Saved,
            Dropped,
            Renamed,
            Publish
        } kind = Kind::Episode;
        Episode episode = 0;
        // Set for Episode jobs only; a left-open recording finds its start through its name
        // instead.
        std::int64_t startMs = 0;
        // Renamed uses this too, for the value of the line's "by" field.
        std::string text; // LeftOpen: the recording's name; Dropped: the reason; Publish: where
        Saved saved;      // Saved; Renamed: `call` the new name, `bytes` unused
        std::string from; // Renamed: the old name
        // Dropped only.
        double seconds = 0;
    };

    const std::string iniPath;
    // Called and cleared under `mutex`, so once it has been cleared no call to it is still
    // running.
    std::function<void()> notify; // cleared once the owner hears no more
    const std::chrono::milliseconds timeout;
    // Set by start() before the threads exist and not changed afterwards, which is why they read
    // it without the mutex.
    std::string pc;

    // Guards `notify` and the fields from `jobs` to `outcomes`. The groups marked as a thread's
    // own are touched by that thread alone and need no lock.
    std::mutex mutex;
    std::condition_variable wake;     // the appender's
    std::condition_variable wakeCopy; // the publisher's
    std::condition_variable ended;    // a thread ended
    std::condition_variable drained;  // the appender has done every job asked for
    std::deque<Job> jobs;
    // True while a job already taken off the queue is being carried out. Without it flush() would
    // see an empty queue and return before the last line was written.
    bool appending = false;
    bool stop = false;     // the appender ends once its jobs are done
    bool quitting = false; // no more copies
    bool appenderDone = false;
    // A single slot, not a queue: a request that arrives during a copy replaces the one waiting,
    // so a slow share doesn't pile up copies.
    std::optional<std::string> copyTo; // the save location to copy into next
    bool copyStop = false;
    bool publisherDone = false;
    std::vector<Outcome> outcomes;

    // The appender's own.
    std::optional<archive::LedgerWriter> writer;
    // Maps the handle given to the caller to the number of the ledger line. The handle is returned
    // at once, the number is known only after the line is written.
    std::map<Episode, std::uint64_t> seqOf;
    // Left by earlier runs; a LeftOpen job takes its match out so that no second recording can
    // claim it.
    std::vector<OpenEpisode> open;
    bool appendFailing = false;

    // The publisher's own.
    struct ShareCopy {
        std::string location;
        delivery::SaveLocation ledgerWhere, keysWhere;
        std::unique_ptr<archive::SmbFolder> ledger, keys;
        bool foldersChecked = false;
    };
    std::optional<ShareCopy> share;
    std::map<std::string, std::string> publishedSince; // location -> the newest day copied
    bool copyFailing = false;

    // Takes the mutex itself, so callers must not hold it. `notify` runs with the mutex held: a
    // callback that called takeOutcomes() directly would deadlock, so it should only signal the
    // owner.
    void told(bool failed, std::string text) {
        const std::lock_guard lock(mutex);
        outcomes.push_back({failed, std::move(text)});
        if (notify)
            notify();
    }

    void runAppender();
    void append(const Job& job);
    void runPublisher();
    // Copies the ledger into `location`; false with `why`.
    bool copyInto(const std::string& location, std::string& why);
};

void RecorderLedger::Shared::runAppender() {
    const archive::LedgerPlaces places = archive::ledgerPlacesForIni(iniPath, pc);
    {
        std::string error;
        archive::LedgerWriter w(places);
        // The writer is kept only if it opened. Otherwise append() writes nothing, but the loop
        // below still runs, so flush(), publish() and stop() keep working.
        if (w.open(error)) {
            writer.emplace(std::move(w));
            // Read before the first job is handled, so this run's own episodes can't be taken for
            // left-open ones.
            open = openEpisodes(places.linesDir());
        } else {
            told(true,
                 "台帳を開けません。録音は台帳なしで続けます：" + places.linesDir() + " " + error);
        }
    }
    std::unique_lock lock(mutex);
    while (true) {
        if (jobs.empty())
            drained.notify_all();
        // A stop doesn't cut the queue short: the loop ends only when it is also empty, so lines
        // asked for before the stop are still written unless stop() clears them.
        wake.wait(lock, [&] { return stop || !jobs.empty(); });
        if (jobs.empty())
            break;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        if (job.kind == Job::Kind::Publish) {
            // After the lines asked for before it, which are on the disk by now.
            if (!quitting) {
                copyTo = std::move(job.text);
                wakeCopy.notify_all();
            }
            continue;
        }
        appending = true;
        // The write happens without the lock, so callers can go on queueing while the disk is
        // slow.
        lock.unlock();
        append(job);
        lock.lock();
        appending = false;
    }
    // Set only after the last job. The lock is held until the function returns, so a waiter sees
    // all these flags together.
    appenderDone = true;
    drained.notify_all();
    // The last copy asked for is the publisher's last.
    copyStop = true;
    wakeCopy.notify_all();
    ended.notify_all();
}

void RecorderLedger::Shared::append(const Job& job) {
    using Kind = Job::Kind;
    // Ties a recording from an earlier run to its open episode, so that its later saved or dropped
    // line names the old line. If none matches, no number is stored and that line carries 0.
    if (job.kind == Kind::LeftOpen) {
        std::optional<std::time_t> began;
        if (const auto parsed = archive::parseRecordingName(job.text))
            began = archive::startTime(*parsed);
        // The last open one that began as the recording did: its name is the capture's time, a
        // moment after the start (an older one is some other episode's, cut off before it had a
        // file).
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            // With a name time of 1000 s, starts from 970 to 1002 s pass, while 969 and 1003 are
            // skipped. If the name can't be parsed there is no time to compare, and the last open
            // episode is taken.
            if (began && (it->startMs / 1000 > *began + kNameAfterStart ||
                          it->startMs / 1000 < *began - kStartBeforeName))
                continue;
            seqOf[job.episode] = it->seq;
            // A reverse iterator's base() points one element further on, so it is advanced first
            // to erase the element just matched. The erase invalidates `it`, hence the break.
            open.erase(std::next(it).base());
            break;
        }
        return;
    }
    if (!writer)
        return;
    // Gives 0 when the episode has no known line, for example because writing its episode line
    // failed.
    const auto seqOfEpisode = [&]() -> std::uint64_t {
        const auto it = seqOf.find(job.episode);
        return it == seqOf.end() ? 0 : it->second;
    };
    std::string_view event;
    nlohmann::json fields = nlohmann::json::object();
    switch (job.kind) {
    case Kind::Episode:
        event = archive::ledger_event::kEpisode;
        // Here the start time, not a line number; openEpisodes() reads it back as `startMs`.
        fields["episode"] = job.startMs;
        fields["start"] = isoOfMs(job.startMs);
        break;
    case Kind::Saved:
        event = archive::ledger_event::kSaved;
        fields["episode"] = seqOfEpisode();
        fields["call"] = job.saved.call;
        fields["bytes"] = job.saved.bytes;
        fields["sha256"] = job.saved.sha256;
        fields["record"] = job.saved.record;
        fields["record_sha256"] = job.saved.recordSha256;
        break;
    case Kind::Dropped:
        event = archive::ledger_event::kDropped;
        fields["episode"] = seqOfEpisode();
        fields["reason"] = job.text;
        fields["seconds"] = job.seconds;
        break;
    case Kind::Renamed:
        event = archive::ledger_event::kRenamed;
        fields["from"] = job.from;
        fields["to"] = job.saved.call;
        fields["record"] = job.saved.record;
        fields["record_sha256"] = job.saved.recordSha256;
        fields["by"] = job.text;
        break;
    // Neither gets here: LeftOpen returned above and runAppender() handles Publish itself.
    case Kind::LeftOpen:
    case Kind::Publish:
        return;
    }
    std::string error;
    const auto line = writer->append(event, fields, error);
    if (!line) {
        // The exchange returns the old flag, so only the first failure in a row is reported. The
        // failed line is not tried again.
        if (!std::exchange(appendFailing, true))
            told(true, "台帳に書き込めません：" + writer->places().linesDir() + " " + error);
        return;
    }
    if (std::exchange(appendFailing, false))
        told(false, "台帳に書き込めるようになりました：" + writer->places().linesDir());
    // Jobs run in order, so this number is in place before the same episode's saved or dropped job
    // looks it up.
    if (job.kind == Kind::Episode)
        seqOf[job.episode] = line->seq;
    else if (job.kind != Kind::Renamed)
        seqOf.erase(job.episode); // an episode ends once
}

// Runs on the publisher thread without the mutex, as it may wait long on a share. A local folder
// is written directly; a remote one goes through a connection kept between copies. Only a full
// success moves `publishedSince` forward, so a failed copy is repeated from the same day or an
// earlier one.
bool RecorderLedger::Shared::copyInto(const std::string& location, std::string& why) {
    const auto where = delivery::parseSaveLocation(location);
    if (!where) {
        why = "保存先の共有フォルダの指定が正しくありません。(" +
              delivery::withoutPassword(location) + ")";
        return false;
    }
    // The name becomes a folder of its own below the ledger folder, so it has to be usable as a
    // file name.
    if (!archive::fitsAFileName(pc, true)) {
        why = "この PC の名前（" + pc + "）は台帳の名前にできません";
        return false;
    }
    const archive::LedgerPlaces places = archive::ledgerPlacesForIni(iniPath, pc);
    // Days before the newest one copied have no lines to come (each line goes into today's).
    std::string newest;
    {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(places.linesDir(), ec))
            if (e.path().extension() == ".jsonl")
                newest = std::max(newest, e.path().stem().string());
    }
    const auto since = publishedSince.find(location);
    const std::string sinceDay = since == publishedSince.end() ? std::string() : since->second;
    const std::string ledgerSub = std::string(archive::kLedgerFolder) + "/" + pc;
    const std::string keysSub(archive::kKeysFolder);
    std::string error;
    if (!where->remote) {
        std::string path = where->local;
        // "/srv/rec//" becomes "/srv/rec", while the root "/" is kept.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        std::string failed;
        if (const int err =
                makeTelqFolders(path,
                                {std::string(archive::kTelqFolder),
                                 std::string(archive::kLedgerFolder), ledgerSub, keysSub},
                                failed);
            err != 0) {
            why = failed + ": " + std::strerror(err);
            return false;
        }
        archive::LocalFolder ledger(path + "/" + ledgerSub), keys(path + "/" + keysSub);
        if (!archive::publishLedger(places, ledger, keys, error, sinceDay)) {
            why = ledger.key() + ": " + error;
            return false;
        }
    } else {
        // The connection is reused only for the same location. Going from one share to another and
        // back builds it anew each time.
        if (!share || share->location != location) {
            delivery::CredentialsResult creds =
                delivery::readCredentials(delivery::credentialsPathFor(iniPath));
            if (!creds.error.empty()) {
                why = creds.error;
                return false;
            }
            ShareCopy s;
            s.location = location;
            s.ledgerWhere = *where;
            s.ledgerWhere.folder = joined(where->folder, ledgerSub);
            s.keysWhere = *where;
            s.keysWhere.folder = joined(where->folder, keysSub);
            s.ledger =
                std::make_unique<archive::SmbFolder>(s.ledgerWhere, creds.credentials, timeout);
            s.keys = std::make_unique<archive::SmbFolder>(s.keysWhere, creds.credentials, timeout);
            share = std::move(s);
            // A new connection starts with a full copy, since the share may have changed while it
            // was not in use.
            publishedSince.erase(location);
        }
        if (!share->foldersChecked) {
            // Made where they are missing (the save folder too, as the delivery makes it).
            delivery::CredentialsResult creds =
                delivery::readCredentials(delivery::credentialsPathFor(iniPath));
            const delivery::SmbClient client(creds.credentials, timeout);
            // If either folder fails, the connection is dropped, so the next copy reads the
            // credentials afresh and checks both again.
            for (const delivery::SaveLocation* w : {&share->ledgerWhere, &share->keysWhere})
                if (delivery::SmbResult made = client.checkFolder(*w); !made) {
                    why = w->url() + ": " + made.reason;
                    share.reset();
                    return false;
                }
            share->foldersChecked = true;
        }
        // `sinceDay` was read before the entry could be erased above, so the map is asked again;
        // after a new connection the old day must not be used.
        if (!archive::publishLedger(places, *share->ledger, *share->keys, error,
                                    publishedSince.count(location) ? sinceDay : std::string())) {
            why = share->ledgerWhere.url() + ": " + error;
            share.reset(); // the next copy connects anew and reads the credentials again
            return false;
        }
    }
    publishedSince[location] = newest;
    return true;
}

void RecorderLedger::Shared::runPublisher() {
    std::unique_lock lock(mutex);
    while (true) {
        // A waiting copy is tested before the stop: with both set, the copy is made first and the
        // loop ends on the next round.
        wakeCopy.wait(lock, [&] { return copyStop || copyTo; });
        if (!copyTo)
            break;
        const std::string location = std::move(*copyTo);
        // Moving out of an optional leaves it engaged, so without the reset the same slot would be
        // taken again as a request.
        copyTo.reset();
        lock.unlock();
        std::string why;
        const bool ok = copyInto(location, why);
        // The location may contain a password, so only this form goes into messages.
        const std::string where = delivery::withoutPassword(location);
        if (!ok && !std::exchange(copyFailing, true))
            told(true,
                 "台帳を保存先に書き込めません。次の間隔で再び書き込みます：" + where + " " + why);
        else if (ok && std::exchange(copyFailing, false))
            told(false, "台帳を保存先に書き込めるようになりました：" + where);
        lock.lock();
    }
    publisherDone = true;
    ended.notify_all();
}

RecorderLedger::RecorderLedger(std::string iniPath, std::function<void()> notify,
                               std::chrono::milliseconds timeout)
    : shared_(std::make_shared<Shared>(std::move(iniPath), std::move(notify), timeout)) {}

// Queued lines get up to a second to be written, but no further copy is begun. A copy already
// running may go on after the object is gone.
RecorderLedger::~RecorderLedger() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->quitting = true;
        shared_->copyTo.reset();
    }
    stop(std::chrono::seconds(1));
}

void RecorderLedger::start(const std::string& pc) {
    // Works once per object: after a stop `finished_` keeps new threads from being started on the
    // ended state.
    if (started() || finished_)
        return;
    shared_->pc = pc;
    appender_ = std::thread([s = shared_] { s->runAppender(); });
    publisher_ = std::thread([s = shared_] { s->runPublisher(); });
}

// Returns a handle at once, before anything is written, or 0 if the ledger isn't started. `next_`
// is changed outside the mutex, so calls that hand out handles must come from one thread.
RecorderLedger::Episode RecorderLedger::episode(std::int64_t startMs) {
    if (!started())
        return 0;
    Shared::Job job;
    job.kind = Shared::Job::Kind::Episode;
    job.episode = ++next_;
    job.startMs = startMs;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->wake.notify_all();
    return next_;
}

RecorderLedger::Episode RecorderLedger::leftOpen(const std::string& name) {
    if (!started())
        return 0;
    Shared::Job job;
    job.kind = Shared::Job::Kind::LeftOpen;
    job.episode = ++next_;
    job.text = name;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->wake.notify_all();
    return next_;
}

void RecorderLedger::saved(Episode episode, const Saved& call) {
    if (!started())
        return;
    Shared::Job job;
    job.kind = Shared::Job::Kind::Saved;
    job.episode = episode;
    job.saved = call;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->wake.notify_all();
}

void RecorderLedger::renamed(const std::string& from, const std::string& to,
                             const std::string& record, const std::string& recordSha256) {
    if (!started())
        return;
    Shared::Job job;
    job.kind = Shared::Job::Kind::Renamed;
    job.from = from;
    job.saved.call = to;
    job.saved.record = record;
    job.saved.recordSha256 = recordSha256;
    job.text = "memo";
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->wake.notify_all();
}

void RecorderLedger::dropped(Episode episode, std::string_view reason, double seconds) {
    if (!started())
        return;
    Shared::Job job;
    job.kind = Shared::Job::Kind::Dropped;
    job.episode = episode;
    job.text = reason;
    job.seconds = seconds;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->wake.notify_all();
}

// Goes through the job queue so that the copy contains the lines asked for before it.
void RecorderLedger::publish(const std::string& location) {
    if (!started())
        return;
    Shared::Job job;
    job.kind = Shared::Job::Kind::Publish;
    job.text = location;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->wake.notify_all();
}

// Waits for lines, not for copies: a Publish job counts as done once it is handed over. Returns
// false if the time runs out first, and true if the appender has ended.
bool RecorderLedger::flush(std::chrono::milliseconds wait) {
    if (!started())
        return true;
    std::unique_lock lock(shared_->mutex);
    return shared_->drained.wait_for(lock, wait, [&] {
        return shared_->appenderDone || (shared_->jobs.empty() && !shared_->appending);
    });
}

// Empties the list as it returns it, so each outcome is handed out once.
std::vector<RecorderLedger::Outcome> RecorderLedger::takeOutcomes() {
    const std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->outcomes, {});
}

void RecorderLedger::finish(const std::string& location, std::chrono::milliseconds wait) {
    if (!started())
        return;
    // Queued before the stop, so the last copy comes after all earlier lines. It and they share
    // the one time limit `wait`.
    publish(location);
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->notify = nullptr; // whatever happens from now on is told to no one
    }
    stop(wait);
}

void RecorderLedger::stop(std::chrono::milliseconds wait) {
    if (!started())
        return;
    Shared& s = *shared_;
    bool appended, copied;
    {
        std::unique_lock lock(s.mutex);
        s.stop = true;
        s.notify = nullptr;
        s.wake.notify_all();
        // Both threads signal `ended`, so the wait checks both flags; `wait` is the limit for the
        // two together.
        s.ended.wait_for(lock, wait, [&] { return s.appenderDone && s.publisherDone; });
        appended = s.appenderDone;
        copied = s.publisherDone;
        if (!appended) {
            // What is left is not written: the appender ends after the line it is at.
            s.jobs.clear();
            s.quitting = true;
        }
        // Reached also when the appender is stuck and can't pass the stop on. An idle publisher
        // then ends at once, a busy one after its current copy.
        if (!copied) {
            s.copyTo.reset();
            s.copyStop = true;
            s.wakeCopy.notify_all();
        }
    }
    // A thread still at the disk or on a share ends on its own; it holds its state.
    if (appended)
        appender_.join();
    else
        appender_.detach();
    // The flag is set at the very end of the thread, so this join is short; joining without it
    // could block for as long as the share does.
    if (copied)
        publisher_.join();
    else
        publisher_.detach();
    finished_ = true;
}

} // namespace telq

#include "recorder/StatusReporter.h"

#include "archive/Folder.h"
#include "archive/RecordingName.h"
#include "delivery/Credentials.h"
#include "delivery/Outbox.h"
#include "delivery/SaveLocation.h"
#include "delivery/SmbClient.h"
#include "recorder/TelqFolder.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace telq {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A text the record takes: at most what its reader takes, cut on a character boundary.
std::string capped(std::string_view text) {
    constexpr std::size_t kMax = 1024;
    if (text.size() <= kMax)
        return std::string(text);
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

// A time as the records write it, from the clock (with milliseconds where it is the system's).
std::string timeOf(const Clock& clock) {
    if (&clock == &Clock::system()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        return archive::isoLocalTime(static_cast<std::time_t>(ms / 1000),
                                     static_cast<int>(ms % 1000));
    }
    return archive::isoLocalTime(clock.now());
}

std::string dateOf(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char out[16];
    std::strftime(out, sizeof out, "%Y-%m-%d", &local);
    return out;
}

// One saved call as today's figures count it: keyed by its recording's start, so that a call
// met twice (noted at its save, found again in the folder, renamed by a memo) counts once.
struct SavedCall {
    std::string date; // of its start, YYYY-MM-DD
    std::int64_t talkFarMs = 0;
    std::int64_t talkNearMs = 0;
};

// The key and the day of the call named `name`; nothing for a name no recording has.
std::optional<std::pair<std::string, std::string>> callKey(const std::string& name) {
    const auto parsed = archive::parseRecordingName(name);
    if (!parsed)
        return std::nullopt;
    std::tm start = parsed->start;
    char key[32];
    std::strftime(key, sizeof key, "%Y%m%d%H%M%S", &start);
    return std::pair(std::string(key), dateOf(archive::startTime(*parsed)));
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct WriteResult {
    int err = 0; // 0 or an errno value
    std::string reason;
};

// Where the records go: a save folder's .telq/recorders.
class Place {
public:
    virtual ~Place() = default;
    virtual WriteResult write(const std::string& name, const std::string& bytes) = 0;
    // The record's place as people read it.
    virtual std::string where(const std::string& name) const = 0;
};

class LocalPlace : public Place {
public:
    explicit LocalPlace(std::string saveFolder)
        : save_(std::move(saveFolder)),
          recorders_(save_ + "/" + std::string(archive::kRecordersFolder)), folder_(recorders_) {}

    WriteResult write(const std::string& name, const std::string& bytes) override {
        std::string failed;
        if (const int err = makeTelqFolders(
                save_, {std::string(archive::kTelqFolder), std::string(archive::kRecordersFolder)},
                failed);
            err != 0)
            return {err, failed + ": " + std::strerror(err)};
        std::string error;
        errno = 0;
        if (!folder_.replace(name, bytes, error)) {
            const int err = errno != 0 ? errno : EIO;
            return {err, recorders_ + "/" + name + ": " + error};
        }
        return {};
    }
    std::string where(const std::string& name) const override { return recorders_ + "/" + name; }

private:
    std::string save_;
    std::string recorders_;
    archive::LocalFolder folder_;
};

class SharePlace : public Place {
public:
    SharePlace(const delivery::SaveLocation& save, std::optional<delivery::Credentials> creds,
               std::chrono::milliseconds timeout)
        : where_(save), client_(std::move(creds), timeout) {
        const std::string sub(archive::kRecordersFolder);
        where_.folder = save.folder.empty() ? sub : save.folder + "/" + sub;
    }

    WriteResult write(const std::string& name, const std::string& bytes) override {
        delivery::SmbResult r = client_.replace(where_, name, bytes);
        if (!r && !r.server) {
            // Most often the folders are not there yet: made (the save folder too, as the
            // delivery makes it), then once more.
            if (delivery::SmbResult made = client_.checkFolder(where_); !made)
                return {made.err, made.reason};
            r = client_.replace(where_, name, bytes);
        }
        return r ? WriteResult{} : WriteResult{r.err, r.reason};
    }
    std::string where(const std::string& name) const override { return where_.urlOf(name); }

private:
    delivery::SaveLocation where_;
    delivery::SmbClient client_;
};

// A place that cannot be used at all, and why.
class NoPlace : public Place {
public:
    NoPlace(std::string where, int err, std::string reason)
        : where_(std::move(where)), err_(err), reason_(std::move(reason)) {}
    WriteResult write(const std::string&, const std::string&) override { return {err_, reason_}; }
    std::string where(const std::string&) const override { return where_; }

private:
    std::string where_;
    int err_;
    std::string reason_;
};

std::unique_ptr<Place> placeFor(const std::string& location, const StatusPlaces& places) {
    const auto where = delivery::parseSaveLocation(location);
    if (!where)
        return std::make_unique<NoPlace>(delivery::withoutPassword(location), EINVAL,
                                         "保存先の共有フォルダの指定が正しくありません。(" +
                                             delivery::withoutPassword(location) + ")");
    if (!where->remote) {
        std::string path = where->local;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return std::make_unique<LocalPlace>(path);
    }
    delivery::CredentialsResult creds =
        delivery::readCredentials(delivery::credentialsPathFor(places.iniPath));
    if (!creds.error.empty())
        return std::make_unique<NoPlace>(where->url(), EACCES, creds.error);
    return std::make_unique<SharePlace>(*where, std::move(creds.credentials), places.timeout);
}

} // namespace

struct StatusReporter::Shared {
    Shared(const Clock& c, StatusPlaces p, std::function<void()> n)
        : clock(c), places(std::move(p)), notify(std::move(n)) {}

    const Clock& clock;
    const StatusPlaces places;
    std::string pc;
    std::string fileName;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::function<void()> notify; // cleared once the owner hears no more

    // The record waiting for the writer.
    std::optional<archive::RecorderStatus> pending;
    std::string pendingLocation;
    bool last = false;     // it is the run's last
    bool stop = false;     // no more records
    bool finished = false; // the thread is done

    // What was noted as it happened.
    std::string lastCall, lastCallTime;
    bool lastSaveFailed = false;
    std::string lastError, lastErrorTime;
    bool changed = false; // noted since the last record was handed over
    std::map<std::string, SavedCall> calls;
    std::string seededFor; // the save location whose calls of today were counted

    // The writer's outcomes.
    std::uint64_t seq = 0;
    std::optional<SteadyClock::time_point> writtenAt;
    int error = 0;
    bool failing = false;
    std::vector<Outcome> outcomes;

    void run();
    // Counts today's calls of this PC that the folder and the outbox hold (writer thread, no lock
    // held); nothing when the folder could not be read, else whether it found calls not counted.
    std::optional<bool> seed(const std::string& location, const std::string& serial);
    void told(Outcome outcome) {
        outcomes.push_back(std::move(outcome));
        if (notify)
            notify();
    }
    // Today's figures into `s`, by the clock now (lock held).
    void fillToday(archive::RecorderStatus& s) {
        s.today = dateOf(clock.now());
        s.callsToday = s.talkFarMsToday = s.talkNearMsToday = 0;
        for (auto it = calls.begin(); it != calls.end();) {
            if (it->second.date < s.today) { // yesterday's are done with
                it = calls.erase(it);
                continue;
            }
            if (it->second.date == s.today) {
                ++s.callsToday;
                s.talkFarMsToday += it->second.talkFarMs;
                s.talkNearMsToday += it->second.talkNearMs;
            }
            ++it;
        }
    }
};

void StatusReporter::Shared::run() {
    std::unique_ptr<Place> place;
    std::string placeLocation;
    std::unique_lock lock(mutex);
    while (true) {
        wake.wait(lock, [&] { return stop || pending; });
        if (!pending)
            break;
        archive::RecorderStatus status = std::move(*pending);
        pending.reset();
        const std::string location = pendingLocation;
        const bool isLast = last;
        fillToday(status);
        status.seq = ++seq;
        lock.unlock();

        if (!place || placeLocation != location) {
            place = placeFor(location, places);
            placeLocation = location;
        }
        status.time = timeOf(clock);
        WriteResult result;
        if (fileName.empty())
            result = {EINVAL, "この PC の名前（" + pc + "）は状態ファイルの名前にできません"};
        else
            result = place->write(fileName, archive::toJson(status));
        const std::string where = place->where(fileName);
        if (result.err != 0)
            place.reset(); // the next record connects anew and reads the credentials again

        lock.lock();
        error = result.err;
        if (result.err == 0) {
            writtenAt = SteadyClock::now();
            if (failing) {
                failing = false;
                told({false, where, {}});
            }
        } else if (!failing) {
            failing = true;
            told({true, where, result.reason});
        }
        if (isLast)
            break;
        if (result.err == 0 && seededFor != location && !stop) {
            // Once per folder: one that cannot be read now is tried with the next record.
            seededFor = location;
            lock.unlock();
            const std::optional<bool> found = seed(location, status.serial);
            lock.lock();
            if (!found) {
                seededFor.clear();
            } else if (*found && !pending && !stop) {
                pending = status; // again, with the calls found
                pendingLocation = location;
            }
        }
    }
    finished = true;
    ended.notify_all();
}

std::optional<bool> StatusReporter::Shared::seed(const std::string& location,
                                                 const std::string& serial) {
    const std::string today = dateOf(clock.now());
    std::map<std::string, SavedCall> found;
    auto take = [&](const std::string& json, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const archive::ParsedRecord parsed = archive::parseCallRecord(json, name);
            if (!parsed.record)
                continue;
            const auto key = callKey(name);
            if (parsed.record->pc == pc && key && key->second == today)
                found[key->first] = {key->second, parsed.record->talkFarMs,
                                     parsed.record->talkNearMs};
            return;
        }
    };
    auto mineToday = [&](const std::string& recording) {
        const auto parsed = archive::parseRecordingName(recording);
        return parsed && parsed->serial == serial && dateOf(archive::startTime(*parsed)) == today;
    };

    archive::OpenedFolder opened = archive::openFolder(location, places.iniPath);
    if (!opened.folder)
        return std::nullopt;
    std::vector<archive::FolderEntry> entries;
    std::string error;
    if (!opened.folder->list(entries, error))
        return std::nullopt;
    for (const archive::FolderEntry& e : entries) {
        if (e.name.size() <= 5 || e.name.compare(e.name.size() - 5, 5, ".json") != 0)
            continue;
        const std::string stem = e.name.substr(0, e.name.size() - 5);
        if (!mineToday(stem + ".wav"))
            continue;
        {
            const std::lock_guard held(mutex);
            if (stop)
                return false;
        }
        std::string json;
        if (opened.folder->readOrMissing(e.name, archive::kCallRecordMaxBytes + 1, json, error) ==
            archive::ReadOutcome::Read)
            take(json, {stem + ".wav", stem + ".opus", stem + ".flac"});
    }
    // Saved into the outbox for a share, and not there yet.
    const delivery::Outbox outbox(places.outboxFolder);
    for (const std::string& name : outbox.pending())
        if (mineToday(name))
            take(readAll(outbox.pathOf(delivery::Outbox::recordNameOf(name))), {name});
    for (const std::string& record : outbox.stagedRecords()) {
        const std::string wav = record.substr(0, record.size() - 5) + ".wav";
        if (mineToday(wav))
            take(readAll(outbox.stagedPathOf(record)), {wav});
    }

    const std::lock_guard held(mutex);
    bool added = false;
    for (auto& [key, call] : found)
        added = calls.try_emplace(key, call).second || added; // one noted since is as good
    return added;
}

StatusReporter::StatusReporter(const Clock& clock, StatusPlaces places,
                               std::function<void()> notify)
    : clock_(clock),
      shared_(std::make_shared<Shared>(clock, std::move(places), std::move(notify))) {}

StatusReporter::~StatusReporter() {
    stopWriter(std::chrono::seconds(1));
}

void StatusReporter::start(const std::string& pc, int heartbeatSec,
                           const std::string& soundServer) {
    if (started())
        return;
    shared_->pc = pc;
    shared_->fileName = archive::statusFileName(pc);
    identity_.pc = pc;
    identity_.version = TELQ_VERSION;
    identity_.started = timeOf(clock_);
    identity_.heartbeatSec = heartbeatSec;
    identity_.soundServer = soundServer;
    thread_ = std::thread([shared = shared_] { shared->run(); });
}

void StatusReporter::noteSaved(const archive::CallRecord& record) {
    const std::lock_guard lock(shared_->mutex);
    shared_->lastCall = record.file;
    shared_->lastCallTime = timeOf(clock_);
    if (const auto key = callKey(record.file))
        shared_->calls[key->first] = {key->second, record.talkFarMs, record.talkNearMs};
    shared_->changed = true;
}

void StatusReporter::noteRenamed(const std::string& from, const std::string& to) {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->lastCall == from && to != from) {
        shared_->lastCall = to;
        shared_->changed = true;
    }
}

void StatusReporter::noteSaveOutcome(bool failed) {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->lastSaveFailed != failed)
        shared_->changed = true;
    shared_->lastSaveFailed = failed;
}

void StatusReporter::noteError(std::string_view text) {
    const std::string when = timeOf(clock_);
    const std::lock_guard lock(shared_->mutex);
    shared_->lastError = capped(text);
    shared_->lastErrorTime = when;
    shared_->changed = true;
}

bool StatusReporter::changedSince(const StatusNow& now) const {
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->changed)
            return true;
    }
    return !reported_ || now.location != last_.location || now.recState != last_.recState ||
           now.mode != last_.mode || now.adapter != last_.adapter ||
           now.diskLevel != last_.diskLevel || now.outboxCount != last_.outboxCount;
}

archive::RecorderStatus StatusReporter::compose(const StatusNow& now) const {
    archive::RecorderStatus s = identity_;
    s.recState = now.recState;
    s.mode = now.mode;
    s.adapter = now.adapter;
    s.serial = now.serial;
    s.extension = now.extension;
    s.device = now.device;
    auto voice = [](std::int64_t ms) {
        return ms < 0 ? std::string()
                      : archive::isoLocalTime(static_cast<std::time_t>(ms / 1000),
                                              static_cast<int>(ms % 1000));
    };
    s.lastVoiceFar = voice(now.lastVoiceMs[0]);
    s.lastVoiceNear = voice(now.lastVoiceMs[1]);
    s.outboxCount = now.outboxCount;
    s.outboxBytes = now.outboxBytes;
    s.outboxOldest = now.outboxOldest < 0 ? std::string() : archive::isoLocalTime(now.outboxOldest);
    s.workFreeBytes = now.workFreeBytes;
    s.saveFreeBytes = now.saveFreeBytes;
    s.diskLevel = now.diskLevel;
    s.minutesLeft = now.minutesLeft;
    const std::lock_guard lock(shared_->mutex);
    s.lastCall = shared_->lastCall;
    s.lastCallTime = shared_->lastCallTime;
    s.lastSaveFailed = shared_->lastSaveFailed;
    s.lastError = shared_->lastError;
    s.lastErrorTime = shared_->lastErrorTime;
    return s;
}

void StatusReporter::report(const StatusNow& now) {
    if (!thread_.joinable())
        return;
    archive::RecorderStatus s = compose(now);
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->last || shared_->stop)
            return;
        shared_->pending = std::move(s);
        shared_->pendingLocation = now.location;
        shared_->changed = false;
    }
    shared_->wake.notify_all();
    reported_ = true;
    last_ = now;
}

void StatusReporter::finish(const StatusNow& now, std::chrono::milliseconds wait) {
    if (!thread_.joinable())
        return;
    archive::RecorderStatus s = compose(now);
    s.running = false;
    {
        const std::lock_guard lock(shared_->mutex);
        // Whatever it does from now on is told to no one.
        shared_->notify = nullptr;
        shared_->pending = std::move(s);
        shared_->pendingLocation = now.location;
        shared_->last = true;
    }
    shared_->wake.notify_all();
    stopWriter(wait);
}

void StatusReporter::stopWriter(std::chrono::milliseconds wait) {
    if (!thread_.joinable())
        return;
    Shared& s = *shared_;
    bool done;
    {
        std::unique_lock lock(s.mutex);
        if (!s.last)
            s.pending.reset();
        s.stop = true;
        s.notify = nullptr;
        s.wake.notify_all();
        done = s.ended.wait_for(lock, wait, [&] { return s.finished; });
    }
    // A thread still in a network call ends on its own; it holds its state and tells no one.
    if (done)
        thread_.join();
    else
        thread_.detach();
    ended_ = true;
}

std::int32_t StatusReporter::secondsSinceWritten() const {
    const std::lock_guard lock(shared_->mutex);
    if (!shared_->writtenAt)
        return -1;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - *shared_->writtenAt);
    return static_cast<std::int32_t>(std::min<std::int64_t>(seconds.count(), INT32_MAX));
}

std::int32_t StatusReporter::lastWriteError() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->error;
}

std::vector<StatusReporter::Outcome> StatusReporter::takeOutcomes() {
    const std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->outcomes, {});
}

} // namespace telq

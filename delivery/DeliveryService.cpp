#include "delivery/DeliveryService.h"

#include "core/FileOps.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace telq::delivery {

namespace {

// One delivery thread at a time per outbox in this process: a thread that was left to finish a
// network call keeps a new one off the same files until it ends. Never destroyed, as such a
// thread may still hold its lock while the process ends.
std::shared_ptr<std::timed_mutex> outboxLock(const std::string& folder) {
    static auto* guard = new std::mutex;
    static auto* locks = new std::map<std::string, std::shared_ptr<std::timed_mutex>>;
    std::lock_guard lock(*guard);
    auto& slot = (*locks)[folder];
    if (!slot)
        slot = std::make_shared<std::timed_mutex>();
    return slot;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a memo added to a recording's name: "<stem><memo>.wav" from "<stem>.wav".
std::string memoAddedBy(const std::string& from, const std::string& to) {
    const std::size_t dot = from.rfind('.');
    const std::string stem = dot == std::string::npos ? from : from.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : from.substr(dot);
    if (to.size() < stem.size() + ext.size() || to.compare(0, stem.size(), stem) != 0 ||
        to.compare(to.size() - ext.size(), ext.size(), ext) != 0)
        return {};
    return to.substr(stem.size(), to.size() - stem.size() - ext.size());
}

} // namespace

struct DeliveryService::Core {
    Core(Outbox o, DeliveryOptions opts)
        : outbox(std::move(o)), options(std::move(opts)),
          client(options.credentials, options.timeout) {}

    void run();
    // One pass over the outbox and the renames; false when something failed.
    bool attempt();
    bool renames();
    void report(DeliveryEvent event);
    void failed(const std::string& reason);
    void fileFailed(const std::string& name, const std::string& reason);

    // Call records: each follows its recording, after it.
    // The record beside outbox recording `name`, for the name `recordingName` it got: renamed,
    // or rewritten through retargetRecord, to `into` (a path). 0 (also when there is none) or
    // an errno value.
    int moveRecord(const std::string& name, const std::string& recordingName,
                   const std::string& memoAdded, const std::string& into);
    // Stages the record of `name`, which is on the share as `onShare`.
    void stageRecord(const std::string& name, const std::string& onShare);
    // Sends the staged records; false when the server failed.
    bool sendRecords();
    // After a memo renamed `from` on the share to `to`: its record there follows.
    // The record as it will go to the share under its new name; empty when it cannot follow.
    std::string renameRecordOnShare(const std::string& from, const std::string& to);
    void recordFailed(const std::string& name, const std::string& reason);

    Outbox outbox;
    DeliveryOptions options;
    SmbClient client;
    std::function<void()> notify;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    bool kicked = false;
    bool stop = false;
    bool finished = false;
    std::atomic<bool> cancel{false};                // ends a copy under way when the service stops
    std::string current;                            // the name being delivered
    std::map<std::string, std::string> deliveredAs; // outbox name -> name on the share
    std::vector<DeliveryEvent> events;
    std::string lastReason;                         // delivery thread only
    std::map<std::string, std::string> fileReasons; // delivery thread only
    // Sent recordings whose record has not followed yet: what their send read, for the record.
    std::map<std::string, std::function<std::string(const std::string&)>>
        sentDigests; // delivery thread only
    std::atomic<int> attempts{0};
};

DeliveryService::DeliveryService(Outbox outbox, DeliveryOptions options)
    : core_(std::make_shared<Core>(std::move(outbox), std::move(options))) {}

DeliveryService::~DeliveryService() {
    stop();
}

void DeliveryService::setNotify(std::function<void()> notify) {
    core_->notify = std::move(notify);
}

const Outbox& DeliveryService::outbox() const {
    return core_->outbox;
}

const SaveLocation& DeliveryService::where() const {
    return core_->options.where;
}

int DeliveryService::attempts() const {
    return core_->attempts.load();
}

void DeliveryService::start() {
    if (thread_.joinable())
        return;
    core_->outbox.ensure();
    core_->kicked = true;
    thread_ = std::thread([core = core_] { core->run(); });
}

void DeliveryService::stop() {
    Core& c = *core_;
    {
        std::lock_guard lock(c.mutex);
        c.stop = true;
    }
    // The recorder ends without waiting for a long copy: it goes again at the next start.
    c.cancel = true;
    c.wake.notify_all();
    if (!thread_.joinable())
        return;
    bool done;
    {
        std::unique_lock lock(c.mutex);
        // A copy ends at its next write; a network call that hangs ends only at its timeout.
        done = c.ended.wait_for(lock, std::chrono::seconds(1), [&] { return c.finished; });
    }
    if (done)
        thread_.join();
    else
        thread_.detach(); // it holds the shared state and tells no one any more
}

void DeliveryService::kick() {
    {
        std::lock_guard lock(core_->mutex);
        core_->kicked = true;
    }
    core_->wake.notify_all();
}

std::size_t DeliveryService::waiting() const {
    return countWaiting(core_->outbox.folder());
}

std::vector<DeliveryEvent> DeliveryService::takeEvents() {
    std::lock_guard lock(core_->mutex);
    return std::exchange(core_->events, {});
}

int DeliveryService::rename(const std::string& from, const std::string& to) {
    Core& c = *core_;
    int err = 0;
    {
        std::lock_guard lock(c.mutex);
        if (from != c.current && !c.deliveredAs.count(from) && exists(c.outbox.pathOf(from))) {
            err = fileops::renameNoReplace(c.outbox.pathOf(from), c.outbox.pathOf(to));
            // Its record follows (a record that cannot is left for the delivery to send as it is).
            if (err == 0)
                (void)c.moveRecord(from, to, memoAddedBy(from, to),
                                   c.outbox.pathOf(Outbox::recordNameOf(to)));
        } else {
            // Being copied (the share name follows when it is there), or there already.
            std::string onShare;
            if (auto it = c.deliveredAs.find(from); it != c.deliveredAs.end())
                onShare = it->second;
            else if (from != c.current)
                onShare = from;
            err = c.outbox.queueRename({from, to, onShare});
        }
        c.kicked = true;
    }
    c.wake.notify_all();
    return err;
}

void DeliveryService::Core::report(DeliveryEvent event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    // The owner of a service that was stopped may be gone: it is told no more.
    if (notify && !stop)
        notify();
}

void DeliveryService::Core::failed(const std::string& reason) {
    // Once per change of reason, not once per retry.
    if (reason == lastReason)
        return;
    lastReason = reason;
    report({DeliveryEvent::Kind::Failed, {}, {}, reason});
}

void DeliveryService::Core::fileFailed(const std::string& name, const std::string& reason) {
    auto [it, fresh] = fileReasons.try_emplace(name, reason);
    if (!fresh && it->second == reason)
        return;
    it->second = reason;
    report({DeliveryEvent::Kind::Failed, name, {}, reason});
}

bool DeliveryService::Core::attempt() {
    bool ok = true;
    for (const std::string& name : outbox.pending()) {
        {
            std::lock_guard lock(mutex);
            if (stop)
                return true;
            // A memo may have renamed it in the outbox since the listing.
            if (!exists(outbox.pathOf(name)))
                continue;
            current = name;
        }
        DeliveryOptions::SentDigest digest;
        if (options.digestRecording)
            digest = options.digestRecording();
        SmbResult r =
            client.deliver(outbox.pathOf(name), options.where, name, &cancel, digest.sink);
        if (r && digest.complete)
            sentDigests[name] = std::move(digest.complete);
        {
            std::lock_guard lock(mutex);
            current.clear();
            if (r) {
                deliveredAs[name] = r.name;
                // A memo that came during the copy: its record learns the name on the share
                // before the local copy goes.
                if (auto queued = outbox.queuedRename(name); queued && queued->onShare.empty()) {
                    queued->onShare = r.name;
                    outbox.queueRename(*queued);
                }
            }
        }
        if (!r) {
            if (r.err == ECANCELED)
                return false;
            if (r.server) {
                failed(r.reason); // the others would fail alike: later
                return false;
            }
            // This file only: the others still go, it is tried again later.
            fileFailed(name, r.reason);
            ok = false;
            continue;
        }
        // Only now, with the final name and the full size on the share, does the local copy go.
        // Its record is staged for the share's name first, so that a crash loses neither.
        stageRecord(name, r.name);
        DeliveryEvent delivered{
            DeliveryEvent::Kind::Delivered, name, options.where.urlOf(r.name), {}};
        {
            struct stat st {};
            if (::stat(outbox.pathOf(name).c_str(), &st) == 0)
                delivered.bytes = static_cast<std::uint64_t>(st.st_size);
        }
        const std::string record = Outbox::recordNameOf(r.name);
        const std::string staged = outbox.stagedPathOf(record);
        const bool hasRecord = exists(staged);
        if (hasRecord)
            delivered.recordJson = readAll(staged);
        ::unlink(outbox.pathOf(name).c_str());
        fileReasons.erase(name);
        lastReason.clear();
        // Told once its record is there too (or could not follow): the owner takes the call for
        // one whole on the share.
        const bool sent = sendRecords();
        if (hasRecord && !exists(staged) && !fileReasons.count(record))
            delivered.record = record;
        else
            delivered.recordJson.clear();
        report(std::move(delivered));
        if (!sent)
            return false;
    }
    // Records whose recording went before they were there (or in an earlier run).
    for (const std::string& record : outbox.looseRecords()) {
        const std::string recording = record.substr(0, record.size() - 5) + ".wav";
        std::string onShare = recording;
        int err = 0;
        {
            // Under the lock: a memo renames a recording and its record together.
            std::lock_guard lock(mutex);
            if (exists(outbox.pathOf(recording)))
                continue;
            if (const auto it = deliveredAs.find(recording); it != deliveredAs.end())
                onShare = it->second;
            err = moveRecord(recording, onShare, {},
                             outbox.stagedPathOf(Outbox::recordNameOf(onShare)));
        }
        if (err != 0)
            recordFailed(record, outbox.pathOf(record) + ": " + std::strerror(err));
    }
    return sendRecords() && renames() && ok;
}

bool DeliveryService::Core::renames() {
    for (Outbox::QueuedRename job : outbox.queuedRenames()) {
        {
            std::lock_guard lock(mutex);
            if (stop)
                return true;
        }
        if (job.onShare.empty()) {
            // Not on the share yet: it waits in the outbox under its old name.
            int err = ENOENT;
            if (exists(outbox.pathOf(job.from)))
                err = fileops::renameNoReplace(outbox.pathOf(job.from), outbox.pathOf(job.to));
            if (err == 0)
                if (int e = moveRecord(job.from, job.to, memoAddedBy(job.from, job.to),
                                       outbox.pathOf(Outbox::recordNameOf(job.to)));
                    e != 0)
                    recordFailed(Outbox::recordNameOf(job.from), std::strerror(e));
            outbox.dropRename(job.from);
            if (err != 0)
                report({DeliveryEvent::Kind::RenameFailed,
                        job.from,
                        {},
                        outbox.pathOf(job.from) + ": " + std::strerror(err)});
            continue;
        }
        SmbResult r = client.rename(options.where, job.onShare, job.to);
        if (!r && r.err != EEXIST && r.err != ENOENT) {
            failed(r.reason);
            return false; // the server again later
        }
        outbox.dropRename(job.from);
        if (r) {
            DeliveryEvent renamed{
                DeliveryEvent::Kind::Renamed, job.onShare, options.where.urlOf(job.to), {}};
            renamed.recordJson = renameRecordOnShare(job.onShare, job.to);
            if (!renamed.recordJson.empty())
                renamed.record = Outbox::recordNameOf(job.to);
            report(std::move(renamed));
        } else
            report({DeliveryEvent::Kind::RenameFailed, job.onShare, {}, r.reason});
    }
    return true;
}

void DeliveryService::Core::recordFailed(const std::string& name, const std::string& reason) {
    auto [it, fresh] = fileReasons.try_emplace(name, reason);
    if (!fresh && it->second == reason)
        return;
    it->second = reason;
    report({DeliveryEvent::Kind::RecordFailed, name, {}, reason});
}

int DeliveryService::Core::moveRecord(const std::string& name, const std::string& recordingName,
                                      const std::string& memoAdded, const std::string& into) {
    const std::string record = outbox.pathOf(Outbox::recordNameOf(name));
    if (!exists(record))
        return 0;
    const auto sent = sentDigests.find(name);
    const bool retarget = recordingName != name && options.retargetRecord;
    if (!retarget && sent == sentDigests.end())
        return std::rename(record.c_str(), into.c_str()) == 0 ? 0 : errno;
    std::string json = readAll(record);
    if (retarget)
        json = options.retargetRecord(json, recordingName, memoAdded);
    if (sent != sentDigests.end())
        json = sent->second(json);
    const int err = fileops::writeAtomically(into, json);
    if (err == 0) {
        ::unlink(record.c_str());
        if (sent != sentDigests.end())
            sentDigests.erase(sent);
    }
    return err;
}

void DeliveryService::Core::stageRecord(const std::string& name, const std::string& onShare) {
    if (int err = moveRecord(name, onShare, {}, outbox.stagedPathOf(Outbox::recordNameOf(onShare)));
        err != 0)
        recordFailed(Outbox::recordNameOf(name),
                     outbox.pathOf(Outbox::recordNameOf(name)) + ": " + std::strerror(err));
}

bool DeliveryService::Core::sendRecords() {
    for (const std::string& record : outbox.stagedRecords()) {
        {
            std::lock_guard lock(mutex);
            if (stop)
                return true;
        }
        const std::string staged = outbox.stagedPathOf(record);
        SmbResult r = client.deliverExact(staged, options.where, record);
        if (!r && r.server) {
            failed(r.reason);
            return false;
        }
        if (!r && r.err != EEXIST) {
            recordFailed(record, r.reason); // tried again with the next pass
            continue;
        }
        // EEXIST: the share holds a record of that name already; it is not replaced.
        if (!r)
            recordFailed(record, r.reason);
        ::unlink(staged.c_str());
        fileReasons.erase(record);
    }
    return true;
}

std::string DeliveryService::Core::renameRecordOnShare(const std::string& from,
                                                       const std::string& to) {
    const std::string oldRecord = Outbox::recordNameOf(from);
    const std::string newRecord = Outbox::recordNameOf(to);
    const std::string memoAdded = memoAddedBy(from, to);
    std::string json;
    if (exists(outbox.stagedPathOf(oldRecord))) {
        // Not sent yet: it goes under the new name.
        const std::string staged = outbox.stagedPathOf(oldRecord);
        json = options.retargetRecord ? options.retargetRecord(readAll(staged), to, memoAdded)
                                      : readAll(staged);
        if (fileops::writeAtomically(outbox.stagedPathOf(newRecord), json) == 0)
            ::unlink(staged.c_str());
        else
            json.clear();
    } else {
        SmbResult r = client.read(options.where, oldRecord, 1 << 20, json);
        if (!r) {
            if (r.err != ENOENT)
                recordFailed(oldRecord, r.reason);
            return {};
        }
        if (options.retargetRecord)
            json = options.retargetRecord(json, to, memoAdded);
        if (int err = fileops::writeAtomically(outbox.stagedPathOf(newRecord), json); err != 0) {
            recordFailed(newRecord, outbox.stagedPathOf(newRecord) + ": " + std::strerror(err));
            return {};
        }
        if (SmbResult gone = client.remove(options.where, oldRecord); !gone)
            recordFailed(oldRecord, gone.reason);
    }
    sendRecords();
    return json;
}

void DeliveryService::Core::run() {
    using clock = std::chrono::steady_clock;
    auto held = outboxLock(outbox.folder());
    std::unique_lock outboxHeld(*held, std::defer_lock);
    std::unique_lock lock(mutex);
    while (!stop && !outboxHeld.owns_lock()) {
        lock.unlock();
        outboxHeld.try_lock_for(std::chrono::milliseconds(50));
        lock.lock();
    }
    std::chrono::milliseconds interval{0};
    clock::time_point retryAt = clock::time_point::max();
    while (!stop) {
        wake.wait_until(lock, retryAt, [&] { return stop || kicked || clock::now() >= retryAt; });
        if (stop)
            break;
        kicked = false;
        lock.unlock();
        const bool ok = attempt();
        ++attempts;
        lock.lock();
        if (ok) {
            interval = std::chrono::milliseconds{0};
            retryAt = clock::time_point::max();
        } else {
            interval =
                interval.count() == 0 ? options.retryMin : std::min(interval * 2, options.retryMax);
            retryAt = clock::now() + interval;
        }
    }
    finished = true;
    ended.notify_all();
}

} // namespace telq::delivery

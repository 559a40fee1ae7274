#include "archive/Compress.h"

#include "archive/CallCodec.h"
#include "archive/CallRecord.h"
#include "archive/RecordingName.h"
#include "core/FileOps.h"
#include "delivery/SaveLocation.h"
#include "delivery/SmbClient.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::archive {

namespace {

constexpr std::time_t kDay = 86400;
// As the retention rule: a recording named this long after the newest file time of the folder
// was named by a clock ahead of the folder's.
constexpr std::time_t kAheadOfFolder = 86400;
// The decoded file may differ from the WAV by one codec frame (20 ms) in length...
constexpr std::uint64_t kFramesPerSecondTolerance = 50; // rate / 50 frames
// ...and by this much in each party's level where the party talks: the 20 ms blocks of its lane
// that stand this far above the level most of its blocks keep (line noise), and above an absolute
// floor, and are louder than the other lane's (which then holds only this one's echo). Over the
// whole call, and over each stretch that holds a second of talk, with more room in a stretch (a few
// words) than in the whole. A codec keeps speech within a decibel; a lane lost, swapped, cut or
// turned to noise is off by far more.
constexpr double kLevelToleranceDb = 3.0;
constexpr double kStretchToleranceDb = 6.0;
constexpr double kTalkAboveFloorDb = 10.0;
constexpr double kTalkAtLeastDbfs = -50.0;
constexpr std::size_t kBlocksPerSecond = 50;
constexpr std::size_t kStretchBlocks = 10 * kBlocksPerSecond;
constexpr std::size_t kLeastTalkBlocks = kBlocksPerSecond;
// A lane that never talks (line noise, an echo) is only held to its level as a whole: a codec
// smooths noise, Opus at this rate by 4 to 6 dB. A lane quieter than the floor is silence in both.
constexpr double kQuietLaneToleranceDb = 10.0;
constexpr double kSilenceFloorDb = -60.0;
constexpr std::size_t kReadBlock = 1 << 20;
// A WAV that holds less sound than its record says (by more than a codec frame) was cut short.
constexpr std::int64_t kDurationToleranceMs = 20;
// How long a memo or 保護 may hold the folder's calls before a conversion gives its call up.
constexpr std::chrono::seconds kCallsLockWait{15};
// A record's copy this old is no longer on its way to its name: its writer ended.
constexpr std::int64_t kQuietSeconds = 600;

std::string stemOf(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Passes the WAV's frames to the encoder and sums each party's energy on the way, in all and in
// blocks of 20 ms.
class Measured : public CallAudio {
public:
    explicit Measured(CallAudio& in) : in_(in) {}
    int channels() const override { return in_.channels(); }
    int rate() const override { return in_.rate(); }
    std::uint64_t frames() const override { return in_.frames(); }
    std::int64_t read(std::int16_t* out, std::size_t count) override {
        const std::int64_t got = in_.read(out, count);
        if (got > 0)
            add(out, static_cast<std::size_t>(got));
        return got;
    }
    bool seek(std::uint64_t frame) override {
        // An encoder that goes back would count frames twice: the sums start again.
        energy_ = {};
        blocks_ = {};
        inBlock_ = 0;
        framesRead_ = 0;
        return in_.seek(frame);
    }
    const std::string& error() const override { return in_.error(); }

    void add(const std::int16_t* frames, std::size_t count) {
        const int ch = std::clamp(channels(), 1, 2);
        const std::size_t perBlock = blockFrames();
        for (std::size_t i = 0; i < count; ++i) {
            for (int c = 0; c < ch; ++c) {
                const double v = frames[i * static_cast<std::size_t>(channels()) + c];
                auto& lane = blocks_[static_cast<std::size_t>(c)];
                if (inBlock_ == 0)
                    lane.push_back(0);
                energy_[static_cast<std::size_t>(c)] += v * v;
                lane.back() += v * v;
            }
            inBlock_ = (inBlock_ + 1) % perBlock;
        }
        framesRead_ += count;
    }
    double levelDb(int channel) const {
        return dbfs(energy_[static_cast<std::size_t>(channel)], framesRead_);
    }
    // Each block's energy (the sum of its squared samples) in one lane.
    const std::vector<double>& blocks(int channel) const {
        return blocks_[static_cast<std::size_t>(channel)];
    }
    std::size_t blockFrames() const {
        return std::max<std::size_t>(1, static_cast<std::size_t>(std::max(rate(), 0)) /
                                            kBlocksPerSecond);
    }
    std::uint64_t framesRead() const { return framesRead_; }

    static double dbfs(double energy, std::uint64_t frames) {
        if (frames == 0 || energy <= 0)
            return -200.0;
        return 10.0 * std::log10(energy / static_cast<double>(frames) / (32768.0 * 32768.0));
    }

private:
    CallAudio& in_;
    std::array<double, 2> energy_{};
    std::array<std::vector<double>, 2> blocks_{};
    std::size_t inBlock_ = 0;
    std::uint64_t framesRead_ = 0;
};

// Where a lane of the WAV talks: its blocks that stand out of the level most of its blocks keep
// and, in a call of two, are louder than the other lane's (where it carries the other's echo, the
// other talks).
std::vector<bool> talkOf(const std::vector<double>& blocks, const std::vector<double>* other,
                         std::size_t blockFrames) {
    std::vector<double> levels;
    levels.reserve(blocks.size());
    for (double e : blocks)
        levels.push_back(Measured::dbfs(e, blockFrames));
    std::vector<double> sorted = levels;
    const auto tenth = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10);
    std::nth_element(sorted.begin(), tenth, sorted.end());
    const double floor = sorted.empty() ? -200.0 : *tenth;
    const double threshold = std::max(floor + kTalkAboveFloorDb, kTalkAtLeastDbfs);
    std::vector<bool> talk(levels.size());
    for (std::size_t b = 0; b < levels.size(); ++b)
        talk[b] =
            levels[b] >= threshold && (!other || b >= other->size() || blocks[b] > (*other)[b]);
    return talk;
}

std::string laneLevelWhy(int lane, double got, double want, const std::string& where) {
    char why[200];
    std::snprintf(why, sizeof why,
                  "lane %d of the new file is at %.1f dBFS%s, of the WAV at %.1f dBFS", lane + 1,
                  got, where.c_str(), want);
    return why;
}

// Whether one lane of the decoded file holds the WAV's: its level where the WAV talks, in all
// and in each stretch of it; a lane without talk, its level as a whole.
std::string compareLane(int c, const Measured& decoded, const Measured& wav) {
    const std::vector<double>& w = wav.blocks(c);
    const std::vector<double>& d = decoded.blocks(c);
    const std::size_t blockFrames = wav.blockFrames();
    const std::vector<bool> talk =
        talkOf(w, wav.channels() == 2 ? &wav.blocks(1 - c) : nullptr, blockFrames);
    double wantAll = 0, gotAll = 0;
    std::size_t talkAll = 0;
    for (std::size_t from = 0; from < w.size(); from += kStretchBlocks) {
        double want = 0, got = 0;
        std::size_t n = 0;
        for (std::size_t b = from; b < std::min(w.size(), from + kStretchBlocks); ++b)
            if (talk[b]) {
                want += w[b];
                got += b < d.size() ? d[b] : 0.0;
                ++n;
            }
        wantAll += want;
        gotAll += got;
        talkAll += n;
        if (n < kLeastTalkBlocks)
            continue;
        const double wantDb = Measured::dbfs(want, n * blockFrames),
                     gotDb = Measured::dbfs(got, n * blockFrames);
        if (std::fabs(wantDb - gotDb) > kStretchToleranceDb) {
            const std::size_t second = from / kBlocksPerSecond;
            return laneLevelWhy(c, gotDb, wantDb,
                                " where it talks from " + std::to_string(second) + " s to " +
                                    std::to_string(second + kStretchBlocks / kBlocksPerSecond) +
                                    " s");
        }
    }
    if (talkAll >= kLeastTalkBlocks) {
        const double wantDb = Measured::dbfs(wantAll, talkAll * blockFrames),
                     gotDb = Measured::dbfs(gotAll, talkAll * blockFrames);
        if (std::fabs(wantDb - gotDb) > kLevelToleranceDb)
            return laneLevelWhy(c, gotDb, wantDb, " where it talks");
        return {};
    }
    const double want = wav.levelDb(c), got = decoded.levelDb(c);
    if ((want >= kSilenceFloorDb || got >= kSilenceFloorDb) &&
        std::fabs(want - got) > kQuietLaneToleranceDb)
        return laneLevelWhy(c, got, want, "");
    return {};
}

// Whether the decoded file holds the WAV's call: the same lanes, its length within a frame and
// each lane's level where it talks within the tolerance. Empty when it does, else why not.
std::string compareWithWav(CallAudio& decoded, const Measured& wav) {
    if (decoded.channels() != wav.channels() || decoded.rate() != wav.rate())
        return "the new file has " + std::to_string(decoded.channels()) + " channel(s) at " +
               std::to_string(decoded.rate()) + " Hz, the WAV " + std::to_string(wav.channels()) +
               " at " + std::to_string(wav.rate()) + " Hz";
    Measured measured(decoded);
    std::vector<std::int16_t> block(4096 * static_cast<std::size_t>(decoded.channels()));
    for (;;) {
        const std::int64_t got = measured.read(block.data(), 4096);
        if (got < 0)
            return "the new file cannot be decoded: " + decoded.error();
        if (got == 0)
            break;
    }
    const std::uint64_t tolerance =
        static_cast<std::uint64_t>(wav.rate()) / kFramesPerSecondTolerance;
    const std::uint64_t a = measured.framesRead(), b = wav.framesRead();
    if ((a > b ? a - b : b - a) > tolerance)
        return "the new file decodes to " + std::to_string(a) + " frames, the WAV holds " +
               std::to_string(b);
    for (int c = 0; c < std::clamp(wav.channels(), 1, 2); ++c)
        if (std::string why = compareLane(c, measured, wav); !why.empty())
            return why;
    return {};
}

// The size and SHA-256 of a file in the folder, read part by part.
std::optional<FileDigest> digestIn(Folder& folder, const std::string& name, std::string& error) {
    Sha256 digest;
    std::uint64_t offset = 0, size = 0;
    std::string part;
    do {
        if (!folder.readAt(name, offset, kReadBlock, part, size, error))
            return std::nullopt;
        digest.update(reinterpret_cast<const unsigned char*>(part.data()), part.size());
        offset += part.size();
    } while (!part.empty() && offset < size);
    std::optional<FileDigest> d = digest.finish();
    if (d && d->bytes != size) {
        error = name + " changed while it was read";
        return std::nullopt;
    }
    if (!d)
        error = "no digest of " + name;
    return d;
}

// A run's scratch files are "telq-compress-<pid>-XXXXXX.<ext>", each flocked by its run while it
// exists: one that nobody holds was left by a run that ended.
constexpr std::string_view kScratchPrefix = "telq-compress-";

class ScratchFile {
public:
    explicit ScratchFile(std::string dir) : dir_(std::move(dir)) {}
    ~ScratchFile() {
        if (fd_ >= 0) {
            ::unlink(path_.c_str());
            ::close(fd_);
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Makes it, empty, with the extension `ext`; empty when done, else why not.
    std::string make(std::string_view ext) {
        for (int tries = 0; tries < 8; ++tries) {
            std::string pattern = dir_ + "/" + std::string(kScratchPrefix) +
                                  std::to_string(::getpid()) + "-XXXXXX." + std::string(ext);
            const int fd = ::mkostemps(pattern.data(), static_cast<int>(ext.size() + 1), O_CLOEXEC);
            if (fd < 0)
                return dir_ + ": " + std::strerror(errno);
            // Held from now on. A run tidying the folder may have removed it in the moment
            // before: then it is made again.
            struct stat held {
            }, named{};
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                ::lstat(pattern.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev) {
                fd_ = fd;
                path_ = std::move(pattern);
                return {};
            }
            ::close(fd);
        }
        return dir_ + ": no scratch file can be made there";
    }
    const std::string& dir() const { return dir_; }
    const std::string& path() const { return path_; }
    std::string name() const { return path_.substr(dir_.size() + 1); }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

std::string scratchDir(const CompressJob& job) {
    if (!job.scratch.empty())
        return job.scratch;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Removes this user's scratch files that no run holds (left by runs that were killed); their
// names go into `removed`.
void tidyScratch(const std::string& dir, std::vector<std::string>& removed) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.substr(0, kScratchPrefix.size()) != kScratchPrefix)
            continue;
        const int fd =
            ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dfd, e->d_name, 0) == 0)
            removed.push_back(dir + "/" + std::string(name));
        ::close(fd);
    }
    ::closedir(d);
}

struct Loaded {
    ReadOutcome outcome = ReadOutcome::Missing;
    std::string json;                 // as read
    std::optional<CallRecord> record; // when read and used
    std::string error;
};

Loaded loadRecord(Folder& folder, const std::string& record, const std::string& forName) {
    Loaded l;
    l.outcome = folder.readOrMissing(record, kCallRecordMaxBytes + 1, l.json, l.error);
    if (l.outcome == ReadOutcome::Read) {
        ParsedRecord parsed = parseCallRecord(l.json, forName);
        l.record = std::move(parsed.record);
        l.error = parsed.error;
    }
    return l;
}

// "<stem>.json.<host>-<pid>.part", a share's copy of a record on its way to its name: the
// record's name, the host's tag and the process; nullopt for any other name.
struct RecordPart {
    std::string record, host;
    long pid = 0;
};
std::optional<RecordPart> recordPartOf(const std::string& name) {
    constexpr std::string_view kJson = ".json.", kPart = ".part";
    if (!endsWith(name, kPart))
        return std::nullopt;
    const std::size_t json = name.rfind(kJson);
    const std::string tag =
        json == std::string::npos
            ? std::string()
            : name.substr(json + kJson.size(), name.size() - kPart.size() - json - kJson.size());
    const std::size_t dash = tag.rfind('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == tag.size() ||
        tag.find_first_not_of("0123456789", dash + 1) != std::string::npos)
        return std::nullopt;
    return RecordPart{name.substr(0, json + kJson.size() - 1), tag.substr(0, dash),
                      std::atol(tag.c_str() + dash + 1)};
}

// The tag this host's temporary names carry on a share.
std::string hostTag() {
    const std::string part = delivery::SmbClient::partName("x");
    const std::size_t dash = part.rfind('-');
    return part.substr(2, dash - 2);
}

bool processLives(long pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

class Run {
public:
    Run(Folder& folder, const CompressJob& job, const CallEncoder& encode, const RetentionLog& log,
        CompressOutcome& out)
        : folder_(folder), job_(job), encode_(encode), log_(log),
          out_(out), me_{job.serialText, job.pc} {}

    void go() {
        // One run at a time acts on a folder's calls, whichever PC it runs on: what an earlier
        // one left is then surely left, and nothing another made is taken back.
        std::unique_ptr<FolderLock> running;
        if (!job_.dryRun) {
            LockResult taken = folder_.lock(FolderLockKind::Conversion, {});
            if (!taken.lock) {
                out_.error = taken.busy
                                 ? "保存先 " + out_.folder +
                                       " では別の録音の圧縮が実行中のため、圧縮しません。"
                                 : "保存先 " + out_.folder + " をロックできません：" + taken.error;
                return;
            }
            running = std::move(taken.lock);
            tidyScratch(scratchDir(job_), out_.tidied);
        }
        std::vector<FolderEntry> entries;
        std::string error;
        if (!folder_.list(entries, error)) {
            out_.error = "保存先 " + out_.folder + " の一覧を読めません：" + error;
            return;
        }
        std::int64_t folderTime = 0;
        for (const FolderEntry& e : entries) {
            present_[e.name] = e.size;
            folderTime = std::max(folderTime, e.mtime);
        }
        std::time_t latest = 0;
        for (const FolderEntry& e : entries)
            if (auto name = parseRecordingName(e.name)) {
                const std::time_t start = startTime(*name);
                if ((start > job_.now || (folderTime > 0 && start > folderTime + kAheadOfFolder)) &&
                    (out_.futureName.empty() || start > latest)) {
                    out_.futureName = e.name;
                    latest = start;
                }
            }
        if (!out_.futureName.empty())
            return;
        if (!job_.trustClock && clockAhead(entries))
            return;
        if (!job_.dryRun) {
            LockResult calls = folder_.lock(FolderLockKind::Calls, kCallsLockWait);
            if (!calls.lock) {
                out_.error = "保存先 " + out_.folder + " の通話をロックできません：" + calls.error;
                return;
            }
            tidyLeftovers(entries);
            settleLeftovers(entries);
        }
        convertOld(entries);
    }

    // What the ledger could not take: logged, and said in the outcome.
    void ledgerTrouble(const std::string& why) {
        out_.ledgerErrors.push_back(why);
        note("録音の圧縮：" + why, -1);
    }

private:
    void note(const std::string& text, int number) {
        if (log_)
            log_(text, number);
    }
    void fail(const std::string& name, const std::string& why) {
        out_.failed.push_back(name + ": " + why);
        note("録音の圧縮に失敗しました：" + name + "（" + why + "）", -1);
    }
    void postpone(const std::string& name, const std::string& why) {
        out_.postponed.push_back(name + ": " + why);
        note("録音の圧縮を次の機会に延ばしました：" + name + "（" + why + "）", 0);
    }
    bool has(const std::string& name) const { return present_.count(name) != 0; }
    bool remove(const std::string& name, std::string& error) {
        if (!folder_.remove(name, error))
            return false;
        present_.erase(name);
        return true;
    }

    // Whose the recording `name` (any format) is, by its record `loaded`.
    CallOwner owner(const std::string& name, const Loaded& loaded) const {
        const std::optional<RecordingName> parsed = parseRecordingName(name);
        if (!parsed)
            return CallOwner::Other;
        return ownerOfCall(parsed->serial, loaded.record ? loaded.record->pc : std::string(), me_);
    }

    // Whose the call of the stem `stem` is, whatever its file is now: by its record, read for
    // whichever file it names, else by the name.
    CallOwner ownerOfStem(const std::string& stem) {
        Loaded loaded;
        for (const char* ext : {".wav", ".opus", ".flac"}) {
            loaded = loadRecord(folder_, stem + ".json", stem + ext);
            if (loaded.outcome == ReadOutcome::Failed)
                return CallOwner::Other; // it may say another PC's: not ours to judge
            if (loaded.record || loaded.outcome == ReadOutcome::Missing)
                break;
        }
        return owner(stem + ".wav", loaded);
    }

    // This PC's clock decides every age. When even its newest recording is past the days, a
    // clock set forward is likelier than a PC that has not recorded for so long: nothing is
    // converted unless the clock is trusted.
    bool clockAhead(const std::vector<FolderEntry>& entries) {
        std::vector<std::pair<std::time_t, std::string>> named;
        for (const FolderEntry& e : entries)
            if (auto name = parseRecordingName(e.name))
                named.emplace_back(startTime(*name), e.name);
        std::sort(named.rbegin(), named.rend());
        for (const auto& [start, name] : named) {
            const Loaded loaded = loadRecord(folder_, recordNameFor(name), name);
            if (owner(name, loaded) != CallOwner::Mine)
                continue;
            if (job_.now - start > static_cast<std::time_t>(job_.rule.afterDays) * kDay)
                out_.clockName = name;
            break;
        }
        return !out_.clockName.empty();
    }

    // What runs of this PC that ended left beside its calls: a local put's hidden copy
    // (".<stem>.<ext>.part.<pid>.tmp"), a local record's copy (".<stem>.json.partial-XXXXXX"),
    // a share's copy of a record ("<stem>.json.<host>-<pid>.part"). A record's copy that is the
    // only one left (a share removes the old record before the copy takes its name) is put in
    // place instead. Copies of records are left while they may still be on their way: a
    // recorder's delivery writes them without the lock.
    void tidyLeftovers(const std::vector<FolderEntry>& entries) {
        std::vector<FolderEntry> hidden;
        std::string error;
        folder_.listHidden(hidden, error);
        const long self = static_cast<long>(::getpid());
        auto quiet = [&](const FolderEntry& e) { return e.mtime + kQuietSeconds < job_.now; };
        for (const FolderEntry& e : hidden) {
            std::string stem;
            if (endsWith(e.name, ".tmp")) {
                const std::string body = e.name.substr(1, e.name.size() - 5);
                const std::size_t dot = body.rfind('.');
                const std::string part = dot == std::string::npos ? "" : body.substr(0, dot);
                const std::string pid = dot == std::string::npos ? "" : body.substr(dot + 1);
                if ((endsWith(part, ".opus.part") || endsWith(part, ".flac.part")) &&
                    !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
                    std::atol(pid.c_str()) != self)
                    stem = stemOf(stemOf(part));
            } else if (const std::size_t at = e.name.find(".json.partial-");
                       at != std::string::npos && at > 1 && quiet(e)) {
                stem = e.name.substr(1, at - 1);
            }
            if (stem.empty() || !parseRecordingName(stem + ".wav") ||
                ownerOfStem(stem) != CallOwner::Mine)
                continue;
            if (folder_.remove(e.name, error)) {
                out_.tidied.push_back(e.name);
                note("以前の録音の圧縮が残した一時ファイルを削除しました：" + e.name, 0);
            }
        }
        const std::string host = hostTag();
        for (const FolderEntry& e : entries) {
            const std::optional<RecordPart> part = recordPartOf(e.name);
            if (!part || part->host != host || part->pid == self || processLives(part->pid) ||
                !quiet(e) || !has(e.name))
                continue;
            const std::string stem = stemOf(part->record);
            if (!parseRecordingName(stem + ".wav") || ownerOfStem(stem) != CallOwner::Mine)
                continue;
            if (has(part->record)) {
                if (remove(e.name, error)) {
                    out_.tidied.push_back(e.name);
                    note("以前の録音の圧縮が残した一時ファイルを削除しました：" + e.name, 0);
                }
                continue;
            }
            for (const char* ext : {".wav", ".opus", ".flac"}) {
                if (!has(stem + ext) || !loadRecord(folder_, e.name, stem + ext).record)
                    continue;
                if (folder_.rename(e.name, part->record, error)) {
                    present_.erase(e.name);
                    present_[part->record] = e.size;
                    out_.tidied.push_back(e.name);
                    note("途中で終わった通話記録の書き換えを完了しました：" + part->record, 0);
                }
                break;
            }
        }
    }

    // What an earlier run left between its steps: a part not yet renamed goes; a new file beside
    // its WAV is finished when the record names it (the WAV goes), else taken back.
    void settleLeftovers(const std::vector<FolderEntry>& entries) {
        for (const FolderEntry& e : entries) {
            std::string wav;
            for (std::string_view ext : {".opus.part", ".flac.part"}) {
                // The part itself, or a share's temporary name for it ("<part>.<host>-<pid>.part").
                const std::size_t at = e.name.find(ext);
                if (at != std::string::npos && endsWith(e.name, ".part") &&
                    (at + ext.size() == e.name.size() || e.name[at + ext.size()] == '.'))
                    wav = e.name.substr(0, at) + ".wav";
            }
            if (wav.empty() || !parseRecordingName(wav) || !has(e.name))
                continue;
            const Loaded loaded = loadRecord(folder_, recordNameFor(wav), wav);
            if (loaded.outcome == ReadOutcome::Failed || owner(wav, loaded) != CallOwner::Mine)
                continue;
            std::string why;
            if (remove(e.name, why)) {
                out_.undone.push_back(e.name);
                note("途中で終わった録音の圧縮を取り消しました：" + e.name, 0);
            } else {
                fail(e.name, why);
            }
        }
        for (const FolderEntry& e : entries) {
            const std::string format = formatOfName(e.name);
            if (format.empty() || format == "wav" || !parseRecordingName(e.name))
                continue;
            const std::string wav = stemOf(e.name) + ".wav";
            if (!has(wav) || !has(e.name))
                continue;
            settle(wav, e.name);
        }
    }

    void settle(const std::string& wav, const std::string& converted) {
        const std::string record = recordNameFor(wav);
        Loaded loaded = loadRecord(folder_, record, converted);
        if (loaded.outcome == ReadOutcome::Missing)
            loaded = restoreRecord(record, converted);
        if (loaded.outcome == ReadOutcome::Failed)
            return;
        if (loaded.record) {
            // The record names the new file: only the WAV's removal was left.
            if (owner(wav, loaded) != CallOwner::Mine)
                return;
            // The run that ended may have gone before its line: the call's move is in the
            // ledger once.
            if (job_.ledger && !job_.ledger->holds(ledger_event::kConverted, "to", converted))
                noteConverted(loaded.record->sourceFile.empty() ? wav : loaded.record->sourceFile,
                              loaded.record->sourceSha256, converted, loaded.record->sha256,
                              loaded.record->bytes, loaded.json);
            std::string why;
            if (!remove(wav, why))
                return fail(wav, why);
            out_.finished.push_back(converted);
            note("途中で終わった録音の圧縮を完了しました：" + converted, 0);
            return;
        }
        const Loaded forWav = loadRecord(folder_, record, wav);
        if (forWav.outcome == ReadOutcome::Failed || owner(wav, forWav) != CallOwner::Mine)
            return;
        if (forWav.outcome == ReadOutcome::Read && !forWav.record)
            return; // a record of neither: not ours to judge
        std::string why;
        if (!remove(converted, why))
            return fail(converted, why);
        out_.undone.push_back(converted);
        note("途中で終わった録音の圧縮を取り消しました：" + converted, 0);
    }

    // A share replaces a record by removing it before its new copy takes the name: a run that
    // ended in between left the copy under its temporary name. One that names the new file is
    // put in place.
    Loaded restoreRecord(const std::string& record, const std::string& converted) {
        Loaded none;
        for (const auto& [name, size] : present_) {
            if (name.size() <= record.size() + 1 || name.compare(0, record.size(), record) != 0 ||
                name[record.size()] != '.' || !endsWith(name, ".part"))
                continue;
            Loaded copy = loadRecord(folder_, name, converted);
            std::string why;
            if (copy.record && folder_.rename(name, record, why)) {
                present_.erase(name);
                present_[record] = size;
                return copy;
            }
        }
        return none;
    }

    void convertOld(const std::vector<FolderEntry>& entries) {
        struct Candidate {
            std::string name;
            std::time_t start;
            std::uint64_t bytes;
        };
        std::vector<Candidate> old;
        for (const FolderEntry& e : entries) {
            if (formatOfName(e.name) != "wav" || !has(e.name))
                continue;
            const std::optional<RecordingName> name = parseRecordingName(e.name);
            if (!name)
                continue;
            const std::time_t start = startTime(*name);
            if (job_.now - start <= static_cast<std::time_t>(job_.rule.afterDays) * kDay)
                continue;
            // A conversion of it that could not be settled above is not started again.
            const std::string stem = stemOf(e.name);
            if (has(stem + ".opus") || has(stem + ".flac"))
                continue;
            old.push_back({e.name, start, e.size});
        }
        std::sort(old.begin(), old.end(), [](const Candidate& a, const Candidate& b) {
            return a.start != b.start ? a.start < b.start : a.name < b.name;
        });
        for (const Candidate& c : old) {
            if (job_.goOn && !job_.goOn())
                break;
            const Loaded loaded = loadRecord(folder_, recordNameFor(c.name), c.name);
            if (loaded.outcome == ReadOutcome::Failed) {
                fail(c.name, "its record cannot be read: " + loaded.error);
                continue;
            }
            if (loaded.outcome == ReadOutcome::Read && !loaded.record)
                continue; // a record this version does not use: rewritten, it would be lost
            switch (owner(c.name, loaded)) {
            case CallOwner::Mine:
                break;
            case CallOwner::Unknown:
                out_.unknownOwner.push_back(c.name);
                continue;
            case CallOwner::Other:
                continue;
            }
            if (loaded.record && loaded.record->isProtected && job_.rule.keepProtectedAsWav)
                continue;
            Conversion conv{
                c.name,  stemOf(c.name) + "." + std::string(extensionOf(job_.rule.format)),
                c.start, static_cast<std::int64_t>((job_.now - c.start) / kDay),
                c.bytes, 0};
            if (job_.dryRun) {
                out_.planned.push_back(conv);
                continue;
            }
            bool later = false;
            if (std::string why = convert(conv, loaded, later); !why.empty()) {
                if (later)
                    postpone(c.name, why);
                else
                    fail(c.name, why);
                continue;
            }
            out_.converted.push_back(conv);
            note("録音を圧縮しました：" + conv.wav + " → " + conv.name + "（" +
                     std::to_string(conv.wavBytes) + " バイト → " + std::to_string(conv.bytes) +
                     " バイト、経過 " + std::to_string(conv.ageDays) + " 日）",
                 0);
        }
    }

    // The call's `converted` line; a ledger that cannot take it is logged, the conversion stands.
    void noteConverted(const std::string& wav, const std::string& wavSha256,
                       const std::string& converted, const std::string& sha256, std::uint64_t bytes,
                       const std::string& recordJson) {
        if (!job_.ledger)
            return;
        const nlohmann::json fields = {
            {"from", wav},     {"wav_sha256", wavSha256},
            {"to", converted}, {"sha256", sha256},
            {"bytes", bytes},  {"record_sha256", textDigest(recordJson)},
        };
        if (std::string why = job_.ledger->write(ledger_event::kConverted, fields); why.empty())
            ++out_.ledgerLines;
        else
            ledgerTrouble(why);
    }

    void reached(CompressStep step, const std::string& wav) {
        if (job_.stepDone)
            job_.stepDone(step, wav);
    }

    // Reads the WAV whole into the scratch file `to`, its digest taken on the way: what is
    // converted is what was digested. Empty when done, else why not.
    std::string readWav(const Conversion& conv, const std::string& to, FileDigest& digest) {
        const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (out < 0)
            return to + ": " + std::strerror(errno);
        Sha256 sha;
        std::uint64_t offset = 0, size = 0;
        std::string part, error;
        int err = 0;
        for (;;) {
            if (!folder_.readAt(conv.wav, offset, kReadBlock, part, size, error))
                break;
            if (size != conv.wavBytes) {
                error = conv.wav + " changed while it was read (" + std::to_string(size) +
                        " bytes, listed with " + std::to_string(conv.wavBytes) + ")";
                break;
            }
            sha.update(reinterpret_cast<const unsigned char*>(part.data()), part.size());
            for (std::size_t done = 0; !err && done < part.size();) {
                const ssize_t w = ::write(out, part.data() + done, part.size() - done);
                if (w < 0 && errno != EINTR)
                    err = errno;
                else if (w > 0)
                    done += static_cast<std::size_t>(w);
            }
            offset += part.size();
            if (err || part.empty() || offset >= size)
                break;
        }
        if (::close(out) != 0 && !err)
            err = errno;
        if (err)
            return to + ": " + std::strerror(err);
        if (!error.empty())
            return error;
        const std::optional<FileDigest> d = sha.finish();
        if (!d || d->bytes != conv.wavBytes)
            return conv.wav + " changed while it was read (" + std::to_string(offset) +
                   " bytes read, listed with " + std::to_string(conv.wavBytes) + ")";
        digest = *d;
        return {};
    }

    // Whether the call is still as it was read: its record the same bytes (or still none), its
    // WAV there with its size. Empty when it is, else what changed.
    std::string unchanged(const Conversion& conv, const Loaded& before) {
        const Loaded now = loadRecord(folder_, recordNameFor(conv.wav), conv.wav);
        if (now.outcome != before.outcome || now.json != before.json)
            return "its record changed while it was converted (a memo, 保護 or another program)";
        std::string part, error;
        std::uint64_t size = 0;
        if (!folder_.readAt(conv.wav, 0, 0, part, size, error))
            return "the WAV moved while it was converted: " + error;
        if (size != conv.wavBytes)
            return "the WAV changed while it was converted";
        return {};
    }

    // One call; empty when done, else why not (what it wrote is taken back). `later` is set when
    // the call changed meanwhile or its lock was held: a later run tries again.
    std::string convert(Conversion& conv, const Loaded& loaded, bool& later) {
        const std::optional<CallRecord>& record = loaded.record;
        // The record's size and digest are the evidence of what was recorded: a WAV that no
        // longer matches them is left as it is, the record with them.
        if (record && record->bytes > 0 && record->bytes != conv.wavBytes)
            return conv.wav + " holds " + std::to_string(conv.wavBytes) +
                   " bytes, its record says " + std::to_string(record->bytes) + ": left as it is";
        const std::string dir = scratchDir(job_);
        ScratchFile source(dir), made(dir);
        if (std::string why = source.make("wav"); !why.empty())
            return why;
        FileDigest read;
        if (std::string why = readWav(conv, source.path(), read); !why.empty()) {
            std::string ignored, error;
            if (folder_.readOrMissing(conv.wav, 0, ignored, error) == ReadOutcome::Missing) {
                later = true; // a memo renamed it since the listing, or it went
                return "it was renamed or removed since the folder was listed";
            }
            return why;
        }
        if (record && !record->sha256.empty() && read.sha256 != record->sha256)
            return "the bytes of " + conv.wav +
                   " are not those its record's digest was taken of: left as it is";
        reached(CompressStep::Read, conv.wav);

        std::string error;
        LocalFolder scratchFolder(dir);
        std::unique_ptr<CallAudio> wav = openCallAudio(scratchFolder, source.name(), error);
        if (!wav)
            return error;
        if (record && record->durationMs > wav->durationMs() + kDurationToleranceMs)
            return conv.wav + " holds " + std::to_string(wav->durationMs()) +
                   " ms of sound, its record says " + std::to_string(record->durationMs) +
                   " ms: left as it is";
        if (std::string why = made.make(extensionOf(job_.rule.format)); !why.empty())
            return why;
        Measured measured(*wav);
        if (std::string why = encode_(measured, job_.rule.format, made.path()); !why.empty())
            return why;
        if (measured.framesRead() != wav->frames())
            return "the encoder read " + std::to_string(measured.framesRead()) + " of " +
                   std::to_string(wav->frames()) + " frames";
        {
            std::unique_ptr<CallAudio> decoded =
                job_.rule.format == CallFormat::Opus
                    ? openOpusAudio(scratchFolder, made.name(), error)
                    : openFlacAudio(scratchFolder, made.name(), error);
            if (!decoded)
                return "the new file cannot be read back: " + error;
            if (std::string why = compareWithWav(*decoded, measured); !why.empty())
                return why;
        }
        const std::optional<FileDigest> digest = digestFile(made.path());
        if (!digest)
            return "the new file cannot be read back";
        const std::int64_t durationMs = wav->durationMs();
        wav.reset();
        reached(CompressStep::Encoded, conv.wav);

        const std::string part = conv.name + ".part";
        if (!folder_.put(made.path(), part, error))
            return error;
        reached(CompressStep::PartWritten, conv.wav);
        std::string ignored;
        const std::optional<FileDigest> placed = digestIn(folder_, part, error);
        if (!placed || placed->sha256 != digest->sha256) {
            folder_.remove(part, ignored);
            return placed ? part + " does not hold what was written" : error;
        }

        // From here the call changes: under the lock of its folder's calls, and only while it is
        // as it was read. A memo or 保護 set meanwhile stands, and a later run converts the call.
        LockResult calls = folder_.lock(FolderLockKind::Calls, kCallsLockWait);
        std::string changed = calls.lock   ? unchanged(conv, loaded)
                              : calls.busy ? "its folder's calls are locked by another program"
                                           : "its folder's calls cannot be locked: " + calls.error;
        if (changed.empty() && !calls.lock->held())
            changed = "the lock of its folder's calls was lost";
        if (!changed.empty()) {
            folder_.remove(part, ignored);
            later = calls.lock || calls.busy;
            return changed;
        }
        if (!folder_.rename(part, conv.name, error)) {
            folder_.remove(part, ignored);
            return error;
        }
        present_[conv.name] = digest->bytes;
        reached(CompressStep::Renamed, conv.wav);

        CallRecord next;
        if (record) {
            next = *record;
        } else {
            // A recording without a record gets one: it must name its source.
            next = parseCallRecord("{}", conv.wav).record.value_or(CallRecord{});
            next.durationMs = durationMs;
        }
        next.file = conv.name;
        next.format.clear(); // the name says it
        next.bytes = digest->bytes;
        next.sha256 = digest->sha256;
        if (next.sourceFile.empty()) {
            next.sourceFile = conv.wav;
            next.sourceBytes = read.bytes;
            next.sourceSha256 = read.sha256;
        }
        const std::string json = toJson(next);
        if (std::string why = writeRecord(conv, loaded, json); !why.empty())
            return why;
        // The call is the new file now; the WAV that still goes is no call of its own.
        noteConverted(conv.wav, read.sha256, conv.name, digest->sha256, digest->bytes, json);
        reached(CompressStep::RecordWritten, conv.wav);
        if (!remove(conv.wav, error))
            return "the record names " + conv.name + ", but the WAV remains: " + error;
        reached(CompressStep::WavRemoved, conv.wav);
        conv.bytes = digest->bytes;
        return {};
    }

    // Replaces the call's record with `json`, which names the new file. When it cannot be
    // written, the call stays its WAV with the record it had, and the new file is taken back;
    // empty when written, else why not.
    std::string writeRecord(const Conversion& conv, const Loaded& before, const std::string& json) {
        const std::string record = recordNameFor(conv.wav);
        std::string error;
        if (folder_.replace(record, json, error))
            return {};
        // A share that answered late may have written it all the same.
        if (loadRecord(folder_, record, conv.name).record)
            return {};
        std::string ignored;
        Loaded now = loadRecord(folder_, record, conv.wav);
        // A share removes the old record before its new copy takes the name: the old one is put
        // back (its copy with it).
        if (now.outcome == ReadOutcome::Missing && before.outcome == ReadOutcome::Read &&
            folder_.replace(record, before.json, ignored))
            now = loadRecord(folder_, record, conv.wav);
        if (now.outcome == before.outcome && now.json == before.json) {
            if (remove(conv.name, ignored))
                return error + " (" + conv.name + " is taken back, the WAV stays)";
            return error + " (" + conv.name + " remains beside the WAV: " + ignored + ")";
        }
        return error + " (the next run finishes the conversion or takes it back)";
    }

    Folder& folder_;
    const CompressJob& job_;
    const CallEncoder& encode_;
    const RetentionLog& log_;
    CompressOutcome& out_;
    RecorderIdentity me_;
    std::map<std::string, std::uint64_t> present_;
};

} // namespace

CompressRule compressRuleOf(std::string_view format, int afterDays, bool keepProtectedAsWav) {
    CompressRule rule;
    rule.afterDays = afterDays;
    rule.keepProtectedAsWav = keepProtectedAsWav;
    const std::string lower = formatOfName("." + std::string(format));
    rule.format = lower == "opus"   ? CallFormat::Opus
                  : lower == "flac" ? CallFormat::Flac
                                    : CallFormat::Wav;
    return rule;
}

std::string_view extensionOf(CallFormat format) {
    switch (format) {
    case CallFormat::Opus:
        return "opus";
    case CallFormat::Flac:
        return "flac";
    case CallFormat::Wav:
        break;
    }
    return "wav";
}

std::vector<std::pair<std::string, int>> compressLogLines(const CompressOutcome& o) {
    std::vector<std::pair<std::string, int>> lines;
    if (!o.error.empty())
        lines.emplace_back("録音の圧縮を実行できません：" + o.error, -1);
    if (!o.futureName.empty())
        lines.emplace_back(
            "保存先 " + o.folder + " に未来の日付の録音 " + o.futureName +
                " があるため、録音を圧縮しませんでした。PCの時計を確認してください。",
            -1);
    if (!o.clockName.empty())
        lines.emplace_back(
            "保存先 " + o.folder + " のこのPCの最新の録音 " + o.clockName +
                " も圧縮までの日数（CompressAfterDays=" + std::to_string(o.afterDays) +
                "）を過ぎているため、録音を圧縮しませんでした。"
                "PCの時計が進んでいないか確認してください。",
            -1);
    return lines;
}

CallEncoder archiveEncoder() {
    return [](CallAudio& audio, CallFormat format, const std::string& outPath) {
        return encodeCall(audio, format, outPath);
    };
}

CompressOutcome runCompress(const CompressJob& job, const CallEncoder& encode,
                            const RetentionLog& log) {
    CompressOutcome out;
    out.folder = delivery::withoutPassword(job.location);
    if (!job.rule.active())
        return out;
    if (!delivery::looksRemote(job.location))
        for (const std::string& off : job.offLimits)
            if (!off.empty() && fileops::isSameOrInside(job.location, off)) {
                out.error =
                    "保存先 " + out.folder + " は録音の作業用フォルダーのため、圧縮しません。";
                return out;
            }
    OpenedFolder opened = openFolder(job.location, job.iniPath);
    if (!opened.folder) {
        out.error = "保存先 " + out.folder + " を開けません：" + opened.error;
        return out;
    }
    return runCompressIn(*opened.folder, job, encode, log);
}

CompressOutcome runCompressIn(Folder& folder, const CompressJob& job, const CallEncoder& encode,
                              const RetentionLog& log) {
    CompressOutcome out;
    out.folder = delivery::withoutPassword(job.location.empty() ? folder.key() : job.location);
    out.afterDays = job.rule.afterDays;
    if (!job.rule.active())
        return out;
    Run run(folder, job, encode, log, out);
    run.go();
    // Also with nothing converted: a run that was killed after its lines left them unpublished.
    if (job.ledger && !job.dryRun && out.error.empty())
        if (std::string why = job.ledger->publish(folder); !why.empty())
            run.ledgerTrouble(why);
    return out;
}

} // namespace telq::archive

#include "archive/Compress.h"

#include "archive/CallCodec.h"
#include "archive/CallRecord.h"
#include "archive/RecordingName.h"
#include "core/FileOps.h"
#include "delivery/SaveLocation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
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

// A local file removed when the conversion is done with it.
struct ScratchFile {
    std::string dir, name;
    ~ScratchFile() {
        if (!name.empty())
            ::unlink((dir + "/" + name).c_str());
    }
    std::string path() const { return dir + "/" + name; }
};

std::string scratchDir(const CompressJob& job) {
    if (!job.scratch.empty())
        return job.scratch;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

struct Loaded {
    ReadOutcome outcome = ReadOutcome::Missing;
    std::optional<CallRecord> record; // when read and used
    std::string error;
};

Loaded loadRecord(Folder& folder, const std::string& record, const std::string& forName) {
    Loaded l;
    std::string json;
    l.outcome = folder.readOrMissing(record, kCallRecordMaxBytes + 1, json, l.error);
    if (l.outcome == ReadOutcome::Read) {
        ParsedRecord parsed = parseCallRecord(json, forName);
        l.record = std::move(parsed.record);
        l.error = parsed.error;
    }
    return l;
}

class Run {
public:
    Run(Folder& folder, const CompressJob& job, const CallEncoder& encode, const RetentionLog& log,
        CompressOutcome& out)
        : folder_(folder), job_(job), encode_(encode), log_(log),
          out_(out), me_{job.serialText, job.pc} {}

    void go() {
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
        settleLeftovers(entries);
        convertOld(entries);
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
    bool has(const std::string& name) const { return present_.count(name) != 0; }
    bool remove(const std::string& name, std::string& error) {
        if (!folder_.remove(name, error))
            return false;
        present_.erase(name);
        return true;
    }

    // Whether the WAV `wavName` (whose record `loaded` is) is this PC's.
    CallOwner owner(const std::string& wavName, const Loaded& loaded) {
        const std::optional<RecordingName> name = parseRecordingName(wavName);
        if (!name)
            return CallOwner::Other;
        return ownerOfCall(name->serial, loaded.record ? loaded.record->pc : std::string(), me_);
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
            if (wav.empty() || !parseRecordingName(wav))
                continue;
            const Loaded loaded = loadRecord(folder_, recordNameFor(wav), wav);
            if (loaded.outcome == ReadOutcome::Failed || owner(wav, loaded) != CallOwner::Mine)
                continue;
            std::string why;
            if (job_.dryRun)
                continue;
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
            if (ownerOfCall(parseRecordingName(wav)->serial, loaded.record->pc, me_) !=
                CallOwner::Mine)
                return;
            if (job_.dryRun)
                return;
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
        if (job_.dryRun)
            return;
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
            if (copy.record && !job_.dryRun && folder_.rename(name, record, why)) {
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
            if (std::string why = convert(conv, loaded.record); !why.empty()) {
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

    void reached(CompressStep step, const std::string& wav) {
        if (job_.stepDone)
            job_.stepDone(step, wav);
    }

    // One call; empty when done, else why not (what it wrote is taken back where it can be).
    std::string convert(Conversion& conv, const std::optional<CallRecord>& record) {
        std::string error;
        std::unique_ptr<CallAudio> wav = openCallAudio(folder_, conv.wav, error);
        if (!wav)
            return error;
        ScratchFile scratch{scratchDir(job_), {}};
        {
            std::string pattern =
                scratch.dir + "/telq-compress-XXXXXX." + std::string(extensionOf(job_.rule.format));
            const int fd = ::mkstemps(pattern.data(),
                                      static_cast<int>(extensionOf(job_.rule.format).size() + 1));
            if (fd < 0)
                return scratch.dir + ": " + std::strerror(errno);
            ::close(fd);
            scratch.name = pattern.substr(scratch.dir.size() + 1);
        }
        Measured measured(*wav);
        if (std::string why = encode_(measured, job_.rule.format, scratch.path()); !why.empty())
            return why;
        if (measured.framesRead() != wav->frames())
            return "the encoder read " + std::to_string(measured.framesRead()) + " of " +
                   std::to_string(wav->frames()) + " frames";
        {
            LocalFolder scratchFolder(scratch.dir);
            std::unique_ptr<CallAudio> decoded =
                job_.rule.format == CallFormat::Opus
                    ? openOpusAudio(scratchFolder, scratch.name, error)
                    : openFlacAudio(scratchFolder, scratch.name, error);
            if (!decoded)
                return "the new file cannot be read back: " + error;
            if (std::string why = compareWithWav(*decoded, measured); !why.empty())
                return why;
        }
        const std::optional<FileDigest> made = digestFile(scratch.path());
        if (!made)
            return "the new file cannot be read back";
        // The WAV's own digest, from its record where that was taken of these very bytes.
        FileDigest source;
        if (record && record->bytes == conv.wavBytes && !record->sha256.empty()) {
            source = {record->sha256, record->bytes};
        } else if (std::optional<FileDigest> d = digestIn(folder_, conv.wav, error)) {
            source = *d;
        } else {
            return error;
        }
        reached(CompressStep::Encoded, conv.wav);

        const std::string part = conv.name + ".part";
        if (!folder_.put(scratch.path(), part, error))
            return error;
        reached(CompressStep::PartWritten, conv.wav);
        std::string ignored;
        const std::optional<FileDigest> placed = digestIn(folder_, part, error);
        if (!placed || placed->sha256 != made->sha256) {
            folder_.remove(part, ignored);
            return placed ? part + " does not hold what was written" : error;
        }
        if (!folder_.rename(part, conv.name, error)) {
            folder_.remove(part, ignored);
            return error;
        }
        present_[conv.name] = made->bytes;
        reached(CompressStep::Renamed, conv.wav);

        CallRecord next;
        if (record) {
            next = *record;
        } else {
            // A recording without a record gets one: it must name its source.
            next = parseCallRecord("{}", conv.wav).record.value_or(CallRecord{});
            next.durationMs = wav->durationMs();
        }
        next.file = conv.name;
        next.format.clear(); // the name says it
        next.bytes = made->bytes;
        next.sha256 = made->sha256;
        if (next.sourceFile.empty()) {
            next.sourceFile = conv.wav;
            next.sourceBytes = source.bytes;
            next.sourceSha256 = source.sha256;
        }
        wav.reset();
        if (!folder_.replace(recordNameFor(conv.wav), toJson(next), error)) {
            // Taken back only while the record still names the WAV: a share removes the old
            // record before its new copy takes the name, and the next run puts that copy in place.
            if (loadRecord(folder_, recordNameFor(conv.wav), conv.wav).record &&
                folder_.remove(conv.name, ignored))
                present_.erase(conv.name);
            return error;
        }
        reached(CompressStep::RecordWritten, conv.wav);
        if (!remove(conv.wav, error))
            return "the record names " + conv.name + ", but the WAV remains: " + error;
        reached(CompressStep::WavRemoved, conv.wav);
        conv.bytes = made->bytes;
        return {};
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
    if (!job.rule.active())
        return out;
    Run(folder, job, encode, log, out).go();
    return out;
}

} // namespace telq::archive

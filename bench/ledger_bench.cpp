// The ledger's costs: events appended a second by LedgerWriter (each line flushed to the disk
// before it returns), the bytes a call takes in the ledger, and verify's time over a year of an
// office's calls (20 recorders × 100 calls a day × 365 days, ledgers made with makeLedgerLine and
// small call files). Verify's time is given as its ledger part (every ledger read, chained and
// its signatures checked, the calls followed, the folder listed) and its hashing part (per file,
// and the throughput on a large file), so that a year of real-size calls can be worked out.
//   telq-bench-ledger [--dir DIR] [--days N] [--recorders N] [--calls N] [--appends N] [--keep]
// DIR (default: ./telq-bench-ledger.d, on the disk the figures are for) is made and removed
// (--keep leaves its save folder, DIR/save, to try telq-archive verify on).
#include "archive/CallRecord.h"
#include "archive/Ledger.h"
#include "archive/LedgerVerify.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace telq::archive;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a long run can't bend a figure.
double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Linux gives ru_maxrss in kilobytes, hence the division. It is the high-water mark of the whole
// process and never falls, so the figure printed after the second verify also covers making the
// ledgers and the first verify.
long peakRssMb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

// The name must be unique, as makeYear puts the calls of every recorder in one folder: the
// extension 10000 + pc tells recorders apart, the stamp tells one recorder's calls apart. Recorder
// 0's first call on 2026-01-01 at 09:00 becomes
// 10000-20260101090000_20260101090000_10000_200__STEREO_.wav. The last number only cycles through
// 200 to 249.
std::string callName(const std::tm& t, int pc, int n) {
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
    char name[160];
    std::snprintf(name, sizeof name, "%05d-%s_%s_%05d_%d__STEREO_.wav", 10000 + pc, stamp, stamp,
                  10000 + pc, 200 + n % 50);
    return name;
}

// Binary mode keeps the bytes on disk equal to the string, which makeYear hashes from memory and
// not from the file.
void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string sha256Of(const std::string& bytes) {
    Sha256 d;
    d.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return d.finish()->sha256;
}

// A call's two lines as the recorder writes them: the episode and its saved.
nlohmann::json savedFields(std::uint64_t episode, const std::string& name, std::uint64_t bytes,
                           const std::string& sha, const std::string& recordSha) {
    // recordNameFor gives the record's name here and again where makeYear writes the file, so the
    // ledger and the folder agree. recordSha must cover the record's exact bytes, its final
    // newline included.
    return {{"episode", episode},
            {"call", name},
            {"bytes", bytes},
            {"sha256", sha},
            {"record", recordNameFor(name)},
            {"record_sha256", recordSha}};
}

void appendsASecond(const fs::path& dir, int appends) {
    std::printf("LedgerWriter on %s, each line flushed to the disk:\n", dir.c_str());
    LedgerWriter w(LedgerPlaces{(dir / "config").string(), "bench-pc"});
    std::string error;
    if (!w.open(error)) {
        std::printf("  cannot open: %s\n", error.c_str());
        std::exit(1);
    }
    std::vector<double> ms;
    // Reserved up front so that growing the vector doesn't add to the total time of the loop.
    ms.reserve(static_cast<std::size_t>(appends));
    const std::string sha(64, 'a');
    std::tm t{};
    const std::time_t now = std::time(nullptr);
    ::localtime_r(&now, &t);
    const auto all = Clock::now();
    std::uint64_t firstSeq = 0, lastSeq = 0;
    for (int i = 0; i < appends; ++i) {
        // Taken before the arguments of append are built, so each figure includes making the JSON
        // fields as well as the write itself.
        const auto one = Clock::now();
        // Even turns append an episode, odd turns its saved line, so two appends make one call. On
        // an odd turn lastSeq still holds the number of the episode appended just before, which is
        // what ties the pair together.
        auto line = i % 2 == 0 ? w.append(ledger_event::kEpisode, {{"start", "voice"}}, error, now)
                               : w.append(ledger_event::kSaved,
                                          savedFields(lastSeq, callName(t, 1, i), 960044, sha, sha),
                                          error, now);
        ms.push_back(secondsSince(one) * 1000);
        if (!line) {
            std::printf("  append failed: %s\n", error.c_str());
            std::exit(1);
        }
        if (!firstSeq)
            firstSeq = line->seq;
        lastSeq = line->seq;
    }
    const double total = secondsSince(all);
    std::sort(ms.begin(), ms.end());
    // The percentiles are indexes into the sorted times: with 2000 appends the median is ms[1000]
    // and the 99th percentile ms[1980].
    std::printf("  %d events in %.2f s: %.0f events/s; an append takes %.2f ms (median), %.2f ms "
                "(99th percentile), %.2f ms (longest)\n",
                appends, total, appends / total, ms[ms.size() / 2], ms[ms.size() * 99 / 100],
                ms.back());
    // Adds up each .jsonl file in the writer's folder, then divides by half the appends: 2000
    // appends count as 1000 calls.
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir / "config" / "bench-pc"))
        if (e.path().extension() == ".jsonl")
            bytes += e.file_size();
    std::printf("  ledger bytes a call (its episode and saved lines): %.0f\n",
                static_cast<double>(bytes) / (appends / 2.0));
}

// Totals over all recorders. callFiles counts two files a call, the audio and its record, but
// neither ledgers nor public keys. The default year has 730,000 calls, so 1,460,000 call files and
// 1,460,020 lines: two a call and one key line for each of the 20 recorders.
struct Year {
    std::uint64_t lines = 0, callFiles = 0;
    std::uintmax_t ledgerBytes = 0;
    std::string lastDay;
};

// The ledgers and the calls of `recorders` PCs over `days` days, `calls` a day each.
Year makeYear(const fs::path& save, int recorders, int days, int calls) {
    Year y;
    fs::create_directories(save / kKeysFolder);
    // Kept small so that the year fits on a disk and verify's time a call shows the cost of a
    // file, not of its length; hashThroughput measures the latter.
    std::string audio(512, '\0');
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<char>(i * 31);
    std::tm base{};
    base.tm_year = 2026 - 1900;
    base.tm_mon = 0;
    base.tm_mday = 1;
    base.tm_isdst = -1;
    for (int pc = 0; pc < recorders; ++pc) {
        const std::string name = "PC-" + std::to_string(pc + 1);
        // Each recorder signs with a key of its own, and the public half goes into the keys folder
        // under the recorder's name.
        const LedgerKey key = LedgerKey::generate();
        writeFile(save / kKeysFolder / (name + ".pub"), publicKeyFileText(key.publicKey()));
        const fs::path lines = save / kLedgerFolder / name;
        fs::create_directories(lines);
        // seq and prev live outside the day loop, so numbering and chain run on from one day's
        // file into the next. They start afresh for each recorder.
        std::uint64_t seq = 0;
        std::string prev;
        // Signs one line and links it to the one before. The digest is taken without the newline,
        // and prev may change only after the line is made. The first line gets number 1 and an
        // empty prev.
        auto line = [&](std::string& out, const std::tm& at, std::string_view event,
                        const nlohmann::json& fields) {
            char time[40];
            std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S.000+09:00", &at);
            const std::string text = makeLedgerLine(key, ++seq, prev, time, name, event, fields);
            prev = lineDigest(text);
            out += text + "\n";
            ++y.lines;
        };
        for (int d = 0; d < days; ++d) {
            // Starts from 1 January each time and lets mktime carry the overflow: d = 31 gives 32
            // January, which becomes 1 February.
            std::tm day = base;
            day.tm_mday += d;
            day.tm_hour = 9;
            std::mktime(&day);
            char file[20];
            std::strftime(file, sizeof file, "%Y-%m-%d", &day);
            y.lastDay = file;
            std::string out;
            // True only on a recorder's first day, so its public key is announced once, ahead of
            // any call.
            if (seq == 0)
                line(out, day, ledger_event::kKey, {{"public", key.publicKey()}});
            for (int c = 0; c < calls; ++c) {
                // Calls start at 09:00, five minutes apart: call 99 is 495 minutes later, at
                // 17:15. Up to 180 calls a day stay within the date of the ledger file, the last
                // at 23:55.
                std::tm at = day;
                at.tm_min += c * 5;
                std::mktime(&at);
                const std::string call = callName(at, pc, c);
                std::string bytes = audio + call; // each call's own bytes
                const std::string record =
                    nlohmann::json{{"schema", 1}, {"file", call}, {"pc", name}}.dump() + "\n";
                writeFile(save / call, bytes);
                writeFile(save / recordNameFor(call), record);
                y.callFiles += 2;
                line(out, at, ledger_event::kEpisode, {{"start", "voice"}});
                const std::uint64_t episode = seq;
                line(out, at, ledger_event::kSaved,
                     savedFields(episode, call, bytes.size(), sha256Of(bytes), sha256Of(record)));
            }
            writeFile(lines / (std::string(file) + ".jsonl"), out);
            y.ledgerBytes += out.size();
        }
        std::printf("\r  made %d of %d recorders", pc + 1, recorders);
        // The progress line ends without a newline, so it needs a flush to show at once.
        std::fflush(stdout);
    }
    std::printf("\n");
    return y;
}

VerifyReport timedVerify(const fs::path& save, const std::string& since, double& seconds) {
    LocalVerifyFolders folders(save.string());
    VerifyRequest request;
    request.since = since;
    // A fixed time, the midnight after the default year's last day, so the outcome doesn't depend
    // on when the bench is run.
    request.now = "2027-01-01T00:00:00.000+09:00";
    const auto t = Clock::now();
    VerifyReport r = verifyLedgers(folders.folders(), request);
    seconds = secondsSince(t);
    return r;
}

void hashThroughput(const fs::path& dir) {
    const fs::path big = dir / "big.wav";
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + i / 977);
    {
        // The inner scope closes the stream, so the whole file is written out before it is read
        // back.
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 256; ++i)
            out << block;
    }
    LocalFolder folder(dir.string());
    std::string sha, error;
    std::uint64_t bytes = 0;
    // An untimed first read fills the page cache; only the second is timed.
    digestInFolder(folder, "big.wav", sha, bytes, error); // from the page cache from now on
    const auto t = Clock::now();
    digestInFolder(folder, "big.wav", sha, bytes, error);
    const double s = secondsSince(t);
    const double mbs = static_cast<double>(bytes) / 1e6 / s;
    std::printf("hashing a 256 MiB file through Folder::readAt (page cache): %.0f MB/s\n", mbs);
    // A three-minute call of 8 kHz, two 16-bit lanes: 32 kB a second.
    const double callMb = 180 * 32000 / 1e6;
    // The 730000 is the default year's calls (20 × 100 × 365) whatever options were given. A call
    // is 5.76 MB and the year 4.2 TB, so 500 MB/s would give 2.3 hours.
    std::printf("  a year of 20 × 100 three-minute WAV calls a day (%.2f MB each, %.1f TB) would "
                "take %.1f hours to hash at that speed (more where the disk or the share is "
                "slower)\n",
                callMb, 730000 * callMb / 1e6, 730000 * callMb / mbs / 3600);
    // Removed here because --keep later deletes only the config folder and would leave this file
    // behind.
    fs::remove(big);
}

} // namespace

int main(int argc, char** argv) {
    fs::path dir = fs::current_path() / "telq-bench-ledger.d";
    int days = 365, recorders = 20, calls = 100, appends = 2000;
    bool keep = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--keep") {
            keep = true;
            // The loop steps by two, for an option and its value. --keep has no value, so stepping
            // back one makes the net advance one.
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", a.c_str());
            return 2;
        }
        if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--days")
            days = std::atoi(argv[i + 1]);
        else if (a == "--recorders")
            recorders = std::atoi(argv[i + 1]);
        else if (a == "--calls")
            calls = std::atoi(argv[i + 1]);
        else if (a == "--appends")
            appends = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // The run ends by removing the whole of dir, so a folder that already exists is refused rather
    // than lost.
    if (fs::exists(dir)) {
        std::fprintf(stderr, "%s is there already: give another --dir\n", dir.c_str());
        return 2;
    }
    fs::create_directories(dir);
    appendsASecond(dir, appends);

    std::printf("\nA year: %d recorders × %d calls a day × %d days\n", recorders, calls, days);
    const fs::path save = dir / "save";
    auto t = Clock::now();
    const Year y = makeYear(save, recorders, days, calls);
    std::printf("  made in %.0f s: %llu ledger lines (%.0f MB, %.0f bytes a call), %llu call "
                "files\n",
                secondsSince(t), static_cast<unsigned long long>(y.lines), y.ledgerBytes / 1e6,
                static_cast<double>(y.ledgerBytes) /
                    (static_cast<double>(recorders) * days * calls),
                static_cast<unsigned long long>(y.callFiles));

    // The ledger part alone: every ledger read and checked, every call followed, the folder
    // listed; no call in the days asked for, so none hashed.
    double ledgerSeconds = 0, allSeconds = 0;
    char after[16];
    std::snprintf(after, sizeof after, "%s", "2099-01-01");
    VerifyReport r = timedVerify(save, after, ledgerSeconds);
    std::printf("verify, ledger part (%zu ledgers, %llu lines, the listing of %llu files): %.1f s "
                "(%.0f lines/s)\n",
                r.ledgers.size(), static_cast<unsigned long long>(r.lines),
                static_cast<unsigned long long>(y.callFiles), ledgerSeconds,
                static_cast<double>(r.lines) / ledgerSeconds);
    // An empty since takes in every day. The ledger work is done again in this run, so taking the
    // first time from this one leaves the hashing.
    r = timedVerify(save, {}, allSeconds);
    std::printf("verify, the whole year: %.1f s; %llu calls hashed (%llu bytes, and "
                "each call's record), %zu findings%s; peak memory %ld MB\n",
                allSeconds, static_cast<unsigned long long>(r.hashedFiles),
                static_cast<unsigned long long>(r.hashedBytes), r.findings.size(),
                r.whole() ? "" : " (not whole!)", peakRssMb());
    // For example, 60 s in all with 20 s for the ledger part leaves 40 s over 730,000 calls, about
    // 55 µs each.
    const double perCall = (allSeconds - ledgerSeconds) / static_cast<double>(r.hashedFiles);
    std::printf("  hashing part: %.1f s, %.0f µs a call (its file and its record opened, read, "
                "hashed)\n",
                allSeconds - ledgerSeconds, perCall * 1e6);
    if (!r.findings.empty())
        std::printf("  first finding: %s %s\n",
                    std::string(findingKindName(r.findings[0].kind)).c_str(),
                    r.findings[0].detail.c_str());
    hashThroughput(dir);
    if (keep) {
        fs::remove_all(dir / "config");
        std::printf("kept: %s\n", save.c_str());
    } else {
        fs::remove_all(dir);
    }
    // Findings don't change the exit status, so a script has to read the output to learn of them.
    return 0;
}

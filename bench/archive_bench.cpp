// The call index on a large folder: 100,000 recordings with call records (WAVs of one to ten
// minutes, made sparse so the folder takes little disk), indexed from scratch, rescanned with
// nothing changed, then searched as a person types: through the database (telq-host) and through
// the calls window's list in memory. Then 10,000 calls on a share served by a throw-away smbd on
// loopback (needs root and the samba package), indexed and rescanned through SMB. Prints seconds,
// milliseconds and the process's peak memory.
//   telq-bench-archive [CALLS [SHARE_CALLS]]   (100000 and 10000, in folders under $TMPDIR or
//                                               /tmp, removed after; SHARE_CALLS 0 skips the share)
#include "archive/CallIndex.h"
#include "archive/CallList.h"
#include "archive/CallRecord.h"
#include "archive/SmbFolder.h"
#include "tests/support/SambaServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The processor time this process used, in seconds: on a busy machine the wall clock says more
// about the others.
double cpuSeconds() {
    // User and system time of all threads in this process. Work done by another process, such as
    // smbd, is not in it.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Writes a 46-byte header and lets ftruncate add the sound as a hole that reads as zeros. An
// existing file of that name is replaced.
void writeWav(const std::string& path, std::uint32_t dataBytes) {
    unsigned char h[46] = {'R',  'I',  'F', 'F', 0,   0,    0, 0, 'W', 'A', 'V', 'E',
                           'f',  'm',  't', ' ', 18,  0,    0, 0, 1,   0,   2,   0,
                           0x40, 0x1f, 0,   0,   0,   0x7d, 0, 0, 4,   0,   16,  0,
                           0,    0,    'd', 'a', 't', 'a',  0, 0, 0,   0};
    // The RIFF size leaves out the first 8 bytes: 46 - 8 = 38 on top of the sound.
    const std::uint32_t riff = dataBytes + 38;
    // Both sizes go in low byte first, at offsets 4 and 42. For 60 s, 1,920,000 bytes are 0x1D4C00
    // and are stored as 00 4C 1D 00.
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
        h[42 + i] = static_cast<unsigned char>(dataBytes >> (8 * i));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, h, sizeof h) != static_cast<ssize_t>(sizeof h) ||
        ::ftruncate(fd, static_cast<off_t>(sizeof h + dataBytes)) != 0) {
        // Called first after the failure, before anything else can change errno.
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

long peakKb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Linux gives this in kB. It is the highest value since the process started and never goes
    // down.
    return u.ru_maxrss;
}

// `calls` recordings with their records in `folder`.
void makeCalls(const std::string& folder, int calls) {
    const char* memos[] = {"", "田中様", "見積", "要確認", "佐藤商事", "折り返し"};
    // A fixed seed, and a generator whose sequence the C++ standard lays down, give the same calls
    // on every run. The share's calls are therefore the first ones of the local folder's sequence.
    std::mt19937 random(7);
    std::time_t start = 1797217200; // 2026-12-14 12:00 JST
    for (int i = 0; i < calls; ++i) {
        // 60 to 659 s apart, about 360 on average, so 100,000 calls reach back some 416 days. The
        // step is never 0, which keeps the names distinct.
        start -= 60 + static_cast<std::time_t>(random() % 600);
        std::tm local{};
        ::localtime_r(&start, &local);
        char stamp[20];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
        const std::string memo = memos[random() % 6];
        const std::string ext = std::to_string(200 + random() % 20);
        const std::string name = std::string("12345-") + stamp + "_" + stamp + "_12345_" + ext +
                                 "__STEREO_" + memo + ".wav";
        // 60 to 599 s, so the sound is at most 19,168,000 bytes and fits the header's 32-bit size.
        const std::uint32_t seconds = 60 + static_cast<std::uint32_t>(random() % 540);
        writeWav(folder + "/" + name, seconds * 32000);
        telq::archive::CallRecord r;
        r.file = name;
        r.start = telq::archive::isoLocalTime(start);
        r.end = telq::archive::isoLocalTime(start + seconds);
        r.durationMs = seconds * 1000;
        r.startedBy = "voice";
        r.endedBy = "silence";
        r.extension = ext;
        r.serial = "12345";
        r.pc = "desk-1";
        r.memo = memo;
        // The same spans for each call. They end at 50 s, so they fit the shortest call of 60 s,
        // and the totals below are their sums: 20 + 20 s far and 10 s near.
        r.far = {{0, 20000}, {30000, 50000}};
        r.near = {{20000, 30000}};
        r.talkFarMs = 40000;
        r.talkNearMs = 10000;
        // Must equal the size of the file writeWav made, its 46-byte header included.
        r.bytes = seconds * 32000 + 46;
        r.sha256 = std::string(64, '0');
        r.recorder = "bench";
        // Not through the recorder's flushed write: making the folder is not what is measured.
        std::ofstream(folder + "/" + telq::archive::recordNameFor(name))
            << telq::archive::toJson(r);
    }
}

void benchLocal(int calls) {
    const std::string folder =
        (fs::temp_directory_path() / ("telq-bench-archive-" + std::to_string(::getpid()))).string();
    fs::create_directories(folder);
    // Beside the folder and not in it, so the database is not among the files being scanned.
    const std::string dbPath = folder + ".sqlite";
    // A database left by an earlier process with the same number would already know calls, and the
    // first index would not start from nothing.
    fs::remove(dbPath);
    std::printf("making %d recordings with call records in %s\n", calls, folder.c_str());
    auto t = Clock::now();
    makeCalls(folder, calls);
    // The time is printed before the sync that follows. The sync writes the new files to disk, so
    // that this work does not fall into the timed index.
    std::printf("  made in %.1f s\n", secondsSince(t));
    ::sync();

    telq::archive::CallIndex index;
    // open returns the reason as text, and an empty string when it succeeded.
    if (auto why = index.open(dbPath); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(1);
    }
    telq::archive::LocalFolder local(folder);
    t = Clock::now();
    double cpu = cpuSeconds();
    auto first = index.rescan(local, false);
    // The read count should equal the number of calls, since the database was empty.
    std::printf("first index of %d calls:          %.2f s, cpu %.2f s (read %d)\n", calls,
                secondsSince(t), cpuSeconds() - cpu, first.read);
    // Two runs show whether the time is steady. An unchanged count below the number of calls would
    // mean that the rescan had more to do than compare.
    for (int i = 0; i < 2; ++i) {
        t = Clock::now();
        cpu = cpuSeconds();
        auto again = index.rescan(local, false);
        std::printf("rescan with nothing changed:       %.3f s, cpu %.3f s (unchanged %d)\n",
                    secondsSince(t), cpuSeconds() - cpu, again.unchanged);
    }
    t = Clock::now();
    auto everything = index.query({folder});
    std::printf("query of every call, newest first: %.1f ms (%zu rows)\n", secondsSince(t) * 1000,
                everything.size());
    // Lets go of the rows, so their contents are not held beside the window's list and do not add
    // to the peak memory.
    everything = {};
    // A name growing by one character at a time, the start of a date with dashes and with slashes,
    // and the same digits in ASCII and in full width. Each is a search of its own.
    const char* typing[] = {"田", "田中", "田中様", "2026-12-1", "2026/12/1", "201", "２０１"};
    for (const char* typed : typing) {
        t = Clock::now();
        auto found = index.query({folder}, {.text = typed});
        // The padding counts bytes, not characters: 田中 is six bytes in UTF-8 and leaves a width of
        // 15.
        std::printf("query \"%s\":%*s %.1f ms (%zu rows)\n", typed,
                    static_cast<int>(21 - std::string(typed).size()), "", secondsSince(t) * 1000,
                    found.size());
    }
    t = Clock::now();
    cpu = cpuSeconds();
    // The only step of the window's part that takes the index; the keystrokes below filter this
    // list.
    auto list = telq::archive::CallList::load(index, {folder});
    std::printf("the window's list, loaded:         %.1f ms, cpu %.1f ms (%zu calls)\n",
                secondsSince(t) * 1000, (cpuSeconds() - cpu) * 1000, list.size());
    // Each keystroke five times: the best and the median, since the wall clock of a shared
    // machine jumps.
    auto keystroke = [&](const char* label, const telq::archive::CallFilter& filter) {
        std::vector<double> ms;
        std::size_t found = 0;
        for (int i = 0; i < 5; ++i) {
            // This is the function's own t, captured by reference, so a time started before a
            // keystroke is lost after it.
            t = Clock::now();
            found = list.filter(filter).size();
            ms.push_back(secondsSince(t) * 1000);
        }
        std::sort(ms.begin(), ms.end());
        // After sorting, ms[0] is the best of the five and ms[2] the median. Another number of
        // runs needs another index for the median.
        std::printf("keystroke %s:%*s %.2f ms, median %.2f ms (%zu calls)\n", label,
                    static_cast<int>(24 - std::string(label).size()), "", ms[0], ms[2], found);
    };
    for (const char* typed : typing)
        keystroke(("\"" + std::string(typed) + "\"").c_str(), {.text = typed});
    // The 86,400 s up to the time makeCalls counts back from: about 240 calls at the average gap,
    // whatever the size of the folder.
    keystroke("\"田中\" in one day", {.since = 1797130800, .until = 1797217200, .text = "田中"});
    fs::remove_all(folder);
    // SQLite's write-ahead log and shared-memory files have these endings. Removing one that does
    // not exist is no error.
    for (const char* tail : {"", "-wal", "-shm"})
        fs::remove(dbPath + tail);
}

void benchShare(int calls) {
    // Without what the server needs, only this part is left out: main goes on and still prints the
    // peak memory.
    if (std::string why = telq::test::SambaServer::unavailable(); !why.empty()) {
        std::printf("share: skipped, %s\n", why.c_str());
        return;
    }
    telq::test::SambaServer server;
    // The recordings are made directly in the folder behind the share, so only the scans go
    // through SMB.
    const std::string local = server.sharePath("office");
    fs::create_directories(local);
    std::printf("making %d recordings with call records on a share (%s)\n", calls,
                server.url("calls/office").c_str());
    auto t = Clock::now();
    makeCalls(local, calls);
    std::printf("  made in %.1f s\n", secondsSince(t));
    ::sync();
    const std::string dbPath = server.sharePath() + "../index.sqlite";
    telq::archive::CallIndex index;
    if (auto why = index.open(dbPath); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(1);
    }
    telq::archive::SmbFolder share(
        *telq::delivery::parseSaveLocation(server.url("calls/office")),
        telq::delivery::Credentials{server.user(), telq::test::SambaServer::kPassword, ""});
    t = Clock::now();
    auto first = index.rescan(share, false);
    // Stops on a failed scan, since its time and counts would describe only part of the share.
    if (!first.ok) {
        std::fprintf(stderr, "share: %s\n", first.error.c_str());
        std::exit(1);
    }
    std::printf("share: first index of %d calls:   %.2f s (read %d)\n", calls, secondsSince(t),
                first.read);
    // These use the same share object as the first index, so they can profit from what it already
    // has open.
    for (int i = 0; i < 2; ++i) {
        t = Clock::now();
        auto again = index.rescan(share, false);
        std::printf("share: rescan, nothing changed:    %.3f s (unchanged %d)\n", secondsSince(t),
                    again.unchanged);
    }
    // A fresh folder, as telq-host makes one: its connection is part of the time.
    telq::archive::SmbFolder fresh(
        *telq::delivery::parseSaveLocation(server.url("calls/office")),
        telq::delivery::Credentials{server.user(), telq::test::SambaServer::kPassword, ""});
    // The clock starts after the object is made, so the figure covers what rescan itself does,
    // with the index already filled by the scans above.
    t = Clock::now();
    auto cold = index.rescan(fresh, false);
    std::printf("share: the same, newly connected:  %.3f s (unchanged %d)\n", secondsSince(t),
                cold.unchanged);
}

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and 0 or less skips the part: the arguments 0
    // 5000 run the share alone.
    const int calls = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int shareCalls = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (calls > 0)
        benchLocal(calls);
    if (shareCalls > 0)
        benchShare(shareCalls);
    // One figure for both parts, as a peak cannot be reset here. With SHARE_CALLS 0 it is that of
    // the local folder alone.
    std::printf("peak memory of this process:       %.1f MB\n", peakKb() / 1024.0);
    return 0;
}

/*
 * Fills a folder with invented recordings. makeCalls draws each call's time, memo, extension and
 * length, names it with nameOf, writes the bytes of wavHeader, stretches the file to full length
 * and has writeRecord put the record beside it. kBytesPerSecond and the 44-byte header tie the
 * real file size to the size the record states, so they change together. The folder must already
 * exist.
 */
#pragma once
// A folder of calls as the web archive's benchmarks use it: sparse WAVs of one to ten minutes
// (the index and the list read their headers and records; a player reads zeros as fast as
// sound), each with its call record.
#include "archive/CallRecord.h"
#include "bench/ArchiveClient.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace telq::bench {

constexpr std::uint32_t kBytesPerSecond = 32000; // 8000 Hz, 16-bit, two channels

struct MadeCall {
    std::string name;
    std::uint32_t seconds = 0;
};

inline std::string wavHeader(std::uint32_t dataBytes) {
    // The four dots hold the place of the RIFF size, which is filled in at the end.
    std::string h = "RIFF....WAVEfmt ";
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h += static_cast<char>(v >> (8 * i));
    };
    auto put16 = [&](std::uint16_t v) {
        h += static_cast<char>(v);
        h += static_cast<char>(v >> 8);
    };
    put32(16);
    put16(1);
    put16(2);
    put32(8000);
    put32(kBytesPerSecond);
    put16(4);
    put16(16);
    h += "data";
    put32(dataBytes);
    // The RIFF size leaves out the first 8 bytes of the file: 44 of header less 8 is 36.
    const std::uint32_t riff = dataBytes + 36;
    for (int i = 0; i < 4; ++i)
        h[4 + i] = static_cast<char>(riff >> (8 * i));
    return h;
}

inline void writeRecord(const std::string& folder, const std::string& name, std::time_t start,
                        std::uint32_t seconds, const std::string& ext, const std::string& memo) {
    telq::archive::CallRecord r;
    r.file = name;
    r.start = telq::archive::isoLocalTime(start);
    r.end = telq::archive::isoLocalTime(start + seconds);
    r.durationMs = seconds * 1000LL;
    r.startedBy = "voice";
    r.endedBy = "silence";
    r.extension = ext;
    r.serial = "12345";
    // Drops the first digit, so extension 205 gives desk-05. An empty ext would make substr throw.
    r.pc = "desk-" + ext.substr(1);
    r.memo = memo;
    // Only whole 20-second turns get spans: a call of 65 s has three for each side and nothing in
    // its last 5 s. Each span is 9 s, which the talk totals below rely on (3 x 9000 = 27000 ms).
    for (std::uint32_t s = 0; s + 20 <= seconds; s += 20) {
        r.far.push_back({s * 1000LL, (s + 9) * 1000LL});
        r.near.push_back({(s + 10) * 1000LL, (s + 19) * 1000LL});
    }
    r.talkFarMs = static_cast<std::int64_t>(r.far.size()) * 9000;
    r.talkNearMs = static_cast<std::int64_t>(r.near.size()) * 9000;
    r.bytes = seconds * static_cast<std::int64_t>(kBytesPerSecond) + 44;
    r.sha256 = std::string(64, '0');
    r.recorder = "bench";
    std::ofstream(folder + "/" + telq::archive::recordNameFor(name)) << telq::archive::toJson(r);
}

inline std::string nameOf(std::time_t start, const std::string& ext, const std::string& memo) {
    std::tm local{};
    ::localtime_r(&start, &local);
    // Fourteen digits and the terminator need 15 bytes. The digits are local time, so the names
    // depend on the process's time zone.
    char stamp[20];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return std::string("12345-") + stamp + "_" + stamp + "_12345_" + ext + "__STEREO_" + memo +
           ".wav";
}

// `calls` sparse recordings (the index and the list read headers and records; a player reads
// zeros as fast as sound), newest first from 2026-12-14 12:00 JST.
inline std::vector<MadeCall> makeCalls(const std::string& folder, int calls) {
    const char* memos[] = {"", "田中様", "見積", "要確認", "佐藤商事", "折り返し"};
    // The fixed seed gives the same calls on every run, as long as the order of the draws below
    // stays the same.
    std::mt19937 random(7);
    std::time_t start = 1797217200;
    std::vector<MadeCall> made;
    made.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        // Steps back 60 to 659 s, never 0, so no two calls share a start.
        start -= 60 + static_cast<std::time_t>(random() % 600);
        const std::string memo = memos[random() % 6];
        const std::string ext = std::to_string(200 + random() % 20);
        const std::string name = nameOf(start, ext, memo);
        const std::uint32_t seconds = 60 + static_cast<std::uint32_t>(random() % 540);
        const std::string header = wavHeader(seconds * kBytesPerSecond);
        const int fd = ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The order matters: the header is written first, then ftruncate extends the file with a
        // hole that reads as zeros and takes almost no disk.
        if (fd < 0 || ::write(fd, header.data(), header.size()) != ssize_t(header.size()) ||
            ::ftruncate(fd, off_t(header.size() + seconds * kBytesPerSecond)) != 0)
            die(name + ": " + std::strerror(errno));
        ::close(fd);
        writeRecord(folder, name, start, seconds, ext, memo);
        made.push_back({name, seconds});
    }
    return made;
}

} // namespace telq::bench

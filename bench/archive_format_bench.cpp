// The archive's formats side by side on two kinds of call: the two-party talk the tests use
// (speech from espeak-ng, line noise, each lane with the other's echo) and line noise alone.
// For each of WAV, Opus and FLAC: MB per hour, encode and decode speed as multiples of real time
// on one core (the thread's CPU time), and the cross-talk between the decoded lanes against the
// source's own.
//   telq-bench-archive-format [SECONDS] [KEEP-DIR]   (default 600 s of each; KEEP-DIR keeps the
//                                                     encoded files for listening)
#include "archive/CallCodec.h"
#include "tests/support/CallSounds.h"
#include "tests/support/TempDir.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace telq;
namespace fs = std::filesystem;

double threadSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Figures {
    double mbPerHour = 0;
    double encodeSpeed = 0; // times real time
    double decodeSpeed = 0;
    archive::LaneCrossTalk crossTalk;
    double frameDifference = 0;     // decoded length against the source's, in frames
    double levelChange[2] = {0, 0}; // each lane's level decoded against the source's, dB
};

double laneDbfs(const std::vector<std::int16_t>& s, std::size_t frames, int lane) {
    double energy = 0;
    for (std::size_t i = 0; i < frames; ++i)
        energy += double(s[2 * i + lane]) * s[2 * i + lane];
    return 10 * std::log10(energy / double(frames) / (32768.0 * 32768.0) + 1e-20);
}

Figures measure(const std::vector<std::int16_t>& source, archive::CallFormat format,
                const std::string& dir, const std::string& stem) {
    Figures figures;
    const std::size_t frames = source.size() / 2;
    const double seconds = double(frames) / test::kRate;
    if (format == archive::CallFormat::Wav) {
        figures.mbPerHour = (44.0 + double(source.size()) * 2) * 3600 / seconds / 1e6;
        figures.crossTalk = archive::laneCrossTalk(source.data(), source.data(), frames);
        return figures;
    }
    const bool opus = format == archive::CallFormat::Opus;
    const std::string name = stem + (opus ? ".opus" : ".flac");
    test::PcmAudio audio(source, 2);
    double start = threadSeconds();
    const std::string error = archive::encodeCall(audio, format, dir + "/" + name);
    const double encodeCpu = threadSeconds() - start;
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
        std::exit(1);
    }
    figures.encodeSpeed = seconds / encodeCpu;
    figures.mbPerHour = double(fs::file_size(dir + "/" + name)) * 3600 / seconds / 1e6;

    archive::LocalFolder folder(dir);
    std::string openError;
    start = threadSeconds();
    auto decoded = opus ? archive::openOpusAudio(folder, name, openError)
                        : archive::openFlacAudio(folder, name, openError);
    if (!decoded) {
        std::fprintf(stderr, "%s\n", openError.c_str());
        std::exit(1);
    }
    std::vector<std::int16_t> lanes(decoded->frames() * 2);
    std::size_t got = 0;
    for (std::int64_t n; (n = decoded->read(lanes.data() + got * 2, 8000)) > 0;)
        got += static_cast<std::size_t>(n);
    figures.decodeSpeed = seconds / (threadSeconds() - start);
    figures.frameDifference = double(decoded->frames()) - double(frames);
    figures.crossTalk = archive::laneCrossTalk(source.data(), lanes.data(), std::min(frames, got));
    for (int lane = 0; lane < 2; ++lane)
        figures.levelChange[lane] = laneDbfs(lanes, std::min(frames, got), lane) -
                                    laneDbfs(source, std::min(frames, got), lane);
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    test::TempDir temp;
    const std::string dir = argc > 2 ? argv[2] : temp.path().string();
    std::printf("Archive formats on %.0f s of each call (8 kHz, two lanes), one core\n\n", seconds);
    const std::vector<std::int16_t> talk = test::twoPartyTalk(seconds);
    if (talk.empty()) {
        std::fprintf(stderr, "espeak-ng and sox are needed for the speech\n");
        return 1;
    }
    const struct {
        const char* name;
        const char* stem;
        std::vector<std::int16_t> samples;
    } calls[] = {{"two-party speech", "speech", talk},
                 {"line noise", "noise", test::lineNoise(seconds)}};
    const struct {
        const char* name;
        archive::CallFormat format;
    } formats[] = {{"WAV", archive::CallFormat::Wav},
                   {"Opus", archive::CallFormat::Opus},
                   {"FLAC", archive::CallFormat::Flac}};
    for (const auto& call : calls) {
        std::printf("%s\n", call.name);
        std::printf("  %-5s %10s %14s %14s %22s %10s %16s\n", "", "MB/hour", "encode (x RT)",
                    "decode (x RT)", "cross-talk src/dec dB", "length", "level far/near");
        for (const auto& format : formats) {
            const Figures f = measure(call.samples, format.format, dir, call.stem);
            if (format.format == archive::CallFormat::Wav)
                std::printf("  %-5s %10.1f %14s %14s %10.1f / %-9.1f %10s\n", format.name,
                            f.mbPerHour, "-", "-", f.crossTalk.sourceDb, f.crossTalk.decodedDb,
                            "-");
            else
                std::printf(
                    "  %-5s %10.1f %14.0f %14.0f %10.1f / %-9.1f %+7.0f fr %+7.2f/%+.2f dB\n",
                    format.name, f.mbPerHour, f.encodeSpeed, f.decodeSpeed, f.crossTalk.sourceDb,
                    f.crossTalk.decodedDb, f.frameDifference, f.levelChange[0], f.levelChange[1]);
        }
        std::printf("\n");
    }
    return 0;
}

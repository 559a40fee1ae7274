// The archive's formats side by side on three kinds of call: the two-party talk the tests use
// (speech from espeak-ng, line noise, each lane with the other's echo), recorded human speech of
// several speakers from Debian's packages (codec2-examples, alsa-utils) put together the same way,
// and line noise alone. For each of WAV, Opus and FLAC: MB per hour, encode and decode speed as
// multiples of real time on one core (the thread's CPU time), the cross-talk between the decoded
// lanes against the source's own, and each lane's level change.
// Then a set of calls of recorded speech, each pair of speakers in turn, converted as the daily
// run converts them (runCompressIn, with its check of the decoded file against the WAV): how many
// were refused and why, MB per hour and encode speed over the set.
//   telq-bench-archive-format [SECONDS] [KEEP-DIR]   (default 600 s of each kind, calls of a
//                                                     tenth of that; KEEP-DIR keeps the encoded
//                                                     files for listening)
#include "archive/CallCodec.h"
#include "archive/CallRecord.h"
#include "archive/Compress.h"
#include "tests/support/CallSounds.h"
#include "tests/support/RecordedSpeech.h"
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

// The call's second lane made line noise at -48 dBFS with the first one's echo: a party that only
// listens.
void listening(std::vector<std::int16_t>& call, unsigned seed) {
    test::Track far, near = test::noise(double(call.size() / 2) / test::kRate, -48, seed);
    for (std::size_t i = 0; i < call.size(); i += 2)
        far.push_back(call[i]);
    near.resize(far.size());
    test::addEcho(near, far, 16, -24);
    call = test::interleave(far, near);
}

// Each ordered pair of speakers a call of `seconds` (the second louder or quieter by turns, as
// lines are), and each speaker one call to a party who only listens on a noisy line, put into a
// folder as the recorder leaves them, 40 days old, then converted to Opus by this PC's daily run.
void convertRecordedCalls(const std::vector<test::Speaker>& speakers, double seconds) {
    test::TempDir folder, scratch;
    const std::time_t now = std::time(nullptr), start = now - 40 * 86400;
    std::size_t calls = 0;
    double wavSeconds = 0;
    for (std::size_t i = 0; i < speakers.size(); ++i)
        for (std::size_t j = 0; j < speakers.size(); ++j) {
            std::vector<std::int16_t> call = test::recordedCall(
                speakers[i], speakers[(i == j ? i + 1 : j) % speakers.size()], seconds,
                static_cast<unsigned>(calls + 1), 0, static_cast<double>(int(calls % 3) - 1) * 5.0);
            if (i == j) // the second party only listens, on a noisy line
                listening(call, static_cast<unsigned>(calls + 1));
            std::tm local{};
            const std::time_t at = start + static_cast<std::time_t>(calls) * 600;
            ::localtime_r(&at, &local);
            char stamp[16];
            std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
            const std::string name = std::string("12345-") + stamp + "_" + stamp +
                                     "_12345_201__STEREO_.wav",
                              path = folder.path().string() + "/" + name;
            if (!test::writeWav(path, call, 2)) {
                std::fprintf(stderr, "%s: cannot be written\n", path.c_str());
                std::exit(1);
            }
            archive::CallRecord r;
            r.file = name;
            r.start = archive::isoLocalTime(at);
            r.durationMs = static_cast<std::int64_t>(seconds * 1000);
            r.startedBy = "voice";
            r.endedBy = "silence";
            r.extension = "201";
            r.serial = "12345";
            r.pc = "bench-pc";
            const std::optional<archive::FileDigest> d = archive::digestFile(path);
            r.bytes = d->bytes;
            r.sha256 = d->sha256;
            archive::writeCallRecord(folder.path().string() + "/" + archive::recordNameFor(name),
                                     r);
            ++calls;
            wavSeconds += seconds;
        }
    archive::CompressJob job;
    job.location = folder.path().string();
    job.serialText = "12345";
    job.pc = "bench-pc";
    job.rule = {archive::CallFormat::Opus, 30, false};
    job.now = now;
    job.scratch = scratch.path().string();
    const double cpuStart = threadSeconds();
    archive::LocalFolder local(folder.path().string());
    const archive::CompressOutcome out =
        archive::runCompressIn(local, job, archive::archiveEncoder(), {});
    const double cpu = threadSeconds() - cpuStart;
    std::uint64_t bytes = 0;
    for (const archive::Conversion& c : out.converted)
        bytes += c.bytes;
    const double convertedSeconds = double(out.converted.size()) * seconds;
    std::printf("Recorded speech converted by the daily run: %zu calls of %.0f s (%zu speakers, "
                "each pair, and each to a party who only listens on a noisy line)\n",
                calls, seconds, speakers.size());
    std::printf("  refused %zu of %zu%s\n", out.failed.size(), calls,
                out.error.empty() ? "" : (" (" + out.error + ")").c_str());
    for (const std::string& why : out.failed)
        std::printf("    %s\n", why.c_str());
    if (convertedSeconds > 0)
        std::printf("  %.1f MB/hour; %.0f x real time for the whole conversion on one core "
                    "(read, encode, decode and check, write)\n",
                    double(bytes) * 3600 / convertedSeconds / 1e6, wavSeconds / cpu);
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
    const std::vector<test::Speaker>& speakers = test::recordedSpeakers();
    if (speakers.size() < 2) {
        std::fprintf(stderr, "codec2-examples and alsa-utils are needed for recorded speech "
                             "(scripts/deps --test)\n");
        return 1;
    }
    // The speakers by turns, a new pair every minute.
    std::vector<std::int16_t> recorded;
    for (std::size_t k = 0; recorded.size() / 2 < static_cast<std::size_t>(seconds * test::kRate);
         ++k) {
        const std::vector<std::int16_t> minute =
            test::recordedCall(speakers[k % speakers.size()],
                               speakers[(k + 1 + k / speakers.size()) % speakers.size()], 60.0,
                               static_cast<unsigned>(k + 100));
        recorded.insert(recorded.end(), minute.begin(), minute.end());
    }
    recorded.resize(static_cast<std::size_t>(seconds * test::kRate) * 2);
    const struct {
        const char* name;
        const char* stem;
        std::vector<std::int16_t> samples;
    } calls[] = {{"two-party speech (espeak-ng)", "speech", talk},
                 {"two-party recorded speech", "recorded", recorded},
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
    convertRecordedCalls(speakers, seconds / 10);
    return 0;
}

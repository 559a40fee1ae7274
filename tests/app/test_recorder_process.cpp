// The real recorder binary, started the way a user starts it: a copy in an empty folder, a fresh
// home, then a second copy while the first runs.
#include "archive/CallRecord.h"
#include "archive/RecorderStatus.h"
#include "archive/RecordingName.h"
#include "archive/Retention.h"
#include "core/Encoding.h"
#include "core/SharedBlock.h"
#include "host/ToolProcess.h"
#include "platform/RuntimeDir.h"
#include "support/RealRecorder.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"
#include "telqlib/LineSignals.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace telq;
using telq::test::Process;
using telq::test::readFile;
using telq::test::recorderEnvironment;
using telq::test::TempDir;

namespace {

template <typename Pred> bool waitFor(Pred pred, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
}

struct Snapshot {
    std::string ini, log, block;
    bool operator==(const Snapshot&) const = default;
};

std::string todaysLogName() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[64];
    std::snprintf(name, sizeof name, "TELQ-%d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return name;
}

} // namespace

// --version and --help answer without a display: with the X11 platform and no X server, a
// QApplication would abort.
TEST(RecorderProcess, VersionAndHelpAnswerWithoutADisplay) {
    TempDir dir;
    const std::map<std::string, std::string> env = {{"QT_QPA_PLATFORM", "xcb"},
                                                    {"DISPLAY", ""},
                                                    {"WAYLAND_DISPLAY", ""},
                                                    {"HOME", dir / "home"}};
    struct Case {
        const char* arg;
        std::vector<std::string> says;
    } cases[] = {
        {"--version", {std::string("telq-recorder ") + TELQ_VERSION + "\n"}},
        {"--help", {"Usage: telq-recorder [OPTION]\n", "--help", "--version", "telq-recorder(1)"}},
        {"-h", {"Usage: telq-recorder [OPTION]\n"}},
    };
    for (const Case& c : cases) {
        test::ToolProcess p({c.arg}, env, TELQ_RECORDER_BIN);
        EXPECT_EQ(p.finish(), 0) << c.arg << ": " << p.err();
        EXPECT_EQ(p.err(), "") << c.arg;
        for (const std::string& said : c.says)
            EXPECT_NE(p.out().find(said), std::string::npos) << c.arg << ": " << p.out();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "home")); // no settings, no log, no work folder
}

TEST(RecorderProcess, FirstStartCreatesItsFilesAndASecondStartIsRefusedTouchingNothing) {
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "Other", TELQ_RECORDER_BIN);
    const std::vector<std::string> env = recorderEnvironment(dir);

    const std::string ini = dir / "bin/Other.ini";
    const std::string log = dir / ("bin/log/" + todaysLogName());
    Process first(exe, env, dir / "first.err");
    ASSERT_TRUE(waitFor([&] {
        return readFile(log).find(enc::toCp932("アプリ起動")) != std::string::npos &&
               std::filesystem::exists(ini);
    })) << readFile(dir / "first.err");
    ASSERT_TRUE(waitFor([&] { return readFile("/dev/shm/CasaLumina").size() == shm::kBlockSize; }));
    std::this_thread::sleep_for(std::chrono::seconds(1)); // let the start-up settle
    ASSERT_TRUE(first.running()) << readFile(dir / "first.err");

    // The settings file: every key, in order, with the defaults.
    std::string iniText = readFile(ini);
    std::size_t pos = 0;
    for (const char* entry :
         {"[DevInfoMain]\r\n",      "ExtensionNumber=00000\r\n", "DeviceName=",
          "SerialNumber=00000\r\n", "[DevInfoVolume]\r\n",       "RecVolMaster=30\r\n",
          "RecVolRecv=30\r\n",      "RecVolSend=30\r\n",         "PlayVolDevMaster=50\r\n",
          "PlayVolDevRecv=50\r\n",  "PlayVolDevSend=50\r\n",     "PlayVolAppMaster=100\r\n",
          "PlayVolAppRecv=100\r\n", "PlayVolAppSend=100\r\n",    "[DevInfoRecCond]\r\n",
          "RecMode=0\r\n",          "RecTimesMin=10\r\n",        "RecTimesMax=3600\r\n",
          "RecStopInterval=10\r\n", "[RecFileInfo]\r\n"}) {
        std::size_t at = iniText.find(entry, pos);
        ASSERT_NE(at, std::string::npos) << entry << " in\n" << iniText;
        pos = at + std::strlen(entry);
    }
    EXPECT_NE(iniText.find("RecFileSaveLocation=" + (dir / "home/TELQ") + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "home/TELQ/rectmp"));

    // The log: the two opening lines in CP932 with CR LF.
    std::string logText = readFile(log);
    std::string line1 = enc::toCp932("ログファイル オープン") + " No = 0\r\n";
    std::string line2 = enc::toCp932("アプリ起動") + " No = 0\r\n";
    ASSERT_GT(logText.size(), 60u);
    EXPECT_EQ(logText.substr(21, 7 + line1.size()), " Mes = " + line1);
    EXPECT_NE(logText.find("] Mes = " + line2), std::string::npos);

    // The block: owner-only, its size, the settings mirror at its offsets.
    struct stat st {};
    ASSERT_EQ(::stat("/dev/shm/CasaLumina", &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(shm::kBlockSize));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string block = readFile("/dev/shm/CasaLumina");
    SharedBlock view(block.data());
    EXPECT_EQ(view.text(shm::ExtensionNumber), "00000");
    EXPECT_EQ(view.get(shm::RecVolMaster), 30);
    EXPECT_EQ(view.get(shm::PlayVolDevSend), 50);
    EXPECT_EQ(view.get(shm::RecTimesMax), 3600);
    EXPECT_EQ(view.get(shm::RecStopInterval), 10);
    EXPECT_EQ(view.text(shm::RecFormatName), "8 kHz, stereo, 16-bit");
    EXPECT_EQ(view.text(shm::RecFileSaveLocation), dir / "home/TELQ");

    // A second start: refused with its message, nothing touched; also when it is started with
    // another runtime folder, as from cron or a service.
    std::filesystem::create_directory(dir / "run2");
    std::filesystem::permissions(dir / "run2", std::filesystem::perms::owner_all);
    const std::vector<std::string> otherRuntime = [&] {
        std::vector<std::string> other = env;
        for (auto& e : other)
            if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0)
                e = "XDG_RUNTIME_DIR=" + (dir / "run2");
        return other;
    }();
    for (const auto* secondEnv : {&env, &otherRuntime}) {
        SCOPED_TRACE(secondEnv == &env ? "same runtime folder" : "another runtime folder");
        Snapshot before{readFile(ini), readFile(log), readFile("/dev/shm/CasaLumina")};
        auto iniTime = std::filesystem::last_write_time(ini);
        Process second(exe, *secondEnv, dir / "second.err");
        EXPECT_TRUE(waitFor([&] {
            return readFile(dir / "second.err").find("このプログラムは既に実行されています。") !=
                   std::string::npos;
        })) << readFile(dir / "second.err");
        second.stop();
        Snapshot after{readFile(ini), readFile(log), readFile("/dev/shm/CasaLumina")};
        EXPECT_TRUE(before == after);
        EXPECT_EQ(std::filesystem::last_write_time(ini), iniTime);
    }

    // A host starts a recording and then ends the recorder in the middle of it: the work file
    // stays behind, a valid WAV file with what was recorded.
    auto host = [&](const std::string& command) {
        std::string line = "env";
        for (const auto& e : env)
            line += " '" + e + "'";
        return std::system((line + " " + TELQ_HOST_BIN + " " + command + " >/dev/null").c_str());
    };
    auto blockInt = [](shm::Int32Field f) {
        std::string bytes = readFile("/dev/shm/CasaLumina");
        return bytes.size() == shm::kBlockSize ? SharedBlock(bytes.data()).get(f) : -99;
    };
    ASSERT_EQ(host("rec-start"), 0);
    ASSERT_TRUE(waitFor([&] { return blockInt(shm::RecState) == 2; }, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(host("stop"), 0);
    ASSERT_TRUE(waitFor([&] { return !first.running(); }, 30));
    std::string blockText = readFile("/dev/shm/CasaLumina");
    EXPECT_EQ(SharedBlock(blockText.data()).text(shm::StatusMessage), "プロセス終了しました。");
    std::vector<std::filesystem::path> work;
    for (auto& e : std::filesystem::directory_iterator(dir / "home/TELQ/rectmp"))
        work.push_back(e.path());
    ASSERT_EQ(work.size(), 1u);
    std::string wav = readFile(work[0]);
    ASSERT_GE(wav.size(), 46u + 32000u);
    std::uint32_t riff = 0, data = 0;
    std::memcpy(&riff, wav.data() + 4, 4);
    std::memcpy(&data, wav.data() + 42, 4);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(riff, wav.size() - 8);
    EXPECT_EQ(data, wav.size() - 46);
}

// The whole road of an automatic recording with the real device library: a call of speech then
// silence played into the line starts a recording, the silence ends it, and the saved file has
// lost most of the silence that ended it.
TEST(RecorderProcess, ACallPlayedIntoTheLineIsRecordedAndSavedWithoutItsTrailingSilence) {
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=2\r\n"
                    "RecStopInterval=3\r\nPreRollMsec=500\r\n");

    // Speech, then seven seconds of silence, as the line carries it (8 kHz, stereo, 16-bit).
    const std::string speech = dir / "speech.wav", call = dir / "call.wav";
    ASSERT_EQ(std::system(("espeak-ng -v en -s 140 -w " + speech +
                           " 'Good morning, this is a recorded call about the order.'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("sox " + speech + " -r 8000 -c 2 -b 16 " + call + " pad 1 7").c_str()),
              0);

    const std::vector<std::string> env = recorderEnvironment(dir);
    Process recorder(exe, env, dir / "recorder.err");
    ASSERT_TRUE(waitFor([] { return test::monitorsTheLine(test::recorderBlock()); }))
        << readFile(dir / "recorder.err");

    ASSERT_EQ(
        std::system((std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line play " + call).c_str()),
        0);
    ASSERT_TRUE(waitFor(
        [&] {
            std::string b = test::recorderBlock();
            SharedBlock view(b.data());
            return view.get(shm::RecState) == 0 && !view.text(shm::SavedFilePath).empty();
        },
        60))
        << readFile(dir / "recorder.err");
    std::string b = test::recorderBlock();
    SharedBlock view(b.data());
    const std::string saved = view.text(shm::SavedFilePath);
    EXPECT_EQ(view.text(shm::StatusMessage), " 音声ファイル(" + saved + ")を保存しました。 ");

    std::string wav = readFile(saved);
    ASSERT_GT(wav.size(), 46u + 64000u);
    std::uint32_t data = 0;
    std::memcpy(&data, wav.data() + 42, 4);
    ASSERT_EQ(data, wav.size() - 46);
    // The speech is there, and of the silence after it (the detector's hang-over and the
    // 3.5 s silence timer) the last three seconds have been cut.
    std::size_t lastSound = 0;
    for (std::size_t i = 46; i + 1 < wav.size(); i += 2)
        if (std::abs(static_cast<int>(
                static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) |
                                          (static_cast<std::uint8_t>(wav[i + 1]) << 8)))) > 64)
            lastSound = i;
    ASSERT_GT(lastSound, 46u);
    const double trailingSeconds = static_cast<double>(wav.size() - lastSound) / 32000.0;
    EXPECT_LT(trailingSeconds, 2.5);
    EXPECT_NE(enc::fromCp932(readFile(dir / ("bin/log/" + todaysLogName())))
                  .find("自動録音停止メッセージ送信：PostMessage CMD_TELQ_RecStopCMD"),
              std::string::npos);

    // The call record beside it: the WAV's own figures, and the speech where the file has it.
    const std::string name = std::filesystem::path(saved).filename();
    const auto parsed = archive::parseCallRecord(
        readFile(std::filesystem::path(saved).replace_extension(".json")), name);
    ASSERT_TRUE(parsed.record) << parsed.error;
    const archive::CallRecord& r = *parsed.record;
    EXPECT_EQ(r.bytes, wav.size());
    EXPECT_EQ(r.sha256, archive::digestFile(saved)->sha256);
    EXPECT_EQ(r.durationMs, static_cast<std::int64_t>(data / 32));
    EXPECT_EQ(r.startedBy, "voice");
    EXPECT_EQ(r.endedBy, "silence");
    EXPECT_EQ(r.recorder, TELQ_VERSION);
    EXPECT_NEAR(r.preRollMs, 500, 5);
    EXPECT_NEAR(r.cutMs, 3000, 5);
    // The file began the pre-roll before the voice, which was heard before the capture opened
    // and named the file.
    std::tm startTm{};
    std::istringstream(r.start.substr(0, 19)) >> std::get_time(&startTm, "%Y-%m-%dT%H:%M:%S");
    startTm.tm_isdst = -1;
    const std::time_t named = archive::startTime(*archive::parseRecordingName(name));
    EXPECT_LE(std::mktime(&startTm), named);
    EXPECT_GE(std::mktime(&startTm), named - 3);
    // The speech as the file holds it: from its first loud sample to its last.
    std::size_t firstSound = 0;
    for (std::size_t i = 46; i + 1 < wav.size() && !firstSound; i += 2)
        if (std::abs(static_cast<int>(
                static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) |
                                          (static_cast<std::uint8_t>(wav[i + 1]) << 8)))) > 64)
            firstSound = i;
    const std::int64_t speechFrom = static_cast<std::int64_t>(firstSound - 46) / 32;
    const std::int64_t speechTo = static_cast<std::int64_t>(lastSound - 46) / 32;
    EXPECT_NEAR(speechFrom, r.preRollMs, 60);
    // Both parties carry the played call; each party's segments lie within the file and cover
    // the speech from its start to near its end (the detector drops the last faint sounds).
    for (const auto* party : {&r.far, &r.near}) {
        ASSERT_FALSE(party->empty());
        EXPECT_NEAR(party->front().first, speechFrom, 60);
        EXPECT_NEAR(party->back().second, speechTo, 400);
        EXPECT_LE(party->back().second, r.durationMs);
        for (std::size_t i = 1; i < party->size(); ++i)
            EXPECT_GE((*party)[i].first, (*party)[i - 1].second);
    }
    EXPECT_GE(r.talkFarMs, (speechTo - speechFrom) * 6 / 10);
    EXPECT_EQ(r.talkFarMs, archive::talkTime(r.far));
    EXPECT_EQ(r.talkNearMs, archive::talkTime(r.near));
}

// The save folder on a share of a real smbd: a call reaches it; calls made while the server is
// down wait in the outbox and follow, byte for byte, when it is back; a wrong password keeps the
// recording and says why; one killed there goes at the next start.
TEST(RecorderProcess, CallsReachTheShareAndNoneIsLostWhileTheServerIsAwayOrRefuses) {
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    const std::string share = server.url("calls/office");
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=1\r\nRecStopInterval=1\r\n"
                    "[RecFileInfo]\r\nRecFileSaveLocation=" +
                        share + "\r\n");
    const std::string creds = dir / "bin/telq-recorder.credentials";
    auto writeCredentials = [&](const std::string& password) {
        test::writeFile(creds, "username=" + server.user() + "\npassword=" + password + "\n");
        ::chmod(creds.c_str(), 0600);
    };
    writeCredentials(test::SambaServer::kPassword);

    const std::string speech = dir / "speech.wav", call = dir / "call.wav";
    ASSERT_EQ(
        std::system(("espeak-ng -v en -s 160 -w " + speech + " 'A call for the office.'").c_str()),
        0);
    ASSERT_EQ(std::system(("sox " + speech + " -r 8000 -c 2 -b 16 " + call + " pad 0.5 3").c_str()),
              0);
    const std::vector<std::string> env = recorderEnvironment(dir);
    const std::string outbox = dir / "home/TELQ/outbox";
    const std::string log = dir / ("bin/log/" + todaysLogName());
    auto status = [&] {
        std::string b = test::recorderBlock();
        return SharedBlock(b.data()).text(shm::StatusMessage);
    };
    // An outbox from before memos were checked: its oldest recording has a name no file server
    // takes. It stays there and holds back none of the calls after it.
    const std::string refused = "20240101_000000_SN0000_STEREO_要確認?.wav";
    std::filesystem::create_directories(outbox);
    test::writeFile(outbox + "/" + refused, "RIFF");
    auto waiting = [&] {
        std::error_code ec;
        std::size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(outbox, ec))
            n += e.path().filename().string()[0] != '.' && e.path().filename() != refused &&
                 e.path().extension() != ".json";
        return n;
    };
    // The recordings on the share (their call records follow them there).
    auto onShare = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(server.sharePath("office"), ec))
            if (e.path().extension() == ".wav")
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // Up once its host channel answers: the delivery's first status may already have replaced
    // the monitoring's.
    auto started = [&](Process&) {
        return waitFor([&] { return std::filesystem::exists(dir / "run/telq-recorder.sock"); });
    };
    auto playCall = [&] {
        return std::system(
                   (std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line play " + call).c_str()) ==
               0;
    };

    // 1. The server is up: the call arrives under its final name.
    auto recorder = std::make_unique<Process>(exe, env, dir / "recorder.err");
    ASSERT_TRUE(started(*recorder)) << readFile(dir / "recorder.err");
    ASSERT_TRUE(playCall());
    ASSERT_TRUE(waitFor([&] { return onShare().size() == 1 && waiting() == 0; }))
        << status() << readFile(dir / "recorder.err");
    {
        ASSERT_TRUE(waitFor([&] { return status().find("を保存しました") != std::string::npos; }));
        const std::string saved =
            SharedBlock(test::recorderBlock().data()).text(shm::SavedFilePath);
        EXPECT_EQ(saved, share + "/" + onShare()[0]);
        EXPECT_EQ(status(), " 音声ファイル(" + saved + ")を保存しました。 ");
        const std::string wav = readFile(server.sharePath("office/" + onShare()[0]));
        ASSERT_GT(wav.size(), 46u + 32000u);
        std::uint32_t data = 0;
        std::memcpy(&data, wav.data() + 42, 4);
        EXPECT_EQ(data, wav.size() - 46);
    }

    ASSERT_TRUE(
        waitFor([&] { return enc::fromCp932(readFile(log)).find(refused) != std::string::npos; }));
    EXPECT_TRUE(std::filesystem::exists(outbox + "/" + refused));

    // 2. The server is away: the call waits in the outbox, then follows when it is back.
    server.stop();
    ASSERT_TRUE(playCall());
    ASSERT_TRUE(waitFor([&] { return waiting() == 1; })) << status();
    std::string waitingName;
    for (auto& e : std::filesystem::directory_iterator(outbox))
        if (e.path().filename() != refused && e.path().filename().string()[0] != '.' &&
            e.path().extension() != ".json")
            waitingName = e.path().filename();
    const std::string kept = readFile(outbox + "/" + waitingName);
    ASSERT_TRUE(waitFor([&] { return status().find("送信できません") != std::string::npos; }))
        << status();
    EXPECT_NE(status().find("送信待ち 2 件"), std::string::npos)
        << status(); // with the refused one
    server.start();
    ASSERT_TRUE(waitFor([&] { return waiting() == 0; }, 90)) << status();
    EXPECT_EQ(readFile(server.sharePath("office/" + waitingName)), kept);
    EXPECT_EQ(onShare().size(), 2u);
    recorder.reset();

    // 3. A wrong password: the call is kept and the log says why, once; killed there, the
    // recorder delivers it at its next start.
    writeCredentials("not-the-password");
    // Refusals in the log: of the server, and of the refused file alone.
    auto refusals = [&] {
        std::pair<std::size_t, std::size_t> counts;
        std::istringstream lines(enc::fromCp932(readFile(log)));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("送信できません") == std::string::npos)
                continue;
            ++(line.find(refused) != std::string::npos ? counts.second : counts.first);
        }
        return counts;
    };
    // While the server was away: at least once (a retry that met the server going may say so
    // in other words).
    const std::size_t before = refusals().first;
    EXPECT_GE(before, 1u);
    recorder = std::make_unique<Process>(exe, env, dir / "recorder.err");
    // The outbox is not empty: the password is refused as soon as the recorder is up.
    ASSERT_TRUE(waitFor([&] { return refusals().first == before + 1; })) << status();
    ASSERT_TRUE(playCall());
    ASSERT_TRUE(waitFor([&] { return waiting() == 1; })) << status();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // a retry or two
    recorder->stop();                                     // SIGKILL
    EXPECT_EQ(waiting(), 1u);
    const std::string text = enc::fromCp932(readFile(log));
    auto [ofTheServer, ofTheRefusedFile] = refusals();
    EXPECT_EQ(ofTheServer, before + 1) << text; // the password once, however often retried
    EXPECT_GE(ofTheRefusedFile, 1u) << text;
    EXPECT_EQ(text.find("not-the-password"), std::string::npos);

    writeCredentials(test::SambaServer::kPassword);
    recorder = std::make_unique<Process>(exe, env, dir / "recorder.err");
    ASSERT_TRUE(waitFor([&] { return waiting() == 0; })) << status();
    EXPECT_EQ(onShare().size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(outbox + "/" + refused));
    // Each call's record follows it, also the one that waited through the kill.
    for (const std::string& name : onShare()) {
        const std::string json = server.sharePath("office/" + archive::recordNameFor(name));
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(json); })) << name;
        const auto parsed = archive::parseCallRecord(readFile(json), name);
        ASSERT_TRUE(parsed.record) << parsed.error;
        EXPECT_EQ(parsed.record->sha256,
                  archive::digestFile(server.sharePath("office/" + name))->sha256);
        EXPECT_EQ(parsed.record->startedBy, "voice");
        EXPECT_FALSE(parsed.record->far.empty());
    }
}

// A recorder in a folder it cannot write, as /usr/bin is for a user, keeps its settings and its
// log in the user's XDG folders and nothing beside itself. Root passes every permission check,
// so as root the folder is made a read-only mount in a mount namespace of the recorder's own.
TEST(RecorderProcess, InAFolderItCannotWriteItKeepsItsFilesInTheUsersFolders) {
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    std::vector<std::string> args;
    std::string launcher = exe;
    if (::geteuid() == 0) {
        if (std::system("unshare -m true 2>/dev/null") != 0)
            GTEST_SKIP() << "root without mount namespaces: no folder root cannot write";
        launcher = "/usr/bin/unshare";
        args = {"-m",
                "sh",
                "-c",
                "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$0/$1\"",
                dir / "bin",
                "telq-recorder"};
    } else {
        std::filesystem::permissions(dir / "bin", std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_exec);
    }
    const std::vector<std::string> env = recorderEnvironment(dir);
    const std::string config = dir / "home/.config/telq-recorder";
    const std::string state = dir / "home/.local/state/telq-recorder";
    const std::string log = state + "/log/" + todaysLogName();
    Process recorder(launcher, env, dir / "recorder.err", args);
    ASSERT_TRUE(waitFor([&] {
        return readFile(log).find(enc::toCp932("アプリ起動")) != std::string::npos &&
               readFile(config + "/telq-recorder.ini").find("[RecFileInfo]") != std::string::npos;
    })) << readFile(dir / "recorder.err");
    EXPECT_TRUE(recorder.running()) << readFile(dir / "recorder.err");
    for (const std::string& folder : {config, state, state + "/log"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    recorder.stop();
    std::vector<std::string> beside;
    for (auto& e : std::filesystem::directory_iterator(dir / "bin"))
        beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"telq-recorder"});
    std::filesystem::permissions(dir / "bin", std::filesystem::perms::owner_all);
}

namespace {

std::vector<std::filesystem::path> wavFiles(const std::string& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.is_regular_file() && e.path().extension() == ".wav")
            out.push_back(e.path());
    return out;
}

// Waits for a recorder started in `dir` to be up: its host channel exists. The shared block alone
// could still show an earlier recorder's state.
// `monitoring` tells that its device start-up is done, for a recorder whose block this process
// cannot read.
bool recorderUp(const TempDir& dir, std::function<bool()> monitoring = {}) {
    return waitFor([&] {
        return std::filesystem::exists(dir / "run/telq-recorder.sock") &&
               (monitoring ? monitoring() : test::monitorsTheLine(test::recorderBlock()));
    });
}

// Starts a recording through the host channel and waits until it captures.
void hostStartsARecording(const TempDir& dir) {
    const std::string cmd =
        "XDG_RUNTIME_DIR=" + (dir / "run") + " " + TELQ_HOST_BIN + " rec-start >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(waitFor([] {
        std::string b = test::recorderBlock();
        return SharedBlock(b.data()).get(shm::RecState) == 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

} // namespace

// A recorder in a mount namespace of its own with a /dev/shm of its own (a container, a
// sandbox) maps a block of the same name that is not this one: a recorder starting here takes
// over the block an ended recorder left and comes up without a box.
TEST(RecorderProcess, ARecorderInAnotherMountNamespaceDoesNotHoldUpTheStartOfThisOne) {
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    TempDir there, here;
    const std::string exeThere = test::installRecorder(there, "telq-recorder", TELQ_RECORDER_BIN);
    // Such a recorder has runtime folders of its own too, and so its own instance lock: a file of
    // its own over each lock file here.
    std::string setUp = "mount -t tmpfs -o mode=1777 tmpfs /dev/shm";
    const std::string uid = std::to_string(::getuid());
    for (const std::string& folder : {"/run/user/" + uid, "/tmp/telq-" + uid}) {
        if (!std::filesystem::is_directory(folder))
            continue;
        const std::string lock = folder + "/QVRTELQ.lock";
        const std::string own = there / ("own-" + std::to_string(setUp.size()) + ".lock");
        test::writeFile(own, "");
        if (!std::filesystem::exists(lock))
            test::writeFile(lock, "");
        setUp += " && mount --bind '" + own + "' '" + lock + "'";
    }
    Process other(
        "/usr/bin/unshare", recorderEnvironment(there), there / "recorder.err",
        {"-m", "--propagation", "private", "sh", "-c", setUp + " && exec \"$0\"", exeThere});
    // Its host channel opens after its start-up, block and device.
    ASSERT_TRUE(recorderUp(there, [] { return true; })) << readFile(there / "recorder.err");

    ::shm_unlink("/CasaLumina");
    {
        const int left = ::shm_open("/CasaLumina", O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(left, 0);
        ASSERT_EQ(::ftruncate(left, shm::kBlockSize), 0);
        ::close(left);
    }
    const std::string exe = test::installRecorder(here, "telq-recorder", TELQ_RECORDER_BIN);
    Process recorder(exe, recorderEnvironment(here), here / "recorder.err");
    EXPECT_TRUE(recorderUp(here)) << readFile(here / "recorder.err");
    EXPECT_TRUE(other.running()) << readFile(there / "recorder.err");
    recorder.signal(SIGTERM);
    other.signal(SIGTERM);
    EXPECT_TRUE(recorder.ended(10));
    EXPECT_TRUE(other.ended(10));
}

TEST(RecorderProcess, ARecordingIsSavedAtLogoutAndAfterAKillAtTheNextStart) {
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n");
    const std::vector<std::string> env = recorderEnvironment(dir);
    const std::string save = dir / "home/TELQ", work = dir / "home/TELQ/rectmp";
    const std::string log = dir / ("bin/log/" + todaysLogName());

    // SIGTERM (shutdown, Ctrl+C) and systemd's logout, SIGTERM with SIGHUP right after it: the
    // recording is finished and saved, then the recorder ends normally.
    const std::vector<std::vector<int>> endings = {{SIGTERM}, {SIGTERM, SIGHUP}};
    for (std::size_t i = 0; i < endings.size(); ++i) {
        SCOPED_TRACE(endings[i].size() == 1 ? "SIGTERM" : "SIGTERM then SIGHUP");
        ::shm_unlink("/CasaLumina"); // no earlier recorder's state
        Process recorder(exe, env, dir / "term.err");
        ASSERT_TRUE(recorderUp(dir)) << readFile(dir / "term.err");
        hostStartsARecording(dir);
        for (int sig : endings[i])
            recorder.signal(sig);
        ASSERT_TRUE(recorder.ended(10)) << readFile(dir / "term.err");
        EXPECT_EQ(recorder.exitCode(), 0);
        EXPECT_EQ(wavFiles(save).size(), i + 1);
        for (const auto& wav : wavFiles(save)) {
            const auto parsed = archive::parseCallRecord(
                readFile(std::filesystem::path(wav).replace_extension(".json")),
                wav.filename().string());
            ASSERT_TRUE(parsed.record) << parsed.error;
            EXPECT_EQ(parsed.record->endedBy, "session_end");
            EXPECT_EQ(parsed.record->startedBy, "host");
        }
        EXPECT_TRUE(wavFiles(work).empty());
        const std::string text = enc::fromCp932(readFile(log));
        EXPECT_NE(text.find("Mes = アプリ終了 No = 0"), std::string::npos);
        std::string b = test::recorderBlock();
        EXPECT_EQ(SharedBlock(b.data()).get(shm::RecState), 0);
    }
    // kill -9 during a recording: its work file stays, and the next start delivers it.
    {
        ::shm_unlink("/CasaLumina");
        Process recorder(exe, env, dir / "kill.err");
        ASSERT_TRUE(recorderUp(dir)) << readFile(dir / "kill.err");
        hostStartsARecording(dir);
        recorder.stop(); // SIGKILL
        ASSERT_EQ(wavFiles(work).size(), 1u);
    }
    {
        const std::string stranded = wavFiles(work).at(0).filename();
        Process recorder(exe, env, dir / "next.err");
        ASSERT_TRUE(waitFor([&] { return wavFiles(work).empty(); })) << readFile(dir / "next.err");
        ASSERT_TRUE(std::filesystem::exists(save + "/" + stranded));
        const std::string wav = readFile(save + "/" + stranded);
        std::uint32_t riff = 0, data = 0;
        std::memcpy(&riff, wav.data() + 4, 4);
        std::memcpy(&data, wav.data() + 42, 4);
        EXPECT_EQ(riff, wav.size() - 8);
        EXPECT_EQ(data, wav.size() - 46);
        EXPECT_GE(data, 32000u); // the seconds the writer had written
        EXPECT_EQ(wavFiles(save).size(), 3u);
        // Its record, written at the next start, says it was recovered.
        const auto parsed = archive::parseCallRecord(
            readFile(save + "/" + archive::recordNameFor(stranded)), stranded);
        ASSERT_TRUE(parsed.record) << parsed.error;
        EXPECT_EQ(parsed.record->endedBy, "recovered");
        EXPECT_EQ(parsed.record->bytes, wav.size());
        EXPECT_EQ(parsed.record->sha256, archive::digestFile(save + "/" + stranded)->sha256);
        EXPECT_EQ(parsed.record->durationMs, static_cast<std::int64_t>(data / 32));
    }
}

// An ending that cannot go on (the save failed and its message box waits for a person): the
// logout's two signals leave it waiting, a signal a few seconds later ends the process at once.
TEST(RecorderProcess, ASignalRepeatedWhileTheEndingIsStuckEndsTheRecorderAtOnce) {
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    const std::string save = dir / "save";
    std::filesystem::create_directories(save);
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n[RecFileInfo]\r\n"
                    "RecFileSaveLocation=" +
                        save + "\r\n");
    const std::string log = dir / ("bin/log/" + todaysLogName());
    ::shm_unlink("/CasaLumina");
    Process recorder(exe, recorderEnvironment(dir), dir / "stuck.err");
    ASSERT_TRUE(recorderUp(dir)) << readFile(dir / "stuck.err");
    hostStartsARecording(dir);
    // The save folder turns into a file: the save fails and says so in a box. (The folder holds
    // the recorder's status record by now.)
    std::filesystem::remove_all(save);
    test::writeFile(save, "not a folder");
    const std::string stop =
        "XDG_RUNTIME_DIR=" + (dir / "run") + " " + TELQ_HOST_BIN + " rec-stop >/dev/null 2>&1";
    ASSERT_EQ(std::system(stop.c_str()), 0);
    ASSERT_TRUE(waitFor([&] {
        return enc::fromCp932(readFile(log)).find("音声ファイルの保存に失敗しました") !=
               std::string::npos;
    }));

    recorder.signal(SIGTERM);
    recorder.signal(SIGHUP);
    EXPECT_FALSE(recorder.ended(2)) << "the logout's second signal ended the recorder";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    recorder.signal(SIGTERM);
    ASSERT_TRUE(recorder.ended(3)) << readFile(dir / "stuck.err");
    EXPECT_EQ(recorder.exitCode(), 128 + SIGTERM);
    // What was recorded waits in the work folder for the next start.
    EXPECT_EQ(wavFiles(dir / "home/TELQ/rectmp").size(), 1u);
}

// A private display server for a recorder: an X server (Xvfb) or a Wayland compositor (weston
// without a screen). Empty when this machine has none of that kind.
struct DisplayServer {
    std::unique_ptr<Process> process;
    std::vector<std::string> env; // what the recorder needs to reach it
    std::string why;              // why there is none
};

DisplayServer startDisplayServer(bool wayland, const TempDir& dir) {
    DisplayServer d;
    if (!wayland) {
        if (::access("/usr/bin/Xvfb", X_OK) != 0)
            return {nullptr, {}, "needs Xvfb"};
        int n = 90 + ::getpid() % 500;
        while (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            ++n;
        const std::string name = ":" + std::to_string(n);
        d.process = std::make_unique<Process>("/usr/bin/Xvfb", std::vector<std::string>{},
                                              dir / "server.err",
                                              std::vector<std::string>{name, "-nolisten", "tcp"});
        d.env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + name};
        if (!waitFor(
                [&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)); },
                20))
            d.why = "Xvfb did not start: " + readFile(dir / "server.err");
        return d;
    }
    if (::access("/usr/bin/weston", X_OK) != 0 ||
        std::system("ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1") !=
            0)
        return {nullptr, {}, "needs weston and Qt's Wayland plug-in (qt6-wayland)"};
    const std::string runtime = dir / "wayland";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    d.process = std::make_unique<Process>(
        "/usr/bin/weston", std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime},
        dir / "server.err",
        std::vector<std::string>{"--backend=headless-backend.so", "--socket=wl-test",
                                 "--idle-time=0"});
    d.env = {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + runtime + "/wl-test"};
    if (!waitFor([&] { return std::filesystem::exists(runtime + "/wl-test"); }, 20))
        d.why = "weston did not start: " + readFile(dir / "server.err");
    return d;
}

// At logout the display server often ends before any signal comes, and Qt's platform plug-in
// then ends the process (xcb with exit(1), Wayland with _exit(1)): a recording running then is
// finished and saved first.
TEST(RecorderProcess, ARecordingIsSavedWhenTheDisplayGoesAway) {
    for (bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "Wayland" : "X11");
        TempDir dir;
        DisplayServer server = startDisplayServer(wayland, dir);
        if (!server.process) {
            std::printf("skipped (%s)\n", server.why.c_str());
            continue;
        }
        ASSERT_TRUE(server.why.empty()) << server.why;
        const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
        test::writeFile(dir / "bin/telq-recorder.ini",
                        "[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n");
        const std::string save = dir / "home/TELQ", work = dir / "home/TELQ/rectmp";
        const std::string log = dir / ("bin/log/" + todaysLogName());
        std::vector<std::string> env = recorderEnvironment(dir);
        std::erase_if(env,
                      [](const std::string& e) { return e.rfind("QT_QPA_PLATFORM=", 0) == 0; });
        env.insert(env.end(), server.env.begin(), server.env.end());

        ::shm_unlink("/CasaLumina");
        Process recorder(exe, env, dir / "recorder.err");
        ASSERT_TRUE(recorderUp(dir)) << readFile(dir / "recorder.err");
        hostStartsARecording(dir);
        server.process->signal(SIGTERM);
        ASSERT_TRUE(recorder.ended(20)) << readFile(dir / "recorder.err");

        ASSERT_EQ(wavFiles(save).size(), 1u) << readFile(dir / "recorder.err");
        EXPECT_GE(std::filesystem::file_size(wavFiles(save).at(0)), 46u + 32000u);
        EXPECT_TRUE(wavFiles(work).empty());
        const std::string text = enc::fromCp932(readFile(log));
        EXPECT_NE(text.find("ディスプレイとの接続が切れました。録音を終えて終了します。"),
                  std::string::npos);
        EXPECT_NE(text.find("Mes = アプリ終了 No = 0"), std::string::npos);
        std::string b = test::recorderBlock();
        EXPECT_EQ(SharedBlock(b.data()).get(shm::RecState), 0);
        EXPECT_EQ(SharedBlock(b.data()).text(shm::StatusMessage), "アプリ終了");
    }
}

namespace {

// The work file's header sizes against its length: (data size, consistent).
std::pair<std::uint32_t, bool> wavSizes(const std::string& path) {
    const std::string wav = readFile(path);
    if (wav.size() < 46)
        return {0, false};
    std::uint32_t riff = 0, data = 0;
    std::memcpy(&riff, wav.data() + 4, 4);
    std::memcpy(&data, wav.data() + 42, 4);
    return {data, riff == wav.size() - 8 && data == wav.size() - 46};
}

} // namespace

TEST(RecorderProcess, ARecordingTelqRecordOnceIsMakingIsLeftToItAndDeliveredAtTheNextStart) {
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n");
    const std::vector<std::string> env = recorderEnvironment(dir);
    const std::string save = dir / "home/TELQ", work = dir / "home/TELQ/rectmp";
    const std::string log = dir / ("bin/log/" + todaysLogName());

    // The tool records 15 s into the recorder's work folder, its default.
    Process tool(TELQ_RECORD_ONCE_BIN, env, dir / "once.err", {"15", "--log", dir / "once-log"});
    std::string file;
    ASSERT_TRUE(waitFor([&] {
        const auto found = wavFiles(work);
        file = found.empty() ? "" : found.front().string();
        return !file.empty() && wavSizes(file).first >= 32000;
    })) << readFile(dir / "once.err");

    // A recorder starting meanwhile leaves the file to its writer.
    std::uint32_t atStart = 0;
    {
        ::shm_unlink("/CasaLumina");
        Process recorder(exe, env, dir / "first.err");
        // (A recorder that took the file shows its save instead of the monitoring text.)
        ASSERT_TRUE(recorderUp(dir))
            << readFile(dir / "first.err") << enc::fromCp932(readFile(log));
        ASSERT_TRUE(tool.running()) << "the tool ended before the recorder was up";
        atStart = wavSizes(file).first;
        EXPECT_TRUE(wavFiles(save).empty());
        EXPECT_NE(enc::fromCp932(readFile(log))
                      .find("作業フォルダの録音は書き込み中のため、そのまま残します：" + file),
                  std::string::npos);
        ASSERT_TRUE(tool.ended(40)) << readFile(dir / "once.err");
        recorder.signal(SIGTERM);
        ASSERT_TRUE(recorder.ended(10)) << readFile(dir / "first.err");
    }
    // The tool finished its file whole: it grew on after the recorder's start, to its 15 s.
    ASSERT_EQ(wavFiles(work).size(), 1u);
    const auto [data, consistent] = wavSizes(file);
    EXPECT_TRUE(consistent);
    EXPECT_GT(data, atStart);
    EXPECT_GE(data, 14u * 32000);
    EXPECT_TRUE(wavFiles(save).empty());
    const std::string finished = readFile(file);

    // Released, it is a recording left in the work folder: the next start delivers it as it is.
    ::shm_unlink("/CasaLumina");
    Process recorder(exe, env, dir / "next.err");
    ASSERT_TRUE(waitFor([&] { return wavFiles(work).empty(); })) << readFile(dir / "next.err");
    const std::string saved = save + "/" + std::filesystem::path(file).filename().string();
    ASSERT_TRUE(std::filesystem::exists(saved));
    EXPECT_EQ(readFile(saved), finished);
}

TEST(RecorderProcess, AHomeFolderShiftJisCannotHoldRecordsAndSaves) {
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n");
    const std::string home = dir / "josé";
    std::filesystem::create_directories(home);
    std::vector<std::string> env = recorderEnvironment(dir);
    for (auto& e : env)
        if (e.rfind("HOME=", 0) == 0)
            e = "HOME=" + home;
    ::shm_unlink("/CasaLumina"); // no earlier recorder's state
    Process recorder(exe, env, dir / "home.err");
    ASSERT_TRUE(recorderUp(dir)) << readFile(dir / "home.err");
    hostStartsARecording(dir);
    const std::string cmd =
        "XDG_RUNTIME_DIR=" + (dir / "run") + " " + TELQ_HOST_BIN + " rec-stop >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return wavFiles(home + "/TELQ").size() == 1; }))
        << readFile(dir / "home.err");
    // The work file goes once its copy is in place: a moment later on a loaded machine.
    EXPECT_TRUE(waitFor([&] { return wavFiles(home + "/TELQ/rectmp").empty(); }, 10));
    EXPECT_GE(std::filesystem::file_size(wavFiles(home + "/TELQ").at(0)), 46u + 32000u);
}

TEST(RecorderProcess, ASaveFolderThatIsTheWorkFolderIsReplacedAndTheCallIsSaved) {
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    const std::string save = dir / "home/TELQ", work = dir / "home/TELQ/rectmp";
    // What the folder browser offered a new user: the work folder itself.
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[RecFileInfo]\r\nRecFileSaveLocation=" + work +
                        "\r\n[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n");
    ::shm_unlink("/CasaLumina");
    Process recorder(exe, recorderEnvironment(dir), dir / "work.err");
    // Its status says why the folder changed: the host channel says it is up.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir / "run/telq-recorder.sock"); }))
        << readFile(dir / "work.err");
    EXPECT_NE(
        SharedBlock(test::recorderBlock().data()).text(shm::StatusMessage).find("保存先を " + save),
        std::string::npos);
    hostStartsARecording(dir);
    const std::string cmd =
        "XDG_RUNTIME_DIR=" + (dir / "run") + " " + TELQ_HOST_BIN + " rec-stop >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return wavFiles(save).size() == 1; })) << readFile(dir / "work.err");
    EXPECT_TRUE(waitFor([&] { return wavFiles(work).empty(); }, 10)); // once the copy is in place
    EXPECT_GE(std::filesystem::file_size(wavFiles(save).at(0)), 46u + 32000u);
    recorder.signal(SIGTERM);
    ASSERT_TRUE(recorder.ended(10));
    const std::string log = enc::fromCp932(readFile(dir / ("bin/log/" + todaysLogName())));
    EXPECT_NE(log.find("保存先フォルダ（" + work +
                       "）はワークフォルダまたは送信待ちフォルダのため使用できません。保存先を " +
                       save + " にしました。 No = -1"),
              std::string::npos)
        << log;
    // The next start finds the default folder in the INI.
    EXPECT_NE(enc::fromCp932(readFile(dir / "bin/telq-recorder.ini"))
                  .find("RecFileSaveLocation=" + save + "\r\n"),
              std::string::npos);
}

TEST(RecorderProcess, RecordingsLeftInTheOutboxGoIntoALocalSaveFolderAtTheNextStart) {
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    const std::string outbox = dir / "home/TELQ/outbox", calls = dir / "calls";
    std::filesystem::create_directories(outbox);
    std::filesystem::create_directories(calls);
    // Two calls an earlier run could not get to its share; the folder is local now.
    const std::vector<std::string> names = {"00000-20261214090000_20261214090000_0_0__STEREO_.wav",
                                            "00000-20261214090500_20261214090500_0_0__STEREO_.wav"};
    for (const std::string& name : names)
        test::writeFile(outbox + "/" + name, "RIFF" + name);
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[RecFileInfo]\r\nRecFileSaveLocation=" + calls +
                        "\r\n[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n");
    ::shm_unlink("/CasaLumina");
    Process recorder(exe, recorderEnvironment(dir), dir / "outbox.err");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir / "run/telq-recorder.sock"); }))
        << readFile(dir / "outbox.err");
    EXPECT_TRUE(wavFiles(outbox).empty());
    for (const std::string& name : names)
        EXPECT_EQ(readFile(calls + "/" + name), "RIFF" + name) << name;
    recorder.signal(SIGTERM);
    ASSERT_TRUE(recorder.ended(10));
    const std::string log = enc::fromCp932(readFile(dir / ("bin/log/" + todaysLogName())));
    for (const std::string& name : names)
        EXPECT_NE(log.find("共有フォルダへの送信待ちだった録音を保存先フォルダに保存しました：" +
                           outbox + "/" + name),
                  std::string::npos)
            << log;
}

// ---- The exchange's tones on the line, in mode 0 -----------------------------------------------

namespace {

constexpr double kLineNoise = -60.0;

// A recorder in mode 0 with short durations, up on the line.
struct ToneLineRecorder {
    TempDir dir;
    std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    std::string save = dir / "home/TELQ";
    std::unique_ptr<Process> process;

    bool start(const std::string& moreIni = {}) {
        test::writeFile(dir / "bin/telq-recorder.ini",
                        "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=1\r\nRecStopInterval=2\r\n" +
                            moreIni);
        ::shm_unlink("/CasaLumina"); // no earlier recorder's state
        process = std::make_unique<Process>(exe, recorderEnvironment(dir), dir / "recorder.err");
        return recorderUp(dir);
    }
    std::string err() const { return readFile(dir / "recorder.err"); }
    std::string log() const {
        return enc::fromCp932(readFile(dir / ("bin/log/" + todaysLogName())));
    }
    int recState() const {
        std::string b = test::recorderBlock();
        return SharedBlock(b.data()).get(shm::RecState);
    }
    // Plays the two sides (8 kHz) into the line on a thread of its own, joined when it goes (after
    // a failed check too).
    std::jthread play(const test::Track& receive, const test::Track& send) {
        const std::string wav = dir / "call.wav";
        EXPECT_TRUE(test::writeWav(wav, test::interleave(receive, send), 2));
        return std::jthread([wav] {
            EXPECT_EQ(
                std::system(
                    (std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line play " + wav).c_str()),
                0);
        });
    }
    // telq-host status's line for `name`.
    std::string status(const std::string& name) const {
        const std::string out = dir / "status.txt";
        std::system(("XDG_RUNTIME_DIR=" + (dir / "run") + " " + TELQ_HOST_BIN + " status >" + out +
                     " 2>/dev/null")
                        .c_str());
        const std::string text = "\n" + readFile(out);
        const auto at = text.find("\n" + name + " = ");
        return at == std::string::npos
                   ? ""
                   : text.substr(at + name.size() + 4,
                                 text.find('\n', at + 1) - at - name.size() - 4);
    }
};

test::Track lineNoise(double seconds, unsigned seed) {
    return test::noise(seconds, kLineNoise, seed);
}

// Turns of speech from several voices, male and female, English and Japanese, alternating
// between the sides with short pauses, until `seconds` of call; both tracks end together.
std::pair<test::Track, test::Track> conversation(double seconds, double pause) {
    static const struct {
        const char* voice;
        const char* text;
    } turns[] = {
        {"en", "Hello, this is the sales office, how can I help you today?"},
        {"en+f3", "Hi, I am calling about the order we placed on Monday."},
        {"ja", "はい、かしこまりました。ご注文番号をお願いいたします。"},
        {"en+f4", "It is four five seven, and it was for twelve boxes of paper."},
        {"en+m3", "Thank you, let me check that for you, one moment please."},
        {"ja+f2", "よろしくお願いします。納期はいつになりますか。"},
    };
    test::Track sides[2] = {lineNoise(0.5, 11), lineNoise(0.5, 12)};
    for (int i = 0; static_cast<double>(sides[0].size()) / test::kRate < seconds; ++i) {
        const auto& turn = turns[i % std::size(turns)];
        static std::map<int, test::Track> spoken;
        const int key = static_cast<int>(i % std::size(turns));
        if (!spoken.count(key))
            spoken[key] = test::speak(turn.text, turn.voice, -26.0);
        const test::Track& words = spoken[key];
        if (words.empty())
            return {};
        const std::size_t at = sides[0].size();
        const test::Track gap = lineNoise(pause, 20 + i);
        test::mixInto(sides[i % 2], at, words);
        test::mixInto(sides[1 - i % 2], at,
                      lineNoise(static_cast<double>(words.size()) / test::kRate, 40 + i));
        test::mixInto(sides[0], sides[0].size(), gap);
        test::mixInto(sides[1], sides[1].size(), gap);
    }
    return {sides[0], sides[1]};
}

double seconds(std::size_t samples) {
    return static_cast<double>(samples) / test::kRate;
}

// The last sample above the line's noise in a saved recording, in seconds from its end.
double trailingQuiet(const std::string& wav) {
    std::size_t lastSound = 46;
    for (std::size_t i = 46; i + 1 < wav.size(); i += 2)
        if (std::abs(static_cast<int>(
                static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) |
                                          (static_cast<std::uint8_t>(wav[i + 1]) << 8)))) > 300)
            lastSound = i;
    return static_cast<double>(wav.size() - lastSound) / 32000.0;
}

} // namespace

// Ringback of a call nobody answers and the dial tone of a handset lifted without dialling: no
// recording starts, and telq-host status shows the tone while it sounds.
TEST(RecorderProcess, RingbackAndDialToneAloneStartNoRecording) {
    ToneLineRecorder rec;
    ASSERT_TRUE(rec.start()) << rec.err();
    test::Track receive = lineNoise(0.5, 1);
    test::mixInto(receive, receive.size(),
                  test::exchangeTone(test::ExchangeTone::Ringback, 7.2, -30.0));
    const double dialAt = seconds(receive.size()) + 1.0;
    test::mixInto(receive, test::samplesFor(dialAt),
                  test::exchangeTone(test::ExchangeTone::Dial, 4.0, -36.0));
    receive = [&] {
        test::Track noisy = lineNoise(seconds(receive.size()) + 1.0, 2);
        test::mixInto(noisy, 0, receive);
        return noisy;
    }();
    const auto started = std::chrono::steady_clock::now();
    std::jthread player = rec.play(receive, lineNoise(seconds(receive.size()), 3));
    std::set<std::string> heard;
    bool recorded = false;
    while (std::chrono::steady_clock::now() - started <
           std::chrono::milliseconds(static_cast<int>(seconds(receive.size()) * 1000) + 2500)) {
        recorded = recorded || rec.recState() != 0;
        heard.insert(rec.status("LineToneRecv"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    player.join();
    EXPECT_FALSE(recorded);
    EXPECT_TRUE(wavFiles(rec.save).empty());
    EXPECT_TRUE(wavFiles(rec.save + "/rectmp").empty());
    EXPECT_EQ(rec.log().find("自動録音開始用タイマー起動"), std::string::npos);
    EXPECT_TRUE(heard.count("ringback tone"));
    EXPECT_TRUE(heard.count("dial tone"));
    EXPECT_EQ(rec.status("LineToneRecv"), "none");
}

// The far party says goodbye and hangs up; the exchange sends busy tone for 20 s until the near
// party puts the handset down. One recording, stopped in the silence timer's time after the last
// word, its file ending at that word; the tone starts nothing more.
TEST(RecorderProcess, ACallEndingInBusyToneIsOneRecordingThatEndsAtTheLastWord) {
    ToneLineRecorder rec;
    ASSERT_TRUE(rec.start()) << rec.err();
    auto [receive, send] = conversation(8.0, 0.4);
    ASSERT_FALSE(receive.empty()) << "espeak-ng and sox are needed";
    const double lastWord = seconds(receive.size()) - 0.4;
    test::mixInto(receive, test::samplesFor(lastWord + 0.6),
                  test::exchangeTone(test::ExchangeTone::Busy, 20.0, -36.0));
    test::Track noisy = lineNoise(seconds(receive.size()), 4);
    test::mixInto(noisy, 0, receive);
    send.resize(noisy.size());
    test::mixInto(send, 0, lineNoise(seconds(noisy.size()), 5));

    std::jthread player = rec.play(noisy, send);
    // Times from the first word's voice, which the line delivers as late as the rest.
    std::optional<std::chrono::steady_clock::time_point> firstVoice;
    ASSERT_TRUE(waitFor(
        [&] {
            if (!firstVoice && rec.recState() != 0)
                firstVoice = std::chrono::steady_clock::now();
            return wavFiles(rec.save).size() == 1;
        },
        40))
        << rec.err();
    ASSERT_TRUE(firstVoice);
    const double savedAfterFirstWord =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *firstVoice).count();
    player.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Stopped 1 s of hang-over and RecStopInterval + 0.5 s after the last word (the first came
    // 0.5 s into the call), long before the tone ended; and the tone started no other recording.
    EXPECT_LT(savedAfterFirstWord, lastWord - 0.5 + 1.0 + 2.5 + 1.5);
    EXPECT_EQ(wavFiles(rec.save).size(), 1u);
    EXPECT_TRUE(wavFiles(rec.save + "/rectmp").empty());
    const std::string wav = readFile(wavFiles(rec.save).at(0));
    ASSERT_GT(wav.size(), 46u);
    // The whole call is there (from before its first word), and no tone after the last word.
    EXPECT_GE(static_cast<double>(wav.size() - 46) / 32000.0, lastWord - 0.5);
    EXPECT_LT(trailingQuiet(wav), 0.6);
    const std::string log = rec.log();
    EXPECT_NE(log.find("トーン検知により録音停止：busy tone"), std::string::npos);
    EXPECT_EQ(log.find("自動録音開始用タイマー起動"), log.rfind("自動録音開始用タイマー起動"));
}

// A call over mains hum (350 Hz) with the user's tone rows asking 100 Hz of tolerance: the hum
// under the words and after the last one is no dial or busy tone. One recording, stopped by the
// silence, with the whole call.
TEST(RecorderProcess, ACallOverHumWithWideToneRowsIsOneWholeRecordingEndedBySilence) {
    ToneLineRecorder rec;
    ASSERT_TRUE(rec.start("[LineTones]\r\nTone1=dial|400|100|800|1\r\n"
                          "Tone2=busy|400|100|500/500|2\r\n"))
        << rec.err();
    auto [receive, send] = conversation(8.0, 0.4);
    ASSERT_FALSE(receive.empty()) << "espeak-ng and sox are needed";
    const double talk = seconds(receive.size());
    // From the first word to 6 s after the last one.
    test::mixInto(receive, test::samplesFor(0.5),
                  test::exchangeTone(test::ExchangeTone::Dial, talk + 5.5, -40.0, -50.0));
    send.resize(receive.size());
    test::mixInto(send, 0, lineNoise(seconds(receive.size()), 8));
    std::jthread player = rec.play(receive, send);
    ASSERT_TRUE(waitFor([&] { return wavFiles(rec.save).size() == 1; }, 40)) << rec.err();
    player.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(wavFiles(rec.save).size(), 1u);
    const std::string wav = readFile(wavFiles(rec.save).at(0));
    EXPECT_GE(static_cast<double>(wav.size() - 46) / 32000.0, talk - 1.0);
    const std::string log = rec.log();
    EXPECT_EQ(log.find("トーン検知により録音停止"), std::string::npos) << log;
    EXPECT_NE(log.find("トーン検知：dial|400|20|800|1, busy|400|20|500/500|2"), std::string::npos)
        << log;
}

// A minute of continuous talk, several voices on both sides: one recording with all of it.
TEST(RecorderProcess, AMinuteOfTalkOnBothSidesIsOneWholeRecording) {
    ToneLineRecorder rec;
    ASSERT_TRUE(rec.start()) << rec.err();
    auto [receive, send] = conversation(60.0, 0.5);
    ASSERT_FALSE(receive.empty()) << "espeak-ng and sox are needed";
    const double talk = seconds(receive.size());
    test::mixInto(receive, receive.size(), lineNoise(5.0, 6));
    test::mixInto(send, send.size(), lineNoise(5.0, 7));
    std::jthread player = rec.play(receive, send);
    ASSERT_TRUE(waitFor([&] { return wavFiles(rec.save).size() == 1; }, 90)) << rec.err();
    player.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(wavFiles(rec.save).size(), 1u);
    const std::string wav = readFile(wavFiles(rec.save).at(0));
    EXPECT_GE(static_cast<double>(wav.size() - 46) / 32000.0, talk - 1.0);
    EXPECT_EQ(rec.log().find("トーン検知により録音停止"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The status record in the save folder

namespace {

std::string statusRecordIn(const std::string& folder) {
    return folder + "/.telq/recorders/" + archive::statusFileName(archive::thisPcName());
}

// The record at `path` once `ok` holds for it; nothing when it never does within `seconds`.
std::optional<archive::RecorderStatus>
statusWhen(const std::string& path, const std::function<bool(const archive::RecorderStatus&)>& ok,
           int seconds = 60) {
    const std::string name = std::filesystem::path(path).filename();
    std::optional<archive::RecorderStatus> found;
    waitFor(
        [&] {
            auto parsed = archive::parseRecorderStatus(readFile(path), name);
            if (!parsed.status || !ok(*parsed.status))
                return false;
            found = std::move(parsed.status);
            return true;
        },
        seconds);
    return found;
}

// A call into the line: `words`, then `silence` seconds of nothing.
std::string makeCall(const TempDir& dir, const std::string& words, int silence) {
    const std::string speech = dir / "speech.wav", call = dir / "call.wav";
    EXPECT_EQ(std::system(("espeak-ng -v en -s 150 -w " + speech + " '" + words + "'").c_str()), 0);
    EXPECT_EQ(std::system(("sox " + speech + " -r 8000 -c 2 -b 16 " + call + " pad 0.5 " +
                           std::to_string(silence))
                              .c_str()),
              0);
    return call;
}

bool playIntoTheLine(const std::string& wav) {
    return std::system(
               (std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line play " + wav).c_str()) == 0;
}

// telq-host status's line for `name`, and how long status took.
std::string hostStatusLine(const TempDir& dir, const std::string& name,
                           std::chrono::milliseconds* took = nullptr) {
    const auto from = std::chrono::steady_clock::now();
    test::ToolProcess p({"status"}, {{"XDG_RUNTIME_DIR", dir / "run"}}, TELQ_HOST_BIN);
    EXPECT_EQ(p.finish(), 0) << p.err();
    if (took)
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - from);
    const std::string text = "\n" + p.out();
    const auto at = text.find("\n" + name + " = ");
    return at == std::string::npos
               ? "(missing)"
               : text.substr(at + name.size() + 4, text.find('\n', at + 1) - at - name.size() - 4);
}

std::size_t timesLogged(const std::string& log, const std::string& text) {
    const std::string all = enc::fromCp932(readFile(log));
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

// A start that finds nothing of the last recorder: its block, its socket.
void forgetTheLastRecorder(const TempDir& dir) {
    ::shm_unlink("/CasaLumina");
    std::filesystem::remove(dir / "run/telq-recorder.sock");
}

std::time_t secondsOf(const std::string& isoTime) {
    return archive::parseIsoTime(isoTime).value_or(0);
}

} // namespace

// The real recorder on the line, its status record in a local save folder: the first record at
// the start, one each beat; when a beat is far, each change at once: a recording that starts, a
// call saved, the adapter pulled out (while its box waits), the program's end; a kill -9 leaves
// the last record as it was; the next start counts the call saved before, and finds the adapter
// back. telq-host status shows when the record was written.
TEST(RecorderProcess, TheStatusRecordInALocalSaveFolderFollowsTheRecorderOnTheLine) {
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    auto settings = [&](int heartbeat) {
        test::writeFile(dir / "bin/telq-recorder.ini",
                        "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=2\r\nRecStopInterval=2\r\n"
                        "[Status]\r\nHeartbeatSec=" +
                            std::to_string(heartbeat) + "\r\n");
    };
    const std::vector<std::string> env = recorderEnvironment(dir);
    const std::string record = statusRecordIn(dir / "home/TELQ");
    const std::string call = makeCall(dir, "A call to see that the recorder reports.", 5);

    // 1. A beat of two seconds.
    settings(2);
    std::string started;
    {
        forgetTheLastRecorder(dir);
        const std::time_t before = std::time(nullptr);
        Process recorder(exe, env, dir / "1.err");
        const auto first = statusWhen(record, [](const auto& r) { return r.seq >= 1; });
        ASSERT_TRUE(first) << readFile(dir / "1.err");
        EXPECT_EQ(first->seq, 1u);
        EXPECT_EQ(first->pc, archive::thisPcName());
        EXPECT_TRUE(first->running);
        EXPECT_TRUE(first->adapter);
        EXPECT_FALSE(first->device.empty());
        EXPECT_TRUE(first->soundServer == "PulseAudio" || first->soundServer == "PipeWire")
            << first->soundServer;
        EXPECT_EQ(first->version, TELQ_VERSION);
        EXPECT_EQ(first->heartbeatSec, 2);
        EXPECT_GE(secondsOf(first->started), before);
        started = first->started;
        // Nothing changes at rest: the next records come with the beats.
        const auto second = statusWhen(record, [](const auto& r) { return r.seq >= 2; });
        ASSERT_TRUE(second);
        const auto third = statusWhen(record, [](const auto& r) { return r.seq >= 3; });
        ASSERT_TRUE(third);
        for (const auto& [a, b] : {std::pair(*first, *second), std::pair(*second, *third)}) {
            EXPECT_GE(secondsOf(b.time) - secondsOf(a.time), 1) << a.time << " " << b.time;
            EXPECT_LE(secondsOf(b.time) - secondsOf(a.time), 4) << a.time << " " << b.time;
        }
        ASSERT_TRUE(recorderUp(dir));
        const std::time_t written = secondsOf(hostStatusLine(dir, "StatusWritten"));
        EXPECT_GE(written, std::time(nullptr) - 4);
        EXPECT_LE(written, std::time(nullptr));
        EXPECT_EQ(hostStatusLine(dir, "StatusError"), "");

        // kill -9: the last record stays as it was written, beats or not.
        recorder.stop();
        const std::string kept = readFile(record);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        EXPECT_EQ(readFile(record), kept);
        EXPECT_TRUE(
            archive::parseRecorderStatus(kept, archive::statusFileName(first->pc)).status->running);
    }

    // 2. A beat far away: what comes is written at once.
    settings(600);
    std::string saved;
    archive::RecorderStatus afterTheCall;
    {
        forgetTheLastRecorder(dir);
        Process recorder(exe, env, dir / "2.err");
        ASSERT_TRUE(recorderUp(dir)) << readFile(dir / "2.err");
        const auto first = statusWhen(record, [&](const auto& r) { return r.started != started; });
        ASSERT_TRUE(first);
        EXPECT_EQ(first->seq, 1u);
        EXPECT_EQ(first->callsToday, 0);
        started = first->started;
        const std::time_t callFrom = std::time(nullptr);
        std::jthread player([&] { EXPECT_TRUE(playIntoTheLine(call)); });
        const auto recording = statusWhen(record, [](const auto& r) { return r.recState == 2; });
        ASSERT_TRUE(recording) << readFile(dir / "2.err");
        EXPECT_GT(recording->seq, 1u);
        const auto done = statusWhen(
            record, [](const auto& r) { return !r.lastCall.empty() && r.recState == 0; });
        ASSERT_TRUE(done) << readFile(dir / "2.err");
        player.join();
        std::string b = test::recorderBlock();
        saved = SharedBlock(b.data()).text(shm::SavedFilePath);
        EXPECT_EQ(done->lastCall, std::filesystem::path(saved).filename().string());
        EXPECT_GE(secondsOf(done->lastCallTime), callFrom);
        EXPECT_EQ(done->callsToday, 1);
        const auto parsed = archive::parseCallRecord(
            readFile(std::filesystem::path(saved).replace_extension(".json")), done->lastCall);
        ASSERT_TRUE(parsed.record) << parsed.error;
        EXPECT_GT(done->talkFarMsToday, 0);
        EXPECT_EQ(done->talkFarMsToday, parsed.record->talkFarMs);
        EXPECT_EQ(done->talkNearMsToday, parsed.record->talkNearMs);
        for (const std::string& voice : {done->lastVoiceFar, done->lastVoiceNear}) {
            EXPECT_GE(secondsOf(voice), callFrom) << voice;
            EXPECT_LE(secondsOf(voice), secondsOf(done->time)) << voice;
        }
        EXPECT_FALSE(done->lastSaveFailed);
        EXPECT_GT(done->workFreeBytes, 0);
        EXPECT_GT(done->saveFreeBytes, 0);

        recorder.signal(SIGTERM);
        ASSERT_TRUE(recorder.ended(15)) << readFile(dir / "2.err");
        const auto last = statusWhen(
            record, [](const auto& r) { return !r.running; }, 5);
        ASSERT_TRUE(last) << readFile(record);
        EXPECT_EQ(last->recState, 0);
        EXPECT_EQ(last->lastCall, done->lastCall);
        afterTheCall = *last;
    }

    // 3. The next start counts the call saved before it; the adapter pulled out.
    {
        forgetTheLastRecorder(dir);
        Process recorder(exe, env, dir / "3.err");
        ASSERT_TRUE(recorderUp(dir)) << readFile(dir / "3.err");
        auto s = statusWhen(
            record, [&](const auto& r) { return r.started != started && r.callsToday == 1; });
        ASSERT_TRUE(s) << readFile(record);
        EXPECT_EQ(s->talkFarMsToday, afterTheCall.talkFarMsToday);
        EXPECT_EQ(s->talkNearMsToday, afterTheCall.talkNearMsToday);
        EXPECT_EQ(s->lastCall, "");
        started = s->started;
        struct Reattach {
            ~Reattach() {
                std::system((std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line attach "
                                                            ">/dev/null 2>&1")
                                .c_str());
            }
        } reattach;
        ASSERT_EQ(
            std::system((std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line remove").c_str()),
            0);
        s = statusWhen(
            record, [](const auto& r) { return !r.adapter; }, 30);
        ASSERT_TRUE(s) << readFile(record);
        EXPECT_TRUE(s->running); // its box waits for a person
        EXPECT_EQ(s->device, "");
        EXPECT_TRUE(recorder.running());
        EXPECT_EQ(
            std::system((std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line attach").c_str()),
            0);
        recorder.stop();
    }

    // 4. Plugged back in: the next start has it; telq-host stop ends it with a last record.
    {
        forgetTheLastRecorder(dir);
        Process recorder(exe, env, dir / "4.err");
        ASSERT_TRUE(recorderUp(dir)) << readFile(dir / "4.err");
        auto s = statusWhen(record, [&](const auto& r) { return r.started != started; });
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->adapter);
        EXPECT_TRUE(s->running);
        test::ToolProcess stop({"stop"}, {{"XDG_RUNTIME_DIR", dir / "run"}}, TELQ_HOST_BIN);
        EXPECT_EQ(stop.finish(), 0);
        ASSERT_TRUE(recorder.ended(15));
        s = statusWhen(
            record, [](const auto& r) { return !r.running; }, 5);
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->adapter);
    }
}

// The save folder on a real smbd: the recorder makes the record's folders there. The server
// stops answering (SIGSTOP) while a call is recorded: the call is recorded and saved as ever, the
// log says once that the record cannot be written and once that it can again when the server
// answers, and the window, the host channel and the call go on meanwhile.
TEST(RecorderProcess, TheStatusRecordOnAShareThatStopsAnsweringHoldsUpNoCall) {
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    const std::string share = server.url("calls/office");
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=2\r\nRecStopInterval=2\r\n"
                    "[RecFileInfo]\r\nRecFileSaveLocation=" +
                        share + "\r\n[Status]\r\nHeartbeatSec=3\r\n");
    const std::string creds = dir / "bin/telq-recorder.credentials";
    test::writeFile(creds, "username=" + server.user() +
                               "\npassword=" + test::SambaServer::kPassword + "\n");
    ::chmod(creds.c_str(), 0600);
    const std::string call = makeCall(dir, "A call while the file server sleeps.", 5);
    const std::vector<std::string> env = recorderEnvironment(dir);
    const std::string record = statusRecordIn(server.sharePath("office"));
    const std::string log = dir / ("bin/log/" + todaysLogName());
    const std::string outbox = dir / "home/TELQ/outbox";
    const std::string failed = "状態ファイルを保存先に書き込めません。";
    const std::string again = "状態ファイルを保存先に書き込めるようになりました：" +
                              server.url("calls/office/.telq/recorders/") +
                              archive::statusFileName(archive::thisPcName());
    auto status = [] {
        std::string b = test::recorderBlock();
        return SharedBlock(b.data()).text(shm::StatusMessage);
    };

    ::shm_unlink("/CasaLumina");
    Process recorder(exe, env, dir / "recorder.err");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir / "run/telq-recorder.sock"); }))
        << readFile(dir / "recorder.err");
    auto s = statusWhen(record, [](const auto& r) { return r.seq >= 1; });
    ASSERT_TRUE(s) << readFile(dir / "recorder.err");
    EXPECT_EQ(s->saveFreeBytes, -1); // a share's is not known here
    EXPECT_TRUE(std::filesystem::is_directory(server.sharePath("office/.telq/recorders")));
    EXPECT_EQ(s->seq, 1u);
    // A beat later, the next.
    const auto beat = statusWhen(record, [](const auto& r) { return r.seq >= 2; });
    ASSERT_TRUE(beat);
    EXPECT_GE(secondsOf(beat->time) - secondsOf(s->time), 2) << s->time << " " << beat->time;
    EXPECT_LE(secondsOf(beat->time) - secondsOf(s->time), 5) << s->time << " " << beat->time;

    // A call while the share answers: its recording, then its place on the share.
    {
        std::jthread player([&] { EXPECT_TRUE(playIntoTheLine(call)); });
        EXPECT_TRUE(statusWhen(record, [](const auto& r) { return r.recState == 2; }))
            << readFile(record);
    }
    s = statusWhen(record, [](const auto& r) {
        return r.callsToday == 1 && r.outboxCount == 0 && !r.lastCall.empty();
    });
    ASSERT_TRUE(s) << readFile(record);
    EXPECT_TRUE(std::filesystem::exists(server.sharePath("office/" + s->lastCall)));
    const std::uint64_t seqBefore = s->seq;

    server.freeze();
    ASSERT_TRUE(playIntoTheLine(call));
    // Recorded and saved as ever: into the outbox, whole, a moment after its silence.
    ASSERT_TRUE(waitFor(
        [&] {
            std::string b = test::recorderBlock();
            return SharedBlock(b.data()).get(shm::RecState) == 0 &&
                   status().find("を送信します。") != std::string::npos;
        },
        5))
        << status() << readFile(dir / "recorder.err");
    const auto waiting = wavFiles(outbox);
    ASSERT_EQ(waiting.size(), 1u);
    const std::string wav = readFile(waiting[0]);
    std::uint32_t data = 0;
    std::memcpy(&data, wav.data() + 42, 4);
    EXPECT_EQ(data, wav.size() - 46);
    EXPECT_GT(data, 32000u);

    // The share's silence is said once, however many beats meet it.
    ASSERT_TRUE(waitFor([&] { return timesLogged(log, failed) == 1; }, 120))
        << enc::fromCp932(readFile(log));
    std::chrono::milliseconds took{};
    EXPECT_NE(hostStatusLine(dir, "StatusError", &took), "");
    EXPECT_LT(took, std::chrono::seconds(3)) << "the host channel waited for the share";
    std::this_thread::sleep_for(std::chrono::seconds(8)); // more beats
    EXPECT_EQ(timesLogged(log, failed), 1u);
    EXPECT_EQ(readFile(record).empty(), false);

    server.thaw();
    ASSERT_TRUE(waitFor([&] { return wavFiles(outbox).empty(); }, 90)) << status();
    ASSERT_TRUE(waitFor([&] { return timesLogged(log, again) == 1; }, 60))
        << enc::fromCp932(readFile(log));
    EXPECT_EQ(timesLogged(log, failed), 1u);
    const std::string delivered = waiting[0].filename();
    EXPECT_EQ(readFile(server.sharePath("office/" + delivered)), wav);
    s = statusWhen(record, [&](const auto& r) {
        return r.lastCall == delivered && r.outboxCount == 0 && !r.lastSaveFailed;
    });
    ASSERT_TRUE(s) << readFile(record);
    EXPECT_GT(s->seq, seqBefore);
    EXPECT_EQ(s->callsToday, 2);
    EXPECT_EQ(hostStatusLine(dir, "StatusError"), "");

    test::ToolProcess stop({"stop"}, {{"XDG_RUNTIME_DIR", dir / "run"}}, TELQ_HOST_BIN);
    EXPECT_EQ(stop.finish(), 0);
    ASSERT_TRUE(recorder.ended(15));
    EXPECT_TRUE(statusWhen(
        record, [](const auto& r) { return !r.running; }, 5));
}

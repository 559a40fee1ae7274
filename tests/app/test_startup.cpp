/*
 * Exercises a program start at two depths. The upper tests hand InitInstance an AppEnv of lambdas,
 * so that a chosen lock result and executable path lead to a message box or to the window callback
 * with an ini path. Two tests use real InstanceLock objects. The RecorderInitTest tests build a
 * RecorderCore from a RecorderEnv that points at a temporary folder, a fake adapter library and a
 * real shared memory block, then read the outcome from boxes, files, log and block. The fake
 * backend has to be in place before initialise() runs, and the block's name is unlinked between
 * starts that must not see each other.
 */
#include "app/QVRTELQRecorderApp.h"
#include "core/Encoding.h"
#include "core/SharedBlock.h"
#include "mock/FakeTelqLib.h"
#include "mock/ScriptedMessageBox.h"
#include "recorder/RecorderCore.h"
#include "support/RecordingSink.h"
#include "support/TableDeviceList.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawnp below passes it on so that the child
// gets this process's environment.
extern char** environ;

using namespace telq;
using telq::test::TempDir;
using Lock = platform::InstanceLock::Result;

namespace {
// Holds what one start left behind. Use a fresh object for each start: windowRan and iniPath are
// never reset, so an earlier start's values would pass for the next one's.
struct StartupRun {
    ScriptedMessageBox boxes;
    std::string iniPath;
    bool windowRan = false;
    int run(Lock lockResult, std::optional<std::string> exe) {
        AppEnv env;
        env.messageBox = &boxes;
        env.acquireLock = [=](platform::InstanceLock&) { return lockResult; };
        env.executablePath = [=] { return exe; };
        // Captures by reference are enough here, as env does not outlive run(). The 0 returned
        // stands for a window that closed normally, and the tests expect it back from
        // InitInstance.
        env.runMainWindow = [&](const std::string& ini) {
            windowRan = true;
            iniPath = ini;
            return 0;
        };
        CQVRTELQRecorderApp app;
        return app.InitInstance(env);
    }
};
} // namespace

TEST(Startup, RefusalsShowTheirMessageAndRunNoWindow) {
    // Each row breaks one step and leaves the others good: the two lock refusals have a usable
    // path, and the row without a path has the lock.
    struct Case {
        Lock lock;
        std::optional<std::string> exe;
        const char* message;
    } cases[] = {
        {Lock::AlreadyRunning, "/opt/x/telq-recorder", "このプログラムは既に実行されています。"},
        {Lock::Failed, "/opt/x/telq-recorder", "起動時に、エラーが発生しました"},
        {Lock::Acquired, std::nullopt, "iniファイル処理エラー"},
    };
    for (const auto& c : cases) {
        StartupRun r;
        EXPECT_NE(r.run(c.lock, c.exe), 0);
        EXPECT_FALSE(r.windowRan);
        // Comparing the whole list also demands exactly one box; a second message after the right
        // one fails.
        EXPECT_EQ(r.boxes.shown(), std::vector<std::string>{c.message});
    }
}

TEST(Startup, TheIniFileIsNamedAfterTheExecutable) {
    TempDir dir;
    // Only "rec" is made. "none" stays missing, so an ini file cannot be created beside
    // "none/Other" and the start has to fall back to XDG_CONFIG_HOME.
    std::filesystem::create_directories(dir / "rec");
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    // The ini name replaces an extension rather than adding to it: "Recorder.bin" gives
    // "Recorder.ini", while "Other", which has none, gives "Other.ini".
    struct Case {
        std::string exe, ini;
    } cases[] = {
        {dir / "rec/Other", dir / "rec/Other.ini"},
        {dir / "rec/Recorder.bin", dir / "rec/Recorder.ini"},
        // A folder that takes no files: the user's configuration folder.
        {dir / "none/Other", dir / "cfg/telq-recorder/Other.ini"},
    };
    for (const auto& c : cases) {
        StartupRun r;
        EXPECT_EQ(r.run(Lock::Acquired, c.exe), 0);
        EXPECT_TRUE(r.windowRan);
        EXPECT_EQ(r.iniPath, c.ini);
        EXPECT_TRUE(r.boxes.shown().empty());
    }
    // Nowhere to write: the start ends with its message.
    test::writeFile(dir / "file", "");
    ::setenv("XDG_CONFIG_HOME", (dir / "file/cfg").c_str(), 1);
    // The configuration folder now lies below a regular file, so creating it fails even for root,
    // whom permission bits would not stop.
    StartupRun nowhere;
    EXPECT_EQ(nowhere.run(Lock::Acquired, dir / "none/Other"), 1);
    EXPECT_FALSE(nowhere.windowRan);
    EXPECT_EQ(nowhere.boxes.shown(), std::vector<std::string>{kNoWritablePlaceMessage});
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
}

TEST(Startup, TheRealLockRefusesASecondHolder) {
    TempDir dir;
    // Two objects in one process play two copies of the program. A lock owned by the process as a
    // whole, as with fcntl's F_SETLK, would not by itself refuse the second.
    platform::InstanceLock first, second;
    EXPECT_EQ(first.acquire("QVRTELQ", dir.path()), Lock::Acquired);
    EXPECT_EQ(second.acquire("QVRTELQ", dir.path()), Lock::AlreadyRunning);
    first.release();
    // The refused object must stay usable: the same one gets the lock once the first lets go.
    EXPECT_EQ(second.acquire("QVRTELQ", dir.path()), Lock::Acquired);
    // The first object was released above, so this failure comes from the missing folder and must
    // not be reported as another running copy.
    EXPECT_EQ(first.acquire("QVRTELQ", dir / "missing"), Lock::Failed);
}

TEST(Startup, TheLockHoldsPerUserWhateverTheRuntimeFolderSays) {
    // A copy started by cron or a service sees another runtime folder than the desktop's, or
    // none at all; it must still meet the running copy's lock.
    TempDir desktop, service;
    // The XDG rules ask for a runtime folder that only its owner can access, so both folders are
    // made to look like real ones.
    for (const TempDir* d : {&desktop, &service})
        std::filesystem::permissions(d->path(), std::filesystem::perms::owner_all);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because setenv may invalidate the pointer from getenv. Afterwards the
    // pointer is only tested for null, which tells an unset variable from an empty one.
    const std::string savedValue = saved ? saved : "";
    auto runtimeFolder = [](const std::optional<std::string>& v) {
        if (v)
            ::setenv("XDG_RUNTIME_DIR", v->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    };
    // A name of this test's own, so that a recorder running meanwhile is not disturbed.
    const std::string name = "QVRTELQ-test-" + std::to_string(::getpid());

    platform::InstanceLock first;
    runtimeFolder(desktop.path().string());
    ASSERT_EQ(first.acquire(name), Lock::Acquired);
    const std::optional<std::string> others[] = {service.path().string(), std::nullopt,
                                                 "/nonexistent"};
    for (const auto& other : others) {
        SCOPED_TRACE(other.value_or("unset"));
        runtimeFolder(other);
        // Made anew each round while the first still holds the lock, so one round's attempt cannot
        // influence the next.
        platform::InstanceLock second;
        EXPECT_EQ(second.acquire(name), Lock::AlreadyRunning);
    }
    const std::vector<std::string> files = first.paths();
    first.release();
    // The runtime folder is still "/nonexistent" here, so this also shows that the lock can be
    // taken, not just refused, without a usable one.
    platform::InstanceLock after;
    EXPECT_EQ(after.acquire(name), Lock::Acquired);
    after.release();
    if (saved)
        runtimeFolder(savedValue);
    else
        runtimeFolder(std::nullopt);
    for (const auto& f : files) {
        // rfind with position 0 tests for a prefix only. A lock file below the desktop's runtime
        // folder would be invisible to a copy that sees another folder.
        EXPECT_NE(f.rfind(desktop.path().string(), 0), 0u) << f;
        std::filesystem::remove(f);
    }
}

class RecorderInitTest : public ::testing::Test {
protected:
    TempDir dir;
    ScriptedMessageBox boxes;
    ManualClock clock{1700000000};
    // The process id keeps test processes running side by side off each other's block.
    std::string shmName = "/telq-test-" + std::to_string(::getpid());
    test::TableDeviceList devices;
    test::RecordingSink sink;
    // Not owned: the object is handed to setBackend, so use this pointer only until the backend is
    // next replaced.
    telqlib::FakeTelqLib* fake = nullptr;

    void SetUp() override {
        ::setenv("HOME", dir.path().c_str(), 1); // the default save folder
        // The adapter is second among the capture devices, so the expected RecDeviceId of 1 cannot
        // come from simply taking the first entry.
        devices.capture = {{"Monitor of Speakers"}, {"Microphone (TEL-Q Audio)"}};
        devices.playback = {{"Speakers (TEL-Q Audio)"}};
        auto backend = std::make_unique<telqlib::FakeTelqLib>();
        fake = backend.get();
        telqlib::setBackend(std::move(backend));
    }
    // Unlinking removes the name only; a mapping still open stays valid. If a test has already
    // unlinked it, the call just fails and changes nothing.
    void TearDown() override {
        ::shm_unlink(shmName.c_str());
        telqlib::setBackend(nullptr);
    }

    // The result points into the fixture, so a core built from it must not outlive the test. Each
    // call gives a separate copy that a test may alter.
    RecorderEnv env() {
        RecorderEnv e;
        e.messageBox = &boxes;
        e.clock = &clock;
        e.iniPath = dir / "rec.ini";
        e.logFolder = dir / "log";
        e.workRoot = dir / "TELQ";
        e.workFolder = dir / "TELQ/rectmp";
        e.shmName = shmName;
        // FAIL() returns from this lambda only. The test is marked failed, but the core carries on
        // after the call as if the exit had come back.
        e.exitProcess = [](int) { FAIL() << "process would end"; };
        e.devices = &devices;
        e.notifySink = &sink;
        return e;
    }
};

TEST_F(RecorderInitTest, AFirstStartCreatesTheFilesAndPublishesTheSettings) {
    // A regular file cannot have "rectmp" below it, so the directory check further down passes
    // only if the start replaced this file with a folder.
    test::writeFile(dir / "TELQ", "a file where the work root belongs");
    RecorderEnv e = env();
    RecorderCore core(e);
    ASSERT_TRUE(core.initialise());
    EXPECT_TRUE(boxes.shown().empty()) << boxes.shown()[0];
    EXPECT_TRUE(std::filesystem::is_directory(dir / "TELQ/rectmp"));
    EXPECT_NE(test::readFile(dir / "rec.ini").find("RecStopInterval=10"), std::string::npos);
    // The name of the adapter found ends up in the settings file.
    EXPECT_NE(test::readFile(dir / "rec.ini").find("DeviceName=TEL-Q Audio\r\n"),
              std::string::npos);
    const SharedBlock& b = core.control()->m_pShareMem;
    EXPECT_EQ(b.text(shm::DeviceName), "TEL-Q Audio");
    EXPECT_EQ(b.get(shm::RecDeviceId), 1);
    EXPECT_EQ(b.text(shm::StatusMessage),
              "hWinReturn=0  TELQ_VoiceDetect 音声検知監視開始　成功しました");
    EXPECT_TRUE(fake->voiceDetecting());
    EXPECT_EQ(b.get(shm::RecTimesMax), 3600);
    EXPECT_EQ(b.text(shm::WorkFolder), dir / "TELQ/rectmp");
    EXPECT_EQ(core.control()->m_bAutoRecEnable, 1);
}

TEST_F(RecorderInitTest, ABlockAnotherProcessHoldsIsReportedAndCleared) {
    platform::SharedMemory first;
    ASSERT_EQ(first.open(shmName, shm::kBlockSize), platform::SharedMemory::Result::Created);
    SharedBlock(first.data()).set(shm::hNotifyWnd, 1234);
    // RecMode=2 is what makes m_bAutoRecEnable 0 at the end; the first start, without this
    // setting, ends with 1.
    test::writeFile(dir / "rec.ini", "[DevInfoRecCond]\r\nRecMode=2\r\n");

    // Another program keeps the block open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // On Linux a shared memory object is a file in /dev/shm. Opened as the child's standard input,
    // it stays open for as long as sleep runs.
    posix_spawn_file_actions_addopen(&actions, 0, ("/dev/shm" + shmName).c_str(), O_RDONLY, 0);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    pid_t holder = -1;
    ASSERT_EQ(posix_spawnp(&holder, "sleep", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Waits up to 50 × 0.1 s, 5 s in all, for the holder to become visible. Starting the core
    // earlier could make the block look abandoned.
    for (int i = 0; i < 50 && !platform::sharedMemoryInUseElsewhere(first.fd()); ++i)
        ::usleep(100000);

    RecorderCore core(env());
    // The result is kept rather than asserted here, so that the holder is killed and reaped before
    // a failed assertion can leave the test.
    bool ok = core.initialise();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(ok);
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0], platform::systemErrorText(EEXIST));
    // Read through the mapping made before the start: the 1234 is gone from this very block, which
    // was cleared in place and not swapped for a new one.
    EXPECT_EQ(SharedBlock(first.data()).get(shm::hNotifyWnd), 0);
    EXPECT_EQ(core.control()->m_bAutoRecEnable, 0);
}

// A process in a mount namespace of its own holds a block of the same name: with a /dev/shm of
// its own (a recorder in a container or a sandbox) it is another block, and this recorder takes
// over the one an ended recorder left here quietly; sharing this /dev/shm, it holds this very
// block, and the start says so.
TEST_F(RecorderInitTest, OnlyAProcessHoldingThisVeryBlockIsReportedWhateverItsMountNamespace) {
    struct Case {
        const char* what;
        bool ownShm;
        bool reported;
    } cases[] = {{"its own /dev/shm", true, false}, {"this /dev/shm", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::shm_unlink(shmName.c_str());
        {
            // Leaving the scope closes the block but keeps its name, which is why the holder
            // sharing this /dev/shm expects OpenedExisting.
            platform::SharedMemory left; // an ended recorder's
            ASSERT_EQ(left.open(shmName, shm::kBlockSize), platform::SharedMemory::Result::Created);
            SharedBlock(left.data()).set(shm::RecState, 2);
        }
        // The child sends one byte when it is set up: 'y' for ready, 'n' for no namespace or
        // mount, 'x' for a block opened with the wrong result.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            ::close(ready[0]);
            char ok = 'y';
            // The new namespace may still share mount events with the old one. Making "/" private
            // first keeps the tmpfs from also covering the parent's /dev/shm.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                (c.ownShm && ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0))
                ok = 'n';
            // Declared outside the condition so that the block stays open while the child pauses;
            // the parent's start must find it held.
            platform::SharedMemory held;
            if (ok == 'y' && held.open(shmName, shm::kBlockSize) !=
                                 (c.ownShm ? platform::SharedMemory::Result::Created
                                           : platform::SharedMemory::Result::OpenedExisting))
                ok = 'x';
            if (::write(ready[1], &ok, 1) != 1)
                ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 0;
        // The parent has closed its own write end, so a child that died without reporting gives
        // end of file here instead of a read that never returns.
        const bool told = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
        auto endHolder = [&] {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        };
        if (told && ok == 'n') {
            endHolder();
            GTEST_SKIP() << "no mount namespace of its own (needs root)";
        }
        ASSERT_TRUE(told && ok == 'y') << ok;

        // The boxes collect over both rounds, so the messages shown before this start are counted
        // now and cut off before comparing.
        const std::size_t before = boxes.shown().size();
        auto backend = std::make_unique<telqlib::FakeTelqLib>(); // a fresh adapter each start
        fake = backend.get();
        telqlib::setBackend(std::move(backend));
        RecorderCore core(env());
        const bool started = core.initialise();
        endHolder();
        ASSERT_TRUE(started);
        std::vector<std::string> shown = boxes.shown();
        shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(before));
        if (c.reported)
            EXPECT_EQ(shown, std::vector<std::string>{platform::systemErrorText(EEXIST)});
        else
            EXPECT_TRUE(shown.empty()) << shown[0];
        EXPECT_EQ(core.control()->m_pShareMem.get(shm::RecState), 0);
    }
}

// Differs from the held block in one point: no process has it open any more. That alone decides
// between a warning and silence, and the old RecState of 2 is cleared either way.
TEST_F(RecorderInitTest, ABlockLeftBehindByAnEndedRecorderIsTakenOverQuietly) {
    {
        platform::SharedMemory left;
        ASSERT_EQ(left.open(shmName, shm::kBlockSize), platform::SharedMemory::Result::Created);
        SharedBlock(left.data()).set(shm::RecState, 2);
    }
    RecorderCore core(env());
    ASSERT_TRUE(core.initialise());
    EXPECT_TRUE(boxes.shown().empty());
    EXPECT_EQ(core.control()->m_pShareMem.get(shm::RecState), 0);
}

TEST_F(RecorderInitTest, FolderProblemsWarnOrEndTheStart) {
    {
        // The save folder is missing: a warning, and the start goes on without creating it.
        test::writeFile(dir / "rec.ini",
                        "[RecFileInfo]\r\nRecFileSaveLocation=" + (dir / "nosave") + "\r\n");
        RecorderCore core(env());
        ASSERT_TRUE(core.initialise());
        EXPECT_EQ(boxes.shown().back(),
                  "保存先フォルダが見つかりませんでした。\r\n保存先フォルダを確認して下さい。");
        EXPECT_FALSE(std::filesystem::exists(dir / "nosave"));
    }
    ::shm_unlink(shmName.c_str());
    {
        // The work root cannot be made: the start ends.
        RecorderEnv e = env();
        // The blocking file sits above the work root, not in its place as in the first-start test,
        // and here the start has to give up.
        e.workRoot = dir / "nofolder/x/TELQ";
        e.workFolder = e.workRoot + "/rectmp";
        test::writeFile(dir / "nofolder", "blocks the path");
        RecorderCore core(e);
        EXPECT_FALSE(core.initialise());
        auto shown = boxes.shown();
        // Guards the index below: size() - 2 would wrap round with fewer than two boxes.
        ASSERT_GE(shown.size(), 2u);
        EXPECT_EQ(shown[shown.size() - 2],
                  "テンポラリフォルダの作成に失敗しました。\r\n終了します。");
        EXPECT_EQ(shown.back(), "ワークフォルダ（" + e.workFolder + "）の作成に失敗しました。");
    }
}

TEST_F(RecorderInitTest, WithoutAWorkingAdapterTheStartEnds) {
    // With no adapter listed the code is the recorder's own -8; when the library's Init answers 2,
    // that 2 is passed on to the log and to StatusCode.
    struct Case {
        bool adapterListed;
        std::optional<std::int32_t> initResult;
        int code;
    } cases[] = {{false, std::nullopt, -8}, {true, 2, 2}};
    for (const auto& c : cases) {
        // Called by hand so that each round gets a full device list and a fresh fake; the first
        // round would otherwise leave the playback list empty for the second.
        SetUp();
        // The capture side still lists the adapter's microphone, so losing the playback half is
        // enough to end the start.
        if (!c.adapterListed)
            devices.playback.clear();
        if (c.initResult)
            fake->setResult(telqlib::FakeTelqLib::Function::Init, *c.initResult);
        RecorderCore core(env());
        EXPECT_FALSE(core.initialise());
        EXPECT_EQ(boxes.shown().back(),
                  "TELQデバイスが接続されていません。\r\n接続後再度起動してください。");
        // The log is written in CP932 and has to be decoded before UTF-8 literals can be found in
        // it.
        std::string log = enc::fromCp932(test::readFile(core.control()->log().path()));
        EXPECT_NE(log.find("接続後再度起動してください。 No = " + std::to_string(c.code)),
                  std::string::npos);
        if (c.initResult) {
            EXPECT_NE(log.find("ChDeviceOpen()　に失敗しました No = -6"), std::string::npos);
            EXPECT_EQ(core.control()->m_pShareMem.get(shm::StatusCode), c.code);
        }
        TearDown();
    }
}

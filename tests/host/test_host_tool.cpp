/*
 * Runs telq-host as a child process and checks its exit codes, its output and the messages it
 * sends, with the test process playing the recorder. The recorder's two sides are a shared memory
 * block that the test creates and fills, and a channel server on a socket in a temporary folder;
 * the child finds both through its environment. One-shot commands are run to their end and then
 * examined, while watch is left running, read until expected lines appear and then ended by a
 * signal. A test has to create the block before status or watch can succeed, and start the server
 * before a command can be delivered.
 */
#include "archive/RecorderStatus.h"
#include "core/LineTone.h"
#include "core/RecorderMessages.h"
#include "core/SharedBlock.h"
#include "host/HostTestSupport.h"
#include "host/ToolProcess.h"
#include "platform/HostNotice.h"
#include "platform/SharedMemory.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

using namespace telq;
using namespace telq::test;

namespace {

class HostTool : public ::testing::Test {
protected:
    TempDir dir;
    // The process id and the test's name keep tests that run at the same time from opening each
    // other's block.
    std::string shmName = "/telq-test-host-" + std::to_string(::getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Uses dir and shmName, so it must stay declared after both. A test may add to it before it
    // starts a child, as the status test does with HOME.
    std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", dir.path().string()},
                                              {"TELQ_SHM_NAME", shmName}};
    platform::SharedMemory memory;
    SharedBlock block;

    // A POSIX shared memory name lasts until it is unlinked, even after its processes have ended.
    // In a test that made no block the call just fails, and that result is ignored.
    void TearDown() override { ::shm_unlink(shmName.c_str()); }

    // Insists on Created, so a block left under this name fails the test instead of lending it old
    // values. The ASSERT returns from this helper only; the test that called it goes on.
    void makeBlock() {
        ASSERT_EQ(memory.open(shmName, shm::kBlockSize), platform::SharedMemory::Result::Created);
        block = SharedBlock(memory.data());
    }
    struct Outcome {
        int code;
        std::string out, err;
    };
    Outcome run(const std::vector<std::string>& args) {
        ToolProcess p(args, env);
        int code = p.finish();
        return {code, p.out(), p.err()};
    }
};

// Neither a block nor a server exists here, so commands to the recorder end with 3 and those that
// read the block with 4. Wrong usage gives 2, whatever the recorder's state.
TEST_F(HostTool, ExitCodesSayWhatWentWrong) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* said; // on standard error
    };
    // Among the bad codes, 12abc starts as a number but does not end as one, and 0x1FFFFFFFF needs
    // 33 bits.
    const Case cases[] = {
        {{"rec-start"}, 3, "not running"},
        {{"send", "33010"}, 3, "not running"},
        {{"status"}, 4, "absent"},
        {{"watch", "--json"}, 4, "absent"},
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"post"}, 2, "needs one command code"},
        {{"post", "12abc"}, 2, "bad command code"},
        {{"post", "0x1FFFFFFFF"}, 2, "bad command code"},
        {{"status", "--send"}, 2, "--send goes with"},
        {{"rec-stop", "--json"}, 2, "--json goes with"},
        {{"status", "--notify"}, 2, "--notify goes with"},
        {{"stop", "--timeout", "soon"}, 2, "bad timeout"},
        {{"--bogus"}, 2, "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        auto r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }

    // A socket left by a crashed recorder means "not running" too.
    leaveStaleSocket(dir / "telq-recorder.sock");
    EXPECT_EQ(run({"stop"}).code, 3);

    auto help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    // The newline put in front lets the first heading match the same way as the others, as a whole
    // line.
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                                "EXIT STATUS", "FILES", "EXAMPLES"})
        EXPECT_NE(("\n" + help.out).find(std::string("\n") + section + "\n"), std::string::npos)
            << section;
}

TEST_F(HostTool, StatusPrintsEveryFieldDecodedAndAsOneJsonObject) {
    makeBlock();
    block.set(shm::RecState, 2);
    block.set(shm::RecMode, 1);
    block.setText(shm::StatusMessage, "録音開始スレッドが起動しました。 ");
    // A quote, a backslash and a newline in one value. The text form escapes the last two, so that
    // a field stays on one line, and leaves the quote; JSON escapes all three.
    block.setText(shm::SavedFilePath, "/home/u/TELQ/a \"b\"\\c\nd");
    block.setText(shm::micDevice(0).szName, "Microphone (TEL-Q Audio)");
    block.set(shm::micDevice(0).nDeviceID, 3);
    block.setText(shm::playDevice(0).szFullName, "Speakers (TEL-Q Audio)");
    block.set(shm::playDevice(0).nDeviceID, 1);
    // The start time is written as 16-bit words: year at offset 0, month at 2, day at 6, as in a
    // Windows SYSTEMTIME. The word at 4, the day of the week there, is left out, and the printed
    // date does without it.
    block.set(shm::UInt16Field{shm::RecStartTime.offset}, 2024);
    block.set(shm::UInt16Field{shm::RecStartTime.offset + 2}, 6);
    block.set(shm::UInt16Field{shm::RecStartTime.offset + 6}, 1);

    std::filesystem::create_directories(dir / "home/TELQ/outbox");
    // Two finished files and one hidden partial file: OutboxWaiting must be 2, so the partial one
    // is not counted.
    for (const char* name : {"a.wav", "b.wav", ".c.wav.part"})
        writeFile(dir / ("home/TELQ/outbox/" + std::string(name)), "RIFF");
    env["HOME"] = dir / "home";

    auto text = run({"status"});
    ASSERT_EQ(text.code, 0) << text.err;
    for (const char* line :
         {"\nOutboxWaiting = 2\n", "\nRecState = 2\n", "\nRecMode = 1\n",
          "\nStatusMessage = 録音開始スレッドが起動しました。 \n",
          "\nSavedFilePath = /home/u/TELQ/a \"b\"\\\\c\\nd\n",
          "\nMicDevice[0].szName = Microphone (TEL-Q Audio)\n", "\nMicDevice[0].nDeviceID = 3\n",
          "\nPlayDevice[0].szFullName = Speakers (TEL-Q Audio)\n",
          "\nPlayDevice[0].nDeviceID = 1\n", "\nRecStartTime = 2024-06-01 00:00:00.000\n"})
        EXPECT_NE(("\n" + text.out).find(line), std::string::npos) << line;
    // Goes through the field table itself, so a field added there must also be printed by status.
    // The two device arrays are passed over because they are printed per element, as in
    // MicDevice[0].szName.
    for (const shm::FieldInfo& f : shm::kFields) {
        if (f.name == "MicDevice" || f.name == "PlayDevice")
            continue;
        EXPECT_NE(("\n" + text.out).find("\n" + std::string(f.name) + " = "), std::string::npos)
            << f.name;
    }

    auto json = run({"status", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    // Guards the substr below: with fewer than two characters, size() - 2 would wrap round and
    // substr would throw.
    ASSERT_GE(json.out.size(), 3u);
    EXPECT_EQ(json.out.front(), '{');
    EXPECT_EQ(json.out.substr(json.out.size() - 2), "}\n");
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1); // one line
    for (const char* member : {"\"OutboxWaiting\":2", "\"RecState\":2", "\"hNotifyWnd\":0",
                               "\"StatusMessage\":\"録音開始スレッドが起動しました。 \"",
                               "\"SavedFilePath\":\"/home/u/TELQ/a \\\"b\\\"\\\\c\\nd\"",
                               "\"MicDevice[0].szName\":\"Microphone (TEL-Q Audio)\""})
        EXPECT_NE(json.out.find(member), std::string::npos) << member;
}

// The tone on the line is not in the block: status asks the recorder over its channel.
TEST_F(HostTool, StatusShowsTheExchangeToneTheRecorderHearsOnEachSide) {
    makeBlock();
    using Sides = std::pair<std::string, std::string>;
    auto lines = [&] {
        auto status = run({"status"});
        EXPECT_EQ(status.code, 0) << status.err;
        const std::string out = "\n" + status.out;
        // from is the newline before the name, so the value starts after that newline, the name
        // and the three characters of the equals sign with its spaces: from + 12 + 4 for
        // LineToneRecv. It runs to the next newline.
        auto at = [&](const std::string& name) {
            const auto from = out.find("\n" + name + " = ");
            return from == std::string::npos
                       ? std::string("(missing)")
                       : out.substr(from + name.size() + 4,
                                    out.find('\n', from + 1) - from - name.size() - 4);
        };
        return std::pair(at("LineToneRecv"), at("LineToneSend"));
    };
    // With no recorder listening, status still succeeds from the block alone and reports the tones
    // as unknown.
    EXPECT_EQ(lines(), Sides("unknown", "unknown"));

    Recording rec;
    // The first tone is the received side and the second the sent side. Atomic because the test
    // changes it while the server is up. It is declared before the server, so it outlives it.
    std::atomic<std::int32_t> tones = packLineTones(LineTone::Busy, LineTone::None);
    rec.answer = [&](std::intptr_t l) {
        return l == msg::CMD_TELQ_LineToneCMD ? tones.load() : -9;
    };
    platform::HostChannelServer server(rec.deliver(), rec.log());
    ASSERT_EQ(server.start(dir / "telq-recorder.sock"), 0);
    EXPECT_EQ(lines(), Sides("busy tone", "none"));
    tones = packLineTones(LineTone::None, LineTone::Dial);
    EXPECT_EQ(lines(), Sides("none", "dial tone"));
    auto json = run({"status", "--json"});
    EXPECT_NE(json.out.find("\"LineToneSend\":\"dial tone\""), std::string::npos) << json.out;
}

// The free space is not in the block either: the recorder answers in minutes of recording.
TEST_F(HostTool, StatusShowsTheFreeSpaceInMinutesOfRecordingAsTheRecorderAnswers) {
    makeBlock();
    auto status = [&](bool json) {
        auto r = run(json ? std::vector<std::string>{"status", "--json"}
                          : std::vector<std::string>{"status"});
        EXPECT_EQ(r.code, 0) << r.err;
        return "\n" + r.out;
    };
    // Without a recorder the value is -1, which can't be taken for a full disk's 0.
    EXPECT_NE(status(false).find("\nFreeMinutes = -1\n"), std::string::npos);

    Recording rec;
    rec.answer = [](std::intptr_t l) { return l == msg::CMD_TELQ_FreeSpaceCMD ? 42 : 0; };
    platform::HostChannelServer server(rec.deliver(), rec.log());
    ASSERT_EQ(server.start(dir / "telq-recorder.sock"), 0);
    EXPECT_NE(status(false).find("\nFreeMinutes = 42\n"), std::string::npos);
    EXPECT_NE(status(true).find("\"FreeMinutes\":42"), std::string::npos);
}

// So is the status record in the save folder: when the recorder last wrote it, and why the last
// one could not be written.
TEST_F(HostTool, StatusShowsWhenTheStatusRecordWasWrittenAndWhyItCouldNotBe) {
    makeBlock();
    auto status = [&](bool json) {
        auto r = run(json ? std::vector<std::string>{"status", "--json"}
                          : std::vector<std::string>{"status"});
        EXPECT_EQ(r.code, 0) << r.err;
        return "\n" + r.out;
    };
    std::string out = status(false);
    // Three states are told apart: unknown when no recorder answers, none when it answers but has
    // written no record, and otherwise a time.
    EXPECT_NE(out.find("\nStatusWritten = unknown\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nStatusError = unknown\n"), std::string::npos) << out;

    // An age of -1 stands for never written, and an error of 0 for no error, which prints as an
    // empty value.
    std::atomic<std::int32_t> age = -1, error = 0;
    Recording rec;
    rec.answer = [&](std::intptr_t l) {
        return l == msg::CMD_TELQ_StatusWrittenCMD ? age.load()
               : l == msg::CMD_TELQ_StatusErrorCMD ? error.load()
                                                   : 0;
    };
    platform::HostChannelServer server(rec.deliver(), rec.log());
    ASSERT_EQ(server.start(dir / "telq-recorder.sock"), 0);
    out = status(false);
    EXPECT_NE(out.find("\nStatusWritten = none\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nStatusError = \n"), std::string::npos) << out;

    // Written 30 s ago, the next one refused.
    age = 30;
    error = ETIMEDOUT;
    const std::time_t before = std::time(nullptr);
    out = status(false);
    const std::size_t at = out.find("\nStatusWritten = ");
    ASSERT_NE(at, std::string::npos) << out;
    // 17 is the length of the searched text: a newline, the 13 letters of StatusWritten, and the
    // equals sign with its two spaces.
    const std::string when = out.substr(at + 17, out.find('\n', at + 1) - at - 17);
    const auto written = archive::parseIsoTime(when);
    ASSERT_TRUE(written) << when;
    // The tool reads its clock somewhere between before and now, so the time lies between before -
    // 30 and now - 30. The lower bound allows one second more.
    EXPECT_GE(*written, before - 31);
    EXPECT_LE(*written, std::time(nullptr) - 30);
    EXPECT_NE(out.find("\nStatusError = " + std::string(std::strerror(ETIMEDOUT)) + "\n"),
              std::string::npos)
        << out;
    const std::string json = status(true);
    // This is a separate run that works the time out afresh, so the seconds are left out of the
    // comparison.
    EXPECT_NE(json.find("\"StatusWritten\":\"" + when.substr(0, 16)), std::string::npos) << json;
    EXPECT_NE(json.find("\"StatusError\":\"" + std::string(std::strerror(ETIMEDOUT)) + "\""),
              std::string::npos)
        << json;
}

TEST_F(HostTool, CommandsReachTheRecorderAndASendPrintsTheHandlersResult) {
    Recording rec;
    // A result of -1 for one command shows that --send prints the handler's result and still exits
    // with 0: the exit code tells only whether the command got through.
    rec.answer = [](std::intptr_t l) { return l == msg::CMD_TELQ_RecStartCMD ? -1 : 0; };
    platform::HostChannelServer server(rec.deliver(), rec.log());
    ASSERT_EQ(server.start(dir / "telq-recorder.sock"), 0);

    EXPECT_EQ(run({"rec-start"}).code, 0);
    auto sent = run({"rec-start", "--send"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.out, "-1\n");
    EXPECT_EQ(run({"rec-stop"}).code, 0);
    EXPECT_EQ(run({"post", "0x1234"}).code, 0);
    // A decimal code works like a named command: 33013 arrives as CMD_TELQ_StopCMD in the list
    // below.
    auto sentCode = run({"send", "33013"});
    EXPECT_EQ(sentCode.code, 0);
    EXPECT_EQ(sentCode.out, "0\n");
    EXPECT_EQ(run({"stop"}).code, 0);

    const std::uint32_t M = msg::WM_RECORDER_COMMAND;
    // In the order of the runs above. The first member is true for a command that waits for the
    // handler's result, by --send or send, and false for one that is only posted.
    const std::vector<Delivered> expected = {
        {false, M, 0, msg::CMD_TELQ_RecStartCMD}, {true, M, 0, msg::CMD_TELQ_RecStartCMD},
        {false, M, 0, msg::CMD_TELQ_RecStopCMD},  {false, M, 0, 0x1234},
        {true, M, 0, msg::CMD_TELQ_StopCMD},      {false, M, 0, msg::CMD_TELQ_StopCMD},
    };
    EXPECT_EQ(rec.delivered(), expected);
}

TEST_F(HostTool, ARefusalAndASilentRecorderHaveTheirOwnExitCodes) {
    Recording rec;
    std::atomic<bool> release{false};
    // Holds the handler until the test lets it go, so the command below is certain to run out of
    // time.
    rec.answer = [&](std::intptr_t) {
        while (!release)
            std::this_thread::sleep_for(5ms);
        return 0;
    };
    // A listener that takes other messages only refuses the command.
    platform::HostChannelServer wrong(rec.deliver(), rec.log(), platform::playNoticeOptions());
    ASSERT_EQ(wrong.start(dir / "telq-recorder.sock"), 0);
    auto refused = run({"rec-stop"});
    EXPECT_EQ(refused.code, 5);
    EXPECT_NE(refused.err.find("refused"), std::string::npos);
    // Has to stop first, because the next server listens on the same socket path.
    wrong.stop();

    platform::HostChannelServer slow(rec.deliver(), rec.log());
    ASSERT_EQ(slow.start(dir / "telq-recorder.sock"), 0);
    auto late = run({"rec-stop", "--send", "--timeout", "300"});
    EXPECT_EQ(late.code, 6) << late.err;
    // Set before the wait below, which could not end while the handler is still held. The client
    // has given up by now, but its delivery is still running in the server.
    release = true;
    // The handler's state lives on this stack.
    EXPECT_TRUE(eventually([&] { return slow.deliveriesInFlight() == 0; }));
}

TEST_F(HostTool, WatchPrintsEachChangeOfStateAndStatusText) {
    makeBlock();
    block.setText(shm::StatusMessage, "待機中");
    ToolProcess watch({"watch"}, env);
    // watch first prints the current values, even empty ones. Waiting for them matters: a change
    // made earlier could be taken into that first printing and never show as a change.
    ASSERT_TRUE(watch.readUntil([](const std::string& out) {
        return out.find(" RecState = 0\n") != std::string::npos &&
               out.find(" SavedFilePath = \n") != std::string::npos;
    })) << watch.out()
        << watch.err();
    EXPECT_NE(watch.out().find(" StatusMessage = 待機中\n"), std::string::npos);

    block.set(shm::RecState, 2);
    block.setText(shm::StatusMessage, "録音中", SharedBlock::Write::ClearFirst);
    ASSERT_TRUE(watch.readUntil([](const std::string& out) {
        return out.find(" RecState = 2\n") != std::string::npos &&
               out.find(" StatusMessage = 録音中\n") != std::string::npos;
    })) << watch.out()
        << watch.err();
    block.setText(shm::targetFileName, "0001_20240601093000_100.wav");
    ASSERT_TRUE(watch.readUntil([](const std::string& out) {
        return out.find(" targetFileName = 0001_20240601093000_100.wav\n") != std::string::npos;
    }));

    // An interrupt is the normal way to end watch, so the exit code is 0.
    watch.signal(SIGINT);
    EXPECT_EQ(watch.finish(), 0) << watch.err();
    // Each line starts with a timestamp; unchanged fields are not repeated.
    std::size_t recStateLines = 0;
    // Stepping at past each match keeps find from returning the same one for ever.
    for (std::size_t at = 0; (at = watch.out().find(" RecState = ", at)) != std::string::npos; ++at)
        ++recStateLines;
    // One line for the first value, 0, and one for the change to 2. The later change of
    // targetFileName must not add a third.
    EXPECT_EQ(recStateLines, 2u);
    EXPECT_EQ(watch.out().substr(0, 2), "20");
}

TEST_F(HostTool, WatchNotifyRegistersPrintsNoticesAndUnregistersOnExit) {
    makeBlock();
    ToolProcess watch({"watch", "--json", "--notify"}, env);
    const std::int32_t self = watch.pid();
    // The watcher registers by writing its process id into the block. The socket is checked
    // straight after, so it has to exist before the id is written.
    ASSERT_TRUE(eventually([&] { return block.get(shm::hNotifyWnd) == self; }));
    const std::string endpoint = dir / ("telq-notify-" + std::to_string(self) + ".sock");
    struct stat st {};
    ASSERT_EQ(::lstat(endpoint.c_str(), &st), 0);
    // Only the owner may read or write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Has to be in the block before the notice goes out: the notice does not carry the text, and
    // the tool adds it to the line it prints.
    block.setText(shm::MesText, "::音声再生開始しました。");
    EXPECT_EQ(platform::deliverPlayNoticeTo(endpoint, platform::NoticeMode::Send, 10s),
              platform::NoticeResult::Delivered);
    ASSERT_TRUE(watch.readUntil([](const std::string& out) {
        return out.find("\"notice\":\"WM_PLAY_NOTICE\",\"wParam\":99,\"lParam\":33018,"
                        "\"MesText\":\"::音声再生開始しました。\"}") != std::string::npos &&
               out.find("\"field\":\"RecState\",\"value\":0}") != std::string::npos;
    })) << watch.out()
        << watch.err();
    EXPECT_NE(watch.out().find("{\"time\":\""), std::string::npos);

    watch.signal(SIGTERM);
    EXPECT_EQ(watch.finish(), 0) << watch.err();
    // A clean exit takes back both halves of the registration, the id in the block and the socket
    // file.
    EXPECT_EQ(block.get(shm::hNotifyWnd), 0);
    EXPECT_NE(::lstat(endpoint.c_str(), &st), 0);
}

TEST_F(HostTool, WatchLeavesANewerWatchersRegistrationAlone) {
    makeBlock();
    ToolProcess watch({"watch", "--notify"}, env);
    ASSERT_TRUE(eventually([&] { return block.get(shm::hNotifyWnd) == watch.pid(); }));
    // Acts as a second watcher that registered later. On exit the first one may clear the field
    // only while it still holds its own id, or the newer watcher would get no more notices.
    block.set(shm::hNotifyWnd, 99999);
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.finish(), 0) << watch.err();
    EXPECT_EQ(block.get(shm::hNotifyWnd), 99999);
}

} // namespace

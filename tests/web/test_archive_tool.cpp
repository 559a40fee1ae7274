// telq-archive run as a real process: users and the access log from the command line.
// ToolProcess runs telq-host unless told otherwise; every run here names telq-archive.
#define TELQ_HOST_BIN TELQ_ARCHIVE_BIN
#include "host/ToolProcess.h"
#include "support/LedgerFolder.h"
#include "support/LedgeredCall.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"
#include "support/ZipFiles.h"
#include "web/AccessLog.h"
#include "web/RecorderMonitor.h"
#include "web/RecorderRecords.h"
#include "web/Users.h"
#include "web/VerifyRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace telq::web {
namespace {

// What one finished run left behind. The status stays -1 until run() has collected the exit code,
// so a run that got no further cannot pass for a success.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Base of the tests here. The state path is only named, not created: a test that writes there
// before the first run makes the folder itself, while the user test leaves it to the tool and then
// checks the mode it was given.
struct ToolFixture : ::testing::Test {
    // Runs telq-archive with `input` as its standard input: a file, so no terminal.
    ToolRun run(std::vector<std::string> args, const std::string& input = "",
                bool withState = true) {
        // A test passes false when it names its own --state, when the settings file is to supply
        // it, or when the command needs none. Otherwise run({"user", "list"}) becomes "user list
        // --state <dir>/state".
        if (withState) {
            args.push_back("--state");
            args.push_back(state);
        }
        // The same path serves each run and is truncated first, so nothing of an earlier input is
        // left. With no input given the file is empty and the tool meets the end of input at once,
        // which is how the "no password given" case comes about.
        const std::string inPath = dir / "stdin";
        std::ofstream(inPath, std::ios::binary | std::ios::trunc) << input;
        const int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        // The child inherits descriptor 0 as it stands when it is started. The test's own standard
        // input is kept aside, replaced for the start and put back right after it, so the swap
        // does not outlast the start of the process.
        const int saved = ::dup(0);
        ::dup2(in, 0);
        ToolRun r;
        {
            // The zone is fixed so that printed times and the days given to --since and --until
            // mean the same on any machine: 1797217200 prints as 2026-12-14 12:00:00.
            test::ToolProcess p(args, {{"TZ", "Asia/Tokyo"}}, TELQ_ARCHIVE_BIN);
            ::dup2(saved, 0);
            // finish() comes before out() and err(), so the texts are taken once the process has
            // ended and its output is whole.
            r.status = p.finish();
            r.out = p.out();
            r.err = p.err();
        }
        ::close(saved);
        ::close(in);
        return r;
    }
    // Loads the user file anew at each call, so it shows what the latest run wrote. A store taken
    // earlier does not follow later runs, which is why the checks after passwd and remove call
    // this again.
    UserStore users() {
        UserStore store;
        EXPECT_EQ(store.load(usersPath(state)), "");
        return store;
    }
    // Reads the log file directly rather than through the audit command, so the tests of user
    // changes do not depend on what audit prints. The default filter lets all entries through.
    std::vector<AccessEntry> log(const AccessFilter& f = {}) {
        return readAccessLog(accessLogPath(state), f).entries;
    }

    // Declared before the paths because members are initialised in the order of their declaration,
    // and state is built from it.
    test::TempDir dir;
    std::string state = dir / "state";
    // The account name that a change made from the command line is expected to be logged under:
    // that of the effective user, not of the archive user being changed.
    std::string me = ::getpwuid(::geteuid())->pw_name;
};

// The permission bits with the file type masked off, so that a regular file can be compared with
// 0600 directly. If stat fails, the expectation reports the path and the zeroed structure gives
// mode 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Seven runs in order: three adds, two lists, a new password and a removal. The log must then hold
// five entries, since listing changes nothing and is not logged.
TEST_F(ToolFixture, UsersAreAddedListedGivenPasswordsAndRemovedEachChangeLogged) {
    // The blank after the comma and the repeated 201 are deliberate: "201, 202,201" has to be
    // stored as 201 and 202, trimmed and without the duplicate, in the order first given.
    ToolRun add = run({"user", "add", "suzuki", "--role", "listener", "--extensions",
                       "201, 202,201", "--pcs", "desk-7"},
                      "first password\n");
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "");
    // Covers the other spelling of an option, with its value after an equals sign, and a password
    // line ending in CR LF.
    ASSERT_EQ(run({"user", "add", "boss", "--role=supervisor"}, "boss password\r\n").status, 0);
    ASSERT_EQ(run({"user", "add", "鈴木", "--role", "admin"}, "admin password").status, 0)
        << "a last line without its end";
    EXPECT_EQ(modeOf(usersPath(state)), 0600u);
    EXPECT_EQ(modeOf(accessLogPath(state)), 0600u);
    EXPECT_EQ(modeOf(state), 0700u) << "the state folder it made";

    // One load serves the checks up to the listing. The pointer from find() points into this
    // store, so the store has to outlive it.
    UserStore store = users();
    ASSERT_EQ(store.users().size(), 3u);
    const User* s = store.find("suzuki");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->role, Role::Listener);
    EXPECT_EQ(s->extensions, (std::vector<std::string>{"201", "202"}));
    EXPECT_EQ(s->pcs, (std::vector<std::string>{"desk-7"}));
    EXPECT_TRUE(store.verify("suzuki", "first password"));
    EXPECT_TRUE(store.verify("boss", "boss password")) << "the CR of a CRLF is no part of it";
    EXPECT_TRUE(store.verify("鈴木", "admin password"));

    ToolRun list = run({"user", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // Users come in the order they were added. The extension and PC columns appear only for the
    // listener, who is the one that has such limits.
    EXPECT_EQ(list.out, "suzuki  listener  extensions 201,202  pcs desk-7\n"
                        "boss  supervisor\n"
                        "鈴木  admin\n");
    ToolRun json = run({"user", "list", "--json"});
    ASSERT_EQ(json.status, 0);
    // With --json each user is an object on a line of its own, so the text up to the first line
    // end is the first user's whole object.
    EXPECT_EQ(json.out.substr(0, json.out.find('\n')),
              R"({"name":"suzuki","role":"listener","extensions":["201","202"],"pcs":["desk-7"]})");
    EXPECT_EQ(json.out.find("argon2"), std::string::npos) << "no hash is printed";

    ASSERT_EQ(run({"user", "passwd", "suzuki"}, "second password\n").status, 0);
    // Both halves are needed: accepting the new password alone would not show that the old one had
    // stopped working.
    EXPECT_FALSE(users().verify("suzuki", "first password"));
    EXPECT_TRUE(users().verify("suzuki", "second password"));
    ASSERT_EQ(run({"user", "remove", "boss"}).status, 0);
    EXPECT_EQ(users().find("boss"), nullptr);
    EXPECT_EQ(users().users().size(), 2u);

    const auto entries = log();
    // Asserted rather than expected, because the loop below indexes five entries.
    ASSERT_EQ(entries.size(), 5u);
    const std::pair<const char*, const char*> expected[] = {{"user_add", "suzuki"},
                                                            {"user_add", "boss"},
                                                            {"user_add", "鈴木"},
                                                            {"user_passwd", "suzuki"},
                                                            {"user_remove", "boss"}};
    // Entries are in the order of the changes. The user is the account that ran the command and
    // the target is the archive user it changed; the client is "local" as no network address is
    // involved.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(entries[i].action, expected[i].first);
        EXPECT_EQ(entries[i].target, expected[i].second);
        EXPECT_EQ(entries[i].user, me);
        EXPECT_EQ(entries[i].client, "local");
        // The runs happened moments ago; ten minutes of leeway keeps a slow machine from failing
        // the test while still catching a time in the wrong unit or zone.
        EXPECT_LE(std::abs(entries[i].time - std::time(nullptr)), 600);
    }
    // The detail repeats what was granted, in its stored form: the extensions are already trimmed
    // and without the duplicate.
    EXPECT_EQ(entries[0].detail, "listener extensions 201,202 pcs desk-7");
    EXPECT_EQ(entries[1].detail, "supervisor");
    // The raw text of the file is searched, not the parsed entries, so a password or hash would be
    // found in whichever field it had got into.
    const std::string logText = test::readFile(accessLogPath(state));
    for (const char* secret : {"first password", "second password", "boss password", "$argon2"})
        EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
}

// Two kinds of refusal are told apart by exit status: 2 for a command line that is wrong in
// itself, 3 for a well-formed request that the users or the password given do not allow.
TEST_F(ToolFixture, RefusalsChangeNothingAndSayWhy) {
    ASSERT_EQ(run({"user", "add", "suzuki", "--role", "listener", "--extensions", "201"},
                  "a good password\n")
                  .status,
              0);
    // The user file is compared as bytes at the end, so even a rewrite with the same users in
    // another form would show.
    const std::string before = test::readFile(usersPath(state));
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string says;
    };
    // The cases with a wrong role or option still supply a good password, so the refusal can only
    // come from the arguments. "short" has five characters, below the eight required. The case
    // with no arguments still gets --state from run(), so an option alone does not count as a
    // command.
    const Case cases[] = {
        {{"user", "add", "suzuki", "--role", "admin"},
         "another password\n",
         3,
         "user suzuki exists"},
        {{"user", "add", "tanaka", "--role", "admin"}, "short\n", 3, "at least 8 characters"},
        {{"user", "add", "tanaka", "--role", "admin"}, "", 3, "no password given"},
        {{"user", "add", "two words", "--role", "admin"}, "a good password\n", 3, "no blanks"},
        {{"user", "add", "tanaka", "--role", "king"}, "a good password\n", 2, "unknown role"},
        {{"user", "add", "tanaka"}, "a good password\n", 2, "needs --role"},
        {{"user", "add", "tanaka", "--role", "listener"},
         "a good password\n",
         2,
         "a listener needs --extensions or --pcs"},
        {{"user", "add", "tanaka", "--role", "admin", "--extensions", "201"},
         "a good password\n",
         2,
         "for listeners"},
        {{"user", "passwd", "nobody"}, "a good password\n", 3, "no user nobody"},
        {{"user", "remove", "nobody"}, "", 3, "no user nobody"},
        {{"user", "list", "extra"}, "", 2, "takes no operand"},
        {{"user", "frobnicate"}, "", 2, "unknown user command"},
        {{"audit", "--since", "yesterday"}, "", 2, "YYYY-MM-DD"},
        {{"audit", "--role", "admin"}, "", 2, "does not go with this command"},
        {{"audit", "--bogus"}, "", 2, "unknown option --bogus"},
        {{"serve-nothing"}, "", 2, "unknown command"},
        {{}, "", 2, "no command given"},
    };
    for (const Case& c : cases) {
        // The arguments joined into one line label a failure, since the cases share the same
        // expectations.
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const ToolRun r = run(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(test::readFile(usersPath(state)), before);
    // The one entry is that of the add at the top; none of the refused attempts leaves an entry of
    // its own.
    EXPECT_EQ(log().size(), 1u) << "only the first, successful change is logged";
}

// The first run passes false to run(), so the State line of the settings is the only thing that
// names a folder. The second keeps the appended --state and must prefer it to the same line.
TEST_F(ToolFixture, TheSettingsFileNamesTheStateFolderAndStateOverridesIt) {
    const std::string fromConfig = dir / "configured";
    const std::string config = dir / "telq-archive.conf";
    std::ofstream(config) << "[Archive]\nFolder=/srv/telq\nPort=8443\nState=" << fromConfig << "\n";
    ASSERT_EQ(run({"user", "add", "suzuki", "--role", "admin", "--config", config},
                  "a good password\n", false)
                  .status,
              0);
    EXPECT_TRUE(std::filesystem::exists(usersPath(fromConfig)));
    // Checked before the second run, which creates this very file; afterwards it would no longer
    // tell where the first run wrote.
    EXPECT_FALSE(std::filesystem::exists(usersPath(state)));
    ASSERT_EQ(
        run({"user", "add", "boss", "--role", "admin", "--config", config}, "a good password\n")
            .status,
        0);
    EXPECT_TRUE(std::filesystem::exists(usersPath(state))) << "--state wins";

    // Opening the stream again truncates the file, so the earlier settings are gone. 99999 is
    // above the highest TCP port, 65535, and is refused even for user list, which opens no port:
    // settings are checked as a whole.
    std::ofstream(config) << "[Archive]\nPort=99999\n";
    ToolRun bad = run({"user", "list", "--config", config});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("no TCP port"), std::string::npos) << bad.err;
    // The state folder is given and usable here, so the failure comes from the absent settings
    // file alone and not from a missing state.
    ToolRun missing = run({"user", "list", "--config", dir / "absent.conf"});
    EXPECT_EQ(missing.status, 1) << "a settings file asked for must be there";
    EXPECT_NE(missing.err.find("absent.conf"), std::string::npos);
}

TEST_F(ToolFixture, AuditPrintsTheLogFilteredByTimeUserAndCall) {
    // The log is written by this process before the tool has run at all, so the folder has to be
    // made here.
    std::filesystem::create_directories(state);
    const std::time_t t0 = 1'797'217'200; // 2026-12-14 12:00:00 in Tokyo
    {
        AccessLog log;
        ASSERT_EQ(log.open(accessLogPath(state)), "");
        // Six entries around noon of the 14th, with one exactly a day before and one a day after,
        // so that a filter by day has something to leave out on either side.
        const AccessEntry entries[] = {
            {t0 - 86400, "suzuki", "192.0.2.7", "play", "a.wav", "", "", ""},
            {t0, "suzuki", "192.0.2.7", "login", "", "", "", ""},
            {t0 + 60, "suzuki", "192.0.2.7", "search", "", "q=201&from=2026-12-01", "", ""},
            {t0 + 120, "suzuki", "192.0.2.7", "play", "a.wav", "", "", ""},
            {t0 + 180, "boss", "198.51.100.1", "memo", "a.wav", "", "", "a_田中様.wav"},
            {t0 + 86400, "suzuki", "192.0.2.7", "view", "b.wav", "", "", ""},
        };
        // The log object goes out of scope after the loop, so the file is no longer open here when
        // the tool reads it.
        for (const auto& e : entries)
            ASSERT_EQ(log.append(e), "");
    }
    ToolRun all = run({"audit"});
    ASSERT_EQ(all.status, 0) << all.err;
    // Columns are parted by two blanks and empty fields are left out altogether: the log-in, which
    // names no call, has just four. The memo's line ends with the name the call was given.
    EXPECT_EQ(all.out, "2026-12-13 12:00:00  suzuki  192.0.2.7  play  a.wav\n"
                       "2026-12-14 12:00:00  suzuki  192.0.2.7  login\n"
                       "2026-12-14 12:01:00  suzuki  192.0.2.7  search  q=201&from=2026-12-01\n"
                       "2026-12-14 12:02:00  suzuki  192.0.2.7  play  a.wav\n"
                       "2026-12-14 12:03:00  boss  198.51.100.1  memo  a.wav  a_田中様.wav\n"
                       "2026-12-15 12:00:00  suzuki  192.0.2.7  view  b.wav\n");
    // A bare date covers its whole day: --until 2026-12-14 still lets the entry of 12:03 in. The
    // play of the 13th is outside the range, and the log-in and the search drop out because they
    // name no call.
    ToolRun day =
        run({"audit", "--since", "2026-12-14", "--until", "2026-12-14", "--call", "a.wav"});
    EXPECT_EQ(day.out, "2026-12-14 12:02:00  suzuki  192.0.2.7  play  a.wav\n"
                       "2026-12-14 12:03:00  boss  198.51.100.1  memo  a.wav  a_田中様.wav\n");
    // Bounds may carry a time, with a T or a blank before it. From 12:01, inclusive, the user's
    // search at 12:01 and play at 12:02 remain; the log-in at 12:00 is too early and the view is
    // of the next day.
    ToolRun timed = run({"audit", "--since", "2026-12-14T12:01", "--until=2026-12-14 12:03",
                         "--user", "suzuki", "--json"});
    ASSERT_EQ(timed.status, 0);
    std::vector<std::string> actions;
    // Walks the output line by line: at is the start of a line and end its line break, so each
    // object is parsed on its own. The whole output is not one JSON document.
    std::size_t at = 0;
    while (at < timed.out.size()) {
        const std::size_t end = timed.out.find('\n', at);
        const auto j = nlohmann::json::parse(timed.out.substr(at, end - at));
        EXPECT_EQ(j.at("user"), "suzuki");
        actions.push_back(j.at("action"));
        at = end + 1;
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"search", "play"}));
    // The JSON form carries the offset of the zone, so the time can be read without knowing where
    // the tool ran.
    EXPECT_NE(timed.out.find("\"time\":\"2026-12-14T12:01:00.000+09:00\""), std::string::npos);
    // Finding no entries is a valid answer and not an error: status 0 and nothing printed.
    ToolRun none = run({"audit", "--user", "nobody"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    // A mistyped state folder must be told apart from an empty log. Commands that only read refuse
    // a folder that is not there, whereas user add creates it.
    const ToolRun mistyped = run({"audit", "--state", dir / "stat"}, "", false);
    EXPECT_EQ(mistyped.status, 1);
    EXPECT_NE(mistyped.err.find("stat: no such folder"), std::string::npos) << mistyped.err;
    EXPECT_EQ(run({"user", "list", "--state", dir / "stat"}, "", false).status, 1);
}

// The log is grown past the limit by hand, then one user change is made. The entry is appended
// first and the full file set aside afterwards, so the live file ends up empty and the change
// stands last in the part.
TEST_F(ToolFixture, AFullLogBecomesAPartAtAUserChangeAndAuditReadsEveryPart) {
    std::filesystem::create_directories(state);
    const std::time_t t0 = 1'797'217'200; // 2026-12-14 12:00:00 in Tokyo
    {
        // As an earlier version left it: one file past the part size, of 30 KB searches.
        std::ofstream out(accessLogPath(state), std::ios::binary);
        // The oldest entry, and the only one by this user. Audit can find it later only by reading
        // the part that was set aside.
        out << toJsonLine({t0, "first", "192.0.2.7", "login", "", "", "", ""});
        const std::string filler = toJsonLine(
            {t0 + 1, "filler", "192.0.2.7", "search", "", std::string(30000, 'q'), "", ""});
        // Runs until the filler alone reaches the part size; with the first line on top of it the
        // file is then certainly past the limit, by less than one filler line more.
        for (std::uint64_t n = 0; n < kAccessLogPartBytes; n += filler.size())
            out << filler;
    }
    ASSERT_EQ(run({"user", "add", "boss", "--role=supervisor"}, "boss password\n").status, 0);
    const std::string part = accessLogPartPath(accessLogPath(state), 1);
    ASSERT_TRUE(std::filesystem::exists(part));
    EXPECT_GT(std::filesystem::file_size(part), kAccessLogPartBytes);
    // Size 0 shows that the change was not written to the new file. The mode is checked next
    // because this is a newly made file, which needs its own restriction to the owner.
    EXPECT_EQ(std::filesystem::file_size(accessLogPath(state)), 0u) << "a new part begun";
    EXPECT_EQ(modeOf(accessLogPath(state)), 0600u);

    const ToolRun first = run({"audit", "--user", "first"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "2026-12-14 12:00:00  first  192.0.2.7  login\n");
    // The change is the entry that filled the part; the newest is read without the rest.
    const AccessPage newest = readAccessLogPage(accessLogPath(state), {}, 0, 1);
    ASSERT_EQ(newest.entries.size(), 1u);
    EXPECT_EQ(newest.entries[0].target, "boss");
    EXPECT_TRUE(newest.more);
}

// The printed form must keep one entry to one line whatever its fields hold, because a reader
// takes a line break for the start of a new entry.
TEST_F(ToolFixture, AuditShowsEachEntryOnOneLineWithItsControlCharactersEscaped) {
    std::filesystem::create_directories(state);
    const std::time_t t0 = 1'797'217'200; // 2026-12-14 12:00:00 in Tokyo
    {
        AccessLog log;
        ASSERT_EQ(log.open(accessLogPath(state)), "");
        // A name typed at a failed log-in that forges a line of its own, a file name that
        // retitles the terminal, a memo that turns the line around, a search with CR and tab.
        const AccessEntry entries[] = {
            {t0, "x\n2026-12-14 12:00:01  kanri  local  user_add  evil", "192.0.2.7",
             "login_failed", "", "", "", ""},
            {t0 + 1, "boss", "198.51.100.1", "memo", "a\x1b]0;owned\x07.wav", "", "",
             "a_\u202e\u0085\\.wav"},
            {t0 + 2, "suzuki", "192.0.2.7", "search", "", "q=\r\x1b[2J\tx", "", ""},
        };
        for (const auto& e : entries)
            ASSERT_EQ(log.append(e), "");
    }
    const ToolRun r = run({"audit"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2026-12-14 12:00:00  x\\x0a2026-12-14 12:00:01  kanri  local  user_add  "
                     "evil  192.0.2.7  login_failed\n"
                     "2026-12-14 12:00:01  boss  198.51.100.1  memo  a\\x1b]0;owned\\x07.wav  "
                     "a_\\u{202e}\\u{0085}\\\\.wav\n"
                     "2026-12-14 12:00:02  suzuki  192.0.2.7  search  q=\\x0d\\x1b[2J\\x09x\n");
    // The cast matters: where char is signed, the bytes of UTF-8 text are negative and would
    // wrongly count as below 0x20.
    for (char c : r.out)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    // The log's own lines keep the text as it was, JSON-escaped.
    const ToolRun json = run({"audit", "--json", "--user", "boss"});
    // The whole output can be parsed at once because just one entry is the user's. Parsing undoes
    // the JSON escapes and must give back the original bytes.
    EXPECT_EQ(nlohmann::json::parse(json.out).at("call"), "a\x1b]0;owned\x07.wav");
}

TEST_F(ToolFixture, RootsChangesBelongToTheStateFoldersOwner) {
    // Giving files to another owner needs root, so an ordinary run of the tests skips this one.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The service runs as an account of its own; an administrator runs the command as root.
    std::filesystem::create_directories(state);
    // chown takes bare numbers, so no such account need exist. The two differ from each other, so
    // a mix-up of owner and group would show.
    ASSERT_EQ(::chown(state.c_str(), 4242, 4343), 0);
    ASSERT_EQ(run({"user", "add", "suzuki", "--role", "admin"}, "a good password\n").status, 0);
    // The lock file counts as much as the data: left as root's with mode 0600, it could not be
    // opened by an account that is neither its owner nor root.
    for (const std::string& file :
         {usersPath(state), accessLogPath(state), usersPath(state) + ".lock"}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, 4242u) << file;
        EXPECT_EQ(st.st_gid, 4343u) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

// On a terminal: asked twice, without echo.
struct Terminal {
    // Starts the tool on a pseudo-terminal: forkpty() makes it the child's standard input, output
    // and error, and this side keeps the master end. run() gives a plain file instead, so the
    // prompts are reached only through here.
    explicit Terminal(const std::vector<std::string>& args) {
        std::vector<std::string> argText = {TELQ_ARCHIVE_BIN};
        argText.insert(argText.end(), args.begin(), args.end());
        pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        // The child must never return into the test. execv() replaces it, and if that fails
        // _exit(127) ends it without running the test program's exit handlers a second time.
        if (pid == 0) {
            // execv() wants writable char pointers with a null at the end. They point into
            // argText, which was filled before the fork and stays alive until the call.
            std::vector<char*> argv;
            for (auto& a : argText)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // A failed assertion can leave a test before finish(), with the tool still waiting for input.
    // Status -2 marks that case, and the child is killed and reaped. After finish() the pid is
    // already reaped and may belong to another process, so it must not be signalled.
    ~Terminal() {
        if (pid > 0 && status == -2) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            ::close(master);
    }
    // Reads until `text` has appeared or the terminal closes.
    bool waitFor(const std::string& text) {
        // Searches all output since the start, so a text that has appeared once is found again
        // without waiting. A second wait for the same prompt would therefore return at once.
        while (seen.find(text) == std::string::npos) {
            // The limit of 20 seconds applies to each wait for more output, not to the whole call.
            // A timeout and an error both end it with false.
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                return false;
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            // On Linux, reading the master fails once the child's side has closed, rather than
            // reporting an end of file. Both are taken as the end of the output.
            if (n <= 0)
                return false;
            // Appended rather than replaced, so a prompt that arrives split over two reads is
            // still found.
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // The text has to include the line end, as the Enter key would send it; without it the
    // terminal would not pass the line on.
    void type(const std::string& text) {
        ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int finish() {
        // The output is drained before waiting for the exit. A child with much to print could
        // otherwise block on a full terminal buffer while this side waits for it to end.
        waitFor("\x01never"); // to the end of its output
        int s = 0;
        ::waitpid(pid, &s, 0);
        // A child ended by a signal gives -1, which differs from any exit status and from the -2
        // of a run not yet finished.
        status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
        return status;
    }

    int master = -1;
    pid_t pid = -1;
    int status = -2;
    // All that came from the terminal: the tool's output and whatever the terminal itself echoed.
    std::string seen;
};

TEST_F(ToolFixture, OnATerminalThePasswordIsAskedTwiceWithoutEcho) {
    {
        Terminal t(
            {"user", "add", "suzuki", "--role", "listener", "--pcs", "desk-7", "--state", state});
        // Each answer is sent only after its prompt has been seen. Typed any earlier, it could be
        // echoed before the tool had turned the echo off.
        ASSERT_TRUE(t.waitFor("New password for suzuki: ")) << t.seen;
        t.type("typed secret\n");
        ASSERT_TRUE(t.waitFor("Again: ")) << t.seen;
        t.type("typed secret\n");
        EXPECT_EQ(t.finish(), 0) << t.seen;
        // An echo would come back through the master like any other output, so the absence of the
        // text here shows that none took place.
        EXPECT_EQ(t.seen.find("typed secret"), std::string::npos) << "echoed: " << t.seen;
    }
    EXPECT_TRUE(users().verify("suzuki", "typed secret"));
    {
        Terminal t({"user", "passwd", "suzuki", "--state", state});
        ASSERT_TRUE(t.waitFor("New password for suzuki: ")) << t.seen;
        t.type("another secret\n");
        ASSERT_TRUE(t.waitFor("Again: ")) << t.seen;
        // Differs from the first answer in the case of its last letter alone, so the comparison
        // has to be exact. The refusal has status 3, as for other refused requests.
        t.type("another secreT\n");
        EXPECT_EQ(t.finish(), 3);
        EXPECT_NE(t.seen.find("the passwords differ"), std::string::npos) << t.seen;
    }
    EXPECT_TRUE(users().verify("suzuki", "typed secret")) << "unchanged";
    // The entry of the add; the refused change of password left none.
    EXPECT_EQ(log().size(), 1u);
}

TEST_F(ToolFixture, AuditTellsHowManyTimesABurstsEntryStandsFor) {
    std::filesystem::create_directories(state);
    const std::time_t t0 = 1'797'217'200; // 2026-12-14 12:00:00 in Tokyo
    {
        AccessLog log;
        ASSERT_EQ(log.open(accessLogPath(state)), "");
        // One entry without a count and one standing for 2999 attempts. The first must print no
        // multiplier at all, not one of 1.
        ASSERT_EQ(log.append({t0, "kiku", "203.0.113.7", "login_failed", "", "", "", "throttled"}),
                  "");
        ASSERT_EQ(log.append({t0 + 60, "kiku", "203.0.113.7", "login_failed", "", "", "",
                              "throttled", 2999}),
                  "");
    }
    const ToolRun all = run({"audit"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "2026-12-14 12:00:00  kiku  203.0.113.7  login_failed  throttled\n"
                       "2026-12-14 12:01:00  kiku  203.0.113.7  login_failed  throttled  ×2999\n");
    // The count is the last member of its object, so the closing brace in the text searched for
    // also rules out a longer number.
    const ToolRun json = run({"audit", "--json"});
    EXPECT_NE(json.out.find(",\"count\":2999}"), std::string::npos) << json.out;
}

// health over a folder of recorders' records written as the recorders write them, their file
// times by this machine's clock.
struct HealthFixture : ToolFixture {
    // Unlike user add, health does not create the state folder but answers UNKNOWN without it, so
    // it is made before each test.
    HealthFixture() { std::filesystem::create_directories(state); }
    // Writes a PC's record as it would be ago seconds in the past, replacing one it had before.
    // The change is applied to a recorder with nothing wrong, so a test shows just the fault it
    // names.
    void report(const std::string& pc, std::time_t ago,
                const std::function<void(archive::RecorderStatus&)>& change = {}) {
        // One time serves as both the record's own and the file's, so the two clocks agree and no
        // clock condition arises beside the one under test.
        const std::time_t at = std::time(nullptr) - ago;
        archive::RecorderStatus s = test_kit::restingRecorder(pc, at);
        if (change)
            change(s);
        test_kit::writeStatus(records, s, at);
    }
    // Adds the folder; run() then adds the state. A run that takes its folder from the settings
    // file therefore calls run() directly.
    ToolRun health(std::vector<std::string> more = {}) {
        std::vector<std::string> args{"health", "--folder", folder};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }
    // Not created here: it comes into being with the first report(), and a test that runs health
    // before that makes it itself.
    std::string folder = dir / "TELQ";
    std::string records = folder + "/.telq/recorders";
};

TEST_F(HealthFixture, OneLineInThePluginConventionAndItsExitStatus) {
    // An empty folder must exist and be readable for this to be OK; a missing one is a different
    // answer, UNKNOWN.
    std::filesystem::create_directories(folder);
    // The middle of the performance data when nothing is wrong. The counts after the bar are
    // printed even at 0, so a monitoring system gets the same set of values each time.
    const std::string perf = " adapter=0 outbox=0 disk=0 clock=0 one_lane=0 no_calls=0 save=0";
    ToolRun r = health();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK - 0 recorders, none silent | recorders=0 silent=0" + perf + " hidden=0\n");

    report("desk-1", 5);
    report("desk-2", 30);
    r = health();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK - 2 recorders, none silent | recorders=2 silent=0" + perf + " hidden=0\n");

    // Replaces the record of desk-2, so the count rises to 3 and not 4. Low disk space and a
    // missing adapter are both warnings, and the line names the PC with each.
    report("desk-2", 30, [](auto& s) { s.diskLevel = "low"; });
    report("desk-3", 10, [](auto& s) { s.adapter = false; });
    r = health();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "WARNING - 3 recorders, none silent, adapter (desk-3), disk (desk-2) | "
                     "recorders=3 silent=0 adapter=1 outbox=0 disk=1 clock=0 one_lane=0 "
                     "no_calls=0 save=0 hidden=0\n");

    report("desk-4", 240); // four minutes: three beats of 60 s missed
    r = health();
    // The worst condition sets the status: one silent recorder makes it 2 although the other two
    // are only warnings, and those still stand in the line.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "CRITICAL - 4 recorders, 1 silent (desk-4), adapter (desk-3), disk (desk-2) | "
                     "recorders=4 silent=1 adapter=1 outbox=0 disk=1 clock=0 one_lane=0 "
                     "no_calls=0 save=0 hidden=0\n");

    // The thresholds of the service's settings.
    const std::string config = dir / "telq-archive.conf";
    // With five beats the limit is 300 seconds, so the 240 of desk-4 no longer count as silence.
    // What remains are the two warnings, hence status 1.
    std::ofstream(config) << "[Archive]\nFolder=" << folder << "\n[Alerts]\nSilentBeats=5\n";
    r = run({"health", "--config", config});
    EXPECT_EQ(r.status, 1) << r.err << r.out;

    // A fresh record also ends the silence of desk-4, so the critical status can come only from
    // the failed save.
    report("desk-4", 0, [](auto& s) { s.lastSaveFailed = true; });
    r = health();
    EXPECT_EQ(r.status, 2) << "a failed save is critical too";
    EXPECT_NE(r.out.find("save (desk-4)"), std::string::npos) << r.out;

    r = health({"--json"});
    EXPECT_EQ(r.status, 2);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["status"], "CRITICAL");
    EXPECT_EQ(j["code"], 2);
    EXPECT_EQ(j["counts"]["recorders"], 4);
    EXPECT_EQ(j["counts"]["save"], 1);
    EXPECT_EQ(j["counts"]["disk"], 1);
    ASSERT_EQ(j["recorders"].size(), 4u);
    // The recorder is looked up by name, so the test does not rest on the order of the list.
    for (const auto& rec : j["recorders"])
        if (rec["pc"] == "desk-3") {
            EXPECT_EQ(rec["state"], "アダプタなし");
            EXPECT_TRUE(rec["conditions"].contains("adapter"));
        }
    // This is the file in which a RecorderMonitor keeps its state. Health runs beside the service
    // and must not leave one of its own.
    EXPECT_FALSE(std::filesystem::exists(state + "/recorders.json")) << "health keeps nothing";
}

// UNKNOWN has exit status 3 and its text goes to standard output, where a monitoring system looks
// for it. That includes usage errors, which other commands end with status 2.
TEST_F(HealthFixture, WhatCannotBeJudgedIsUnknown) {
    struct Case {
        std::string name;
        // Prepares the folder or settings for its case and returns the arguments to run, so both
        // stay together in the table.
        std::function<std::vector<std::string>(HealthFixture&)> setUp;
        std::string says;
    };
    const Case cases[] = {
        {"the folder is not there",
         [](HealthFixture& f) {
             return std::vector<std::string>{"health", "--folder", f.dir / "nowhere"};
         },
         "UNKNOWN - the folder cannot be read: " + (dir / "nowhere") +
             ": No such file or directory\n"},
        {"the records cannot be listed",
         [](HealthFixture& f) {
             // The folder has to go first, as a plain file cannot be written over it. The file
             // then stays for the later cases, which must still name their own cause.
             std::filesystem::remove_all(f.records);
             test::writeFile(f.records, "not a folder");
             return std::vector<std::string>{"health", "--folder", f.folder};
         },
         "UNKNOWN - the recorders' records cannot be read: Not a directory\n"},
        {"no state folder",
         [](HealthFixture& f) {
             return std::vector<std::string>{"health", "--folder", f.folder, "--state",
                                             f.dir / "no-state"};
         },
         "UNKNOWN - " + (dir / "no-state") + ": no such folder (see --state)\n"},
        {"an operand",
         [](HealthFixture& f) {
             return std::vector<std::string>{"health", "extra", "--folder", f.folder};
         },
         "UNKNOWN - health takes no operand\n"},
        {"an option of another command",
         [](HealthFixture& f) {
             return std::vector<std::string>{"health", "--folder", f.folder, "--role", "admin"};
         },
         "UNKNOWN - --role does not go with this command\n"},
        {"settings refused",
         [](HealthFixture& f) {
             const std::string config = f.dir / "bad.conf";
             // The stream is a temporary and is closed at the end of the statement, so the
             // settings are on disk before the tool starts.
             std::ofstream(config)
                 << "[Archive]\nFolder=" << f.folder << "\n[Alerts]\nNoCallsHours=0\n";
             return std::vector<std::string>{"health", "--config", config};
         },
         "UNKNOWN - " + (dir / "bad.conf") + ": NoCallsHours 0 is not a number of at least 1\n"},
    };
    std::filesystem::create_directories(folder);
    // A recorder in good order, so that a case whose trouble went unnoticed would answer OK and
    // fail here.
    report("desk-1", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case without a state folder brings its own --state, so run() must not append a
        // second one that exists.
        const ToolRun r = run(c.setUp(*this), "", c.name != "no state folder");
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.out, c.says);
    }
}

TEST_F(HealthFixture, ARecorderAnAdminHidHasNoPartInIt) {
    report("desk-1", 0);
    // Eight days without a beat: silent by far, so health is critical until the recorder is
    // hidden.
    report("desk-2", 8 * 86400);
    EXPECT_EQ(health().status, 2);
    // Hidden as the service hides it, in the state folder.
    {
        // Uses the same file in the state folder that health looks into. The monitor reads and
        // judges the records first, so that desk-2 is known to it when it is hidden.
        RecorderMonitor monitor({.stateFile = state + "/recorders.json"});
        archive::LocalFolder folder(records);
        monitor.read(folder);
        monitor.judge();
        ASSERT_EQ(monitor.hide("desk-2"), HideOutcome::Hidden);
    }
    // Taken after the monitor is gone and compared as bytes below. The file must have been used,
    // or desk-2 would still count as silent, yet not changed.
    const std::string kept = test::readFile(state + "/recorders.json");
    const ToolRun r = health();
    EXPECT_EQ(r.status, 0) << r.out;
    // The hidden recorder is left out of the total as well, so recorders is 1 and hidden 1, and
    // the word is in the singular.
    EXPECT_EQ(r.out, "OK - 1 recorder, none silent, 1 hidden | recorders=1 silent=0 adapter=0 "
                     "outbox=0 disk=0 clock=0 one_lane=0 no_calls=0 save=0 hidden=1\n");
    EXPECT_EQ(test::readFile(state + "/recorders.json"), kept) << "read, not written";
}

// verify over a folder whose calls and ledgers the real writer made.
struct VerifyFixture : ToolFixture {
    // The state folder is left to verify, which makes it and keeps in it the keys it has come to
    // trust.
    VerifyFixture() { calls.build(dir.path() / "TELQ"); }
    ToolRun verify(std::vector<std::string> more = {}) {
        std::vector<std::string> args{"verify", "--folder", calls.save.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }
    // Parses output that has one JSON value to a line. A line that is not JSON throws, which fails
    // the test.
    static std::vector<nlohmann::json> lines(const std::string& out) {
        std::vector<nlohmann::json> out_;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            out_.push_back(nlohmann::json::parse(l));
        return out_;
    }
    test::LedgerFolder calls;
};

// Three outcomes with a status each: 0 when all is accounted for, 1 when there are findings, 2
// when the check could not be made. A script can thus tell a lost call from a mistyped folder.
TEST_F(VerifyFixture, ExitsZeroWhenAccountedForOneWithEachFindingAsJsonTwoWhenItCannotRun) {
    ToolRun r = verify();
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    // The numbers are saved, present, deleted and converted, as the summary in JSON names them
    // further down: 4 saved, 4 present, none deleted, 1 converted.
    EXPECT_NE(r.out.find("PC-A         2027-01-04      4        4        0          1"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Every call accounted for (2 ledgers)."), std::string::npos) << r.out;
    EXPECT_EQ(modeOf(ledgerTrustPath(state)), 0600u);

    // One call is removed and another keeps its file but not its content, which must give two
    // different kinds of finding.
    std::filesystem::remove(calls.save / calls.first);
    calls.flipByte(calls.second);
    r = verify({"--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto j = lines(r.out);
    // Two findings and a closing line with the summary.
    ASSERT_EQ(j.size(), 3u) << r.out;
    EXPECT_EQ(j[0]["kind"], "missing");
    EXPECT_EQ(j[0]["pc"], "PC-A");
    EXPECT_EQ(j[0]["seq"], calls.savedSeq[calls.first]);
    EXPECT_EQ(j[0]["call"], calls.first);
    EXPECT_TRUE(j[0]["detail"].is_string());
    EXPECT_EQ(j[1]["kind"], "altered");
    EXPECT_EQ(j[1]["call"], calls.second);
    EXPECT_EQ(j[2]["findings"], 2);
    // Present falls from 4 to 3 for the removed call only. The altered one is still there and
    // counts, and none is deleted, since removing the file by hand entered no deletion in the
    // ledger.
    EXPECT_EQ(j[2]["summary"][0], (nlohmann::json{{"pc", "PC-A"},
                                                  {"day", "2027-01-04"},
                                                  {"saved", 4},
                                                  {"present", 3},
                                                  {"deleted", 0},
                                                  {"converted", 1}}));

    // The readable report names each finding on a line of its own.
    r = verify({"--since", "2027-01-04", "--until", "2027-01-04", "--pc", "PC-A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("missing  PC-A  seq " + std::to_string(calls.savedSeq[calls.first]) +
                         "  " + calls.first + ": "),
              std::string::npos)
        << r.out;
    // The ledger total stays 2 although --pc narrowed the report to one PC.
    EXPECT_NE(r.out.find("2 findings (2 ledgers): 1 missing, 1 altered."), std::string::npos)
        << r.out;
    EXPECT_EQ(verify({"--since", "2027-01-05"}).status, 0) << "the findings are of the day before";

    // What keeps it from running is 2, never taken for a finding.
    EXPECT_EQ(run({"verify", "--folder", dir / "nowhere"}).status, 2);
    EXPECT_EQ(verify({"--since", "January"}).status, 2);
    // A range that ends before it begins is refused. Taken as an empty range it would report no
    // findings and look like a success.
    EXPECT_EQ(verify({"--since", "2027-01-05", "--until", "2027-01-04"}).status, 2);
    EXPECT_EQ(run({"verify"}).status, 2) << "no folder";
    EXPECT_EQ(verify({"--config", dir / "absent.conf"}).status, 2);
    // A trust file that cannot be read must stop the run. Treated as empty, it would let the keys
    // now in the folder be taken in as if seen for the first time.
    std::ofstream(ledgerTrustPath(state)) << "not json";
    r = verify({"--json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(lines(r.out).at(0).contains("error")) << r.out;
}

TEST_F(VerifyFixture, AChangedKeyIsForgedUntilAnAdminTrustsItAndThatIsLogged) {
    // The first run takes in the keys it finds; only against these can a later key count as
    // changed.
    ASSERT_EQ(verify().status, 0);
    const std::string newKey = archive::LedgerKey::generate().publicKey();
    std::ofstream(calls.save / ".telq/keys/PC-B.pub") << archive::publicKeyFileText(newKey);
    ToolRun r = verify({"--json"});
    EXPECT_EQ(r.status, 1);
    auto j = lines(r.out);
    ASSERT_EQ(j.size(), 2u) << r.out;
    EXPECT_EQ(j[0]["kind"], "forged");
    EXPECT_EQ(j[0]["pc"], "PC-B");
    // The same run once more: the failed one must not have stored the new key, or this one would
    // pass.
    EXPECT_EQ(verify().status, 1) << "never taken in silently";

    // Trusting needs a published key to trust. This attempt changes nothing and leaves no entry,
    // as the count of one below shows.
    EXPECT_EQ(verify({"--trust-new-key", "PC-Z"}).status, 2) << "no key published";
    r = verify({"--trust-new-key", "PC-B"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto logged = log();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].action, "ledger_trust_key");
    EXPECT_EQ(logged[0].target, "PC-B");
    // The whole key is logged, so the log itself tells which one was accepted and by whom.
    EXPECT_EQ(logged[0].detail, newKey);
    EXPECT_EQ(logged[0].user, me);
    // Without the option this time: the key was stored, not just accepted for that one run.
    EXPECT_EQ(verify().status, 0);
}

// A call handed over as evidence from the command line, and its check.
struct ExportFixture : ToolFixture {
    // Puts one call into all the places an export draws on: the WAV and its record, the ledger
    // with its key, and the access log. The log also gets a play of another call, so that the
    // tests can see it left out.
    ExportFixture() {
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(folder);
        const test::Bytes wav = test::wavBytes(test::samples(8000));
        test::writeFile(folder + "/" + call, std::string(wav.begin(), wav.end()));
        archive::CallRecord r;
        r.file = call;
        r.start = "2027-01-04T12:35:53.000+09:00";
        r.extension = "201";
        r.pc = "desk-1";
        EXPECT_EQ(archive::writeCallRecord(folder + "/" + archive::recordNameFor(call), r), 0);
        // Entered under the same PC name as in the record; the check of the export later names
        // this ledger.
        test::enterIntoLedger(folder, dir / "config/ledger", "desk-1", call);
        AccessLog log;
        EXPECT_EQ(log.open(accessLogPath(state)), "");
        for (const std::string& heard : {call, std::string("another.wav")}) {
            AccessEntry e;
            e.time = std::time(nullptr);
            e.user = "jouushi";
            e.client = "192.0.2.7";
            e.action = "play";
            e.call = heard;
            EXPECT_EQ(log.append(e), "");
        }
    }
    std::string folder = dir / "TELQ";
    std::string call = "12345-20270104123553_20270104123553_12345_201__STEREO_.wav";
    std::string zip = dir / "evidence.zip";
};

TEST_F(ExportFixture, AnExportIsWrittenLoggedAndVerifiesAndEachProblemHasItsExitStatus) {
    ToolRun r = run({"export", "--call", call, "--folder", folder, "--output", zip});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, zip + "\n");
    // Filtered by call, so the play of the other call drops out: the play made by the fixture
    // comes first and the export second.
    const std::vector<AccessEntry> logged = log({.call = call});
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].action, "export");
    EXPECT_EQ(logged[1].user, me);
    EXPECT_EQ(logged[1].client, "local");
    EXPECT_EQ(logged[1].detail, zip);

    // Run without a state folder, as whoever receives the ZIP would: the check works from the file
    // alone.
    ToolRun v = run({"verify-export", zip}, "", false);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find(zip + ": verified"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("ok ledger desk-1: key "), std::string::npos) << v.out;
    // The log inside the ZIP is a selection, checked both ways: the call's own entry is there and
    // the other call's is not.
    const std::string held = test::Zip::read(zip)["access-log.jsonl"];
    EXPECT_NE(held.find("\"action\":\"play\",\"call\":\"" + call), std::string::npos)
        << "the call's own entries";
    EXPECT_EQ(held.find("another.wav"), std::string::npos) << "no other call's";

    // Not over an existing file unless told; the file stays as it was.
    test::writeFile(zip, "mine");
    r = run({"export", "--call", call, "--folder", folder, "--output", zip});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
    EXPECT_EQ(test::readFile(zip), "mine");
    r = run({"export", "--call", call, "--folder", folder, "--output", zip, "--overwrite"});
    EXPECT_EQ(r.status, 0) << r.err;

    // One byte of the stored audio changed in place: that file fails, a line for it.
    std::string bytes = test::readFile(zip);
    // The first "data" in the ZIP is taken as the tag of the WAV's data chunk, which can be found
    // because the audio is stored uncompressed. Tag and length take 8 bytes, so 200 bytes on lies
    // within the samples.
    const std::size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // Flips a single bit and keeps the length, so the ZIP can still be opened and the damage shows
    // only when the content is checked.
    bytes[data + 200] ^= 0x10;
    const std::string changed = dir / "changed.zip";
    test::writeFile(changed, bytes);
    v = run({"verify-export", changed}, "", false);
    EXPECT_EQ(v.status, 1) << v.out << v.err;
    EXPECT_NE(v.out.find("FAILED " + call + ": damaged in the ZIP"), std::string::npos) << v.out;

    // What is no export cannot be read; a usage error is told as one.
    test::writeFile(dir / "not.zip", "not a zip");
    // Status 2 for what cannot be checked at all, as with verify; status 1 is kept for an export
    // that was read and failed.
    EXPECT_EQ(run({"verify-export", dir / "not.zip"}, "", false).status, 2);
    EXPECT_EQ(run({"verify-export"}, "", false).status, 2);
    EXPECT_EQ(run({"export", "--folder", folder}).status, 2) << "no --call";
    r = run({"export", "--call", "12345-20270101000000_x.wav", "--folder", folder, "--output",
             dir / "none.zip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("12345-20270101000000_x.wav"), std::string::npos) << r.err;
    // A refused export must leave no empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "none.zip"));

    // A call that no ledger names is written, and said not to verify.
    const std::string unledgered = "12345-20270104130000_20270104130000_12345_202__STEREO_.wav";
    // The audio is a copy of the good call's and a record is written beside it, so the missing
    // ledger line is the one thing that sets this call apart.
    std::filesystem::copy_file(folder + "/" + call, folder + "/" + unledgered);
    archive::CallRecord record;
    record.file = unledgered;
    record.start = "2027-01-04T13:00:00.000+09:00";
    ASSERT_EQ(archive::writeCallRecord(folder + "/" + archive::recordNameFor(unledgered), record),
              0);
    r = run({"export", "--call", unledgered, "--folder", folder, "--output", dir / "un.zip"});
    // Status 1 although the file is written: a script must not take the export for good evidence.
    // The check of the ZIP afterwards comes to the same result.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no ledger line names the call"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("written, but it does not verify"), std::string::npos) << r.err;
    EXPECT_EQ(run({"verify-export", dir / "un.zip"}, "", false).status, 1);
}

TEST_F(ExportFixture, WithoutOutputTheExportIsTheCallsStemInTheCurrentFolder) {
    // The current folder belongs to the whole process and is inherited by the tool. It is put back
    // before the first assertion, so a failure cannot leave later tests in a folder that is about
    // to be removed.
    const std::string here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const ToolRun r = run({"export", "--call", call, "--folder", folder});
    std::filesystem::current_path(here);
    ASSERT_EQ(r.status, 0) << r.err;
    // Drops the four characters of ".wav". The tool prints the bare name, relative to where it
    // ran, so the check below has to add the folder.
    const std::string expected = call.substr(0, call.size() - 4) + ".zip";
    EXPECT_EQ(r.out, expected + "\n");
    EXPECT_EQ(run({"verify-export", dir / expected}, "", false).status, 0);
}

} // namespace
} // namespace telq::web

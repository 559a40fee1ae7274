// telq-host calls, as a host program runs it: a copy of telq-host beside a recorder's settings
// file that names a save folder of real recordings and call records.
#include "archive/CallRecord.h"
#include "host/HostCopy.h"
#include "host/ToolProcess.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace telq {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are written out before a
// telq-host started next reads the file.
void writeBytes(const fs::path& p, const test::Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the size can be compared with
// the number of calls.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Each test starts with three calls in a local save folder, two with a record and one known only
// by its name and WAV header. Tests change these files and then start telq-host through run(),
// which reads them as a separate process.
struct HostCalls : ::testing::Test {
    HostCalls() {
        test::installHost(dir, TELQ_HOST_BIN);
        fs::create_directories(save);
        std::ofstream(dir / "bin/telq-recorder.ini")
            << "[RecFileInfo]\r\nRecFileSaveLocation=" << save << "\r\n";
        recording("20261214101500", "田中様", 2, true);
        recording("20261213170000", "", 1, true);
        recording("20261201090000", "見積", 3, false); // an older recording: no record
    }
    void recording(const std::string& stamp, const std::string& memo, int seconds,
                   bool withRecord) {
        // The name carries the start twice and the memo last, which is what a call without a
        // record is listed from.
        const std::string name =
            "12345-" + stamp + "_" + stamp + "_12345_201__STEREO_" + memo + ".wav";
        // 32000 samples make one second here: the 3-second recording gets 96000, and having no
        // record it can show 0:00:03 only from its header.
        writeBytes(save + "/" + name, test::wavBytes(test::samples(seconds * 32000)));
        if (!withRecord)
            return;
        // The record repeats what the name says, so a test that needs the two to disagree rewrites
        // the JSON afterwards.
        archive::CallRecord r;
        r.file = name;
        // Cuts the stamp into ISO form: 20261214101500 becomes 2026-12-14T10:15:00.000+09:00, the
        // offset matching the TZ that run() sets.
        r.start = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
                  stamp.substr(8, 2) + ":" + stamp.substr(10, 2) + ":" + stamp.substr(12, 2) +
                  ".000+09:00";
        r.durationMs = seconds * 1000;
        r.memo = memo;
        r.extension = "201";
        r.serial = "12345";
        r.startedBy = "voice";
        r.endedBy = "silence";
        // A failed ASSERT returns from this function only, which therefore has to return void; the
        // caller carries on.
        ASSERT_EQ(archive::writeCallRecord(save + "/" + archive::recordNameFor(name), r), 0);
    }
    struct Outcome {
        int code;
        std::string out, err;
    };
    Outcome run(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"calls"};
        all.insert(all.end(), args.begin(), args.end());
        // Home and cache lie in the test's own folder, so a run neither reads nor changes those of
        // the user, and a fixed zone keeps the printed times the same on every machine. The cache
        // stays between runs of one test.
        std::map<std::string, std::string> env = {
            {"HOME", dir / "home"}, {"XDG_CACHE_HOME", dir / "cache"}, {"TZ", "Asia/Tokyo"}};
        // insert keeps keys already there, so extraEnv can add variables but not replace the three
        // above.
        env.insert(extraEnv.begin(), extraEnv.end());
        test::ToolProcess p(all, env, dir / "bin/telq-host");
        // finish() has to come first: it is what reads the output that out() and err() return.
        int code = p.finish();
        return {code, p.out(), p.err()};
    }

    // Declared before `save`, whose initializer uses it; members are initialized in this order.
    test::TempDir dir;
    std::string save = dir / "save";
    std::map<std::string, std::string> extraEnv;
};

TEST_F(HostCalls, ListsEveryCallNewestFirstAndFindsOneByMemoOrDate) {
    Outcome all = run({});
    ASSERT_EQ(all.code, 0) << all.err;
    auto rows = lines(all.out);
    ASSERT_EQ(rows.size(), 3u) << all.out;
    // rfind with position 0 finds the text only at the very start, so this checks how the row
    // begins: date, length, extension.
    EXPECT_EQ(rows[0].rfind("2026-12-14 10:15:00  0:00:02  201", 0), 0u) << rows[0];
    EXPECT_NE(rows[0].find("田中様"), std::string::npos);
    EXPECT_NE(rows[2].find("見積"), std::string::npos) << "listed from its name";
    EXPECT_NE(rows[2].find("0:00:03"), std::string::npos) << "its length from its header";
    EXPECT_TRUE(fs::exists(dir / "cache/telq-recorder/calls.sqlite"));

    Outcome memo = run({"--memo", "田中", "--json"});
    ASSERT_EQ(memo.code, 0) << memo.err;
    auto found = lines(memo.out);
    ASSERT_EQ(found.size(), 1u);
    auto j = nlohmann::json::parse(found[0]);
    EXPECT_EQ(j["memo"], "田中様");
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["path"], save + "/" + j["file"].get<std::string>());

    // As a Japanese input method types it: full-width digits find the date as printed; the
    // serial number in every file name finds nothing.
    Outcome wide = run({"--memo", "２０２６－１２－１３"});
    ASSERT_EQ(wide.code, 0) << wide.err;
    ASSERT_EQ(lines(wide.out).size(), 1u) << wide.out;
    EXPECT_NE(wide.out.find("2026-12-13 17:00:00"), std::string::npos);
    EXPECT_EQ(run({"--memo", "12345"}).out, "");

    // A date alone as --until takes in that whole day: the call at 17:00 on the 13th is found, the
    // one on the 14th is not.
    Outcome day = run({"--since", "2026-12-13", "--until", "2026-12-13"});
    ASSERT_EQ(lines(day.out).size(), 1u) << day.out;
    EXPECT_NE(day.out.find("2026-12-13 17:00:00"), std::string::npos);

    // With a time the limit is exact: midnight at the start of 2 December leaves only the call of
    // the 1st, which has no record, so every field checked below comes from its name or header.
    Outcome old = run({"--until", "2026-12-02T00:00", "--json"});
    ASSERT_EQ(lines(old.out).size(), 1u);
    auto fromName = nlohmann::json::parse(lines(old.out)[0]);
    EXPECT_EQ(fromName["memo"], "見積");
    EXPECT_EQ(fromName["duration_ms"], 3000);
    EXPECT_EQ(fromName["start"], "2026-12-01T09:00:00.000+09:00");
}

// What a record claims is checked against the file there: a start that is no date does not
// date the call (it would read as the year 10007), a WAV is listed as a WAV whatever its record
// says, and the record that says otherwise is not used.
TEST_F(HostCalls, ARecordsImpossibleStartOrAnotherFilesFormatIsNotBelieved) {
    // This name holds no stamp, so with an unusable start in the record only the file's own time
    // is left to date the call. Three days back keeps that day apart from today.
    writeBytes(save + "/call.wav", test::wavBytes(test::samples(32000)));
    const auto fileTime = fs::file_time_type::clock::now() - std::chrono::hours(24 * 3);
    fs::last_write_time(save + "/call.wav", fileTime);
    std::ofstream(save + "/call.json")
        << R"({"file": "call.wav", "start": "9999-99-99T99:99:99+99:99", "memo": "不明"})";
    const std::string stamp = "20261213170000";
    const std::string wav = "12345-" + stamp + "_" + stamp + "_12345_201__STEREO_.wav";
    // Rewrites the record that the fixture made for the call of the 13th. `pc` serves as a marker:
    // if it shows up in the output, the record was used after all.
    nlohmann::ordered_json j =
        nlohmann::ordered_json::parse(std::ifstream(save + "/" + archive::recordNameFor(wav)));
    j["format"] = "opus";
    j["pc"] = "elsewhere";
    std::ofstream(save + "/" + archive::recordNameFor(wav)) << j.dump();

    Outcome all = run({"--json"});
    ASSERT_EQ(all.code, 0) << all.err;
    std::map<std::string, nlohmann::json> byFile;
    for (const std::string& line : lines(all.out)) {
        auto call = nlohmann::json::parse(line);
        byFile[call["file"].get<std::string>()] = call;
    }
    // The three calls of the fixture and call.wav.
    ASSERT_EQ(byFile.size(), 4u) << all.out;
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(fileTime));
    // The expected day is worked out in this process, so it needs the zone telq-host ran in;
    // otherwise the two could differ near midnight. tzset makes localtime_r take the new TZ.
    std::tm local{};
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    ::localtime_r(&t, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    // Only the start is passed over when the call is dated; the memo of the same record still
    // counts.
    EXPECT_EQ(byFile["call.wav"]["memo"], "不明");
    EXPECT_EQ(byFile["call.wav"]["start"], "9999-99-99T99:99:99+99:99") << "the record as it is";
    EXPECT_EQ(byFile[wav]["format"], "wav");
    EXPECT_FALSE(byFile[wav].contains("pc")) << "listed from its name and header";
    EXPECT_NE(all.err.find("call record not used: " + archive::recordNameFor(wav) +
                           ": field format says opus, the file is wav"),
              std::string::npos)
        << all.err;

    // The text output has to print a date, so here the file's day stands in for the start that
    // JSON passes on unchanged.
    Outcome text = run({"--memo", "不明"});
    ASSERT_EQ(lines(text.out).size(), 1u) << text.out;
    EXPECT_EQ(text.out.rfind(day, 0), 0u) << text.out << " (the file's day, " << day << ")";
    EXPECT_EQ(text.out.find("10007"), std::string::npos);
}

// A WAV beside the Opus its record names (a conversion whose WAV is still to be removed): one
// call, the Opus, as the calls window and the web archive list it.
TEST_F(HostCalls, AWavBesideTheOpusItsRecordNamesIsListedOnceAsTheOpus) {
    // The WAV and the Opus share one stem and so one record, stem.json. Once that names the Opus,
    // the WAV must neither add a second row nor raise the format complaint of the test above.
    const std::string stem = "12345-20261214101500_20261214101500_12345_201__STEREO_田中様";
    std::ofstream(save + "/" + stem + ".opus", std::ios::binary) << "OggS";
    nlohmann::ordered_json j =
        nlohmann::ordered_json::parse(std::ifstream(save + "/" + stem + ".json"));
    j["file"] = stem + ".opus";
    j["format"] = "opus";
    std::ofstream(save + "/" + stem + ".json") << j.dump();

    Outcome all = run({"--memo", "田中", "--json"});
    ASSERT_EQ(all.code, 0) << all.err;
    ASSERT_EQ(lines(all.out).size(), 1u) << all.out;
    const auto call = nlohmann::json::parse(lines(all.out)[0]);
    EXPECT_EQ(call["file"], stem + ".opus");
    EXPECT_EQ(call["format"], "opus");
    EXPECT_EQ(call["path"], save + "/" + stem + ".opus");
    EXPECT_EQ(all.err, "") << "the WAV is no call whose record is refused";
}

// A call's time is the one in its name, as the calls window and the web archive show it; its
// record's start (its first sound, the pre-roll before it) stays in the record.
TEST_F(HostCalls, ACallIsListedAtTheTimeInItsName) {
    const std::string stem = "12345-20261214101500_20261214101500_12345_201__STEREO_田中様";
    nlohmann::ordered_json j =
        nlohmann::ordered_json::parse(std::ifstream(save + "/" + stem + ".json"));
    // Nearly five seconds before the 10:15:00 in the name, so the two sources can be told apart:
    // text must print the name's time, JSON the record's.
    j["start"] = "2026-12-14T10:14:55.120+09:00";
    std::ofstream(save + "/" + stem + ".json") << j.dump();
    Outcome text = run({"--memo", "田中"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out.rfind("2026-12-14 10:15:00", 0), 0u) << text.out;
    Outcome json = run({"--memo", "田中", "--json"});
    ASSERT_EQ(lines(json.out).size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines(json.out)[0])["start"], "2026-12-14T10:14:55.120+09:00");
}

// Exit code 2 stands for arguments that cannot be used (a date that does not parse, an option
// without its value, an unknown option), 1 for a save folder that cannot be read.
TEST_F(HostCalls, BadInputAndAMissingFolderSayWhy) {
    EXPECT_EQ(run({"--since", "yesterday"}).code, 2);
    EXPECT_EQ(run({"--memo"}).code, 2);
    EXPECT_EQ(run({"--colour"}).code, 2);
    fs::remove_all(save);
    Outcome gone = run({});
    EXPECT_EQ(gone.code, 1);
    EXPECT_TRUE(gone.out.empty());
    EXPECT_NE(gone.err.find("cannot be read"), std::string::npos) << gone.err;
}

// Names and memos from a share may carry what a terminal acts on: they are shown escaped, one
// line per call; the JSON output carries them as they are.
TEST_F(HostCalls, ControlCharactersInNamesAndMemosAreShownEscaped) {
    // Without a record the memo comes from the file name, so the escape sequences must be replaced
    // in both the memo column and the path.
    recording("20261210090000", "\x1b[2J\x1b[31m", 1, false);
    recording("20261211090000", "rec", 1, true);
    const std::string withRecord = "12345-20261211090000_20261211090000_12345_201__STEREO_rec";
    nlohmann::ordered_json j =
        nlohmann::ordered_json::parse(std::ifstream(save + "/" + withRecord + ".json"));
    // The newline could forge a row of its own, U+202E reverses the text after it, and U+0085 is a
    // control character outside ASCII. The backslash is there because the escapes themselves begin
    // with one.
    j["memo"] = "田中\x1b]0;owned\x07\nfake line\r\u202e\u0085\\";
    j["extension"] = "2\t01";
    std::ofstream(save + "/" + withRecord + ".json") << j.dump();
    // The literal is split because a hex escape takes in every hex digit after it: \x9b followed
    // directly by 31 would be read as one number. Neither \xff nor the lone \x9b is valid UTF-8.
    writeBytes(save + "/bad\xff\x9b"
                      "31m.wav",
               test::wavBytes(test::samples(32000)));

    Outcome all = run({});
    ASSERT_EQ(all.code, 0) << all.err;
    auto rows = lines(all.out);
    // Three from the fixture and three from here; an unescaped newline in the memo would make it
    // more.
    ASSERT_EQ(rows.size(), 6u) << all.out;
    // Bytes from 0x80 up pass, since Japanese text in UTF-8 consists of them; the escaped forms
    // are checked one by one below.
    for (unsigned char ch : all.out)
        EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7F)) << int(ch);
    // Keyed by the first ten characters of a row, its date; rows of the same day are joined so
    // none is lost.
    std::map<std::string, std::string> byStamp;
    for (const std::string& row : rows)
        byStamp[row.substr(0, 10)] += row;
    EXPECT_NE(byStamp["2026-12-10"].find("  \\x1b[2J\\x1b[31m  " + save + "/12345-"),
              std::string::npos)
        << byStamp["2026-12-10"];
    EXPECT_NE(byStamp["2026-12-10"].find("__STEREO_\\x1b[2J\\x1b[31m.wav"), std::string::npos);
    EXPECT_NE(byStamp["2026-12-11"].find(
                  "  2\\x0901  田中\\x1b]0;owned\\x07\\x0afake line\\x0d\\u{202e}\\u{0085}\\\\  "),
              std::string::npos)
        << byStamp["2026-12-11"];
    // This name holds no date to look it up by, so every row is searched.
    bool badName = false;
    for (const std::string& row : rows)
        badName = badName || row.find("/bad\\xff\\x9b31m.wav") != std::string::npos;
    EXPECT_TRUE(badName) << all.out;

    Outcome json = run({"--json", "--memo", "owned"});
    ASSERT_EQ(json.code, 0) << json.err;
    ASSERT_EQ(lines(json.out).size(), 1u) << json.out;
    EXPECT_EQ(nlohmann::json::parse(lines(json.out)[0])["memo"], j["memo"]);
}

TEST_F(HostCalls, ListsTheCallsOfAShareAndThoseWaitingInTheOutbox) {
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    extraEnv["LSAN_OPTIONS"] = test::smbLeakOptions(dir);
    const std::string share = server.url("calls/office");
    const std::string outbox = dir / "home/TELQ/outbox";
    fs::create_directories(outbox);
    // Made in the save folder and then moved with its record, before the copy below, so that this
    // call exists only in the outbox.
    recording("20261214120000", "送信待ち", 1, true);
    const std::string waiting = "12345-20261214120000_20261214120000_12345_201__STEREO_送信待ち";
    for (const char* ext : {".wav", ".json"})
        fs::rename(save + "/" + waiting + ext, outbox + "/" + waiting + ext);
    // Without options fs::copy takes the files directly in the folder, which is all there is here.
    // Removing the local folder afterwards means the other three calls can come only from the
    // share.
    fs::copy(save, server.sharePath("office"));
    fs::remove_all(save);
    std::ofstream(dir / "bin/telq-recorder.ini")
        << "[RecFileInfo]\r\nRecFileSaveLocation=" << share << "\r\n";
    test::writeShareCredentials(dir, server);

    Outcome all = run({});
    ASSERT_EQ(all.code, 0) << all.err;
    auto rows = lines(all.out);
    ASSERT_EQ(rows.size(), 4u) << all.out;
    // The outbox call is from 12:00 on the 14th, later than the 10:15 one, so both sources must be
    // sorted together to put it first.
    EXPECT_NE(rows[0].find("送信待ち  (outbox)  " + outbox + "/"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[1].rfind("2026-12-14 10:15:00  0:00:02  201", 0), 0u) << rows[1];
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_NE(rows[i].find("  " + share + "/12345-"), std::string::npos) << rows[i];
    EXPECT_NE(rows[3].find("0:00:03"), std::string::npos) << "its header read through the share";

    Outcome memo = run({"--memo", "田中", "--json"});
    ASSERT_EQ(memo.code, 0) << memo.err;
    ASSERT_EQ(lines(memo.out).size(), 1u) << memo.out;
    auto j = nlohmann::json::parse(lines(memo.out)[0]);
    EXPECT_EQ(j["path"], share + "/" + j["file"].get<std::string>());

    // The outbox can still be read, yet the run must fail and print no rows: a partial list could
    // be taken for the whole.
    server.stop();
    Outcome down = run({});
    EXPECT_EQ(down.code, 1);
    EXPECT_TRUE(down.out.empty());
    EXPECT_NE(down.err.find("the save folder " + share + " cannot be read"), std::string::npos)
        << down.err;
    // The error names the share, so this checks that the password does not come along with it.
    EXPECT_EQ(down.err.find(test::SambaServer::kPassword), std::string::npos);
}

} // namespace
} // namespace telq

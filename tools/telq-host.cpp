// telq-host: drives a running recorder through its host channel and reads its shared block.
#include "core/Paths.h"
#include "core/RecorderMessages.h"
#include "core/SharedBlock.h"
#include "platform/HostChannel.h"
#include "platform/HostNotice.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"
#include "tools/BlockReport.h"
#include "tools/CallsCommand.h"
#include "tools/CompressCommand.h"
#include "tools/PruneCommand.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace telq;

// These are the process exit codes. The EXIT STATUS part of the help text lists the same numbers
// by hand, so a value changed here must be changed there too. usage() exits with kUsage itself;
// the run functions return their code through main.
enum Exit {
    kOk = 0,
    kFailure = 1,
    kUsage = 2,
    kNotRunning = 3,
    kNoBlock = 4,
    kRefused = 5,
    kNoReply = 6,
};

// The text is printed as it stands except for the @RECORDER_FILES@ mark, which helpText() swaps
// for the paths found at run time. Several figures repeat values set in the code below and nothing
// keeps them in step: the default timeouts of 5000 and 60000 in runCommand, the 50 ms poll in
// runWatch, and the exit numbers in Exit.
const char* kHelp = R"(NAME
    telq-host - drive the TEL-Q call recorder and read its live state

SYNOPSIS
    telq-host rec-start | rec-stop | stop [--send] [--timeout MS]
    telq-host post CODE [--timeout MS]
    telq-host send CODE [--timeout MS]
    telq-host status [--json]
    telq-host watch [--json] [--notify]
    telq-host calls [--since DATE] [--until DATE] [--memo TEXT] [--json]
    telq-host prune [--dry-run] [--force]
    telq-host compress [--dry-run] [--force]
    telq-host --help | --version

DESCRIPTION
    telq-host talks to the recorder of the current user. Commands go to the recorder as the
    window message WM_RECORDER_COMMAND (0x80C8) over its host channel, a Unix domain socket in
    the user's runtime folder that only the same user may use. A posted command is queued and
    handled in order with the recorder's own commands; a sent command is handled at once and
    its handler's result is printed. The recorder answers no command otherwise: what happened
    shows in its shared state block (RecState, StatusMessage, StatusCode, SavedFilePath,
    targetFileName), which status and watch read.

COMMANDS
    rec-start   post CMD_TELQ_RecStartCMD (33009): start a prepared recording
    rec-stop    post CMD_TELQ_RecStopCMD (33010): stop the recording and save its file
    stop        post CMD_TELQ_StopCMD (33013): end the recorder
    post CODE   post any command code, decimal or 0x hexadecimal
    send CODE   send any command code and print the handler's result
    status      print every field of the shared block as "name = value" (texts as UTF-8),
                with the first capture and playback device records, and OutboxWaiting: the
                recordings in $HOME/TELQ/outbox that wait for a save folder on a share,
                and LineToneRecv, LineToneSend: the exchange tone the recorder hears on
                each side ("none", "dial tone", "ringback tone", "busy tone", or "unknown"
                when it does not answer within 1 s), asked with CMD_TELQ_LineToneCMD (33040),
                and FreeMinutes: the minutes of recording (32,000 bytes a second) that the
                work folder and a local save folder still take, the tighter of the two, asked
                with CMD_TELQ_FreeSpaceCMD (33041); -1 when the recorder does not answer or
                cannot measure them; and StatusWritten: when the recorder last wrote its status
                record into the save folder (<save folder>/.telq/recorders/<PC>.json), by this
                PC's clock ("none" since it started), asked with CMD_TELQ_StatusWrittenCMD
                (33042), and StatusError: why the last record could not be written, empty when
                it was, asked with CMD_TELQ_StatusErrorCMD (33043); both "unknown" when the
                recorder does not answer
    watch       print a timestamped line for each change of RecState, StatusMessage,
                StatusCode, targetFileName and SavedFilePath (the current values first),
                polling every 50 ms, until interrupted (SIGINT, SIGTERM)
    calls       list the calls in the save folder and in the outbox, newest first, from the
                call index ($XDG_CACHE_HOME/telq-recorder/calls.sqlite, rescanned first): one
                line per call (start, length, extension, memo, path), its start the time in
                its name (when its recording began), as the calls window and the web archive
                show it; with --json one JSON object per line, the call record's fields plus
                "path" (a WAV without a record gives the fields its name and header tell),
                "start" the record's (its first sound, the pre-roll before the name's time),
                "format" the call's file: wav, or opus or flac once converted. --since and
                --until take
                YYYY-MM-DD (a whole day) or YYYY-MM-DDThh:mm; --memo TEXT keeps the calls
                whose memo, extension, PC or start (as listed) holds each word of TEXT,
                whatever its case or width (full-width digits, half-width kana)
    prune       apply the retention rule ([Retention] KeepDays, KeepGB, OwnOnly in the
                recorder's settings) to the save folder now, as the recorder does at start-up
                and once a day: one line per deleted recording (start, age, rule, name), each
                deletion also written to the operation log and, as a line of this PC's
                ledger (the folder "ledger" beside the settings), copied into the save
                folder's .telq/ledger. --dry-run deletes nothing and
                lists what would be deleted. Nothing is deleted while a recording in the
                folder is dated in the future, by this PC's clock or after the newest file
                time the folder reports (exit status 1). With KeepDays, nothing is deleted
                either when even the newest recording the rule may touch is past KeepDays,
                as when this PC's clock is set forward (exit status 1); --force deletes by
                this PC's clock all the same
    compress    convert this PC's own recordings older than [Archive] CompressAfterDays days
                to [Archive] Format (opus or flac) now, as the recorder does at start-up and
                once a day: one line per converted recording (start, age, WAV, new file). Each
                new file is checked against its WAV before the call record names it and the
                WAV is removed; a conversion an earlier run left half done is finished or taken
                back first. A protected call is converted too, unless [Archive]
                KeepProtectedAsWav=1. --dry-run converts nothing and lists what would be
                converted. Nothing is converted while a recording in the folder is dated in the
                future (exit status 1), nor when even this PC's newest recording is past
                CompressAfterDays, as when this PC's clock is set forward (exit status 1);
                --force converts by this PC's clock all the same. One conversion runs on a
                folder at a time (the recorder's, another PC's): a second one converts nothing
                (exit status 1). A call given a memo or 保護 while it is converted is left as
                it is for a later run. Temporary files an earlier run of this PC left are
                removed. Each conversion is a line of this PC's ledger, copied into the save
                folder's .telq/ledger as prune's deletions are

OPTIONS
    --send        with rec-start, rec-stop, stop: send instead of post, wait for the
                  handler and print its result (a number) on standard output
    --timeout MS  longest wait for the recorder's reply (default 5000 for a post,
                  60000 for a send)
    --json        status: one JSON object; watch: one JSON object per line
    --notify      watch: also receive the recorder's playback notices (WM_PLAY_NOTICE):
                  listens on telq-notify-<pid>.sock, stores <pid> in the block's hNotifyWnd
                  and prints each notice with the block's MesText; on exit hNotifyWnd is
                  cleared if it still holds <pid>
    -h, --help    this text
    --version     the program's version

EXIT STATUS
    0   done (for a send, the handler's result is printed, whatever its value)
    1   other failure (no private runtime folder, the endpoint cannot be made, I/O error)
    2   usage error
    3   the recorder is not running (no socket, or nobody listens on it)
    4   the shared block is absent (status, watch)
    5   the recorder refused the request, or a protocol error
    6   no reply within the timeout

FILES
    $XDG_RUNTIME_DIR/telq-recorder.sock
        the recorder's host channel (/tmp/telq-<uid>/ when XDG_RUNTIME_DIR is unset or not
        private)
    $XDG_RUNTIME_DIR/telq-notify-<pid>.sock
        the endpoint of "watch --notify"
    /dev/shm/CasaLumina
        the shared state block (67,808 bytes)
@RECORDER_FILES@
ENVIRONMENT
    XDG_RUNTIME_DIR   the user's runtime folder (must belong to the user, mode 0700)
    TELQ_SHM_NAME     name of the shared block instead of /CasaLumina; meant for tests only

EXAMPLES
    telq-host rec-start
    telq-host rec-stop --send
    telq-host post 0x80F2
    telq-host status --json
    telq-host watch --notify
)";

// The settings file and log folder of the recorder installed beside this program: beside it for a
// development build or a portable copy, else in the user's XDG folders (the recorder creates them
// on start).
paths::Places recorderPlaces(std::string& recorder) {
    // If the program cannot find its own path, the current folder stands in for the program's
    // folder.
    std::string folder = ".";
    // Cutting at the last slash leaves the folder: /opt/telq/telq-host gives /opt/telq, and the
    // recorder is then taken to be /opt/telq/telq-recorder.
    if (auto self = paths::executablePath())
        folder = self->substr(0, self->rfind('/'));
    recorder = folder + "/telq-recorder";
    // The places are worked out for the recorder's path, not for this program's, so that both
    // programs arrive at the same settings file and log folder. The environment lookup and the
    // home folder are handed in as arguments.
    return paths::placesFor(
        recorder, paths::folderFactsFor(recorder),
        [](const char* name) { return std::getenv(name); }, paths::homeFolder());
}

// Its places as the help text shows them.
std::string recorderFiles() {
    std::string recorder;
    const paths::Places places = recorderPlaces(recorder);
    const char* where = places.besideExecutable ? "beside it" : "in the user's folders";
    // The text ends in one newline. The mark it replaces has a newline of its own after it, and
    // the two together make the blank line before the ENVIRONMENT heading.
    return "    " + places.ini + "\n        settings of " + recorder + " (" + where + ")\n    " +
           places.logFolder + "/TELQ-YYYYMMDD.log\n        its operation log, " +
           "one file a day (Shift-JIS)\n    Elsewhere: beside a development build or a " +
           "portable copy (an INI\n        already beside it), else " +
           "$XDG_CONFIG_HOME/telq-recorder/<name>.ini\n        (default ~/.config) and " +
           "$XDG_STATE_HOME/telq-recorder/log/\n        (default ~/.local/state)\n";
}

// A shortcut for the calls command, which takes the settings path and no log folder; main uses
// recorderPlaces() directly where both are needed.
std::string recorderIni() {
    std::string recorder;
    return recorderPlaces(recorder).ini;
}

std::string helpText() {
    std::string text = kHelp;
    const std::string mark = "@RECORDER_FILES@";
    // The mark must stay in kHelp: if find() came back with npos, replace() would throw
    // std::out_of_range and --help would end in an exception.
    return text.replace(text.find(mark), mark.size(), recorderFiles());
}

// The result of parseArgs, already checked for options that do not go together. The code is still
// raw text, which runCommand turns into a number and range-checks. An empty timeoutMs means the
// default, which depends on send.
struct Args {
    std::string command;
    std::optional<std::string> code;
    bool send = false;
    bool json = false;
    bool notify = false;
    std::optional<long> timeoutMs;
};

// Does not return, and callers rely on that: after a test such as "if (!v) usage(...)" they use *v
// without a further check.
[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "telq-host: %s\nTry 'telq-host --help'.\n", problem.c_str());
    std::exit(kUsage);
}

// Reads a whole word as a number, or gives nothing. Base 0 lets the prefix choose the base: 33010
// and 0x80F2 give the same value, and a leading 0 alone means octal, so 010 gives 8. A minus sign
// is accepted.
std::optional<std::int64_t> parseNumber(const std::string& text) {
    // Without this test an empty text would pass as 0, because strtoll would leave end on the
    // terminating zero.
    if (text.empty())
        return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    // A character left over means the word was not wholly a number: "12x" stops at x, and "abc"
    // stops at its first letter because nothing was converted.
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return v;
}

// Works in two stages: the loop gathers options and plain words in whatever order they come, then
// the checks below it decide whether they fit the command. Help and version exit from inside the
// loop, so a mistake later on the line is not reported.
Args parseArgs(int argc, char** argv) {
    Args a;
    // Holds the command and its code. A word that starts with a minus but parses as a number, such
    // as -1, lands here instead of being refused as an unknown option, so "post -1" is possible.
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(helpText().c_str(), stdout);
            std::exit(kOk);
        } else if (arg == "--version") {
            std::printf("telq-host %s\n", TELQ_VERSION);
            std::exit(kOk);
        } else if (arg == "--send")
            a.send = true;
        else if (arg == "--json")
            a.json = true;
        else if (arg == "--notify")
            a.notify = true;
        else if (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0) {
            std::string value;
            // Both spellings are taken, "--timeout 500" and "--timeout=500"; the second is cut
            // after its first 10 characters, the length of "--timeout=". An empty value after the
            // equals sign fails in parseNumber and ends as a usage error.
            if (arg == "--timeout") {
                // The increment consumes the next word as the value, so the loop does not see that
                // word again as an option or a command.
                if (++i >= argc)
                    usage("--timeout needs a number of milliseconds");
                value = argv[i];
            } else
                value = arg.substr(10);
            // The accepted range is 1 to 86,400,000 ms, which is 24 hours. The limit is tested
            // before the cast to long, so the cast cannot lose digits.
            auto v = parseNumber(value);
            if (!v || *v <= 0 || *v > 24 * 3600 * 1000)
                usage("bad timeout '" + value + "'");
            a.timeoutMs = static_cast<long>(*v);
        } else if (arg.size() > 1 && arg[0] == '-' && !parseNumber(arg))
            usage("unknown option '" + arg + "'");
        else
            words.push_back(arg);
    }
    if (words.empty())
        usage("no command given");
    a.command = words[0];
    const bool takesCode = a.command == "post" || a.command == "send";
    // True for the five commands that go to the recorder through runCommand, false for status and
    // watch. The option checks below depend on it, so a new command of that kind has to be added
    // here and in runCommand.
    const bool isCommand =
        takesCode || a.command == "rec-start" || a.command == "rec-stop" || a.command == "stop";
    if (!isCommand && a.command != "status" && a.command != "watch")
        usage("unknown command '" + a.command + "'");
    if (takesCode) {
        if (words.size() != 2)
            usage(a.command + " needs one command code");
        a.code = words[1];
    } else if (words.size() != 1)
        usage("too many arguments");
    // Rejects --send for post, which asks for the opposite, and for status and watch, which do not
    // go through runCommand.
    if (a.send && (!isCommand || a.command == "post"))
        usage("--send goes with rec-start, rec-stop or stop");
    if (a.json && isCommand)
        usage("--json goes with status or watch");
    if (a.notify && a.command != "watch")
        usage("--notify goes with watch");
    if (a.timeoutMs && !isCommand)
        usage("--timeout goes with a command to the recorder");
    // From here on the send command and the --send option are one flag. runCommand looks at that
    // flag alone to choose the call mode, the default timeout and whether to print a result.
    if (a.command == "send")
        a.send = true;
    return a;
}

// Turns the command into its code, makes one call over the host channel and maps the outcome to an
// exit code. Errors go to stderr, so standard output carries nothing but the result of a send.
int runCommand(const Args& a) {
    std::int64_t code = 0;
    if (a.command == "rec-start")
        code = msg::CMD_TELQ_RecStartCMD;
    else if (a.command == "rec-stop")
        code = msg::CMD_TELQ_RecStopCMD;
    else if (a.command == "stop")
        code = msg::CMD_TELQ_StopCMD;
    else {
        // Only post and send reach this branch, and parseArgs has set the code for both, so the
        // optional holds a value.
        auto v = parseNumber(*a.code);
        // The range spans signed and unsigned 32-bit spellings: -1 and 0xFFFFFFFF both pass, while
        // 0x100000000 is a usage error.
        if (!v || *v < INT32_MIN || *v > UINT32_MAX)
            usage("bad command code '" + *a.code + "' (decimal or 0x hexadecimal)");
        code = *v;
    }
    auto path = platform::hostChannelPath();
    if (!path) {
        std::fprintf(stderr, "telq-host: no private runtime folder for this user\n");
        return kFailure;
    }
    // An explicit --timeout wins. Otherwise a send gets 60 s, since its reply comes after the
    // handler has finished, and a post gets 5 s.
    auto timeout = std::chrono::milliseconds(a.timeoutMs.value_or(a.send ? 60000 : 5000));
    // The command code travels in the last message argument; the argument before it stays 0.
    auto r = platform::hostCall(*path, a.send, msg::WM_RECORDER_COMMAND, 0,
                                static_cast<std::intptr_t>(code), timeout);
    using Status = platform::HostCallResult::Status;
    switch (r.status) {
    // A send prints the handler's number and still exits with 0, so a script has to read the
    // output to learn what the handler returned. A post prints nothing.
    case Status::Ok:
        if (a.send)
            std::printf("%d\n", r.result);
        return kOk;
    case Status::NotRunning:
        std::fprintf(stderr, "telq-host: the recorder is not running (%s)\n", r.error.c_str());
        return kNotRunning;
    // These three outcomes share exit code 5; the error text on stderr tells them apart.
    case Status::Refused:
    case Status::ProtocolError:
    case Status::Busy:
        std::fprintf(stderr, "telq-host: refused: %s\n", r.error.c_str());
        return kRefused;
    case Status::Timeout:
        std::fprintf(stderr, "telq-host: %s\n", r.error.c_str());
        return kNoReply;
    // Leaves the switch for the general message and exit code 1 below, where a status not named by
    // a case would end up too.
    case Status::Failed:
        break;
    }
    std::fprintf(stderr, "telq-host: %s\n", r.error.c_str());
    return kFailure;
}

// An empty TELQ_SHM_NAME counts as unset. A name without a leading slash gets one, so "test"
// becomes "/test" and "/test" stays as it is.
std::string blockName() {
    const char* env = std::getenv("TELQ_SHM_NAME");
    if (!env || !*env)
        return shm::kName;
    return env[0] == '/' ? std::string(env) : "/" + std::string(env);
}

// Returns kOk with the block attached, or prints the reason and returns the exit code the caller
// should pass on. Anything but an existing block counts as failure. Write access is asked for by
// watch --notify alone, which has to store its process id in the block.
int attachBlock(platform::SharedMemory& memory, bool writable) {
    const std::string name = blockName();
    if (memory.attach(name, shm::kBlockSize, writable) ==
        platform::SharedMemory::Result::OpenedExisting)
        return kOk;
    if (memory.error() == ENOENT) {
        std::fprintf(stderr,
                     "telq-host: the shared block %s is absent (is the recorder running?)\n",
                     name.c_str());
        return kNoBlock;
    }
    std::fprintf(stderr, "telq-host: cannot open the shared block %s: %s\n", name.c_str(),
                 platform::systemErrorText(memory.error()).c_str());
    // EINVAL ends with the same exit code as an absent block, though with the system's error text;
    // other errors, such as EACCES, give the general failure code.
    return memory.error() == EINVAL ? kNoBlock : kFailure;
}

// Collects one list of entries, first from the block and then from the outbox folder and the
// recorder's answers, and prints it at the end in one of two forms. The block is opened read-only.
// If it cannot be attached, the recorder is not asked anything.
int runStatus(const Args& a) {
    platform::SharedMemory memory;
    if (int rc = attachBlock(memory, false); rc != kOk)
        return rc;
    auto entries = host::blockEntries(SharedBlock(memory.data()));
    // Not in the block, whose layout is fixed: the recordings waiting for a share, and the
    // exchange tones on the line, the free space and the status record, asked of the recorder
    // over its host channel.
    entries.push_back({"OutboxWaiting",
                       false,
                       static_cast<std::int64_t>(host::countWaiting(paths::outboxFolder())),
                       {}});
    // Sends one command and returns the handler's number, or nothing if there is no runtime folder
    // or the call does not succeed. The calls run one after another with up to 1 s of waiting
    // each, so a further question can make status slower by that much.
    auto ask = [](std::intptr_t command) -> std::optional<std::int32_t> {
        auto path = platform::hostChannelPath();
        if (!path)
            return std::nullopt;
        const auto r = platform::hostCall(*path, true, msg::WM_RECORDER_COMMAND, 0, command,
                                          std::chrono::milliseconds(1000));
        if (r.status != platform::HostCallResult::Status::Ok)
            return std::nullopt;
        return r.result;
    };
    // This first question doubles as a test of whether the recorder answers. If it does not, the
    // questions below are skipped and status waits about 1 s instead of once per question.
    const std::optional<std::int32_t> tones = ask(msg::CMD_TELQ_LineToneCMD);
    for (auto& e : host::lineToneEntries(tones))
        entries.push_back(std::move(e));
    // Not asked when the tones had no answer: the recorder is not there to give one.
    const std::optional<std::int32_t> minutes =
        tones ? ask(msg::CMD_TELQ_FreeSpaceCMD) : std::nullopt;
    // Without an answer the field is still listed, as -1, so readers of the output find the same
    // field name either way.
    entries.push_back({"FreeMinutes", false, minutes.value_or(-1), {}});
    const std::optional<std::int32_t> written =
        tones ? ask(msg::CMD_TELQ_StatusWrittenCMD) : std::nullopt;
    // Asked only after the previous question was answered, so a recorder that stopped replying in
    // between costs no further wait.
    const std::optional<std::int32_t> writeError =
        written ? ask(msg::CMD_TELQ_StatusErrorCMD) : std::nullopt;
    for (auto& e : host::statusRecordEntries(written, writeError, std::time(nullptr)))
        entries.push_back(std::move(e));
    if (a.json) {
        std::string out = "{";
        // The comma goes before each member except the first, which leaves none dangling before
        // the closing brace.
        for (std::size_t i = 0; i < entries.size(); ++i)
            out += (i ? "," : "") + host::formatJsonMember(entries[i]);
        std::printf("%s}\n", out.c_str());
    } else {
        for (const auto& e : entries)
            std::printf("%s\n", host::formatLine(e).c_str());
    }
    // Output still in the stdio buffer is written here, so a full disk or a closed pipe may first
    // show at this point; it then gives exit code 1.
    return std::fflush(stdout) == 0 ? kOk : kFailure;
}

// Ends the loop in runWatch. It is set by the signal handler and by Printer::line, which may run
// on another thread, hence the atomic.
std::atomic<bool> g_stop{false};
// A signal handler may touch an atomic only if it is lock-free: with a hidden lock, a signal
// arriving while the interrupted thread held it could block for good.
static_assert(std::atomic<bool>::is_always_lock_free);

// Keep the handler to this one store. Printing or cleaning up here could interrupt the same work
// half done; runWatch does both after its loop has seen the flag.
extern "C" void onSignal(int) {
    g_stop = true;
}

// Output shared by the polling loop and the notice endpoint's threads.
class Printer {
public:
    explicit Printer(bool json) : json_(json) {}
    // Prints one changed field. In JSON a text value is quoted and escaped through jsonString,
    // while a number is written bare.
    void change(const host::Entry& e) {
        if (json_)
            line("{\"time\":" + host::jsonString(host::timestamp()) +
                 ",\"field\":" + host::jsonString(e.name) + ",\"value\":" +
                 (e.isText ? host::jsonString(e.text) : std::to_string(e.number)) + "}");
        else
            line(host::timestamp() + " " + host::formatLine(e));
    }
    // Prints one playback notice with its two arguments. The plain form wraps the text in a
    // temporary entry so that formatLine shows MesText the same way as the block's other text
    // fields.
    void notice(std::intptr_t w, std::intptr_t l, const std::string& mesText) {
        if (json_)
            line("{\"time\":" + host::jsonString(host::timestamp()) +
                 ",\"notice\":\"WM_PLAY_NOTICE\",\"wParam\":" + std::to_string(w) + ",\"lParam\":" +
                 std::to_string(l) + ",\"MesText\":" + host::jsonString(mesText) + "}");
        else
            line(host::timestamp() + " WM_PLAY_NOTICE " + std::to_string(w) + " " +
                 std::to_string(l) + " " + host::formatLine({"MesText", true, 0, mesText}));
    }
    // Both kinds of output end here. The lock covers the print and the flush, so lines from
    // different threads do not mix. Flushing per line lets a reader on a pipe see a change at once
    // and makes a broken pipe show up on the line that hit it.
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        // A reader that went away (watch | head) ends the watch like a signal.
        if (std::fprintf(stdout, "%s\n", text.c_str()) < 0 || std::fflush(stdout) != 0)
            g_stop = true;
    }

private:
    // Set in the constructor and not changed afterwards, so the printing methods read it without
    // taking the lock.
    bool json_;
    std::mutex mutex_;
};

// Polls the block and prints differences until g_stop is set. With --notify it also runs an
// endpoint for notices and registers it in the block. The order matters: signal handling first,
// then the listening endpoint, then the registration, and on the way out the endpoint stops before
// the registration is cleared.
int runWatch(const Args& a) {
    platform::SharedMemory memory;
    if (int rc = attachBlock(memory, a.notify); rc != kOk)
        return rc;
    const SharedBlock block(memory.data());

    // The handlers go in before anything is registered in the block, so an interrupt from here on
    // leads through the cleanup at the end instead of killing the process. SIGPIPE is ignored so
    // that a vanished reader becomes a write error, which Printer::line turns into a normal stop.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Printer printer(a.json);
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    // Declared after block and printer, which its handler captures by reference: locals are
    // destroyed in reverse order, so the endpoint goes first.
    std::optional<platform::HostChannelServer> endpoint;
    if (a.notify) {
        auto path = platform::notifyEndpointPath(self);
        if (!path) {
            std::fprintf(stderr, "telq-host: no private runtime folder for this user\n");
            return kFailure;
        }
        endpoint.emplace(
            [&](bool, std::uint32_t, std::intptr_t w, std::intptr_t l) {
                // The notice brings two numbers and no text. MesText is read from the block when
                // the notice is handled, so a text replaced in the meantime is shown in its newer
                // form.
                printer.notice(w, l, block.text(shm::MesText));
                return 0;
            },
            [](const std::string& text) { std::fprintf(stderr, "telq-host: %s\n", text.c_str()); },
            platform::playNoticeOptions());
        // Nothing is in hNotifyWnd yet, so both failure exits of this branch can return without
        // clearing it.
        if (endpoint->start(*path) != 0) {
            std::fprintf(stderr, "telq-host: cannot listen for notices on %s\n", path->c_str());
            return kFailure;
        }
        // The last watcher to start wins: another process id in the field is reported on stderr
        // and then overwritten. Registering after start() means the id does not appear in the
        // block before its socket is listening.
        if (std::int32_t before = block.get(shm::hNotifyWnd); before != 0 && before != self)
            std::fprintf(stderr, "telq-host: taking hNotifyWnd over from %d\n", before);
        block.set(shm::hNotifyWnd, self);
    }

    // Texts are rewritten in place without a lock: take a value only when two reads agree.
    auto stableRead = [&] {
        auto first = host::watchedEntries(block);
        // Rereads up to three times, 1 ms apart, comparing the whole set of fields. Reads A, B, B
        // give B: the second differs from A and becomes the new candidate, and the third confirms
        // it. If no two neighbouring reads agree, the latest one is used and the next poll looks
        // again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            ::usleep(1000);
            auto second = host::watchedEntries(block);
            if (second == first)
                break;
            first = std::move(second);
        }
        return first;
    };
    // The values last printed. It is empty before the first pass, which is why that pass prints
    // each watched field as its current value.
    std::vector<host::Entry> shown;
    while (!g_stop) {
        auto now = stableRead();
        // Old and new values are compared by position, so watchedEntries must return the same
        // fields in the same order on each call.
        for (std::size_t i = 0; i < now.size(); ++i)
            if (shown.empty() || !(now[i] == shown[i]))
                printer.change(now[i]);
        shown = std::move(now);
        // 50,000,000 ns is 50 ms; the rereads above add a few more, so the real period is slightly
        // longer. A value that changes and changes back between two polls is not seen. After a
        // stop request the loop ends within about one such period.
        timespec step{0, 50 * 1000 * 1000};
        ::nanosleep(&step, nullptr);
    }

    if (endpoint) {
        endpoint->stop();
        // Leave a newer watcher's registration alone.
        std::int32_t expected = self;
        // The comparison and the clearing are one atomic step, so another watcher cannot register
        // between them and lose its entry. With self 4100, a field holding 4100 becomes 0 and one
        // holding 4200 is left as it is. This writes to the mapping, which --notify attached as
        // writable.
        std::atomic_ref<std::int32_t>(
            *reinterpret_cast<std::int32_t*>(block.data() + shm::hNotifyWnd.offset))
            .compare_exchange_strong(expected, 0);
    }
    // A signal and a reader that went away both end here with 0, as the normal ways to finish a
    // watch.
    return kOk;
}

} // namespace

// calls, compress and prune are picked out before parseArgs because they take options it does not
// know. They are recognised as the first argument only, and whatever follows, including --help,
// goes to their own code.
int main(int argc, char** argv) {
    // The rest of the line starts at argv + 2: "calls --json" passes on just "--json", and "calls"
    // alone passes an empty list.
    if (argc > 1 && std::string(argv[1]) == "calls")
        return host::runCalls(std::vector<std::string>(argv + 2, argv + argc), recorderIni());
    if (argc > 1 && std::string(argv[1]) == "compress") {
        std::string recorder;
        // Both the settings path and the log folder come from one lookup, so they belong to the
        // same recorder.
        const paths::Places places = recorderPlaces(recorder);
        return host::runCompressCommand(std::vector<std::string>(argv + 2, argv + argc), places.ini,
                                        places.logFolder);
    }
    if (argc > 1 && std::string(argv[1]) == "prune") {
        std::string recorder;
        const paths::Places places = recorderPlaces(recorder);
        return host::runPrune(std::vector<std::string>(argv + 2, argv + argc), places.ini,
                              places.logFolder);
    }
    // Returns only with a known command and fitting options; help, version and usage errors have
    // already ended the process.
    Args a = parseArgs(argc, argv);
    if (a.command == "status")
        return runStatus(a);
    if (a.command == "watch")
        return runWatch(a);
    // What is left are the commands addressed to the recorder: post, send, rec-start, rec-stop and
    // stop.
    return runCommand(a);
}

// telq-archive: the office's web archive of calls: its service, and from the command line its
// users and its access log.
#include "tools/EvidenceCommand.h"
#include "tools/HealthCommand.h"
#include "tools/LocalTime.h"
#include "tools/ServeCommand.h"
#include "tools/TerminalText.h"
#include "tools/VerifyCommand.h"
#include "web/AccessLog.h"
#include "web/ServiceConfig.h"
#include "web/Users.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using telq::tools::localText;
using telq::tools::parseDate;
using telq::tools::printable;

using namespace telq;
using namespace telq::web;
using Json = nlohmann::ordered_json;

// A status has a meaning only together with its command: by the help text 2 is CRITICAL and 3
// UNKNOWN for health, while verify gives 2 when it cannot run. Scripts depend on these numbers, so
// a change here has to go into the EXIT STATUS part of kHelp as well.
enum Exit {
    kOk = 0,
    kFailure = 1,
    kUsage = 2,
    kRefused = 3,
};

const char* kHelp = R"(NAME
    telq-archive - the office's web archive of recorded calls

SYNOPSIS
    telq-archive serve [--folder DIR|smb://...] [--listen ADDRESS] [--port N]
    telq-archive user add NAME --role admin|supervisor|listener [--extensions LIST] [--pcs LIST]
    telq-archive user passwd NAME
    telq-archive user remove NAME
    telq-archive user list [--json]
    telq-archive audit [--since DATE] [--until DATE] [--user NAME] [--call FILE] [--json]
    telq-archive health [--folder DIR|smb://...] [--json]
    telq-archive verify [--folder DIR|smb://...] [--since DATE] [--until DATE] [--pc NAME]
                        [--trust-new-key PC] [--json]
    telq-archive export --call FILE [--output FILE.zip] [--overwrite] [--folder DIR|smb://...]
    telq-archive verify-export FILE.zip
    telq-archive --help | --version
    Each but verify-export takes [--config FILE] [--state DIR].

DESCRIPTION
    telq-archive serves an office's recorded calls to browsers: search, play, download, memo
    and 保護, by users with rights, each access logged. It keeps those users and shows who did
    what with the calls. Users, the index and the access log live in the state folder, on a
    local disk.

COMMANDS
    serve           serve the folder until SIGTERM or SIGINT. HTTPS on any address but
                    loopback, with Certificate and Key, or with a self-signed certificate made
                    at the first start in the state folder; its SHA-256 fingerprint is
                    printed at each start for users to compare with their browser's. A local
                    folder is watched for new calls; a share is read again every 5 seconds.
                    --folder, --listen and --port take the place of the settings' Folder,
                    Listen and Port
    user add NAME   add a user. Roles: a listener hears only the calls of the extensions in
                    --extensions (201,202) or from the PCs in --pcs (names, any case); a
                    supervisor hears all calls, downloads them and sets memos and 保護; an
                    admin also reads the access log. The password is asked for twice on a
                    terminal, without echo; otherwise it is the first line of standard input
    user passwd NAME
                    give a user a new password, asked for as by "user add"
    user remove NAME
                    remove a user
    user list       one line per user: name, role, extensions, PCs (--json: one JSON object
                    per line)
    audit           print the access log, oldest first: time, user, client address, action,
                    then the call, the user a change is about, what changed and a search's
                    query, where there are. --since and --until take YYYY-MM-DD (a whole day)
                    or YYYY-MM-DDThh:mm; --user and --call keep the entries of that user or
                    that call's file. Control characters, bidirectional marks and bytes
                    that are no UTF-8 are shown as \xNN or \u{NNNN}, a backslash as two;
                    --json prints the log's own lines
    health          judge every recorder that writes its status record into the folder
                    (.telq/recorders/) as the service does, without it, and print one line in
                    the monitoring plugins' convention (Nagios, Icinga, Zabbix):
                        OK - 12 recorders, none silent | recorders=12 silent=0 adapter=0 ...
                    with the count of each condition (silent, adapter, outbox, disk, clock,
                    one_lane, no_calls, save) and of the recorders an admin hid. A silent
                    recorder or a failed save is CRITICAL, any other condition WARNING; a
                    folder that cannot be read UNKNOWN. It reads the calls through the index
                    in the state folder (run it as the service's account) and keeps nothing of
                    what it judged. --json prints one JSON object with every recorder
    verify          check the folder's calls against the recorders' ledgers
                    (.telq/ledger/, their keys in .telq/keys/) and print a summary per
                    recorder and day (calls saved, present, deleted by a retention rule,
                    converted), then each finding:
                        missing      a call a ledger saved, not deleted by a rule, is not there
                        altered      a call's file or record is not the one its ledger gave
                        unknown      a recording in the folder that no ledger saved
                        gap          a ledger's line numbers skip or go back, or a line does
                                     not join the one before it
                        forged       a line's signature does not verify against the
                                     recorder's key, or its key is not the one first seen
                        unexplained  an episode on a line that became no call and has no
                                     reason (the last one of a ledger may be a call under way)
                    --since and --until take YYYY-MM-DD: the days of the calls and lines
                    looked at; --pc only that recorder's. The archive remembers each
                    recorder's key when it first sees it and the highest line number seen
                    (STATE/ledger-trust.json); a new key is never taken in silently:
                    --trust-new-key PC accepts the key PC publishes now (once it is known to
                    be the recorder's own) and writes that to the access log. --json prints
                    one JSON object per finding (kind, pc, seq, call, detail, day), then one
                    with the summary

    export          hand a call over as evidence: one ZIP file to mail or burn, holding the
                    call's audio as it was saved (FILE: its name in the folder, as the list
                    and audit show it), its record, the lines of every recorder's ledger
                    that named the call (from its first event to its last, and the line
                    after), those ledgers' public keys, the access log's entries about the
                    call, manifest.json with every file's size and SHA-256, and README.txt,
                    which says in Japanese what it holds and how to check it by hand. It is
                    written to --output (default: the call's name with .zip, in the current
                    folder) through a temporary file, mode 0600; an existing file is kept
                    unless --overwrite. The export is written to the access log. Then it is
                    checked as verify-export would: 1 when it does not verify
    verify-export   check an export offline with nothing but the ZIP: every file's SHA-256
                    and size against the manifest, no file missing or unlisted, each ledger
                    line's signature against the included key, each line's seq and prev
                    (the SHA-256 of the line before), and that the last digests the ledgers
                    gave the call are those of its audio and record. Exit 0 when all holds,
                    1 with a line for each failure, 2 when the file is no export that can be
                    read. It cannot tell whether the included key is the recorder's: compare
                    the key it prints with the office's .telq/keys/PC.pub

    Each user change and each export is written to the access log with the account that made
    it.

OPTIONS
    --config FILE   the settings (default /etc/telq-archive.conf; that one may be absent)
    --state DIR     the state folder instead of the settings' State
    --folder DIR    the archive's folder instead of the settings' Folder (serve, health,
                    export)
    -h, --help      this text
    --version       the program's version

SETTINGS
    [Archive]
    Folder=        the archive's folder, or an smb:// save location
    Credentials=   the credentials file of an smb:// folder
    Listen=        the address to listen on (default 127.0.0.1)
    Port=          the TCP port (default 8080)
    Certificate=   TLS certificate (PEM)
    Key=           its private key (PEM)
    TLS=           yes or no (default: yes on any address but loopback; no is refused
                   there)
    State=         the state folder (default /var/lib/telq-archive)
    Metrics=       yes: /metrics for Prometheus, for this machine without a log-in
                   (default no)
    MetricsToken=  a file (mode 0600) whose first line is the bearer token that scrapers
                   from other machines send; without it only this machine is answered
    [Alerts]       when a recorder's condition begins and clears: the journal, and
    MailTo=        mail addresses (commas or blanks), each sent a Japanese mail
    MailFrom=      the sender's address
    Smtp=          smtps://host:465, or smtp://host:587 (STARTTLS when offered; required
                   when credentials go to another machine)
    SmtpCredentials=  a file of username= and password= (mode 0600)
    Webhook=       one JSON POST per alert: https://, or http:// to loopback only
    PageUrl=       the link in an alert (default: this service's /recorders)
    CaFile=        authorities (PEM) for the mail server and the webhook
    MinIntervalSec=   per recorder and condition at most one alert this often (300)
    RetrySec=, RetryMaxSec=
                   a receiver that did not take an alert is tried again after RetrySec
                   (30), twice as long each time up to RetryMaxSec (900)

    [Alerts]       when a recorder's condition holds (the /recorders page, health)
    SilentBeats=   silent: no status record for this many of its heartbeats (default 3)
    OutboxMinutes= outbox: a call has waited longer than this (default 10)
    ClockSeconds=  clock: its clock and the server's differ by more (default 120)
    OneLaneCalls=  one lane: this many of its last calls, each at least OneLaneSeconds=
                   long, carried no voice on the same lane (defaults 3, 30)
    NoCallsDays=   no calls: a recorder with calls on each of its last NoCallsDays
    NoCallsHours=  working days (Monday to Friday) has recorded none for NoCallsHours of
    NoCallsOthers= the hours of day it recorded in on those days, while at least
                   NoCallsOthers other PCs recorded calls in that many hours (defaults 5, 4, 2)

    [Ledger]
    VerifyAt=      the service's nightly verify of the ledgers, hh:mm local time, or off
                   (default 03:00); admins run it at any time on the page /verify. Each new
                   finding is sent through the alerts, one alert each

FILES
    STATE/users.json   the users, their roles and Argon2id password hashes (mode 0600)
    STATE/users.json.lock  held while a command changes the users
    STATE/access.log   the access log, one JSON object per line (mode 0600), each text kept to
                       its first 1024 bytes
    STATE/access.log.1, STATE/access.log.2, ...
                       its earlier parts, oldest first: at 32 MiB access.log becomes the next
                       part; none is ever removed
    STATE/alerts.json  the alerts' outbox (mode 0600): what no receiver has taken yet
    STATE/certificate.pem, STATE/certificate-key.pem
                       the self-signed certificate and its key (mode 0600), made once
    STATE/recorders.json
                       the recorders' conditions that hold and since when, and the recorders
                       hidden (mode 0600): a restart tells none of them again
    STATE/ledger-trust.json
                       each recorder's ledger key as first seen (and those accepted with
                       --trust-new-key) and the highest line number seen (mode 0600)
    STATE/ledger-verify.json
                       the service's last verify: when, its findings and its summary (mode
                       0600); a finding alerted once is not alerted again

EXIT STATUS
    0   done
    1   a file could not be read or written; serve: the service could not start
    2   usage error
    3   refused: no such user, the user exists, the passwords differ or are too short
    health: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (also for a usage error)
    verify: 0 every call accounted for, 1 a finding, 2 it could not run, or not over
        everything (also for a usage error)
    export: 0 written and verified, 1 not written, or written and not verified
    verify-export: 0 verified, 1 a failure, 2 no export that can be read (or a usage error)
)";

// A monitoring plugin that is called wrongly says UNKNOWN, not CRITICAL.
int usageStatus = kUsage;

// Never returns, and callers lean on that: userAdd dereferences the role right after the check
// that ends here. std::exit does not destroy the callers' locals, so the handlers make these
// checks before changeUsers takes its lock. The status is read at the time of the call, which is
// why main sets usageStatus before parseArgs can fail.
[[noreturn]] void usage(const std::string& problem) {
    if (usageStatus == telq::tools::kHealthUnknown) // the plugin's line, for the monitor to show
        std::printf("UNKNOWN - %s\n", problem.c_str());
    std::fprintf(stderr, "telq-archive: %s\nTry 'telq-archive --help'.\n", problem.c_str());
    std::exit(usageStatus);
}

// Unlike usage this returns, handing `status` back so that a caller reports and leaves in one
// statement; without the `return` in front of it the caller would go on working.
int fail(int status, const std::string& problem) {
    std::fprintf(stderr, "telq-archive: %s\n", problem.c_str());
    return status;
}

// The command line sorted but not yet checked against the command, which each handler does with
// allowOnly and the size of `words`. "user add desk1 --role listener" gives the words user, add
// and desk1 and one pair in `options`. --config and --state have members of their own because main
// uses them before any handler runs.
struct Args {
    std::vector<std::string> words;                           // the command and its operands
    std::vector<std::pair<std::string, std::string>> options; // --name value
    bool json = false;
    bool overwrite = false;
    std::optional<std::string> config;
    std::optional<std::string> state;

    // nullopt means the option was not given. One written with nothing after its '=' comes back as
    // an empty string, a difference that exportCommand uses for --output.
    std::optional<std::string> option(const std::string& name) const {
        for (const auto& [k, v] : options)
            if (k == name)
                return v;
        return std::nullopt;
    }
};

// The options that take a value. commandOf and parseArgs share this table, so both agree on which
// word is a value and which is the command; a new option with a value has to be entered here
// before a handler can allow it.
const char* const kValued[] = {"--config", "--state", "--role", "--extensions",    "--pcs",
                               "--since",  "--until", "--user", "--call",          "--folder",
                               "--listen", "--port",  "--pc",   "--trust-new-key", "--output"};

// The command word, looked for before the options are checked.
std::string commandOf(int argc, char** argv) {
    // Main needs the command before parseArgs can fail, to choose the status of a usage error. The
    // word after an option with a value is passed over: in "--state /srv/s health" the extra ++i
    // steps over /srv/s and health is found, while "--state=/srv/s" brings its value along and
    // needs no extra step. Nothing is refused here; an unknown option is left for parseArgs to
    // report.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0)
            return arg;
        if (arg.find('=') == std::string::npos &&
            std::find_if(std::begin(kValued), std::end(kValued),
                         [&](const char* v) { return arg == v; }) != std::end(kValued))
            ++i;
    }
    return {};
}

// One pass from left to right, so whatever ends the run first wins: --help before an unknown
// option prints the help with status 0, after it the usage error comes first. Options may stand
// before, between or after the command's words. Only a word that begins with "--" is taken for an
// option; everything else, apart from -h, goes into `words`.
Args parseArgs(int argc, char** argv) {
    const auto& valued = kValued;
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            std::exit(kOk);
        }
        if (arg == "--version") {
            std::printf("telq-archive %s\n", TELQ_VERSION);
            std::exit(kOk);
        }
        if (arg == "--json") {
            a.json = true;
            continue;
        }
        if (arg == "--overwrite") {
            a.overwrite = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            a.words.push_back(arg);
            continue;
        }
        // Both spellings are taken. "--port=9000" is cut at its first '=', so a value may itself
        // hold more of them; "--port 9000" gets its value from the next word further down. The
        // name is cut off before the lookup, so that neither the table nor a message sees the
        // value.
        std::string name = arg, value;
        bool hasValue = false;
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        // The flags were compared whole above, so "--json=yes" arrives here as --json with a value
        // and is refused as unknown.
        if (std::find(std::begin(valued), std::end(valued), name) == std::end(valued))
            usage("unknown option " + name);
        if (!hasValue) {
            // The next word is the value whatever it looks like: "--user --json" asks for a user
            // called --json and does not turn JSON on. Moving i keeps that word from being read a
            // second time as an option or operand.
            if (++i >= argc)
                usage(name + " needs a value");
            value = argv[i];
        }
        // A repeat of anything in `options` is a usage error, so option() has at most one match to
        // find and the order on the command line cannot matter.
        for (const auto& [k, v] : a.options)
            if (k == name)
                usage(name + " given twice");
        if (name == "--config")
            a.config = value;
        else if (name == "--state")
            a.state = value;
        else
            a.options.emplace_back(name, value);
    }
    return a;
}

// Refuses what the command has no use for, so that an option in the wrong place stops the run and
// is not silently ignored. An empty `names` refuses every entry of `options`. `json` and
// `overwrite` say whether the command takes those flags. --config and --state are not looked at,
// since parseArgs keeps them outside `options`.
void allowOnly(const Args& a, std::initializer_list<const char*> names, bool json,
               bool overwrite = false) {
    for (const auto& [k, v] : a.options)
        if (std::find_if(names.begin(), names.end(), [&](const char* n) { return k == n; }) ==
            names.end())
            usage(k + " does not go with this command");
    if (a.json && !json)
        usage("--json does not go with this command");
    if (a.overwrite && !overwrite)
        usage("--overwrite does not go with this command");
}

// Splits at commas, trims blanks at both ends of each item and drops empty items and repeats,
// keeping the order of first appearance: "201, 202,,201" gives 201 and 202. Repeats are compared
// exactly, so names that differ in case both stay. An empty text gives an empty list, which
// userAdd relies on for an option that was not given.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // at == size() is still a valid turn: substr gives an empty item there, which is dropped. That
    // is the case for an empty text and after a trailing comma; the next step sets `at` to size()
    // + 1 and ends the loop.
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = text.substr(at, comma - at);
        while (!item.empty() && item.front() == ' ')
            item.erase(item.begin());
        while (!item.empty() && item.back() == ' ')
            item.pop_back();
        if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end())
            out.push_back(item);
        at = comma + 1;
    }
    return out;
}

// Puts no blank after the comma, so "201, 202" taken apart by splitList is shown and logged as
// "201,202".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

// The terminal's settings while a password is typed without echo, given back on any way out.
termios savedTerminal;
// 1 while the settings in savedTerminal have to be put back. The signal handler reads it at any
// moment, hence the volatile sig_atomic_t, and savedTerminal must be filled before it is set.
volatile std::sig_atomic_t echoOff = 0;

// Called on the normal way out and from the signal handler, so it has to be harmless when
// repeated. The flag is cleared only after the settings are back: a signal in between restores
// them once more, whereas clearing it first could leave the terminal without echo.
void restoreEcho() {
    if (echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        echoOff = 0;
    }
}

// Puts the echo back, then lets the signal do what it does by default. Raising it again under
// SIG_DFL makes the process end, or stop for SIGTSTP, by the signal itself, so the shell sees the
// true cause and gets a terminal that echoes.
void onSignalWhileTyping(int sig) {
    restoreEcho();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// One line from standard input, without its line end; nullopt at its end.
std::optional<std::string> readLine() {
    // An empty line is an answer and comes back as an empty string; only the end of input with
    // nothing read gives nullopt. getline removes the '\n', and the '\r' of a line piped in with
    // CRLF ends is removed here, as it would otherwise become part of the password.
    std::string line;
    if (!std::getline(std::cin, line) && line.empty())
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Prompts on standard error and reads one line with the echo off, giving nullopt when the input
// ends. newPassword calls it up to twice, and each call saves, changes and restores the terminal
// by itself.
std::optional<std::string> askHidden(const std::string& prompt) {
    // Echo goes off before the prompt shows: what is typed at the prompt is never echoed.
    termios quiet{};
    // When the settings cannot be read nothing is changed: echoOff stays 0, restoreEcho then does
    // nothing, and the line is still read.
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        quiet = savedTerminal;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // With ECHO off the Enter key would not show either; ECHONL still echoes the line end, so
        // the next prompt starts on a new line.
        quiet.c_lflag |= ECHONL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
            std::signal(sig, onSignalWhileTyping);
        // Set before the terminal is changed. A signal between the two lines then restores
        // settings that are still in force, which does no harm; in the other order it would find 0
        // and leave the echo off.
        echoOff = 1;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // The prompt has no line end, so it is flushed by hand, and it goes to standard error to keep
    // standard output free of it.
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    auto line = readLine();
    restoreEcho();
    // The handlers are needed only while the echo is off. From here the signals act by default
    // again, until a second call installs the handlers anew.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
        std::signal(sig, SIG_DFL);
    return line;
}

// The new password: twice without echo on a terminal, the first line of standard input
// otherwise. Empty with `problem` set when refused.
std::string newPassword(const std::string& user, std::string& problem) {
    // Returns the hash, never the password. An empty result comes with the reason in `problem`,
    // and both callers turn that into kRefused before changeUsers is reached, so nothing is
    // written for a refused password.
    std::optional<std::string> first;
    if (::isatty(STDIN_FILENO)) {
        first = askHidden("New password for " + user + ": ");
        // The second prompt comes only for a password that would be accepted. One that
        // checkPassword refuses skips it and gets its reason from the check below, so nobody types
        // a bad password twice.
        if (first && checkPassword(*first).empty()) {
            auto again = askHidden("Again: ");
            // Input that ends at the second prompt counts as a mismatch: a password that was not
            // confirmed is not used.
            if (!again || *again != *first) {
                sodium_memzero(first->data(), first->size());
                problem = "the passwords differ";
                return {};
            }
            sodium_memzero(again->data(), again->size());
        }
    } else {
        first = readLine();
    }
    if (!first) {
        problem = "no password given";
        return {};
    }
    // The check that counts for both ways in; a password piped in has not been looked at before
    // this line. The assignment also leaves `problem` empty for the hashing step.
    if (problem = checkPassword(*first); !problem.empty())
        return {};
    std::string hash = hashPassword(*first);
    // Once the hash is made the plain text has no further use. sodium_memzero is used because a
    // compiler may drop an ordinary clearing of memory that is not read again.
    sodium_memzero(first->data(), first->size());
    if (hash.empty())
        problem = "the password could not be hashed (out of memory?)";
    return hash;
}

// The account named in the access log for a change made from the command line. It is the effective
// one, so a command run through sudo is logged as the account it runs under. An id without a
// passwd entry, common in containers, becomes text such as "uid 1000", so the log's user is not
// left empty.
std::string accountName() {
    if (const passwd* pw = ::getpwuid(::geteuid()))
        return pw->pw_name;
    return "uid " + std::to_string(::geteuid());
}

// What the user commands and audit need from the settings: the state folder, with --state already
// given precedence by main.
struct Context {
    std::string stateDir;
};

// Only a change makes the state folder; reading one that is not there is a mistyped name.
std::string missingState(const Context& ctx) {
    // The error_code form does not throw; a path that cannot be looked at counts as not there. An
    // empty result means the folder exists and the caller may go on.
    std::error_code ec;
    if (std::filesystem::is_directory(ctx.stateDir, ec))
        return {};
    return ctx.stateDir + ": no such folder (see --state)";
}

// A change to the users: the access log opened first (a change that cannot be logged is not
// made), the file locked, read, changed, written, then the entry appended.
template <class Change>
int changeUsers(const Context& ctx, std::string_view what, const std::string& target,
                const std::string& detail, Change change) {
    // `change` works on the loaded store and returns an empty string, or the reason it refuses. A
    // refusal leaves before save, so the file stays as it was and no entry is written. The status
    // is kRefused for a refusal and kFailure for a file, folder or lock that fails, which lets a
    // script tell "user exists" from a disk problem.
    std::error_code ec;
    if (!std::filesystem::is_directory(ctx.stateDir, ec)) {
        // The folder is known to be missing here, so false means that it could not be made. Only a
        // folder made by this command gets mode 0700; one that was there keeps the mode its owner
        // gave it.
        if (!std::filesystem::create_directories(ctx.stateDir, ec))
            return fail(kFailure, ctx.stateDir + ": " + ec.message());
        ::chmod(ctx.stateDir.c_str(), 0700);
    }
    AccessLog log;
    if (auto e = log.open(accessLogPath(ctx.stateDir)); !e.empty())
        return fail(kFailure, e);
    const std::string path = usersPath(ctx.stateDir);
    // Held until the function returns, so it covers load, change, save and the log entry. Without
    // it two commands at once could both load the same users, and the later save would lose the
    // earlier change. The entries also come in the order of the changes they describe.
    FileLock lock(path);
    if (!lock.ok())
        return fail(kFailure, path + ".lock: " + std::strerror(errno));
    UserStore store;
    if (auto e = store.load(path); !e.empty())
        return fail(kFailure, e);
    // The test for an existing or absent user that decides is made in here, under the lock; what a
    // caller found out earlier through existing() may be out of date by now.
    std::string refused = change(store);
    if (!refused.empty())
        return fail(kRefused, refused);
    if (auto e = store.save(path); !e.empty())
        return fail(kFailure, e);
    // `target` is the user the change is about and `user` the account that made it. "local" takes
    // the place of a client address, which a command typed on this machine does not have.
    AccessEntry entry;
    entry.time = std::time(nullptr);
    entry.user = accountName();
    entry.client = "local";
    entry.action = std::string(what);
    entry.target = target;
    entry.detail = detail;
    if (auto e = log.append(entry); !e.empty())
        return fail(kFailure, e);
    return kOk;
}

// A look before asking for a password, so that a refusal does not come after the typing.
std::string existing(const Context& ctx, const std::string& name, bool& exists) {
    // Looks without the lock and changes nothing, so the answer is a courtesy and changeUsers
    // decides again. `exists` is set even when loading failed and means something only when the
    // returned text is empty, so callers test that first.
    UserStore store;
    std::string e = store.load(usersPath(ctx.stateDir));
    exists = store.find(name) != nullptr;
    return e;
}

// Checks go from cheap to costly: the name, the role and the lists, then the users' file, then the
// password prompt, and only then the change. Whoever types a password has therefore passed every
// check that can be made before it.
int userAdd(const Context& ctx, const Args& a) {
    allowOnly(a, {"--role", "--extensions", "--pcs"}, false);
    // The words are "user", "add" and the name, so three words mean exactly one operand; user
    // passwd and user remove count the same way.
    if (a.words.size() != 3)
        usage("user add takes one NAME");
    const std::string name = a.words[2];
    if (auto why = checkUserName(name); !why.empty())
        return fail(kRefused, name + ": " + why);
    const auto roleText = a.option("--role");
    if (!roleText)
        usage("user add needs --role admin|supervisor|listener");
    const auto role = roleFromName(*roleText);
    if (!role)
        usage("unknown role " + *roleText + " (admin, supervisor or listener)");
    // The hash stays empty until newPassword has run. An option that was not given goes through
    // splitList as an empty text and leaves an empty list.
    User user{name, *role, "", splitList(a.option("--extensions").value_or("")),
              splitList(a.option("--pcs").value_or(""))};
    // A listener with both lists empty would be a user who may hear no call at all; one of the two
    // is enough.
    if (*role == Role::Listener && user.extensions.empty() && user.pcs.empty())
        usage("a listener needs --extensions or --pcs: the calls they may hear");
    // For the other roles a list would have no effect, and accepting it could make the admin
    // believe that the user is restricted.
    if (*role != Role::Listener && (!user.extensions.empty() || !user.pcs.empty()))
        usage("--extensions and --pcs are for listeners; a " + *roleText + " hears all calls");
    bool exists = false;
    if (auto e = existing(ctx, name, exists); !e.empty())
        return fail(kFailure, e);
    if (exists)
        return fail(kRefused, "user " + name + " exists");
    std::string problem;
    user.passwordHash = newPassword(name, problem);
    if (user.passwordHash.empty())
        return fail(kRefused, problem);
    // Becomes the access log's detail: --role listener --extensions "201, 202" --pcs front gives
    // "listener extensions 201,202 pcs front". The password leaves no trace in it.
    std::string detail = *roleText;
    if (!user.extensions.empty())
        detail += " extensions " + joined(user.extensions);
    if (!user.pcs.empty())
        detail += " pcs " + joined(user.pcs);
    // add gives false when the name is taken, which can still happen here if another command added
    // it while the password was being typed.
    return changeUsers(ctx, action::kUserAdd, name, detail, [&](UserStore& store) {
        return store.add(user) ? std::string() : "user " + name + " exists";
    });
}

// Looks the user up before prompting, so a mistyped name is refused at once. The name is not run
// through checkUserName: whatever the users' file holds can be given a new password.
int userPasswd(const Context& ctx, const Args& a) {
    allowOnly(a, {}, false);
    if (a.words.size() != 3)
        usage("user passwd takes one NAME");
    const std::string name = a.words[2];
    bool exists = false;
    if (auto e = existing(ctx, name, exists); !e.empty())
        return fail(kFailure, e);
    if (!exists)
        return fail(kRefused, "no user " + name);
    std::string problem;
    std::string hash = newPassword(name, problem);
    if (hash.empty())
        return fail(kRefused, problem);
    // The detail is empty: the log records that the password was changed, by whom and for which
    // user, and nothing about the password itself.
    return changeUsers(ctx, action::kUserPasswd, name, "", [&](UserStore& store) {
        return store.setPasswordHash(name, hash) ? std::string() : "no user " + name;
    });
}

int userRemove(const Context& ctx, const Args& a) {
    allowOnly(a, {}, false);
    if (a.words.size() != 3)
        usage("user remove takes one NAME");
    const std::string name = a.words[2];
    // No look beforehand as in user passwd: nothing is typed that a late refusal would waste, so
    // the answer found under the lock is enough.
    return changeUsers(ctx, action::kUserRemove, name, "", [&](UserStore& store) {
        return store.remove(name) ? std::string() : "no user " + name;
    });
}

// Only reads, so a missing state folder is an error and is not created; otherwise a mistyped
// --state would look like an archive without users.
int userList(const Context& ctx, const Args& a) {
    allowOnly(a, {}, true);
    if (a.words.size() != 2)
        usage("user list takes no operand");
    if (auto e = missingState(ctx); !e.empty())
        return fail(kFailure, e);
    UserStore store;
    if (auto e = store.load(usersPath(ctx.stateDir)); !e.empty())
        return fail(kFailure, e);
    // Name, role and the two lists are printed in both forms, while the password hash is left out.
    // The JSON form always has all four keys, with empty arrays for a user without lists, whereas
    // the text form leaves an empty list out.
    for (const User& u : store.users()) {
        if (a.json) {
            Json j;
            j["name"] = u.name;
            j["role"] = roleName(u.role);
            j["extensions"] = u.extensions;
            j["pcs"] = u.pcs;
            std::printf("%s\n", j.dump().c_str());
            continue;
        }
        std::string line = u.name + "  " + std::string(roleName(u.role));
        if (!u.extensions.empty())
            line += "  extensions " + joined(u.extensions);
        if (!u.pcs.empty())
            line += "  pcs " + joined(u.pcs);
        std::printf("%s\n", line.c_str());
    }
    return kOk;
}

// Takes the settings by value, so the options overwrite this copy only. Each option replaces its
// setting and the others stay as loaded. An empty --folder is passed on and refused by serve,
// which needs a folder.
int serveCommand(ServiceConfig config, const Args& a) {
    allowOnly(a, {"--folder", "--listen", "--port"}, false);
    if (a.words.size() != 1)
        usage("serve takes no operand");
    if (auto v = a.option("--folder"))
        config.folder = *v;
    if (auto v = a.option("--listen"))
        config.listen = *v;
    if (auto v = a.option("--port")) {
        char* end = nullptr;
        const long port = std::strtol(v->c_str(), &end, 10);
        // *end catches trailing text, as in "8080x". An empty value needs its own test, because
        // there `end` already points at the terminator. A number too large for long comes back as
        // LONG_MAX and fails the upper bound.
        if (v->empty() || *end || port < 1 || port > 65535)
            usage("--port takes a TCP port (1-65535), not " + *v);
        config.port = static_cast<int>(port);
    }
    return telq::tools::serve(config);
}

// Returns the monitoring status as it is. A usage error in here also ends as UNKNOWN, since main
// has set usageStatus for this command.
int healthCommand(ServiceConfig config, const Args& a) {
    allowOnly(a, {"--folder"}, true);
    if (a.words.size() != 1)
        usage("health takes no operand");
    if (auto v = a.option("--folder"))
        config.folder = *v;
    return telq::tools::health(config, a.json);
}

// A day as the ledgers' day files name it.
bool isDay(const std::string& text) {
    int y = 0, m = 0, d = 0, n = 0;
    // %n gives the number of characters read; 10 of them with a length of 10 means both fields are
    // written in full and nothing follows. "2024-1-05" has 9 and is refused, "2024-01-05x" has 11.
    // The fixed width also lets verifyCommand compare two days as text.
    return std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &n) == 3 && n == 10 &&
           text.size() == 10 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// Checks the options' form before anything is opened. Its usage errors end with 2, the status
// verify also gives when it cannot run, so 1 is left to mean a finding.
int verifyCommand(ServiceConfig config, const Args& a) {
    allowOnly(a, {"--folder", "--since", "--until", "--pc", "--trust-new-key"}, true);
    if (a.words.size() != 1)
        usage("verify takes no operand");
    if (auto v = a.option("--folder"))
        config.folder = *v;
    telq::tools::VerifyOptions o;
    o.json = a.json;
    for (const char* bound : {"--since", "--until"})
        if (auto v = a.option(bound)) {
            if (!isDay(*v))
                usage(std::string(bound) + " takes a day, YYYY-MM-DD, not " + *v);
            (std::string_view(bound) == "--since" ? o.since : o.until) = *v;
        }
    // Compared as text, which is the order of time because isDay has fixed the width with the year
    // first. Equal bounds pass and ask for a single day.
    if (!o.since.empty() && !o.until.empty() && o.until < o.since)
        usage("--until " + o.until + " is before --since " + o.since);
    // An option that was not given becomes an empty string; verify changes a key's trust only when
    // trustNewKey is not empty.
    o.pc = a.option("--pc").value_or("");
    o.trustNewKey = a.option("--trust-new-key").value_or("");
    return telq::tools::verify(config, o);
}

// The one handler that lets --overwrite through, by allowOnly's last argument. --json is refused.
int exportCommand(ServiceConfig config, const Args& a) {
    allowOnly(a, {"--call", "--output", "--folder"}, false, true);
    if (a.words.size() != 1)
        usage("export takes no operand (the call is --call FILE)");
    const auto call = a.option("--call");
    // Without the test for an empty text, "--call=" would count as given and be passed on as the
    // name of a call.
    if (!call || call->empty())
        usage("export needs --call FILE: the call's name in the folder");
    if (auto v = a.option("--folder"))
        config.folder = *v;
    const std::string output = a.option("--output").value_or("");
    // An empty `output` stands for the default name, so "--output=" has to be told apart from an
    // option left out and refused; otherwise the export would land under a name the user did not
    // ask for.
    if (a.option("--output") && output.empty())
        usage("--output needs a file name");
    // The qualified name is needed, since this function has the same name. The account is handed
    // over for the export's entry in the access log.
    return telq::tools::exportCommand(config, {*call, output, a.overwrite, accountName()});
}

// Checks the options, fills the filter, then prints while scanAccessLog reads. Entries may
// therefore already be on standard output when an error turns up and the status becomes kFailure,
// so a script must look at the status before it takes the output as complete.
int audit(const Context& ctx, const Args& a) {
    allowOnly(a, {"--since", "--until", "--user", "--call"}, true);
    if (a.words.size() != 1)
        usage("audit takes no operand");
    AccessFilter filter;
    for (const char* bound : {"--since", "--until"}) {
        auto text = a.option(bound);
        if (!text)
            continue;
        // The same text means different moments at the two ends: a bare day should be included
        // whole, so parseDate is told when the date is the upper bound.
        const bool until = std::string_view(bound) == "--until";
        auto when = parseDate(*text, until);
        if (!when)
            usage(std::string(bound) + " takes YYYY-MM-DD or YYYY-MM-DDThh:mm, not " + *text);
        (until ? filter.until : filter.since) = *when;
    }
    if (auto e = missingState(ctx); !e.empty())
        return fail(kFailure, e);
    filter.user = a.option("--user").value_or("");
    filter.call = a.option("--call").value_or("");
    // Printed as it is read: a large log is never held.
    const AccessRead read =
        scanAccessLog(accessLogPath(ctx.stateDir), filter, [&](AccessEntry&& e) {
            // JSON goes out as toJsonLine writes it, without printable, because a program reads it
            // and needs the true text. fputs adds no line end of its own.
            if (a.json) {
                std::fputs(toJsonLine(e).c_str(), stdout);
                return true;
            }
            // Every field may come from a client (a name typed at a log-in, a search, a file's
            // name): one entry stays one line, and no sequence of it reaches the terminal.
            std::string line = localText(e.time) + "  " + printable(e.user) + "  " +
                               printable(e.client) + "  " + printable(e.action);
            // Empty fields are skipped without a placeholder, so the position of a column after
            // the action does not say which field it is; a program that needs to know should use
            // --json.
            for (const std::string* more : {&e.call, &e.target, &e.detail, &e.query})
                if (!more->empty())
                    line += "  " + printable(*more);
            // An entry that stands for several equal events shows how many, as in "×3"; a single
            // one carries no mark.
            if (e.count > 1)
                line += "  ×" + std::to_string(e.count);
            std::printf("%s\n", line.c_str());
            return true;
        });
    if (!read.error.empty())
        return fail(kFailure, read.error);
    // Lines that could not be read as entries are counted on standard error, apart from the
    // listing, and do not change the status: the entries that were read have been printed.
    if (read.skipped)
        std::fprintf(stderr, "telq-archive: %d lines of the access log are no entries\n",
                     read.skipped);
    return kOk;
}

} // namespace

// The order matters: the command word, then the usage status, then the options, then the settings
// that --config names, then libsodium, and last the command. Each step may end the run with a
// status that depends on the ones before it.
int main(int argc, char** argv) {
    const bool health = commandOf(argc, argv) == "health";
    // verify's 1 is a finding: what stops it is 2, as a usage error is.
    const bool verifying = commandOf(argc, argv) == "verify";
    // Has to come before parseArgs, which may already end in usage: for health, 2 would tell the
    // monitor CRITICAL when only the call was wrong. verify needs no such change, as kUsage is
    // already its status for not having run.
    if (health)
        usageStatus = telq::tools::kHealthUnknown;
    const Args args = parseArgs(argc, argv);
    // Everything below reads words[0], so an empty list must end here.
    if (args.words.empty())
        usage("no command given");
    // An export is checked on any machine: the settings there are none of its business.
    const bool offline = args.words[0] == "verify-export";
    // The second argument says whether the user named the file: by the help text the default one
    // may be absent. For verify-export an empty LoadedConfig stands in, which has no error, so the
    // check below lets it pass.
    const auto loaded = offline ? LoadedConfig{}
                                : loadServiceConfig(args.config.value_or(kDefaultConfigPath),
                                                    args.config.has_value());
    if (!loaded.error.empty()) {
        if (health) { // the plugin's line, for the monitor to show
            std::printf("UNKNOWN - %s\n", printable(loaded.error).c_str());
            return telq::tools::kHealthUnknown;
        }
        return fail(verifying ? int(kUsage) : int(kFailure), loaded.error);
    }
    // Ahead of every command, verify-export included, because libsodium has to be initialised
    // before its other functions are used. The status follows the command, as for settings that
    // could not be loaded.
    if (!sodiumReady())
        return fail(health      ? int(telq::tools::kHealthUnknown)
                    : verifying ? int(kUsage)
                                : int(kFailure),
                    "libsodium cannot be set up");
    if (args.words[0] == "verify-export") {
        // On any machine, with nothing but the ZIP: no settings, no state folder.
        allowOnly(args, {}, false);
        if (args.words.size() != 2)
            usage("verify-export takes one FILE.zip");
        return telq::tools::verifyExportCommand(args.words[1]);
    }
    // --state wins over the settings. The commands that take a ServiceConfig get the same folder
    // copied into theirs below, so they and the access log agree on one state folder.
    const Context ctx{args.state.value_or(loaded.config.stateDir)};

    const std::string& command = args.words[0];
    if (command == "serve") {
        // `loaded` is const, so each command changes a copy of its own. Leaving out the stateDir
        // line would make the command ignore --state.
        ServiceConfig config = loaded.config;
        config.stateDir = ctx.stateDir;
        return serveCommand(config, args);
    }
    if (command == "audit")
        return audit(ctx, args);
    if (command == "verify") {
        ServiceConfig config = loaded.config;
        config.stateDir = ctx.stateDir;
        return verifyCommand(config, args);
    }
    if (command == "export") {
        ServiceConfig config = loaded.config;
        config.stateDir = ctx.stateDir;
        return exportCommand(config, args);
    }
    if (command == "health") {
        ServiceConfig config = loaded.config;
        config.stateDir = ctx.stateDir;
        return healthCommand(config, args);
    }
    if (command != "user")
        usage("unknown command " + command);
    // Tested before words[1] is read; the number of operands after it is left to each handler.
    if (args.words.size() < 2)
        usage("user needs add, passwd, remove or list");
    const std::string& sub = args.words[1];
    if (sub == "add")
        return userAdd(ctx, args);
    if (sub == "passwd")
        return userPasswd(ctx, args);
    if (sub == "remove")
        return userRemove(ctx, args);
    if (sub == "list")
        return userList(ctx, args);
    // usage does not return, so main needs no return statement after it.
    usage("unknown user command " + sub);
}

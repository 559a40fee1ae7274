/*
 * Runs the ledgers' verify over a folder and prints what it found, as a table with findings for
 * people or as one JSON object per line for programs. With a PC in trustNewKey, that PC's
 * published key is accepted first, so the run after it already judges by the new key. Whatever
 * stops the work goes through cannotRun and ends with 2; a run that was made ends with the status
 * the run itself gives.
 */
#include "tools/VerifyCommand.h"

#include "tools/TerminalText.h"
#include "web/AccessLog.h"
#include "web/Users.h"
#include "web/VerifyRun.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <pwd.h>
#include <unistd.h>

namespace telq::tools {

namespace {

using Json = nlohmann::ordered_json;

// An indent of -1 keeps the object on one line. Bytes that are no UTF-8, as a file's name may
// hold, are replaced, where the default handler would throw.
std::string dumped(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string account() {
    if (const passwd* pw = ::getpwuid(::geteuid()))
        return pw->pw_name;
    return "uid " + std::to_string(::geteuid());
}

// With --json the reason goes to both streams, so a program reading standard output gets an object
// even when nothing was checked.
int cannotRun(const std::string& why, bool json) {
    if (json) {
        Json j;
        j["error"] = why;
        std::printf("%s\n", dumped(j).c_str());
    }
    std::fprintf(stderr, "telq-archive: %s\n", why.c_str());
    return 2;
}

} // namespace

int verify(const web::ServiceConfig& config, const VerifyOptions& o) {
    web::VerifyRunSetup setup;
    setup.folder = config.folder;
    setup.credentials = config.credentials;
    setup.stateDir = config.stateDir;
    setup.since = o.since;
    setup.until = o.until;
    setup.pc = o.pc;

    if (!o.trustNewKey.empty()) {
        // Logged before the trust changes: a change that cannot be logged is not made.
        web::AccessLog log;
        // The log lives in the state folder, so the folder comes first; both must succeed before
        // trustPublishedKey is called.
        if (std::string e = web::makeStateFolder(config.stateDir); !e.empty())
            return cannotRun(e, o.json);
        if (std::string e = log.open(web::accessLogPath(config.stateDir)); !e.empty())
            return cannotRun(e, o.json);
        std::string key;
        if (std::string e = web::trustPublishedKey(setup, o.trustNewKey, key); !e.empty())
            return cannotRun(e, o.json);
        web::AccessEntry entry;
        entry.time = std::time(nullptr);
        entry.user = account();
        entry.client = "local";
        entry.action = std::string(web::action::kLedgerTrustKey);
        entry.target = o.trustNewKey;
        entry.detail = key;
        if (std::string e = log.append(entry); !e.empty())
            return cannotRun(e, o.json);
        // Left out with --json, where standard output holds JSON lines and nothing else.
        if (!o.json)
            std::printf("The key %s is trusted for %s from now on.\n", key.c_str(),
                        printable(o.trustNewKey).c_str());
    }

    const web::VerifyRun run = web::runLedgerVerify(setup);
    if (!run.error.empty())
        return cannotRun(run.error, o.json);
    const archive::VerifyReport& r = run.report;

    if (o.json) {
        // The findings come first and the summary last, so a reader knows the output is complete
        // once it has the object with "summary".
        for (const archive::Finding& f : r.findings)
            std::printf("%s\n", dumped(web::findingJson(f)).c_str());
        Json j;
        j["summary"] = web::summaryJson(r.summary);
        j["ledgers"] = r.ledgers;
        j["findings"] = r.findings.size();
        j["errors"] = r.errors;
        j["status"] = run.status();
        std::printf("%s\n", dumped(j).c_str());
    } else {
        std::printf("%-12s %-10s %6s %8s %8s %10s\n", "RECORDER", "DAY", "SAVED", "PRESENT",
                    "DELETED", "CONVERTED");
        for (const archive::DaySummary& s : r.summary)
            std::printf("%-12s %-10s %6d %8d %8d %10d\n", printable(s.pc).c_str(), s.day.c_str(),
                        s.saved, s.present, s.deleted, s.converted);
        if (!r.findings.empty())
            std::printf("\n");
        // Ordered by the kind's value, so the closing line names the kinds in the same order on
        // every run.
        std::map<archive::FindingKind, int> counts;
        for (const archive::Finding& f : r.findings) {
            ++counts[f.kind];
            std::string line = std::string(archive::findingKindName(f.kind)) + "  " +
                               (f.pc.empty() ? "-" : printable(f.pc));
            // A seq of 0 stands for no line number and is not printed.
            if (f.seq)
                line += "  seq " + std::to_string(f.seq);
            if (!f.call.empty())
                line += "  " + printable(f.call);
            line += ": " + printable(f.detail);
            std::printf("%s\n", line.c_str());
        }
        for (const std::string& e : r.errors)
            std::fprintf(stderr, "telq-archive: not read: %s\n", printable(e).c_str());
        std::string tail;
        for (const auto& [kind, n] : counts)
            tail += (tail.empty() ? "" : ", ") + std::to_string(n) + " " +
                    std::string(archive::findingKindName(kind));
        const std::string ledgers =
            std::to_string(r.ledgers.size()) + (r.ledgers.size() == 1 ? " ledger" : " ledgers");
        // Tested before the findings: when something could not be read, "Every call accounted for"
        // must not appear, even with no finding.
        if (!r.whole())
            std::printf("\nNot verified in full: %zu %s could not be read (%s).\n", r.errors.size(),
                        r.errors.size() == 1 ? "file or folder" : "files or folders",
                        ledgers.c_str());
        else if (r.findings.empty())
            std::printf("\nEvery call accounted for (%s).\n", ledgers.c_str());
        else
            std::printf("\n%zu %s (%s): %s.\n", r.findings.size(),
                        r.findings.size() == 1 ? "finding" : "findings", ledgers.c_str(),
                        tail.c_str());
    }
    return run.status();
}

} // namespace telq::tools

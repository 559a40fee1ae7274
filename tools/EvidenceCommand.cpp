/*
 * Makes one call into an evidence ZIP and checks such ZIPs. The export goes through fixed stages:
 * check the folders, open the access log, write the ZIP, log it, print its path, and verify the
 * file just written. Each stage that fails ends the command with 1. Both commands use the same
 * verification routine, so the maker and the receiver of a ZIP get the same verdict.
 */
#include "tools/EvidenceCommand.h"

#include "archive/Evidence.h"
#include "tools/TerminalText.h"
#include "web/AccessLog.h"
#include "web/CallExport.h"
#include "web/Users.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace telq::tools {

namespace {

// Hands the status back so that a caller can report and leave in one return statement.
int failed(int status, const std::string& why) {
    std::fprintf(stderr, "telq-archive: %s\n", printable(why).c_str());
    return status;
}

} // namespace

int exportCommand(const web::ServiceConfig& config, const ExportRequest& request) {
    if (config.folder.empty())
        return failed(1, "no folder: set Folder in the settings or give --folder");
    // The error_code overload makes a path that cannot be examined count as no folder instead of
    // throwing.
    std::error_code ec;
    if (!std::filesystem::is_directory(config.stateDir, ec))
        return failed(1, config.stateDir + ": no such folder (see --state)");
    // An export that cannot be logged is not made.
    web::AccessLog log;
    if (std::string e = log.open(web::accessLogPath(config.stateDir)); !e.empty())
        return failed(1, e);
    archive::ExportOptions options;
    options.output = request.output.empty() ? web::exportFileName(request.call) : request.output;
    options.overwrite = request.overwrite;
    options.exportedBy = request.user;
    // One clock reading serves both the export and its log entry, so the two carry the same time.
    options.now = std::time(nullptr);
    const web::CallExportSetup setup{config.folder, config.credentials,
                                     web::accessLogPath(config.stateDir)};
    if (std::string e = web::exportCall(setup, request.call, options); !e.empty())
        return failed(1, e);
    web::AccessEntry entry;
    entry.time = options.now;
    entry.user = request.user;
    entry.client = "local";
    entry.action = std::string(web::action::kExport);
    entry.call = request.call;
    entry.detail = options.output;
    if (std::string e = log.append(entry); !e.empty())
        return failed(1, e);
    // The path is printed before verification, so a script has to look at the exit status too and
    // not just at the output.
    std::printf("%s\n", printable(options.output).c_str());
    // What was written is checked as its receiver will check it.
    const archive::ExportCheck check = archive::verifyExport(options.output);
    // Both other outcomes, Failed and Unreadable, end in status 1 here, because the ZIP exists but
    // does not prove itself.
    if (check.outcome == archive::ExportCheck::Outcome::Verified)
        return 0;
    for (const std::string& f : check.failures)
        std::fprintf(stderr, "telq-archive: %s\n", printable(f).c_str());
    return failed(1, options.output + ": written, but it does not verify" +
                         (check.error.empty() ? std::string() : ": " + check.error));
}

int verifyExportCommand(const std::string& zipPath) {
    const archive::ExportCheck check = archive::verifyExport(zipPath);
    // Unreadable gets its own status, 2, so that a file that is no export can be told from one
    // whose contents do not verify, which gives 1.
    if (check.outcome == archive::ExportCheck::Outcome::Unreadable)
        return failed(2, check.error);
    // Every text may come from whoever made the ZIP: one line each, nothing for the terminal.
    if (check.outcome == archive::ExportCheck::Outcome::Failed) {
        // Failures are the result asked for, so they go to standard output; only the unreadable
        // case uses standard error.
        for (const std::string& f : check.failures)
            std::printf("FAILED %s\n", printable(f).c_str());
        std::printf("%s: does not verify (%zu failures)\n", printable(zipPath).c_str(),
                    check.failures.size());
        return 1;
    }
    for (const std::string& c : check.checked)
        std::printf("ok %s\n", printable(c).c_str());
    std::printf("%s: verified: every digest, chain link and signature holds\n",
                printable(zipPath).c_str());
    return 0;
}

} // namespace telq::tools

/*
 * Writes one call's evidence: the served folder is opened and its calls locked, the evidence
 * gathered, the access log narrowed to the call, then everything is written out. A step that fails
 * ends the export and returns its reason, so an empty string means success. The lock result stays
 * in scope until the return, which covers the writing too.
 */
#include "web/CallExport.h"

#include "web/AccessLog.h"
#include "web/RecorderMonitor.h"

#include <algorithm>
#include <chrono>

namespace telq::web {

std::string exportCall(const CallExportSetup& setup, const std::string& call,
                       archive::ExportOptions options) {
    std::string error;
    std::unique_ptr<archive::Folder> folder =
        openServedFolder(setup.folder, setup.credentials, {}, error);
    if (!folder)
        return error;
    // Its audio and record as one: no memo, 保護 or conversion changes them meanwhile.
    const archive::LockResult locked =
        folder->lock(archive::FolderLockKind::Calls, std::chrono::seconds(15));
    if (!locked.lock)
        return locked.busy ? "the folder's calls are being changed (a conversion?): try again"
                           : "the folder cannot be locked: " + locked.error;
    const archive::SubfolderOpener open = [&](const std::string& below, std::string& why) {
        return openServedFolder(setup.folder, setup.credentials, below, why);
    };
    const std::optional<archive::CallEvidence> evidence =
        archive::gatherEvidence(*folder, open, call, error);
    if (!evidence)
        return error;
    // Who saw, heard, downloaded or changed the call, under any name it had.
    options.accessLog.clear();
    const AccessRead read = scanAccessLog(setup.accessLog, {}, [&](AccessEntry&& e) {
        // The binary search needs evidence->names in sorted order; entries without a call are
        // passed over.
        if (!e.call.empty() &&
            std::binary_search(evidence->names.begin(), evidence->names.end(), e.call))
            options.accessLog.push_back(toJsonLine(e));
        return true;
    });
    if (!read.error.empty())
        return "the access log cannot be read: " + read.error;
    if (!archive::writeEvidence(*folder, *evidence, options, error))
        return error;
    return {};
}

std::string exportFileName(const std::string& call) {
    // Only the last dot cuts: "a.b.wav" gives "a.b.zip". Without a dot, or with the only one in
    // front, the whole name stays: ".wav" gives ".wav.zip".
    const std::size_t dot = call.rfind('.');
    return (dot == std::string::npos || dot == 0 ? call : call.substr(0, dot)) + ".zip";
}

} // namespace telq::web

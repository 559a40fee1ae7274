#pragma once
// A call of the served folder handed over as evidence (archive/Evidence): its files and the lines
// of every ledger that named it, with the access log's entries under each name it had.
#include "archive/Evidence.h"

#include <string>

namespace telq::web {

struct CallExportSetup {
    std::string folder;      // the served location: a local folder or an smb:// save location
    std::string credentials; // the credentials file of an smb:// folder; empty: none
    std::string accessLog;   // the access log's path (STATE/access.log)
};

// Writes the export of `call` as `options` says (its `accessLog` is filled here). Empty, or why
// not (nothing is written then).
std::string exportCall(const CallExportSetup& setup, const std::string& call,
                       archive::ExportOptions options);

// The name an export of `call` gets by default: its stem with ".zip".
std::string exportFileName(const std::string& call);

} // namespace telq::web

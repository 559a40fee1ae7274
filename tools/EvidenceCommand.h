#pragma once
// telq-archive export and verify-export: a call handed over as evidence, one ZIP an office can
// mail or burn, and its check on any machine with nothing but the ZIP.
#include "web/ServiceConfig.h"

#include <string>

namespace telq::tools {

struct ExportRequest {
    std::string call;   // the call's file name in the folder
    std::string output; // the ZIP; empty: "<call's stem>.zip" in the current folder
    bool overwrite = false;
    std::string user; // the account that runs it, for the access log
};

// Writes the export and logs it in the access log, then checks what it wrote: 0 when it
// verifies, 1 when it could not be written (or was, and does not verify: each failure said).
int exportCommand(const web::ServiceConfig& config, const ExportRequest& request);

// 0 when every digest, chain link and signature holds; 1 with a line for each that does not; 2
// when the file cannot be read as an export.
int verifyExportCommand(const std::string& zipPath);

} // namespace telq::tools

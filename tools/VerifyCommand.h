#pragma once
#include "web/ServiceConfig.h"

#include <string>

namespace telq::tools {

struct VerifyOptions {
    std::string since, until, pc; // "YYYY-MM-DD"; a PC's name
    bool json = false;
    std::string trustNewKey; // a PC whose published key is accepted first
};

// telq-archive verify: the folder's calls against the recorders' ledgers. Exits 0 when every
// call is accounted for, 1 with any finding, 2 when it could not run (or not over everything).
int verify(const web::ServiceConfig& config, const VerifyOptions& options);

} // namespace telq::tools

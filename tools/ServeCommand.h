#pragma once
// telq-archive serve: the web archive's service. The pages (ArchiveService) behind the HTTP
// front, HTTPS with the settings' certificate or one made in the state folder, and a watcher
// that keeps the list up to the folder: inotify on a local folder, a rescan every few seconds
// on a share, and the alerts by mail and webhook ([Alerts]). SIGTERM and SIGINT stop it
// cleanly.
#include "web/ServiceConfig.h"

#include <string>

namespace telq::tools {

// Serves until a stop signal: 0 then; otherwise prints why it cannot serve and gives 1.
int serve(const web::ServiceConfig& config);

} // namespace telq::tools

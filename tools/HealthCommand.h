#pragma once
#include "web/ServiceConfig.h"

namespace telq::tools {

// The monitoring conventions' exit statuses (Nagios, Icinga, Zabbix).
enum HealthStatus { kHealthOk = 0, kHealthWarning = 1, kHealthCritical = 2, kHealthUnknown = 3 };

// telq-archive health: the recorders judged as the service judges them, from the folder's status
// records and calls and the state folder's index and kept conditions, without the service. One
// line in the plugin convention (with `json`, one JSON object); the status to exit with.
int health(const web::ServiceConfig& config, bool json);

} // namespace telq::tools

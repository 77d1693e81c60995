#pragma once

#include "ProcessLog.h"

#include <chrono>
#include <memory>

namespace korvane {

class PostgresConnection;
class PostgresProcessLog;

// One pass's use of the PostgreSQL log, on one connection taken from the
// log and handed back when the session ends.
std::unique_ptr<ProcessLogSession> makePostgresSession(PostgresProcessLog &log,
                                                       std::unique_ptr<PostgresConnection> connection,
                                                       std::chrono::milliseconds lease);

} // namespace korvane

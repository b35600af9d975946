// The ODBC driver manager's declarations. On Windows they rest on the system's base types, so
// windows.h comes first there; unixODBC brings its own.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

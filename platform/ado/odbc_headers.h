// The ODBC driver manager's headers: on Windows they need the system's base types before them.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include "host/test_mode.h"

#include <cstdio>
#include <string>

#include "base/log.h"
#include "config/config_store.h"
#include "db/db_connection.h"
#include "db/statements.h"

namespace {

// The named data source of the check: the settings' defaults fill the gaps in memory only, since a
// check of the settings must not rewrite them.
void useDataSource(ConfigStore& config, DbConnection& db) {
    struct Default {
        const char* key;
        const char* value;
    };
    static constexpr Default kDefaults[] = {
        {"db_user", "user"},
        {"db_dsn", "dsn"},
        {"db_password", "tamarind"},
    };
    for (const Default& d : kDefaults) {
        if (config.getString(d.key, "").empty()) {
            config.setString(d.key, d.value);
        }
    }
    db.user = config.getString("db_user", "");
    db.dataSource = config.getString("db_dsn", "");
    db.password = config.getString("db_password", "");
    std::printf(" using ->dsn:%s,user:%s,password:%s\r\n", db.dataSource.c_str(), db.user.c_str(),
                kPasswordMask);
}

// The connection string the tracker would use, with the same client-side bounds; shown masked.
void useConnectionString(const ConfigStore& config, const std::string& connectionString, DbConnection& db) {
    db.connectionString = withClientBounds(connectionString, config.getInt("db_call_bound", 0));
    std::printf(" using ->connstring:%s\r\n", maskConnectionString(connectionString).c_str());
}

}  // namespace

int runTestMode() {
    ConfigStore& config = theConfig();
    config.load(kConfigFileName);

    // The check tests the data source the tracker connects to: the connection string when one is set.
    DbConnection db;
    const std::string connectionString = config.getString("db_connstring", "");
    if (connectionString.empty()) {
        useDataSource(config, db);
    } else {
        useConnectionString(config, connectionString, db);
    }
    std::fflush(stdout);

    if (!succeeded(db.connect())) {
        const std::string reason(db.errorText());
        Log::write("Connect error:\r\n  %s", reason.c_str());
        return 1;
    }
    if (!succeeded(db.execute(SQL_STATS_TEST))) {
        const std::string reason(db.errorText());
        Log::write("Execute error:\r\n  %s", reason.c_str());
        return 1;
    }
    std::printf("Database test finished! %d", succeeded(db.fetch()) ? 1 : 0);
    std::fflush(stdout);
    return 1;
}

#include "host/test_mode.h"

#include <cstdio>
#include <string>

#include "base/log.h"
#include "config/config_store.h"
#include "db/db_connection.h"
#include "db/statements.h"

int runTestMode() {
    ConfigStore& config = theConfig();
    config.load(kConfigFileName);

    // Defaults fill the gaps in memory only: a check of the settings must not rewrite them.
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
    const std::string userName = config.getString("db_user", "");
    const std::string dataSourceName = config.getString("db_dsn", "");
    const std::string secret = config.getString("db_password", "");

    DbConnection db;
    db.dataSource = dataSourceName;
    db.user = userName;
    db.password = secret;
    std::printf(" using ->dsn:%s,user:%s,password:%s\r\n", dataSourceName.c_str(), userName.c_str(),
                kPasswordMask);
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

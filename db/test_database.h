// The database the db tests run against, the same cases on every engine: by default a fresh SQLite
// file made from sql/sqlite.sql and reached through the SQLite3 ODBC driver; with
// VOSSA_TEST_DB_CONNSTRING set (tests/db_postgresql_test.py does), that database instead, whose
// schema the caller has made. VOSSA_TEST_DB_ENGINE names the engine ("sqlite" or "postgresql").
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_connection.h"

namespace testdb {

inline std::string engine() {
    const char* value = std::getenv("VOSSA_TEST_DB_ENGINE");
    return value != nullptr && *value != '\0' ? value : "sqlite";
}

using ::succeeded;

// The statements of a schema file: comment lines dropped, split at ';'.
inline std::vector<std::string> schemaStatements(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("--", 0) != 0) {
            text << line << '\n';
        }
    }
    std::vector<std::string> statements;
    std::string all = text.str();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        std::string statement = all.substr(start, end - start);
        if (statement.find_first_not_of(" \t\r\n") != std::string::npos) {
            statements.push_back(statement);
        }
        start = end + 1;
    }
    return statements;
}

// The connection string of the database under test; makes the SQLite file on first use.
inline const std::string& connectionString() {
    static const std::string value = [] {
        if (const char* given = std::getenv("VOSSA_TEST_DB_CONNSTRING"); given != nullptr && *given) {
            return std::string(given);
        }
        char folder[] = "/tmp/vossa-db-test-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            return std::string();
        }
        const std::string file = std::string(folder) + "/vossa.db";
        const std::string connection = "DRIVER=SQLite3;SyncPragma=off;Database=" + file;
        DbConnection db;
        if (succeeded(db.connectWithString(connection))) {
            for (const std::string& statement : schemaStatements(VOSSA_SOURCE_DIR "/sql/sqlite.sql")) {
                db.execute(statement);
            }
        }
        return connection;
    }();
    return value;
}

// Each test starts connected, with both tables empty.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(connectionString().empty());
        ASSERT_TRUE(succeeded(db.connectWithString(connectionString()))) << db.errorText();
        ASSERT_TRUE(succeeded(db.execute("delete from statsTable"))) << db.errorText();
        ASSERT_TRUE(succeeded(db.execute("delete from metatable"))) << db.errorText();
        db.closeStatement();
    }

    // Runs a statement that must succeed.
    void run(const std::string& sql) {
        ASSERT_TRUE(succeeded(db.execute(sql))) << sql << "\n" << db.errorText();
    }

    // The first row of a query, every column as text; empty when there is no row.
    std::vector<std::string> firstRow(const std::string& sql, int columns) {
        std::vector<std::string> row;
        if (!succeeded(db.execute(sql)) || !succeeded(db.fetch())) {
            return row;
        }
        for (int column = 1; column <= columns; ++column) {
            row.push_back(db.columnText(column));
        }
        return row;
    }

    // The number of rows a query returns.
    int rowCount(const std::string& sql) {
        if (!succeeded(db.execute(sql))) {
            return -1;
        }
        int rows = 0;
        while (succeeded(db.fetch())) {
            ++rows;
        }
        return rows;
    }

    DbConnection db;
};

}  // namespace testdb

// The ODBC side of the recordset, kept apart from the component runtime's types: one connection
// through the driver manager, a query read whole into memory, the primary key of a table, and a
// statement with bound parameters. Failures return false with the driver's diagnostic text.
// Owns its handles; one thread at a time.
#pragma once

#include <string>
#include <vector>

namespace ado {

// One value of a row: null, or bytes with the kind they came as.
struct Value {
    enum Kind { Null, Integer, Text, Binary } kind = Null;
    std::string bytes;  // decimal digits for Integer, UTF-8 for Text
};

struct Column {
    std::string name;
    std::string baseTable;
    std::string baseColumn;
    Value::Kind kind = Value::Text;
};

class OdbcSession {
public:
    OdbcSession() = default;
    ~OdbcSession();
    OdbcSession(const OdbcSession&) = delete;
    OdbcSession& operator=(const OdbcSession&) = delete;

    bool Connect(const std::string& connectionString, std::string* error);
    // Runs a query with its parameters (the "?" in `sql`, in order) and reads every row.
    bool Query(const std::string& sql, const std::vector<const Value*>& parameters, std::vector<Column>* columns,
               std::vector<std::vector<Value>>* rows, std::string* error);
    // The primary key's column names in key order; empty when the table has none or it is unknown.
    std::vector<std::string> PrimaryKey(const std::string& table);
    bool Execute(const std::string& sql, const std::vector<const Value*>& parameters, long long* rowsChanged,
                 std::string* error);

private:
    void* env_ = nullptr;
    void* dbc_ = nullptr;
    bool connected_ = false;
};

}  // namespace ado

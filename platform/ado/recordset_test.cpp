// ADODB.Recordset against a real SQLite database through the unixODBC driver manager, created by
// ProgID through the component runtime after registering the library with regsvr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/ado/recordset.h"

namespace {

namespace fs = std::filesystem;

// Collects all the command prints, including the final newline, which is why the expected texts
// below end in "\n".
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Gives each test its own directory, registry file and database. Stored data is checked through a
// separate sqlite3 process, so the tests see what reached the file and not what the recordset
// holds in memory.
class Recordset : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart.
        dir_ = fs::temp_directory_path() /
               ("ado-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Set before the registration, because the regsvr process inherits it and must write to
        // this test's registry file.
        setenv("COMPONENT_REGISTRY", (dir_ / "components.reg").c_str(), 1);
        ASSERT_EQ(std::system((std::string(COM_REGSVR_PATH) + " -s " + ADO_LIBRARY).c_str()), 0);
        db_ = (dir_ / "site.db").string();
        // One table with a primary key and one without, for the two ways Update finds a row. The
        // statements stand in double quotes for the shell, so SQL texts use single ones.
        Sql("CREATE TABLE metatable (id INTEGER PRIMARY KEY, torrentlocalpath TEXT, data BLOB);"
            "CREATE TABLE nokey (name TEXT, data BLOB);"
            "INSERT INTO metatable VALUES (1, 'a.torrent', NULL), (2, 'it''s.torrent', x'00FF');"
            "INSERT INTO nokey VALUES ('n', NULL);");
        connection_ = "Driver=SQLite3;Database=" + db_;
        ASSERT_EQ(com::CreateObject("ADODB.Recordset", rs_.Out()), S_OK);
    }
    void TearDown() override {
        // Released first, so the recordset and its connection are gone before the database file is
        // removed.
        rs_.Reset();
        unsetenv("COMPONENT_REGISTRY");
        fs::remove_all(dir_);
    }
    std::string Sql(const std::string& sql) { return Shell("sqlite3 '" + db_ + "' \"" + sql + "\""); }

    // A negative lock type sends a missing argument, which exercises the default.
    HRESULT Open(const std::string& sql, LONG lockType = -1) {
        com::Variant source = com::Variant::Text(sql), conn = com::Variant::Text(connection_);
        com::Variant cursor = com::Variant::Missing();
        com::Variant lock = lockType < 0 ? com::Variant::Missing() : com::Variant::I4(lockType);
        return com::CallMethod(rs_.get(), "Open", {&source, &conn, &cursor, &lock}, nullptr);
    }
    // Uses EXPECT because ASSERT returns without a value and so fits only void functions.
    com::Variant Field(int index) {
        com::Variant fields, field, i = com::Variant::I4(index);
        EXPECT_EQ(com::GetProperty(rs_.get(), "Fields", &fields), S_OK);
        EXPECT_EQ(com::CallMethod(fields.pdispVal, "Item", {&i}, &field), S_OK);
        return field;
    }
    HRESULT Append(const com::Variant& field, const std::string& bytes) {
        com::Variant chunk = com::Variant::Bytes(std::as_bytes(std::span(bytes.data(), bytes.size())));
        return com::CallMethod(field.pdispVal, "AppendChunk", {&chunk}, nullptr);
    }
    HRESULT Call(const char* member) { return com::CallMethod(rs_.get(), member, {}, nullptr); }

    fs::path dir_;
    std::string db_;
    std::string connection_;
    com::Ptr<IDispatch> rs_;
};

TEST_F(Recordset, ReadsFieldsByIndexAndName) {
    // The index follows the select list, not the table: id is 1 here although it is the table's
    // first column.
    ASSERT_EQ(Open("SELECT torrentlocalpath, id, data FROM metatable ORDER BY id"), S_OK);
    com::Variant value;
    ASSERT_EQ(com::GetProperty(Field(0).pdispVal, "Value", &value), S_OK);
    EXPECT_EQ(value.Utf8(), "a.torrent");
    ASSERT_EQ(com::GetProperty(Field(1).pdispVal, "Value", &value), S_OK);
    // The id fits 32 bits, so it arrives as a number and not as text.
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 1);
    ASSERT_EQ(com::GetProperty(Field(2).pdispVal, "Value", &value), S_OK);
    EXPECT_EQ(value.vt, VT_NULL);
    ASSERT_EQ(Call("MoveNext"), S_OK);
    ASSERT_EQ(com::GetProperty(Field(0).pdispVal, "Value", &value), S_OK);
    EXPECT_EQ(value.Utf8(), "it's.torrent");
    ASSERT_EQ(com::GetProperty(Field(2).pdispVal, "Value", &value), S_OK);
    EXPECT_EQ(com::BytesOf(value.parray).size(), 2u);
    // Upper case on purpose: the column is called id, and names match regardless of case.
    com::Variant fields, name = com::Variant::Text("ID"), field;
    ASSERT_EQ(com::GetProperty(rs_.get(), "Fields", &fields), S_OK);
    ASSERT_EQ(com::CallMethod(fields.pdispVal, "Item", {&name}, &field), S_OK);
    ASSERT_EQ(com::GetProperty(field.pdispVal, "Value", &value), S_OK);
    EXPECT_EQ(value.lVal, 2);
    ASSERT_EQ(Call("MoveNext"), S_OK);
    ASSERT_EQ(com::GetProperty(rs_.get(), "EOF", &value), S_OK);
    EXPECT_EQ(value.boolVal, VARIANT_TRUE);
    // Getting a Field needs no current row, only reading its value does, so the error comes from
    // Value.
    EXPECT_EQ(com::GetProperty(Field(0).pdispVal, "Value", &value), ScriptError(adErrNoCurrentRecord));
    ASSERT_EQ(Call("Close"), S_OK);
}

TEST_F(Recordset, ChunksAreStoredByUpdateByteForByte) {
    ASSERT_EQ(com::PutProperty(rs_.get(), "CursorLocation", com::Variant::I4(adUseClient)), S_OK);
    ASSERT_EQ(Open("SELECT data FROM metatable WHERE id=1", adLockOptimistic), S_OK);
    com::Variant field = Field(0);
    // An explicit null first, so that the first chunk has to replace it and the later ones add to
    // it.
    ASSERT_EQ(com::PutProperty(field.pdispVal, "Value", com::Variant::Null()), S_OK);
    std::string bytes;
    // Seven and 256 share no factor, so the low byte runs through all 256 values, zero included. A
    // text conversion or a stop at a zero byte would show.
    for (int i = 0; i < 10000; ++i) bytes.push_back(char(i * 7));
    ASSERT_EQ(Append(field, bytes.substr(0, 4096)), S_OK);
    ASSERT_EQ(Append(field, bytes.substr(4096, 4096)), S_OK);
    // The last piece is 10000 - 8192 = 1808 bytes, so chunks of unequal size are joined too.
    ASSERT_EQ(Append(field, bytes.substr(8192)), S_OK);
    ASSERT_EQ(Call("Update"), S_OK);
    ASSERT_EQ(Call("Close"), S_OK);
    // The type shows that the value was bound as binary, since SQLite would also keep text in a
    // BLOB column.
    EXPECT_EQ(Sql("SELECT length(data), typeof(data) FROM metatable WHERE id=1;"), "10000|blob\n");
    std::string hex;
    char h[3];
    for (unsigned char c : bytes) {
        std::snprintf(h, sizeof h, "%02X", c);
        hex += h;
    }
    EXPECT_EQ(Sql("SELECT hex(data) FROM metatable WHERE id=1;"), hex + "\n");
    // The key is not in the result, so this row is kept out only by the query's own id=1.
    EXPECT_EQ(Sql("SELECT hex(data) FROM metatable WHERE id=2;"), "00FF\n");
}

TEST_F(Recordset, WithoutItsKeyTheRowIsFoundByValuesAndTheQuerysCondition) {
    ASSERT_EQ(Open("SELECT name, data FROM nokey", adLockOptimistic), S_OK);
    // The length is given because the literal would otherwise end at its leading zero byte. The
    // query has no WHERE, so the row is found by name = 'n' and data IS NULL alone.
    ASSERT_EQ(Append(Field(1), std::string("\0a", 2)), S_OK);
    ASSERT_EQ(Call("Update"), S_OK);
    EXPECT_EQ(Sql("SELECT hex(data) FROM nokey;"), "0061\n");
    ASSERT_EQ(Call("Close"), S_OK);

    // Only the stored field selected, by a condition on the key.
    ASSERT_EQ(Open("select data from metatable where (id = 2) order by id", adLockOptimistic), S_OK);
    ASSERT_EQ(Append(Field(0), "new"), S_OK);
    ASSERT_EQ(Call("Update"), S_OK);
    ASSERT_EQ(Call("Close"), S_OK);
    // 6E6577 is "new" in hex. The first row keeps its null.
    EXPECT_EQ(Sql("SELECT quote(data) FROM metatable ORDER BY id;"), "NULL\nX'6E6577'\n");

    // A condition that matches two rows cannot locate one.
    Sql("INSERT INTO nokey VALUES ('n', x'0061');");
    ASSERT_EQ(Open("SELECT data FROM nokey WHERE name='n'", adLockOptimistic), S_OK);
    ASSERT_EQ(Append(Field(0), "x"), S_OK);
    EXPECT_EQ(Call("Update"), E_FAIL);
    EXPECT_EQ(Sql("SELECT hex(data) FROM nokey;"), "0061\n0061\n");
}

TEST_F(Recordset, RefusesWhatADORefuses) {
    // The default lock type is read-only.
    ASSERT_EQ(Open("SELECT data FROM metatable WHERE id=1"), S_OK);
    // The lock type is checked when the value is set, not first at Update.
    EXPECT_EQ(com::PutProperty(Field(0).pdispVal, "Value", com::Variant::Null()), ScriptError(adErrFeatureNotAvailable));
    // The refused call leaves the first result open, so the Close after it succeeds.
    EXPECT_EQ(Open("SELECT 1"), ScriptError(adErrObjectOpen));
    ASSERT_EQ(Call("Close"), S_OK);
    EXPECT_EQ(Call("Close"), ScriptError(adErrObjectClosed));

    // Close with an edit pending fails and stores nothing.
    ASSERT_EQ(Open("SELECT data FROM metatable WHERE id=1", adLockOptimistic), S_OK);
    ASSERT_EQ(Append(Field(0), "lost"), S_OK);
    EXPECT_EQ(Call("Close"), ScriptError(adErrIllegalOperation));
    EXPECT_EQ(Sql("SELECT data IS NULL FROM metatable WHERE id=1;"), "1\n");
    // Storing the edit empties the pending list, which lets Close through.
    ASSERT_EQ(Call("Update"), S_OK);
    ASSERT_EQ(Call("Close"), S_OK);

    // No current record.
    ASSERT_EQ(Open("SELECT data FROM metatable WHERE id=99", adLockOptimistic), S_OK);
    EXPECT_EQ(Append(Field(0), "x"), ScriptError(adErrNoCurrentRecord));
    ASSERT_EQ(Call("Close"), S_OK);
}

TEST_F(Recordset, DriverErrorsCarryTheDiagnostic) {
    EXPECT_EQ(Open("SELECT x FROM nowhere"), E_FAIL);
    com::ErrorInfo info;
    // The driver's text names the missing table, which shows that it reaches the caller unchanged
    // enough to be useful.
    ASSERT_TRUE(com::GetErrorInfo(&info));
    EXPECT_NE(info.description.find("nowhere"), std::string::npos) << info.description;
    connection_ = "Driver=NoSuchDriver;Database=x";
    // Possible without a Close, because the failed Open before it left the recordset closed.
    EXPECT_EQ(Open("SELECT 1"), E_FAIL);
    ASSERT_TRUE(com::GetErrorInfo(&info));
    // Searching backwards from position 0 can match only there, so this checks that the text
    // begins with "connect".
    EXPECT_EQ(info.description.rfind("connect", 0), 0u);
}

}  // namespace

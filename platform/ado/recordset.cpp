/*
 * Serves database rows to late-bound callers through three kinds of object whose calls arrive by
 * member number in Invoke. Opening a recordset reads the whole result into memory, and an index
 * marks the current row. Field objects hold only a column number and go back to their recordset
 * for each read or write, so edits gather there until Update. Update turns them into one
 * parameterized UPDATE and copies them into the stored row once the database has taken them. The
 * exported functions at the end let the component runtime create, register and unload the library.
 */
#include "platform/ado/recordset.h"

#include <strings.h>

#include <cctype>
#include <string_view>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/ado/odbc_session.h"

#define ADO_EXPORT COM_ENTRY_POINT

namespace {

// Passed to the base class of the three object types and read by DllCanUnloadNow, so a new object
// type here must pass it too, or it would not be counted there.
std::atomic<long> liveObjects{0};
std::atomic<long> serverLocks{0};

constexpr const char* kSource = "ADODB.Recordset";
constexpr const char* kProviderSource = "ODBC";

// Pairs an ADO error number with its text and reports both under kSource. A number without a case
// is still reported, with an empty text.
HRESULT AdoError(int number) {
    const char* text = "";
    switch (number) {
        case adErrNoCurrentRecord:
            text = "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a "
                   "current record.";
            break;
        case adErrInvalidArgument:
            text = "Arguments are of the wrong type, are out of acceptable range, or are in conflict with one another.";
            break;
        case adErrIllegalOperation: text = "Operation is not allowed in this context."; break;
        case adErrFeatureNotAvailable:
            text = "Current Recordset does not support updating. This may be a limitation of the provider, or of the "
                   "selected locktype.";
            break;
        case adErrItemNotFound:
            text = "Item cannot be found in the collection corresponding to the requested name or ordinal.";
            break;
        case adErrObjectClosed: text = "Operation is not allowed when the object is closed."; break;
        case adErrObjectOpen: text = "Operation is not allowed when the object is open."; break;
        default: break;
    }
    return com::ReportError(ScriptError(number), kSource, text);
}

// For failures of the driver or of locating a row: the caller gets E_FAIL, and the text carries
// the detail.
HRESULT ProviderError(const std::string& text) { return com::ReportError(E_FAIL, kProviderSource, text); }

using ado::Column;
using ado::Value;

// Fills `out` without freeing what it held, so callers pass an empty variant. On failure it is
// left as VT_EMPTY.
HRESULT ToVariant(const Value& v, VARIANT* out) {
    VariantInit(out);
    switch (v.kind) {
        case Value::Null: out->vt = VT_NULL; return S_OK;
        case Value::Integer: {
            long long n = std::strtoll(v.bytes.c_str(), nullptr, 10);
            // VT_I4 holds 32 bits, so a larger integer goes out as its decimal text rather than
            // cut short: 2147483647 is returned as a number, 2147483648 as the string
            // "2147483648".
            if (n >= INT32_MIN && n <= INT32_MAX) {
                out->vt = VT_I4;
                out->lVal = LONG(n);
                return S_OK;
            }
            out->vt = VT_BSTR;
            out->bstrVal = com::BstrFromUtf8(v.bytes);
            return S_OK;
        }
        case Value::Text:
            out->vt = VT_BSTR;
            out->bstrVal = com::BstrFromUtf8(v.bytes);
            return S_OK;
        case Value::Binary:
            // The type is set only after the array exists, so a failed allocation never leaves a
            // variant that claims to hold one. The length comes from the string's size, so zero
            // bytes are kept.
            out->parray = com::ByteArrayFrom(std::as_bytes(std::span(v.bytes.data(), v.bytes.size())));
            if (out->parray == nullptr) return E_OUTOFMEMORY;
            out->vt = VT_ARRAY | VT_UI1;
            return S_OK;
    }
    return E_UNEXPECTED;
}

// Reduces a caller's variant to the four kinds of Value. VT_EMPTY counts as null, byte arrays keep
// every byte, small integer types and booleans become decimal digits, and the remaining types go
// through their text form.
HRESULT FromVariant(const VARIANT& in, Value* out) {
    // VariantCopyInd follows a by-reference argument, so the type checks below see the value
    // itself and not a reference to it.
    com::Variant plain;
    // Windows declares the source without const; it is only read.
    HRESULT hr = VariantCopyInd(&plain, const_cast<VARIANT*>(&in));
    if (FAILED(hr)) return hr;
    if (plain.vt == VT_NULL || plain.vt == VT_EMPTY) {
        *out = Value{};
    } else if (plain.vt == (VT_ARRAY | VT_UI1)) {
        auto bytes = com::BytesOf(plain.parray);
        *out = Value{Value::Binary, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
    } else if (plain.vt == VT_I2 || plain.vt == VT_I4 || plain.vt == VT_UI1 || plain.vt == VT_BOOL) {
        com::Variant n;
        hr = VariantChangeType(&n, &plain, 0, VT_I4);
        if (FAILED(hr)) return hr;
        *out = Value{Value::Integer, std::to_string(n.lVal)};
    } else {
        com::Variant text;
        hr = VariantChangeType(&text, &plain, 0, VT_BSTR);
        // A type with no text form is reported as a wrong argument, not with the conversion's own
        // code.
        if (FAILED(hr)) return AdoError(adErrInvalidArgument);
        *out = Value{Value::Text, com::Utf8FromBstr(text.bstrVal)};
    }
    return S_OK;
}

// Matches a keyword regardless of case, and only as a whole word. In "somewhere" the letters at 4
// match WHERE, but the "e" before them is no boundary, so the result is false. `at` must not
// exceed the length of `sql`.
bool IsWordAt(std::string_view sql, std::size_t at, std::string_view word) {
    if (at + word.size() > sql.size() || strncasecmp(sql.data() + at, word.data(), word.size()) != 0) return false;
    auto boundary = [](char c) { return !(std::isalnum(static_cast<unsigned char>(c)) || c == '_'); };
    return (at == 0 || boundary(sql[at - 1])) && (at + word.size() == sql.size() || boundary(sql[at + word.size()]));
}

// The condition after the top-level WHERE of a query, up to GROUP BY, ORDER BY or LIMIT; empty when
// there is none. Quoted texts and parentheses are skipped.
std::string WhereClause(std::string_view sql) {
    std::size_t begin = std::string_view::npos, end = sql.size();
    int depth = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            std::size_t close = sql.find(c, i + 1);
            // A doubled quote stands for one quote inside the text, so the search goes on behind
            // the pair. In 'it''s' the quote after "it" is followed by another, and the last one
            // closes the text.
            while (close != std::string_view::npos && close + 1 < sql.size() && sql[close + 1] == c)
                close = sql.find(c, close + 2);
            // With an unclosed quote the rest cannot be told apart from text, so no condition is
            // returned.
            if (close == std::string_view::npos) return {};
            i = close;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // Only words at depth 0 belong to the query itself; a WHERE inside a subquery in
            // parentheses is passed over.
            --depth;
        } else if (depth == 0 && begin == std::string_view::npos && IsWordAt(sql, i, "WHERE")) {
            // Five is the length of WHERE. Later matches are ignored because `begin` is already
            // set.
            begin = i + 5;
        } else if (depth == 0 && begin != std::string_view::npos &&
                   (IsWordAt(sql, i, "GROUP") || IsWordAt(sql, i, "ORDER") || IsWordAt(sql, i, "LIMIT"))) {
            end = i;
            break;
        }
    }
    if (begin == std::string_view::npos) return {};
    // A trailing semicolon has to go, since Update puts the condition in parentheses. "select data
    // from metatable where (id = 2) order by id" gives " (id = 2)".
    std::string condition(sql.substr(begin, end - begin));
    while (!condition.empty() && (condition.back() == ' ' || condition.back() == ';')) condition.pop_back();
    return condition;
}

// Declared ahead because Field and Fields point to it while it creates Fields. Their methods are
// defined below the class, where its members are known.
class Recordset;

// Stores a column number and no row, so the same object gives the new row's value after MoveNext.
class Field final : public com::Object<IDispatch> {
public:
    Field(Recordset* owner, std::size_t column);
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* argErr) override;

private:
    com::Ptr<Recordset> owner_;
    std::size_t column_;
};

// Holds no rows or columns of its own; count, names and the open state are asked of the recordset
// on each call.
class Fields final : public com::Object<IDispatch> {
public:
    explicit Fields(Recordset* owner);
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* argErr) override;

private:
    com::Ptr<Recordset> owner_;
};

// Item and Value share DISPID_VALUE, the number Automation uses for an object's default member.
// They do not clash, because each object type has its own member table and its own Invoke. Within
// one table the numbers must stay distinct.
enum : DISPID {
    kCursorLocation = 1, kOpen, kClose, kUpdate, kEOF, kMoveNext, kFields,
    kCount = 20, kItem = DISPID_VALUE,
    kName = 30, kAppendChunk, kValue = DISPID_VALUE,
};
constexpr com::DispMember kRecordsetMembers[] = {
    {"CursorLocation", kCursorLocation}, {"Open", kOpen},         {"Close", kClose}, {"Update", kUpdate},
    {"EOF", kEOF},                       {"MoveNext", kMoveNext}, {"Fields", kFields},
};
constexpr com::DispMember kFieldsMembers[] = {{"Count", kCount}, {"Item", kItem}};
constexpr com::DispMember kFieldMembers[] = {{"Value", kValue}, {"Name", kName}, {"AppendChunk", kAppendChunk}};

class Recordset final : public com::Object<IDispatch> {
public:
    Recordset() : Object(IID_AdoRecordset, kRecordsetMembers, &liveObjects) {}

    HRESULT Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* argErr) override {
        const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
        HRESULT hr = DISP_E_MEMBERNOTFOUND;
        com::Variant a, b, c;
        switch (member) {
            case kCursorLocation:
                if (put) {
                    VARIANT* value = com::PutValue(params);
                    // The value is converted before the state is checked, so a value that is no
                    // number gives a conversion error even on an open recordset.
                    hr = value ? VariantChangeType(&a, value, 0, VT_I4) : DISP_E_PARAMNOTOPTIONAL;
                    if (SUCCEEDED(hr)) hr = open_ ? AdoError(adErrObjectOpen) : S_OK;
                    // Kept to be read back; Open holds the rows in memory whatever is set here.
                    if (SUCCEEDED(hr)) cursorLocation_ = a.lVal;
                } else {
                    hr = S_OK;
                    ReturnLong(cursorLocation_, result);
                }
                break;
            case kOpen: {
                hr = com::ArgAs(params, 0, VT_BSTR, &a, argErr);
                if (SUCCEEDED(hr)) hr = com::ArgAs(params, 1, VT_BSTR, &b, argErr);
                LONG lockType = adLockReadOnly;
                // Argument 2, the cursor type, is not read. A lock type that is left out or given
                // as -1 keeps the read-only default.
                if (SUCCEEDED(hr) && com::ArgGiven(params, 3)) {
                    hr = com::ArgAs(params, 3, VT_I4, &c, argErr);
                    if (SUCCEEDED(hr) && c.lVal != -1) lockType = c.lVal;
                }
                if (SUCCEEDED(hr)) hr = Open(com::Utf8FromBstr(a.bstrVal), com::Utf8FromBstr(b.bstrVal), lockType);
                break;
            }
            case kClose: hr = Close(); break;
            case kUpdate: hr = Update(); break;
            case kEOF:
                hr = open_ ? S_OK : AdoError(adErrObjectClosed);
                if (SUCCEEDED(hr) && result) {
                    VariantClear(result);
                    result->vt = VT_BOOL;
                    result->boolVal = AtEnd() ? VARIANT_TRUE : VARIANT_FALSE;
                }
                break;
            case kMoveNext:
                // Moving on from the end is refused, so row_ never passes rows_.size(). From the
                // last of two rows it goes from 1 to 2, and EOF becomes true.
                hr = !open_ ? AdoError(adErrObjectClosed) : AtEnd() ? AdoError(adErrNoCurrentRecord) : S_OK;
                // Leaving an edited row stores it first. If that fails, row_ stays, so the pending
                // edits still belong to the current row.
                if (SUCCEEDED(hr) && !pending_.empty()) hr = Update();
                if (SUCCEEDED(hr)) ++row_;
                break;
            case kFields:
                hr = S_OK;
                if (result) {
                    VariantClear(result);
                    result->vt = VT_DISPATCH;
                    // A new object for each call. This works on a closed recordset too; the
                    // refusal comes when the Fields object is used.
                    result->pdispVal = new Fields(this);
                }
                break;
            default: break;
        }
        return com::InvokeResult(hr, excep);
    }

    static void ReturnLong(LONG value, VARIANT* result) {
        if (!result) return;
        VariantClear(result);
        result->vt = VT_I4;
        result->lVal = value;
    }

    // Reads into locals and takes them over only after both steps succeeded, so a failed Open
    // leaves the recordset closed and ready for another try.
    HRESULT Open(const std::string& source, const std::string& connectionString, LONG lockType) {
        if (open_) return AdoError(adErrObjectOpen);
        auto session = std::make_unique<ado::OdbcSession>();
        std::string error;
        std::vector<Column> columns;
        std::vector<std::vector<Value>> rows;
        if (!session->Connect(connectionString, &error) || !session->Query(source, {}, &columns, &rows, &error))
            return ProviderError(error);
        session_ = std::move(session);
        // Kept for Update, which takes the WHERE condition from it when the key is not in the
        // result.
        source_ = source;
        columns_ = std::move(columns);
        rows_ = std::move(rows);
        row_ = 0;
        lockType_ = lockType;
        pending_.clear();
        open_ = true;
        return S_OK;
    }

    HRESULT Close() {
        if (!open_) return AdoError(adErrObjectClosed);
        // As ADO: an edit in progress must be updated (or cancelled) before Close.
        if (!pending_.empty()) return AdoError(adErrIllegalOperation);
        session_.reset();
        columns_.clear();
        rows_.clear();
        open_ = false;
        return S_OK;
    }

    // True right after Open when the query returned no rows.
    bool AtEnd() const { return row_ >= rows_.size(); }

    // Checks that a field of the current row may be read (write = false) or changed.
    HRESULT CheckCurrent(bool write) {
        // The order decides which error is seen: a write past the end of a read-only recordset
        // reports the lock type, not the missing record.
        if (!open_) return AdoError(adErrObjectClosed);
        if (write && lockType_ == adLockReadOnly) return AdoError(adErrFeatureNotAvailable);
        if (AtEnd()) return AdoError(adErrNoCurrentRecord);
        return S_OK;
    }

    // A pending edit hides the stored value, so a caller reads back what it has set before Update.
    // `column` is not checked here; Fields takes care of the range when it creates a Field.
    HRESULT GetValue(std::size_t column, VARIANT* out) {
        HRESULT hr = CheckCurrent(false);
        if (FAILED(hr)) return hr;
        for (const auto& p : pending_)
            if (p.column == column) return ToVariant(p.value, out);
        return ToVariant(rows_[row_][column], out);
    }

    HRESULT SetValue(std::size_t column, const Value& value) {
        HRESULT hr = CheckCurrent(true);
        if (FAILED(hr)) return hr;
        Pending& p = PendingFor(column);
        p.value = value;
        // The next AppendChunk then starts afresh instead of adding to this value.
        p.chunked = false;
        return S_OK;
    }

    // The first chunk after the value was set replaces it; later chunks add to it.
    HRESULT AppendChunk(std::size_t column, const VARIANT& data) {
        HRESULT hr = CheckCurrent(true);
        if (FAILED(hr)) return hr;
        Value chunk;
        hr = FromVariant(data, &chunk);
        if (FAILED(hr)) return hr;
        Pending& p = PendingFor(column);
        // The kind is taken from the column, since the value being replaced may be null. A text
        // chunk for a binary column is thus stored as its UTF-8 bytes, and a null chunk leaves an
        // empty value, not a null.
        if (!p.chunked) p.value = Value{columns_[column].kind, ""};
        p.value.bytes += chunk.bytes;
        p.chunked = true;
        return S_OK;
    }

    // Builds the SET list from pending_ and the WHERE part from the row as last read. On failure
    // the edits stay pending, so the call can be repeated.
    HRESULT Update() {
        if (!open_) return AdoError(adErrObjectClosed);
        if (pending_.empty()) return S_OK;
        if (lockType_ == adLockReadOnly) return AdoError(adErrFeatureNotAvailable);
        if (AtEnd()) return AdoError(adErrNoCurrentRecord);
        // One UPDATE changes one table, so all edited columns must come from the same one. A
        // column without a base table, such as a computed one, cannot be written.
        const std::string table = columns_[pending_.front().column].baseTable;
        if (table.empty()) return AdoError(adErrFeatureNotAvailable);
        for (const auto& p : pending_)
            if (columns_[p.column].baseTable != table) return AdoError(adErrFeatureNotAvailable);

        std::vector<const Value*> parameters;
        std::string sql = "UPDATE " + Quote(table) + " SET ";
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            sql += (i ? ", " : "") + Quote(columns_[pending_[i].column].baseColumn) + "=?";
            // Points into pending_, which must not change before Execute has run.
            parameters.push_back(&pending_[i].value);
        }
        // The row is found by its primary key when the result holds it; else by all its original values
        // together with the condition of the query that selected it, which must then match one row only.
        bool keyed = false;
        // Taken from rows_, not from pending_: if the key itself was edited, the row is still
        // found under its old value.
        std::vector<std::size_t> key = KeyColumns(table, &keyed);
        std::string where;
        std::vector<const Value*> whereParameters;
        const auto& row = rows_[row_];
        for (std::size_t k : key) {
            where += (where.empty() ? "" : " AND ") + Quote(columns_[k].baseColumn);
            // In SQL a comparison with NULL is never true, so "=?" would miss the row. IS NULL
            // takes no parameter, hence none is added.
            if (row[k].kind == Value::Null) {
                where += " IS NULL";
            } else {
                where += "=?";
                whereParameters.push_back(&row[k]);
            }
        }
        if (!keyed) {
            std::string condition = WhereClause(source_);
            // The parentheses keep an OR in the condition from escaping the AND: x=? AND (a=1 OR
            // b=2).
            if (!condition.empty()) where += (where.empty() ? "(" : " AND (") + condition + ")";
        }
        if (where.empty()) return ProviderError("Insufficient key column information for updating or refreshing.");
        if (!keyed) {
            std::vector<Column> countColumns;
            std::vector<std::vector<Value>> count;
            std::string error;
            // Counts before writing, because original values may fit several rows and the UPDATE
            // would change them all. The same text and parameters serve both statements.
            if (!session_->Query("SELECT COUNT(*) FROM " + Quote(table) + " WHERE " + where, whereParameters,
                                 &countColumns, &count, &error))
                return ProviderError(error);
            if (count.size() != 1 || count[0].empty() || count[0][0].bytes != "1")
                return ProviderError("Insufficient key column information for updating or refreshing.");
        }
        sql += " WHERE " + where;
        // Parameters are bound by position, and SET stands before WHERE, so its values come first.
        parameters.insert(parameters.end(), whereParameters.begin(), whereParameters.end());
        std::string error;
        long long changed = 0;
        if (!session_->Execute(sql, parameters, &changed, &error)) return ProviderError(error);
        if (changed == 0)
            return com::ReportError(adErrRowNotFound, kSource,
                                    "Row cannot be located for updating. Some values may have been changed since it "
                                    "was last read.");
        // Later reads see the stored values, and a second Update on this row searches with them.
        // This must come before pending_ is cleared.
        for (const auto& p : pending_) rows_[row_][p.column] = p.value;
        pending_.clear();
        return S_OK;
    }

    std::size_t ColumnCount() const { return columns_.size(); }
    const std::string& ColumnName(std::size_t i) const { return columns_[i].name; }
    bool Open() const { return open_; }

private:
    // One edited column of the current row. `chunked` tells whether the value was built by
    // AppendChunk and may be added to.
    struct Pending {
        std::size_t column;
        Value value;
        bool chunked = false;
    };

    // Keeps one entry per column, so no column appears twice in the SET list. The reference is
    // good only until another entry is added.
    Pending& PendingFor(std::size_t column) {
        for (auto& p : pending_)
            if (p.column == column) return p;
        pending_.push_back(Pending{column, rows_[row_][column]});
        return pending_.back();
    }

    // Makes an SQL identifier, doubling quotes within it: a"b becomes "a""b". Names cannot be
    // bound as parameters, so they go into the statement this way.
    static std::string Quote(const std::string& name) {
        std::string out = "\"";
        for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        return out + "\"";
    }

    // The primary key's columns when the result holds all of them (*keyed), else every column of the table.
    std::vector<std::size_t> KeyColumns(const std::string& table, bool* keyed) {
        std::vector<std::size_t> key;
        for (const std::string& name : session_->PrimaryKey(table)) {
            std::size_t found = columns_.size();
            for (std::size_t i = 0; i < columns_.size(); ++i)
                if (columns_[i].baseTable == table && columns_[i].baseColumn == name) found = i;
            // Part of a key is not enough to tell rows apart. With a key of (a, b) and only a in
            // the result, what was collected is dropped and every column of the table is used.
            if (found == columns_.size()) {
                key.clear();
                break;
            }
            key.push_back(found);
        }
        *keyed = !key.empty();
        if (*keyed) return key;
        for (std::size_t i = 0; i < columns_.size(); ++i)
            if (columns_[i].baseTable == table) key.push_back(i);
        return key;
    }

    LONG cursorLocation_ = adUseServer;
    LONG lockType_ = adLockReadOnly;
    bool open_ = false;
    std::unique_ptr<ado::OdbcSession> session_;
    std::string source_;
    std::vector<Column> columns_;
    std::vector<std::vector<Value>> rows_;
    // Index into rows_; equal to its size at the end.
    std::size_t row_ = 0;
    std::vector<Pending> pending_;
};

Fields::Fields(Recordset* owner) : Object(IID_AdoFields, kFieldsMembers, &liveObjects), owner_(owner) {}

HRESULT Fields::Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                       UINT* argErr) {
    HRESULT hr = DISP_E_MEMBERNOTFOUND;
    if (!owner_->Open()) {
        hr = AdoError(adErrObjectClosed);
    } else if (member == kCount) {
        hr = S_OK;
        Recordset::ReturnLong(LONG(owner_->ColumnCount()), result);
    } else if (member == kItem) {
        VARIANT* index = com::PositionalArg(params, 0);
        com::Variant plain, number;
        hr = index ? VariantCopyInd(&plain, index) : DISP_E_PARAMNOTOPTIONAL;
        std::size_t column = owner_->ColumnCount();
        // A string is taken as a name even if it holds digits; other types are converted to a
        // zero-based index. Names are compared without regard to case.
        if (SUCCEEDED(hr) && plain.vt == VT_BSTR) {
            std::string name = com::Utf8FromBstr(plain.bstrVal);
            for (std::size_t i = 0; i < owner_->ColumnCount(); ++i)
                if (strcasecmp(owner_->ColumnName(i).c_str(), name.c_str()) == 0) column = i;
        } else if (SUCCEEDED(hr)) {
            hr = com::ArgAs(params, 0, VT_I4, &number, argErr);
            // A negative index leaves `column` at the count, which the next check reports as not
            // found.
            if (SUCCEEDED(hr) && number.lVal >= 0) column = std::size_t(number.lVal);
        }
        if (SUCCEEDED(hr) && column >= owner_->ColumnCount()) hr = AdoError(adErrItemNotFound);
        if (SUCCEEDED(hr) && result) {
            VariantClear(result);
            result->vt = VT_DISPATCH;
            result->pdispVal = new Field(owner_.get(), column);
        }
    }
    return com::InvokeResult(hr, excep);
}

Field::Field(Recordset* owner, std::size_t column)
    : Object(IID_AdoField, kFieldMembers, &liveObjects), owner_(owner), column_(column) {}

HRESULT Field::Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                      UINT*) {
    HRESULT hr = DISP_E_MEMBERNOTFOUND;
    if (!owner_->Open()) {
        hr = AdoError(adErrObjectClosed);
    } else if (member == kValue && (flags & DISPATCH_PROPERTYPUT)) {
        VARIANT* value = com::PutValue(params);
        Value v;
        hr = value ? FromVariant(*value, &v) : DISP_E_PARAMNOTOPTIONAL;
        if (SUCCEEDED(hr)) hr = owner_->SetValue(column_, v);
    } else if (member == kValue) {
        com::Variant v;
        hr = owner_->GetValue(column_, &v);
        if (SUCCEEDED(hr) && result) {
            VariantClear(result);
            *result = v;
            // The plain struct copy handed the string or array to the caller. Resetting v without
            // freeing keeps its destructor from releasing what the caller now owns.
            VariantInit(&v);
        }
    } else if (member == kName) {
        hr = S_OK;
        if (result) {
            VariantClear(result);
            result->vt = VT_BSTR;
            result->bstrVal = com::BstrFromUtf8(owner_->ColumnName(column_));
        }
    } else if (member == kAppendChunk) {
        VARIANT* data = com::PositionalArg(params, 0);
        // The chunk goes to the recordset as it came; its conversion and the checks of state and
        // lock type happen there.
        hr = data ? owner_->AppendChunk(column_, *data) : DISP_E_PARAMNOTOPTIONAL;
    }
    return com::InvokeResult(hr, excep);
}

// One factory serves all requests for the class, and it is given the lock count that
// DllCanUnloadNow reads.
com::ClassFactory<Recordset> factory(&serverLocks);

}  // namespace

ADO_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    // The output is cleared before the class is checked, so a caller never finds a stale pointer
    // after a failure.
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_AdoRecordset) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, object);
}

// Both counts must be zero: unloading while an object lives would leave its callers with code that
// is gone.
ADO_EXPORT HRESULT DllCanUnloadNow() { return liveObjects == 0 && serverLocks == 0 ? S_OK : S_FALSE; }

ADO_EXPORT HRESULT DllRegisterServer() {
    return com::RegisterClass(CLSID_AdoRecordset, "ADODB.Recordset", "ADODB.Recordset",
                              com::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer)), "Both");
}

ADO_EXPORT HRESULT DllUnregisterServer() { return com::UnregisterClass(CLSID_AdoRecordset, "ADODB.Recordset"); }

// ADODB.Recordset over ODBC: a component library registered in the component runtime under that
// ProgID, for pages and components that store and read database fields. Late-bound only (IDispatch):
//   Recordset: CursorLocation (get/put), Open(Source, ActiveConnection, [CursorType], [LockType],
//              [Options]), EOF, MoveNext, Fields, Update, Close
//   Fields:    Count, Item(index or name) (the default member)
//   Field:     Value (get/put, the default member), Name, AppendChunk(bytes)
// Open runs the SQL through the ODBC driver manager with the connection string and holds the rows
// in memory (a client cursor). Changes are pending until Update writes them with one UPDATE of the
// row's base table, keyed by its primary key when the result holds it; otherwise by the row's
// original values and the query's own WHERE condition, which must then match exactly one row.
// Like ADO: the default lock type is read-only, and Close while an edit is pending fails.
#pragma once

#include "platform/com/com.h"

inline constexpr CLSID CLSID_AdoRecordset{0x5C1D3A90, 0x7E2B, 0x4F6A, {0x9C, 0x0D, 0x2B, 0x8E, 0x4A, 0x6F, 0x1C, 0x01}};
inline constexpr IID IID_AdoRecordset{0x5C1D3A91, 0x7E2B, 0x4F6A, {0x9C, 0x0D, 0x2B, 0x8E, 0x4A, 0x6F, 0x1C, 0x01}};
inline constexpr IID IID_AdoFields{0x5C1D3A92, 0x7E2B, 0x4F6A, {0x9C, 0x0D, 0x2B, 0x8E, 0x4A, 0x6F, 0x1C, 0x01}};
inline constexpr IID IID_AdoField{0x5C1D3A93, 0x7E2B, 0x4F6A, {0x9C, 0x0D, 0x2B, 0x8E, 0x4A, 0x6F, 0x1C, 0x01}};

// Error numbers ADO reports (as ScriptError(number)).
constexpr int adErrNoCurrentRecord = 3021;
constexpr int adErrInvalidArgument = 3001;
constexpr int adErrIllegalOperation = 3219;
constexpr int adErrFeatureNotAvailable = 3251;
constexpr int adErrItemNotFound = 3265;
constexpr int adErrObjectClosed = 3704;
constexpr int adErrObjectOpen = 3705;
// "Row cannot be located for updating."
constexpr HRESULT adErrRowNotFound = HRESULT(0x80040E38u);

constexpr LONG adUseServer = 2;
constexpr LONG adUseClient = 3;
constexpr LONG adLockReadOnly = 1;
constexpr LONG adLockOptimistic = 3;

// Per-thread error info: the number, source and description of the last error a component reported,
// read by the caller after a failed call (as the scripting language's Err object reads it).
// Each thread has its own record; reading it takes it away. On Windows the record is the system's error
// object (SetErrorInfo / ICreateErrorInfo), so any caller, a script engine too, reads it.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"

namespace com {

struct ErrorInfo {
    HRESULT number = S_OK;
    std::string source;       // UTF-8
    std::string description;  // UTF-8
};

void SetErrorInfo(HRESULT number, std::string_view source, std::string_view description);
// Takes the thread's record; false (and *out untouched) when none is set.
bool GetErrorInfo(ErrorInfo* out);
void ClearErrorInfo();
// Sets the record and returns `number`, for `return ReportError(...)` in a failing member.
HRESULT ReportError(HRESULT number, std::string_view source, std::string_view description);
// Sets the record for a runtime error of the scripting language with its usual text
// ("Subscript out of range" for 9, ...) and returns its HRESULT.
HRESULT ReportScriptError(int number, std::string_view source);
// The usual text of a scripting-language runtime error number; "Application-defined or
// object-defined error" for numbers it does not know.
std::string ScriptErrorText(int number);

}  // namespace com

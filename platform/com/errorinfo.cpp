/*
 * Builds the error reports that failing members return: ReportScriptError turns a scripting error
 * number into an HRESULT and a text, and ReportError stores them in the thread's record and hands
 * the HRESULT back.
 */
#include "platform/com/errorinfo.h"

namespace com {

HRESULT ReportError(HRESULT number, std::string_view source, std::string_view description) {
    SetErrorInfo(number, source, description);
    return number;
}

HRESULT ReportScriptError(int number, std::string_view source) {
    // For 9 this stores and returns 0x800A0009 with the text for a bad subscript.
    return ReportError(ScriptError(number), source, ScriptErrorText(number));
}

std::string ScriptErrorText(int number) {
    switch (number) {
        case 5: return "Invalid procedure call or argument";
        case 6: return "Overflow";
        case 7: return "Out of memory";
        case 9: return "Subscript out of range";
        case 13: return "Type mismatch";
        case 52: return "Bad file name or number";
        case 53: return "File not found";
        case 55: return "File already open";
        case 57: return "Device I/O error";
        case 58: return "File already exists";
        case 61: return "Disk full";
        case 70: return "Permission denied";
        case 75: return "Path/File access error";
        case 76: return "Path not found";
        case 91: return "Object variable or With block variable not set";
        case 424: return "Object required";
        case 429: return "ActiveX component can't create object";
        case 438: return "Object doesn't support this property or method";
        case 449: return "Argument not optional";
        // Unknown numbers, zero and negative ones included, end here, so the text is never empty.
        default: return "Application-defined or object-defined error";
    }
}

}  // namespace com

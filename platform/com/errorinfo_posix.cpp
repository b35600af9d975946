/*
 * Keeps one error record per thread: setting it overwrites the last one, and reading moves it out.
 */
#include "platform/com/errorinfo.h"

namespace com {
namespace {

struct Slot {
    bool set = false;
    ErrorInfo info;
};

thread_local Slot slot;

}  // namespace

void SetErrorInfo(HRESULT number, std::string_view source, std::string_view description) {
    slot.set = true;
    slot.info.number = number;
    slot.info.source.assign(source);
    slot.info.description.assign(description);
}

bool GetErrorInfo(ErrorInfo* out) {
    if (!slot.set) return false;
    *out = std::move(slot.info);
    // Moving leaves the strings unspecified, so the slot is replaced whole.
    slot = Slot{};
    return true;
}

void ClearErrorInfo() { slot = Slot{}; }

}  // namespace com

/*
 * Turns failing statements into a remembered error and keeps the one object they work on.
 * ErrorTrap::run executes a statement and, on failure, stores its error info over the previous
 * error. ReaderRef supplies the object, and when there is none it reports the creation error again
 * for each call, so the trap sees an ordinary failure.
 */
#include "torprobe/resume_next.h"

#include <cstdio>

#include "platform/unicode/utf8.h"

namespace torprobe {
namespace {

std::string hex(HRESULT hr) {
    // Eight digits and the terminating null.
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(hr));
    return digits;
}

}  // namespace

bool ErrorTrap::run(const std::function<HRESULT()>& statement) {
    // Error info left by an earlier statement must not be taken for this one's.
    com::ClearErrorInfo();
    const HRESULT hr = statement();
    if (SUCCEEDED(hr)) return true;
    com::ErrorInfo info;
    if (com::GetErrorInfo(&info) && !info.description.empty()) {
        last_ = RememberedError{hr, unicode::Utf16FromUtf8(info.description), unicode::Utf16FromUtf8(info.source)};
        // The source becomes the caption of the error box, so an empty one is replaced by the
        // program title.
        if (last_.source.empty()) last_.source = kProgramTitle16;
    } else {
        last_ = RememberedError{hr, unicode::Utf16FromUtf8("Automation error 0x" + hex(hr)), kProgramTitle16};
    }
    return false;
}

HRESULT ReaderRef::create() {
    object_.Reset();
    createError_ = CoCreateInstance(CLSID_TorrentReader, nullptr, CLSCTX_INPROC_SERVER, IID_ITorrentReader,
                                    object_.OutVoid());
    if (SUCCEEDED(createError_)) return createError_;
    com::ErrorInfo ignored;
    com::GetErrorInfo(&ignored);
    const std::string clsid = com::GuidToString(CLSID_TorrentReader);
    const std::string reason = createError_ == REGDB_E_CLASSNOTREG
                                   ? "TorrentReader " + clsid + " is not registered"
                                   : "TorrentReader " + clsid + " could not be created, 0x" + hex(createError_);
    createDescription_ = com::ScriptErrorText(429) + " (" + reason + ")";
    return reportCreateError();
}

HRESULT ReaderRef::reportCreateError() const {
    // An empty description means no creation has failed, so the object was simply not made: error
    // 91 instead of 429.
    if (createDescription_.empty()) return com::ReportScriptError(91, kProgramTitle);
    return com::ReportError(ScriptError(429), kProgramTitle, createDescription_);
}

HRESULT ReaderRef::call(const std::function<HRESULT(ITorrentReader*)>& member) {
    // The result can be ignored: the next line tests the object and reports the failure stored by
    // create().
    if (!object_ && creation_ == Creation::OnFirstUse) create();
    if (!object_) return reportCreateError();
    return member(object_.get());
}

}  // namespace torprobe

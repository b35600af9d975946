#include "torprobe/resume_next.h"

namespace torprobe {
namespace {

QString hex(HRESULT hr) { return QString::number(quint32(hr), 16).toUpper().rightJustified(8, QLatin1Char('0')); }

}  // namespace

bool ErrorTrap::run(const std::function<HRESULT()>& statement) {
    // Error info left by an earlier statement must not be taken for this one's.
    com::ClearErrorInfo();
    const HRESULT hr = statement();
    if (SUCCEEDED(hr)) return true;
    com::ErrorInfo info;
    if (com::GetErrorInfo(&info) && !info.description.empty()) {
        last_ = RememberedError{hr, QString::fromStdString(info.description), QString::fromStdString(info.source)};
        if (last_.source.isEmpty()) last_.source = kProgramTitle;
    } else {
        last_ = RememberedError{hr, QStringLiteral("Automation error 0x%1").arg(hex(hr)), kProgramTitle};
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
    const QString clsid = QString::fromStdString(com::GuidToString(CLSID_TorrentReader));
    const QString reason = createError_ == REGDB_E_CLASSNOTREG
                               ? QStringLiteral("TorrentReader %1 is not registered").arg(clsid)
                               : QStringLiteral("TorrentReader %1 could not be created, 0x%2").arg(clsid, hex(createError_));
    createDescription_ = QString::fromStdString(com::ScriptErrorText(429)) + " (" + reason + ")";
    return reportCreateError();
}

HRESULT ReaderRef::reportCreateError() const {
    if (createDescription_.isEmpty()) return com::ReportScriptError(91, kProgramTitle);
    return com::ReportError(ScriptError(429), kProgramTitle, createDescription_.toStdString());
}

HRESULT ReaderRef::call(const std::function<HRESULT(ITorrentReader*)>& member) {
    if (!object_ && creation_ == Creation::OnFirstUse) create();
    if (!object_) return reportCreateError();
    return member(object_.get());
}

}  // namespace torprobe

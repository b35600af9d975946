/*
 * Holds one page's request, response and scripting context as COM objects that answer through the
 * vtable and by member id. BinaryRead pulls body bytes from a reader callback, up to the declared
 * length, and hands them out as byte arrays. What components and the page write collects in one
 * string until Send puts it after the header lines. Components get the context through OnStartPage
 * and reach the other two objects from it; they stay referenced until End, which the destructor
 * also runs.
 */
#include "platform/asp/page.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "platform/win32/codepage.h"

namespace asp {
namespace {

// One enum serves all three objects, so an id names a single member and Invoke answers
// DISP_E_MEMBERNOTFOUND for another object's id.
enum : DISPID { kTotalBytes = 1, kBinaryRead = 2, kWrite = 3, kRequest = 4, kResponse = 5 };
constexpr com::DispMember kRequestMembers[] = {{"TotalBytes", kTotalBytes}, {"BinaryRead", kBinaryRead}};
constexpr com::DispMember kResponseMembers[] = {{"Write", kWrite}};
constexpr com::DispMember kContextMembers[] = {{"Request", kRequest}, {"Response", kResponse}};
constexpr const char* kSource = "Active Server Pages";

class Request final : public com::Object<IRequest> {
public:
    Request(Page::BodyReader reader, long long declared)
        : Object(IID_IRequest, kRequestMembers), reader_(std::move(reader)), declared_(declared) {}

    HRESULT get_TotalBytes(LONG* total) override {
        if (total == nullptr) return E_POINTER;
        // A LONG ends at 2147483647, so a declared length of 3000000000 reports error 6 instead of
        // a wrapped number.
        if (declared_ > std::numeric_limits<LONG>::max()) return com::ReportScriptError(6, kSource);
        *total = LONG(declared_);
        return S_OK;
    }

    HRESULT BinaryRead(VARIANT* count, VARIANT* data) override {
        if (count == nullptr || data == nullptr) return E_POINTER;
        // The conversion goes to a separate variant because the type of *count must survive: it
        // decides below how the number read is returned.
        com::Variant wanted;
        if (FAILED(VariantChangeType(&wanted, count, 0, VT_I4)) || wanted.lVal < 0)
            return com::ReportScriptError(5, kSource);
        // Caps the request at what is left of the declared length: with 10 declared and 4
        // consumed, a request for 100 becomes 6.
        long long want = std::min<long long>(wanted.lVal, declared_ - consumed_);
        std::string bytes;
        // The reader may return less than asked, so it is called until the wanted bytes are there
        // or it returns 0.
        while (want > 0 && static_cast<long long>(bytes.size()) < want) {
            char buffer[65536];
            std::size_t ask = std::size_t(std::min<long long>(sizeof buffer, want - static_cast<long long>(bytes.size())));
            std::size_t got = reader_(buffer, ask);
            if (got == 0) break;
            bytes.append(buffer, got);
        }
        // Counts the bytes that arrived, not those asked for, so the next call's cap follows the
        // real position in the body.
        consumed_ += static_cast<long long>(bytes.size());
        SAFEARRAY* array = com::ByteArrayFrom(std::as_bytes(std::span(bytes.data(), bytes.size())));
        if (array == nullptr) return E_OUTOFMEMORY;
        // Releases what the caller's variant held, such as the array of an earlier read; it must
        // therefore be an initialised variant.
        VariantClear(data);
        data->vt = VT_ARRAY | VT_UI1;
        data->parray = array;
        // The count is in and out: tell the caller how many bytes arrived.
        LONG read = LONG(bytes.size());
        // A count passed by reference is updated in the caller's variable, either a LONG or a
        // whole variant; a plain value is replaced in place.
        if (count->vt == (VT_BYREF | VT_I4)) {
            *count->plVal = read;
        } else if (count->vt == (VT_BYREF | VT_VARIANT) && count->pvarVal != nullptr) {
            VariantClear(count->pvarVal);
            count->pvarVal->vt = VT_I4;
            count->pvarVal->lVal = read;
        } else if ((count->vt & VT_BYREF) == 0) {
            VariantClear(count);
            count->vt = VT_I4;
            count->lVal = read;
        }
        return S_OK;
    }

    HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT*) override {
        HRESULT hr = DISP_E_MEMBERNOTFOUND;
        if (member == kTotalBytes) {
            LONG total = 0;
            hr = get_TotalBytes(&total);
            if (SUCCEEDED(hr) && result) {
                VariantClear(result);
                result->vt = VT_I4;
                result->lVal = total;
            }
        } else if (member == kBinaryRead) {
            VARIANT* count = com::PositionalArg(params, 0);
            com::Variant data;
            // The caller's own argument is passed on, not a copy, so a count given by reference
            // also receives the number read in a late-bound call.
            hr = count ? BinaryRead(count, &data) : DISP_E_PARAMNOTOPTIONAL;
            if (SUCCEEDED(hr) && result) {
                // Ownership of the array moves to the result: the structure is copied, then the
                // local is reset without freeing, which leaves a single owner.
                VariantClear(result);
                *static_cast<VARIANT*>(result) = data;
                VariantInit(&data);
            }
        }
        return com::InvokeResult(hr, excep);
    }

private:
    Page::BodyReader reader_;
    long long declared_;
    long long consumed_ = 0;
};

class Response final : public com::Object<IResponse> {
public:
    Response() : Object(IID_IResponse, kResponseMembers) {}

    HRESULT Write(VARIANT text) override {
        // The copy follows a by-reference argument to its value and is owned here, so each path
        // after a successful copy has to clear it.
        VARIANT plain;
        VariantInit(&plain);
        HRESULT hr = VariantCopyInd(&plain, &text);
        if (FAILED(hr)) return hr;
        // Null and Empty write nothing, as in ASP.
        if (plain.vt != VT_NULL && plain.vt != VT_EMPTY) {
            com::Variant converted;
            hr = VariantChangeType(&converted, &plain, 0, VT_BSTR);
            if (FAILED(hr)) {
                VariantClear(&plain);
                return com::ReportScriptError(13, kSource);
            }
            // Other types arrive here already turned into text, so the number 12 is appended as
            // the characters 12.
            output_ += win32::WideToAnsi(com::View(converted.bstrVal));
        }
        VariantClear(&plain);
        return S_OK;
    }

    HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO* excep, UINT*) override {
        HRESULT hr = DISP_E_MEMBERNOTFOUND;
        if (member == kWrite) {
            VARIANT* text = com::PositionalArg(params, 0);
            hr = text ? Write(*text) : DISP_E_PARAMNOTOPTIONAL;
        }
        return com::InvokeResult(hr, excep);
    }

    // Bytes already in the response's code page; Page appends to and reads this same string, which
    // keeps all writes in call order.
    std::string output_;
};

class ScriptingContext final : public com::Object<IScriptingContext> {
public:
    ScriptingContext(Request* request, Response* response)
        : Object(IID_IScriptingContext, kContextMembers), request_(request), response_(response) {}

    HRESULT get_Request(IRequest** request) override {
        if (request == nullptr) return E_POINTER;
        *request = request_.get();
        // The caller receives its own reference and must release it.
        request_->AddRef();
        return S_OK;
    }
    HRESULT get_Response(IResponse** response) override {
        if (response == nullptr) return E_POINTER;
        *response = response_.get();
        response_->AddRef();
        return S_OK;
    }
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO* excep, UINT*) override {
        HRESULT hr = DISP_E_MEMBERNOTFOUND;
        if (member == kRequest || member == kResponse) {
            hr = S_OK;
            if (result) {
                VariantClear(result);
                result->vt = VT_DISPATCH;
                // The two branches have different pointer types, so both are cast to IDispatch to
                // give the conditional one type.
                result->pdispVal = member == kRequest ? static_cast<IDispatch*>(request_.get())
                                                      : static_cast<IDispatch*>(response_.get());
                // Clearing a VT_DISPATCH variant releases its pointer, so the result needs a
                // reference of its own.
                result->pdispVal->AddRef();
            }
        }
        return com::InvokeResult(hr, excep);
    }

private:
    com::Ptr<Request> request_;
    com::Ptr<Response> response_;
};

// Whether the object has a member of that name (asked through IDispatch, as the ASP server does).
bool HasMember(IDispatch* object, const char16_t* name) {
    // GetIDsOfNames takes names as writable text, hence the copy; the id it finds is dropped,
    // since only success matters.
    std::u16string copy(name);
    LPOLESTR names[1] = {com::Ole(copy.data())};
    DISPID id = DISPID_UNKNOWN;
    return SUCCEEDED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
}

long long ContentLength() {
    const char* text = std::getenv("CONTENT_LENGTH");
    if (text == nullptr) return 0;
    std::string_view view(text);
    long long value = 0;
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    // The whole text must be one number: "12abc" parses as 12 but stops before the end, so it
    // counts as 0, as do a negative or an overflowing value.
    if (ec != std::errc() || end != view.data() + view.size() || value < 0) return 0;
    return value;
}

}  // namespace

class Page::Impl {
public:
    Impl(BodyReader reader, long long declared)
        : request(com::Ptr<Request>::Adopt(new Request(std::move(reader), declared))),
          response(com::Ptr<Response>::Adopt(new Response)),
          context(com::Ptr<ScriptingContext>::Adopt(new ScriptingContext(request.get(), response.get()))) {}

    // Members are initialised in this order, and the context is built from the other two, so it
    // has to stay declared after them.
    com::Ptr<Request> request;
    com::Ptr<Response> response;
    com::Ptr<ScriptingContext> context;
    std::vector<com::Ptr<IDispatch>> created;
};

std::unique_ptr<Page> Page::FromCgi() {
    return std::make_unique<Page>(
        [](char* buffer, std::size_t size) -> std::size_t {
            for (;;) {
                ssize_t got = read(STDIN_FILENO, buffer, size);
                if (got >= 0) return std::size_t(got);
                // A read interrupted by a signal is retried; another error looks like the end of
                // the input, and BinaryRead then returns what it has.
                if (errno != EINTR) return 0;
            }
        },
        ContentLength());
}

std::unique_ptr<Page> Page::FromBytes(std::string body, long long declaredLength) {
    // A std::function can be copied, so body and offset are shared: each copy of the reader
    // continues at the same position.
    auto source = std::make_shared<std::string>(std::move(body));
    auto offset = std::make_shared<std::size_t>(0);
    return std::make_unique<Page>(
        [source, offset](char* buffer, std::size_t size) {
            std::size_t n = std::min(size, source->size() - *offset);
            source->copy(buffer, n, *offset);
            *offset += n;
            return n;
        },
        declaredLength);
}

Page::Page(BodyReader reader, long long declaredLength)
    : impl_(std::make_unique<Impl>(std::move(reader), declaredLength)) {}

// End runs before impl_ is destroyed, so the context still exists while components handle
// OnEndPage.
Page::~Page() { End(); }

// The pointer is borrowed: no reference is added for the caller.
IScriptingContext* Page::Context() const { return impl_->context.get(); }

HRESULT Page::CreateObject(std::string_view progId, IDispatch** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    com::Ptr<IDispatch> created;
    HRESULT hr = com::CreateObject(progId, created.Out());
    if (FAILED(hr)) return hr;
    if (HasMember(created.get(), u"OnStartPage")) {
        com::Variant context = com::Variant::Dispatch(impl_->context.get());
        hr = com::CallMethod(created.get(), "OnStartPage", {&context}, nullptr);
        // Leaving here skips the list, so an object whose OnStartPage failed gets no OnEndPage and
        // its reference goes with the local pointer.
        if (FAILED(hr)) return hr;
    }
    // The list takes the page's reference first; Detach then hands the local one to the caller.
    impl_->created.push_back(created);
    *object = created.Detach();
    return S_OK;
}

void Page::End() {
    // Objects are called in the order of their creation, and a failing OnEndPage does not stop the
    // rest.
    for (auto& object : impl_->created)
        if (HasMember(object.get(), u"OnEndPage")) com::CallMethod(object.get(), "OnEndPage", {}, nullptr);
    // With the list empty, a second End, such as the destructor's after an explicit one, calls
    // nothing.
    impl_->created.clear();
}

// These bytes are not converted, so the caller supplies them in the response's code page.
void Page::Write(std::string_view bytes) { impl_->response->output_.append(bytes); }

const std::string& Page::Output() const { return impl_->response->output_; }

void Page::Send(std::FILE* out) const {
    // The default charset names the ANSI code set because Response.Write converts its text to that
    // encoding.
    std::string type = contentType_.empty() ? "text/html; charset=" + win32::AnsiCodeset() : contentType_;
    std::fprintf(out, "Status: %s\r\nContent-Type: %s\r\n\r\n", status_.c_str(), type.c_str());
    // Writes by length, so zero bytes in the output are sent too.
    std::fwrite(Output().data(), 1, Output().size(), out);
    std::fflush(out);
}

}  // namespace asp

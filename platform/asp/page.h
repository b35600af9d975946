// The ASP host over CGI: one Page per request. It serves the scripting context to components
// (Request from the CGI body on standard input, CONTENT_LENGTH bytes; Response collected and sent
// after the CGI header), and creates components by ProgID the way the ASP server does: create, then
// call OnStartPage with the context. Owns its objects; the page's thread only.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asp/asp.h"

namespace asp {

class Page {
public:
    // Reads up to `size` bytes into `buffer`; 0 at the end of the input.
    using BodyReader = std::function<std::size_t(char* buffer, std::size_t size)>;

    // The request of this CGI process: the length from CONTENT_LENGTH (absent or not a number: 0),
    // the body from standard input.
    static std::unique_ptr<Page> FromCgi();
    // A request whose body is `body` while its declared length is `declaredLength` (they differ for
    // a truncated upload).
    static std::unique_ptr<Page> FromBytes(std::string body, long long declaredLength);
    Page(BodyReader reader, long long declaredLength);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    IScriptingContext* Context() const;

    // Server.CreateObject: creates the class of `progId` and, when it has an OnStartPage member, calls
    // it with the scripting context. A failure of either is the result, with the thread's error info
    // set; the object is then released. On success the page keeps a reference until End.
    HRESULT CreateObject(std::string_view progId, IDispatch** object);
    // Calls OnEndPage of every created object that has one and releases the page's references.
    void End();

    // Response.Write from the page itself.
    void Write(std::string_view bytes);
    const std::string& Output() const;
    void SetStatus(std::string status) { status_ = std::move(status); }
    void SetContentType(std::string type) { contentType_ = std::move(type); }
    // The CGI answer: Status and Content-Type header lines, an empty line, the output.
    void Send(std::FILE* out) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    std::string status_ = "200 OK";
    std::string contentType_;
};

}  // namespace asp

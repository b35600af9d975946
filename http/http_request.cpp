/*
 * Joins a status line, the fixed text header and a body, reserving the exact total first to avoid
 * regrowth.
 */
#include "http/http_request.h"

HttpResponse plainResponse(std::string_view statusLine, std::string_view body) {
    constexpr std::string_view kPlainHeader = "Content-Type: text/plain\n\n";
    HttpResponse response;
    response.text.reserve(statusLine.size() + kPlainHeader.size() + body.size());
    response.text.append(statusLine).append(kPlainHeader).append(body);
    return response;
}

// upload.cgi: the example site's upload page. As an ASP page would, it creates Quillpost.UploadFile
// by its ProgID (the host then hands it the request), allows only .torrent files up to the site's
// size limit, saves the file into the torrents folder without replacing one of the same name, and
// lists it in metatable as waiting for the tracker to register it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "examples/site/metatable.h"
#include "examples/site/site_config.h"
#include "platform/asp/page.h"

namespace {

std::string Html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string Describe(HRESULT hr) {
    com::ErrorInfo info;
    std::string text = com::GetErrorInfo(&info) ? info.description : "";
    char number[32];
    int script = ScriptErrorNumber(hr);
    if (script != 0)
        std::snprintf(number, sizeof number, "error %d", script);
    else
        std::snprintf(number, sizeof number, "error 0x%08X", unsigned(hr));
    return text.empty() ? number : std::string(number) + ": " + text;
}

// Ends the page: one paragraph with a link back to the form.
int Answer(asp::Page& page, const char* status, const std::string& html) {
    page.SetStatus(status);
    page.Write("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Upload</title></head><body>\n<p id=\"result\">");
    page.Write(html);
    page.Write("</p>\n<p><a href=\"/\">Upload another torrent</a></p>\n</body></html>\n");
    page.End();
    page.Send(stdout);
    return 0;
}

}  // namespace

int main() {
    std::unique_ptr<asp::Page> page = asp::Page::FromCgi();
    site::SiteConfig config;
    std::string error;
    if (!site::LoadSiteConfig(&config, &error)) return Answer(*page, "500 Internal Server Error", Html(error));
    const char* method = std::getenv("REQUEST_METHOD");
    if (method == nullptr || std::strcmp(method, "POST") != 0)
        return Answer(*page, "405 Method Not Allowed", "Send a torrent with the upload form.");

    com::Ptr<IDispatch> upload;
    HRESULT hr = page->CreateObject("Quillpost.UploadFile", upload.Out());
    if (FAILED(hr)) return Answer(*page, "400 Bad Request", "The upload could not be read (" + Html(Describe(hr)) + ").");
    if (FAILED(hr = com::PutProperty(upload.get(), "MaxSize", com::Variant::I4(LONG(config.maxSize)))) ||
        FAILED(hr = com::PutProperty(upload.get(), "ExtName", com::Variant::Text("TORRENT"))))
        return Answer(*page, "500 Internal Server Error", Html(Describe(hr)));

    com::Variant tag = com::Variant::Text("torrent"), folder = com::Variant::Text(config.torrentFolder);
    com::Variant replace = com::Variant::Bool(false), result;
    hr = com::CallMethod(upload.get(), "SaveFile", {&tag, &folder, &replace}, &result);
    if (FAILED(hr)) return Answer(*page, "400 Bad Request", "The torrent was not saved (" + Html(Describe(hr)) + ").");
    const std::string saved = result.Utf8();
    if (saved.empty()) return Answer(*page, "400 Bad Request", "No file was chosen.");
    if (saved == "3") return Answer(*page, "409 Conflict", "A torrent of that name is already on the site.");
    if (saved == "1") return Answer(*page, "415 Unsupported Media Type", "Only .torrent files are accepted.");
    if (saved == "0")
        return Answer(*page, "413 Payload Too Large",
                      "The file is larger than " + std::to_string(config.maxSize) + " bytes.");

    const std::string path = config.torrentFolder + "/" + saved;
    if (!site::AddWaitingRow(config.dbConnectionString, path, config.tracker, &error))
        return Answer(*page, "500 Internal Server Error",
                      Html(saved) + " was saved but could not be listed: " + Html(error));
    return Answer(*page, "200 OK", "Saved <span id=\"name\">" + Html(saved) + "</span>; the tracker will register it shortly.");
}

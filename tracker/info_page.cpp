// The information page on "/" and "/index.html": the version and the number of torrents tracked,
// as a GB2312 page.
#include <memory>
#include <string>

#include "base/product.h"
#include "tracker/tracker.h"

HttpResponse Tracker::informationPage() const {
    // The title's last two characters are the GB2312 bytes of the Chinese word for "index".
    static constexpr char kTitleIndex[] = "\xCB\xF7\xD2\xFD";
    const std::string count = AtomInt(static_cast<int32_t>(downloaders_.size())).toText();

    HttpResponse response;
    std::string& page = response.text;
    page.reserve(640);
    page += "HTTP/1.1 200 OK\n";
    page += "Content-Type: text/html; charset=gb2312\n\n";
    page += "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">"
            "<title>BitTorrent ";
    page += kTitleIndex;
    page += "</title>";
    page += "</head>\n";
    page += "<body>\n";
    page += "<h3>BitTorrent Tracker Info</h3>\n";
    page += "<ul>\n";
    page += "<li><strong>Tracker Version:</strong> Vossa ";
    page += kVersionText;
    page += "</li>\n";
    page += "<li><strong>Tracking ";
    page += count;
    page += " Files</strong></li>\n";
    page += "</ul>\n";
    page += "<center>From zolt by <b><a href=\"";
    page += kHomePage;
    page += "\">";
    page += kProductName;
    page += "</a></b> ";
    page += kMessengerLabel;
    page += kMessengerNumber;
    page += "</center></body>\n";
    page += "</html>\n";
    return response;
}

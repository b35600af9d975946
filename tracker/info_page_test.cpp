/*
 * Checks the information page byte for byte, status line and headers included, by sending requests
 * straight into the tracker without a socket. The torrent count is the only part that varies
 * between the expected pages.
 */
#include <string>

#include "tracker/tracker_test_support.h"

using namespace trackertest;

namespace {

std::string pageFor(Tracker& tracker, const std::string& path) {
    HttpRequest request;
    request.clientAddress = "127.0.0.1";
    request.requestPath = path;
    request.parameters = std::make_unique<AtomDictionary>();
    return tracker.handleRequest(request).text;
}

// Spelled out rather than built from the constants the page uses, so a change to one of them fails
// here.
std::string expectedPage(const std::string& count) {
    return "HTTP/1.1 200 OK\n"
           "Content-Type: text/html; charset=gb2312\n\n"
           "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"><title>BitTorrent "
           "\xCB\xF7\xD2\xFD</title></head>\n"
           "<body>\n"
           "<h3>BitTorrent Tracker Info</h3>\n"
           "<ul>\n"
           "<li><strong>Tracker Version:</strong> Vossa BETA 2.0</li>\n"
           "<li><strong>Tracking " +
           count +
           " Files</strong></li>\n"
           "</ul>\n"
           "<center>From zolt by <b><a href=\"http://www.vossa-tracker.org/\">Vossa</a></b> QQ:80125467"
           "</center></body>\n"
           "</html>\n";
}

}  // namespace

TEST_F(TrackerTest, InformationPageIsExactWithNoTorrents) {
    start();
    EXPECT_EQ(pageFor(*tracker, "/"), expectedPage("0"));
    EXPECT_EQ(pageFor(*tracker, "/index.html"), expectedPage("0"));
}

// Torrents stay counted until an expiry pass removes them, also after their last peer stopped.
TEST_F(TrackerTest, InformationPageCountsTorrentsUntilTheyExpire) {
    start({"downloader_timeout_interval = 100"});
    advance(5);
    for (char torrent : {'a', 'b', 'c'}) {
        Announce announce;
        announce.infoHash = std::string(20, torrent);
        send(announce);
    }
    EXPECT_EQ(pageFor(*tracker, "/"), expectedPage("3"));

    // Leaves the peer id at its default, as the announces did, so the torrent loses its only peer
    // but keeps its table entry.
    Announce stop;
    stop.infoHash = std::string(20, 'a');
    stop.event = "stopped";
    send(stop);
    EXPECT_EQ(pageFor(*tracker, "/"), expectedPage("3"));

    // The clock reaches 5 + 101 = 106, later than the pass due at 100. That pass drops the emptied
    // torrent, while the other two, whose peers announced at 5, outlast it: 3 becomes 2.
    advance(101);
    tracker->periodicUpdate();
    EXPECT_EQ(pageFor(*tracker, "/"), expectedPage("2"));
}

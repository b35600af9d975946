// Fuzzes the UDP front on any datagram a client may send: the datagram reader and the answer to it
// under a connection id that is always right (the fuzzer cannot guess one, so the id of the
// datagram is replaced by the valid one whenever it is long enough to carry one). An answer never
// exceeds the safe datagram size, and a datagram the reader ignores is never answered.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/udp_datagram.h"
#include "http/udp_front.h"

namespace {

// Answers every announce with as many peers as it asks for and more, so the size cap is exercised.
class GenerousTracker : public RequestHandler {
  public:
    HttpResponse handleRequest(const HttpRequest&) override { return {}; }
    void periodicUpdate() override {}
    unsigned nextDueTime() const override { return UINT_MAX; }
    void announce(const AnnounceQuery& query, AnnounceResult& result) override {
        if (query.mostWanted <= 0) std::abort();
        result.peers.assign(6 * 400, 'p');
        result.peers6.assign(18 * 400, 'q');
        if (query.event == AnnounceEvent::Invalid) result.refusal = "invalid event";
    }
    bool scrape(std::string_view infoHashes, std::vector<ScrapeCounts>& counts) override {
        if (infoHashes.size() % 20 != 0 || infoHashes.size() > 20 * kUdpMostScrapeHashes) std::abort();
        counts.assign(infoHashes.size() / 20, ScrapeCounts{1, 2, 3});
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static UdpFront front(SipHashKey{7});
    static GenerousTracker tracker;
    static std::string answer;
    std::string datagram(reinterpret_cast<const char*>(data), size);
    NetAddress sender;
    parseNetAddress(size % 2 == 0 ? "10.1.2.3" : "2001:db8::9", sender);
    const std::time_t now = 1'700'000'000;

    UdpRequest request;
    const UdpRead plain = readUdpRequest(datagram, request);
    if (plain != UdpRead::Ignored && plain != UdpRead::Connect && datagram.size() >= 8) {
        const std::uint64_t id = front.connectionIds().issue(sender, now);
        for (int i = 0; i < 8; ++i)
            datagram[static_cast<std::size_t>(i)] = static_cast<char>(id >> (8 * (7 - i)));
    }
    const UdpRead read = readUdpRequest(datagram, request);
    front.answer(datagram, sender, now, &tracker, answer);
    if (answer.size() > kUdpAnswerLimit) std::abort();
    if (read == UdpRead::Ignored && !answer.empty()) std::abort();
    if (read != UdpRead::Ignored && answer.size() < 8) std::abort();
    return 0;
}

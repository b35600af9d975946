// The UDP front: answers one datagram of the UDP tracker protocol. It checks the connection id,
// reads the request into the protocol-neutral announce or scrape, hands it to the handler and
// writes the result as the answer datagram. Requests with a wrong connection id, and datagrams that
// are no request, get no answer, so a forged sender address cannot make the tracker send to a
// victim more than a connect answer the size of the request. Thread: the loop thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/net_address.h"
#include "http/request_handler.h"
#include "http/udp_connection_ids.h"
#include "http/udp_datagram.h"

class UdpFront {
  public:
    explicit UdpFront(const SipHashKey& key) : ids_(key) {}

    // The answer to `datagram` from `sender` at `now` (seconds of the monotonic clock), in `answer`
    // (left empty when nothing is to be sent). `handler` may be null (nothing but connects is answered then).
    void answer(std::string_view datagram, const NetAddress& sender, std::time_t now, RequestHandler* handler,
                std::string& answer);

    const UdpConnectionIds& connectionIds() const { return ids_; }

  private:
    void answerAnnounce(const UdpRequest& request, const NetAddress& sender, RequestHandler& handler,
                        std::string& answer);

    UdpConnectionIds ids_;
    // Kept between datagrams so that answering allocates nothing once they have grown.
    std::string senderText_;
    std::vector<ScrapeCounts> counts_;
};

// The HTTP front of the announce: reads a parsed request's parameters into the protocol-neutral
// announce and writes the tracker's result as the HTTP answer. Thread: any (no shared state).
#pragma once

#include "http/announce_query.h"
#include "http/http_request.h"

// The query of an announce request; its views point into `request`. With `compactPeers` on, the
// request may ask for compact entries (compact=1) or dictionaries without ids (no_peer_id=1), and
// `numwant` stands in for a missing `num_want`.
AnnounceQuery readHttpAnnounce(const HttpRequest& request, bool compactPeers);

// "200 OK" with {"failure reason": reason}: a refusal as BitTorrent clients read one.
HttpResponse failureReasonResponse(std::string_view reason);

// The answer: "400 Bad Request" with the refusal (or its failure reason, when the result asks),
// else {"interval", "peers"} in the query's form (compact: the IPv4 entries as a string, the IPv6
// entries as "peers6" when there are any).
HttpResponse writeHttpAnnounce(const AnnounceResult& result, PeerForm form);

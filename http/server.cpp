/*
 * Serves TCP clients, and UDP when configured, from a single-threaded loop. The constructor
 * settles the configuration, opens the sockets and creates the request handler; the owner then
 * calls runOnce repeatedly, stopHandler at the end, and the destructor closes what is left. A turn
 * waits on a set of sockets, accepts, answers datagrams, reads requests, pushes out waiting
 * answers and runs the handler's timed work. Client records come from a fixed pool: acceptOne
 * moves one from freeRecords_ to sockets_, and closeClient moves it back. The step methods share
 * counters_.bufferedBytes, which must match the unsent answers of the open connections.
 */
#include "http/server.h"

#include <time.h>

#include <algorithm>

#include "base/log.h"
#include "base/run_state.h"
#include "config/config_store.h"
#include "http/server_settings.h"

namespace {

// The default comes from the table entry, so the stored default and the one used here cannot drift
// apart.
std::int32_t readInt(const ConfigStore& config, const ServerSetting& setting) {
    return config.getInt(setting.name, setting.intDefault);
}

// Pass Text entries here: an Integer entry has a null textDefault.
std::string readText(const ConfigStore& config, const ServerSetting& setting) {
    return config.getString(setting.name, setting.textDefault);
}

// The protocol number of TCP for the listening socket. The C library would look it up in
// /etc/protocols, which minimal roots (containers without netbase) lack; the number is the constant
// IPPROTO_TCP everywhere, so the lookup cannot fail.
bool lookUpTcpProtocol(int& number) {
    number = IPPROTO_TCP;
    return true;
}

// Any form the classic address function takes: dotted, shortened ("127.1"), octal or hexadecimal
// parts; anything after a blank is ignored (the configuration file keeps trailing blanks).
bool parseBindAddress(const std::string& text, in_addr& address) { return os::parseClassicIpv4(text.c_str(), address); }

// An IPv6 address, or empty for every interface; trailing blanks are ignored.
bool parseBindAddress6(std::string text, in6_addr& address) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    // Tested after the trimming, so a value made of blanks alone also means every interface.
    if (text.empty()) {
        address = in6addr_any;
        return true;
    }
    return os::parseAddress(AF_INET6, text.c_str(), &address);
}

}  // namespace

Server::Server(std::unique_ptr<RequestHandler> (*makeHandler)()) {
    ConfigStore& config = theConfig();
    config.load(kConfigFileName);
    // The fallback lowest - 1 makes a missing setting look too low, so one test covers both cases.
    // A missing port reads as 0, below 1, and is stored as 6969; a missing socket_timeout reads as
    // -1 and becomes 15, while a configured 0 stays. Settings that are not stored keep their odd
    // values in the file and are corrected below, after reading.
    for (const ServerSetting& setting : kServerSettings) {
        if (setting.stored && config.getInt(setting.name, setting.lowest - 1) < setting.lowest) {
            config.setInt(setting.name, setting.intDefault);
        }
    }
    config.save(kConfigFileName);
    port_ = readInt(config, serverSetting("port"));
    socketTimeout_ = readInt(config, serverSetting("socket_timeout"));
    timeoutCheckInterval_ = readInt(config, serverSetting("timeout_check_interval"));
    // Counted from the start of the process, not a calendar time; runOnce and waitMilliseconds
    // both compare against it on that scale.
    nextTimeoutCheck_ = secondsSinceStart() + static_cast<std::uint32_t>(timeoutCheckInterval_);
    bindAddress_ = readText(config, serverSetting("bind"));
    listenBacklog_ = readInt(config, serverSetting("listen_backlog"));
    if (listenBacklog_ < 1) listenBacklog_ = kDefaultListenBacklog;
    std::int32_t answerBufferLimit = readInt(config, serverSetting("answer_buffer_limit"));
    if (answerBufferLimit < 1) answerBufferLimit = kDefaultAnswerBufferLimit;
    answerBufferLimit_ = static_cast<std::uint64_t>(answerBufferLimit);
    deferAccept_ = readInt(config, serverSetting("defer_accept"));
    const bool listenIpv6 = readInt(config, serverSetting("listen_ipv6")) != 0;
    const std::string bindAddress6 = readText(config, serverSetting("bind6"));
    const std::string trusted = readText(config, serverSetting("trusted_proxies"));
    if (!parseAddressList(trusted, trustedProxies_)) {
        Log::fatal("error starting server - trusted_proxies is not a list of addresses: %s\n", trusted.c_str());
    }
    // The tracker never guesses how a proxy names its client: with proxies trusted, the operator
    // names the one header kind they send.
    const std::string header = readText(config, serverSetting("trusted_proxy_header"));
    // A header kind given without proxies is still checked, so a misspelt one stops the start.
    // With both settings empty the parse is skipped and trustedHeader_ stays None.
    if ((!trustedProxies_.empty() || !header.empty()) && !parseTrustedHeader(header, trustedHeader_)) {
        Log::fatal("error starting server - trusted_proxy_header is not PROXY, X-Forwarded-For or X-Real-IP: %s\n",
                   header.c_str());
    }

    if (!os::startSockets()) {
        Log::fatal("error starting server - unable to start winsock (error %d)\n", os::lastSocketError());
    }
    // Set once the start has succeeded, so that the destructor pairs its release with a real
    // start.
    socketsStarted_ = true;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (bindAddress_.empty()) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (!parseBindAddress(bindAddress_, address.sin_addr)) {
        Log::fatal("error starting server - unable to bind master socket to %s\n", bindAddress_.c_str());
    }
    // Port 70000 becomes 4464, and 65536 becomes 0, which is refused: binding to port 0 would let
    // the system pick an arbitrary port. The messages print the configured number, not the reduced
    // one.
    const std::uint16_t portBits = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port_) & 0xffffu);
    if (portBits == 0) {
        Log::fatal("error starting server - invalid port %d\n", port_);
    }
    address.sin_port = htons(portBits);
    listenSocket_ = openListener(reinterpret_cast<const sockaddr*>(&address), sizeof address);

    if (listenIpv6) {
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(portBits);
        if (!parseBindAddress6(bindAddress6, address6.sin6_addr)) {
            Log::fatal("error starting server - unable to bind master socket to %s\n", bindAddress6.c_str());
        }
        listenSocket6_ = openListener(reinterpret_cast<const sockaddr*>(&address6), sizeof address6);
        if (readInt(config, serverSetting("listen_udp")) != 0) openUdp(address, &address6);
    } else if (readInt(config, serverSetting("listen_udp")) != 0) {
        openUdp(address, nullptr);
    }

    // The other lists hold pointers into this array, so it must stay in place while the server
    // lives. It has 64 records for at most 63 open connections.
    records_ = std::make_unique<std::array<Client, kMaxClients + 1>>();
    for (Client& record : *records_) {
        record.empty();
        freeRecords_.push_back(&record);
    }
    // Room for the whole table up front, so these lists do not reallocate during a turn.
    sockets_.reserve(kMaxClients + 1);
    readyClients_.reserve(kMaxClients + 1);
    writableClients_.reserve(kMaxClients + 1);

    // Connections that arrive while the tracker loads its state wait in the listen backlog.
    if (makeHandler != nullptr) handler_ = makeHandler();
}

// The order matters: the socket options are set before bind, and deferral is requested before
// listen starts taking connections. port_ appears here just for the messages; the port actually
// bound is the one in `address`.
os::Socket Server::openListener(const sockaddr* address, socklen_t length) {
    int tcpProtocol = 0;
    if (!lookUpTcpProtocol(tcpProtocol)) {
        Log::fatal("error starting server - unable to get tcp protocol entry\n");
    }
    // Not blocking, so that a connection withdrawn between the wait and the accept cannot hold
    // the loop.
    const os::Socket listener = os::openStreamSocket(address->sa_family, tcpProtocol);
    if (listener == os::kNoSocket) {
        Log::fatal("error starting server - unable to allocate master socket (error %d)\n", os::lastSocketError());
    }
    // IPv4 clients keep coming through the IPv4 socket, so both may use the same port.
    os::prepareListener(listener, address->sa_family == AF_INET6);
    if (bind(listener, address, length) != 0) {
        Log::fatal("error starting server - unable to bind master socket to port %d (error %d)\n", port_,
                   os::lastSocketError());
    }
    // A refusal is logged and the start goes on. deferAccept_ keeps its value, so acceptOne still
    // runs the connection step right after each accept.
    if (deferAccept_ > 0 && !os::deferAccept(listener, deferAccept_)) {
        Log::write("defer_accept: the system does not hold connections until their request (error %d)",
                   os::lastSocketError());
    }
    if (listen(listener, listenBacklog_) != 0) {
        Log::fatal("error starting server - unable to listen on port %d (error %d)\n", port_, os::lastSocketError());
    }
    return listener;
}

// Called from the constructor after port_ is set, since a udp_port of 0 falls back to it. The
// addresses are copied before the port is changed, which keeps the bind choice of the TCP sockets
// and leaves the caller's structures alone.
void Server::openUdp(const sockaddr_in& address, const sockaddr_in6* address6) {
    const std::int32_t udpPort = readInt(theConfig(), serverSetting("udp_port"));
    const std::int32_t port = udpPort != 0 ? udpPort : port_;
    const std::uint16_t portBits = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xffffu);
    if (portBits == 0) Log::fatal("error starting server - invalid UDP port %d\n", port);
    sockaddr_in udpAddress = address;
    udpAddress.sin_port = htons(portBits);
    udpSocket_ =
        os::openDatagramSocket(reinterpret_cast<const sockaddr*>(&udpAddress), sizeof udpAddress, false);
    if (udpSocket_ == os::kNoSocket) {
        Log::fatal("error starting server - unable to bind UDP socket to port %d (error %d)\n", port,
                   os::lastSocketError());
    }
    if (address6 != nullptr) {
        sockaddr_in6 udpAddress6 = *address6;
        udpAddress6.sin6_port = htons(portBits);
        udpSocket6_ =
            os::openDatagramSocket(reinterpret_cast<const sockaddr*>(&udpAddress6), sizeof udpAddress6, true);
        if (udpSocket6_ == os::kNoSocket) {
            Log::fatal("error starting server - unable to bind UDP socket to port %d (error %d)\n", port,
                       os::lastSocketError());
        }
    }
    std::int32_t receiveBuffer = readInt(theConfig(), serverSetting("udp_receive_buffer"));
    if (receiveBuffer < 1) receiveBuffer = kDefaultUdpReceiveBuffer;
    // A smaller grant is no reason to stop: the server runs with what it got and logs the
    // difference. Without IPv6 the second socket is kNoSocket and is skipped.
    for (const os::Socket socket : {udpSocket_, udpSocket6_}) {
        if (socket == os::kNoSocket) continue;
        const int granted = os::askReceiveBuffer(socket, receiveBuffer);
        if (granted < receiveBuffer) {
            Log::write("udp receive buffer: asked for %d bytes, the system granted %d", receiveBuffer,
                       granted);
        }
    }
    // One UdpFront, with one random key, serves both the IPv4 and the IPv6 socket.
    udpFront_ = std::make_unique<UdpFront>(UdpConnectionIds::randomKey());
    datagrams_ = std::make_unique<std::array<os::ReceivedDatagram, os::kBurstDatagrams>>();
    udpAnswers_ = std::make_unique<std::array<std::string, os::kBurstDatagrams>>();
    for (std::string& answer : *udpAnswers_) answer.reserve(kUdpAnswerLimit);
    counters_.udpListening = true;
}

// Both UDP sockets use the same datagram and answer buffers, so one burst must be finished before
// the next call. Each datagram ends in one of three counters: of three received with the second
// left unanswered, udpUnanswered grows by 1, and udpAnswered and udpSendDropped together by 2.
void Server::serveDatagrams(os::Socket socket) {
    const std::size_t received = os::receiveDatagrams(socket, datagrams_->data(), datagrams_->size());
    // Seconds of the monotonic clock, not a date, so a change of the calendar clock does not move
    // it.
    const auto now = static_cast<std::time_t>(monotonicMilliseconds() / 1000);
    std::array<os::OutgoingDatagram, os::kBurstDatagrams> outgoing;
    std::size_t answers = 0;
    for (std::size_t i = 0; i < received; ++i) {
        const os::ReceivedDatagram& datagram = (*datagrams_)[i];
        ++counters_.udpReceived;
        const NetAddress sender = addressOf(datagram.sender);
        if (datagram.truncated || sender.family == 0) {
            ++counters_.udpUnanswered;
            continue;
        }
        // The slot advances when an answer is kept, so a datagram without one leaves its slot to
        // the next. The string may still hold an earlier burst's text; this code counts on
        // answer() to replace it or leave it empty.
        std::string& answer = (*udpAnswers_)[answers];
        udpFront_->answer(std::string_view(datagram.bytes, datagram.size), sender, now, handler_.get(),
                          answer);
        if (answer.empty()) {
            ++counters_.udpUnanswered;
            continue;
        }
        // Holds pointers into udpAnswers_ and datagrams_, not copies, so neither may change until
        // the send below has returned.
        outgoing[answers++] = os::OutgoingDatagram{answer.data(), answer.size(), &datagram.sender,
                                                   datagram.senderLength, false};
    }
    // The burst's answers go out together: one system call where the system offers it.
    os::sendDatagramsNow(socket, outgoing.data(), answers);
    for (std::size_t i = 0; i < answers; ++i) {
        if (outgoing[i].sent) {
            ++counters_.udpAnswered;
        } else {
            ++counters_.udpSendDropped;
        }
    }
}

// Having no handler counts as a successful stop.
bool Server::stopHandler(std::chrono::milliseconds grace) { return handler_ == nullptr || handler_->stop(grace); }

// The handler is destroyed first, while the sockets and records still exist. Each client's socket
// is closed before empty() resets the record that names it, and the socket library is released
// last, after the final close.
Server::~Server() {
    handler_.reset();
    for (Client* client : sockets_) {
        os::closeSocket(client->connectionSocket);
        client->empty();
    }
    sockets_.clear();
    if (listenSocket_ != os::kNoSocket) os::closeSocket(listenSocket_);
    if (listenSocket6_ != os::kNoSocket) os::closeSocket(listenSocket6_);
    if (udpSocket_ != os::kNoSocket) os::closeSocket(udpSocket_);
    if (udpSocket6_ != os::kNoSocket) os::closeSocket(udpSocket6_);
    listenSocket_ = os::kNoSocket;
    listenSocket6_ = os::kNoSocket;
    if (socketsStarted_) os::releaseSockets();
}

void Server::runOnce() {
    // Strictly greater, to match the extra second in waitMillisecondsFor: a sweep due at second 10
    // runs from second 11 on.
    if (secondsSinceStart() > nextTimeoutCheck_) {
        sweepIdle(secondsSinceStart());
        nextTimeoutCheck_ = secondsSinceStart() + static_cast<std::uint32_t>(timeoutCheckInterval_);
    }

    readySet_.clear();
    // Positions in the wait set, which is rebuilt each turn. One whose socket is not added stays
    // 0, the place of the IPv4 listening socket, so the code below checks that an optional socket
    // exists before it asks whether its position is ready.
    std::size_t listenAt = 0;
    std::size_t wakeAt = 0;
    std::size_t listen6At = 0;
    std::size_t unused = 0;
    readySet_.add(listenSocket_, listenAt);
    // The stop wake stays in the set while raised: `running` is already clear then, so the loop ends.
    if (stopWakeDescriptor() != os::kNoSocket) readySet_.add(stopWakeDescriptor(), wakeAt);
    if (listenSocket6_ != os::kNoSocket) readySet_.add(listenSocket6_, listen6At);
    std::size_t udpAt = 0;
    std::size_t udp6At = 0;
    if (udpSocket_ != os::kNoSocket) readySet_.add(udpSocket_, udpAt);
    if (udpSocket6_ != os::kNoSocket) readySet_.add(udpSocket6_, udp6At);
    // Client i sits at position i + firstClient. With the listening socket, the stop wake and one
    // UDP socket added, firstClient is 3 and the first client is at 3.
    const std::size_t firstClient = readySet_.size();
    for (Client* client : sockets_) {
        // A client with an answer waiting is watched for room to write and not for input, so its
        // next request is not read until that answer is out.
        if (client->sending()) {
            readySet_.addWritable(client->connectionSocket, unused);
        } else {
            readySet_.add(client->connectionSocket, unused);
        }
    }
    readyClients_.clear();
    writableClients_.clear();
    if (readySet_.wait(waitMilliseconds())) {
        // Positions are turned into pointers before anything is accepted: an accept appends to
        // sockets_ and an eviction erases from it, after which i + firstClient would name the
        // wrong connection.
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            if (!readySet_.ready(i + firstClient)) continue;
            (sockets_[i]->sending() ? writableClients_ : readyClients_).push_back(sockets_[i]);
        }
    }
    // Taken after the wait, so the deadlines in this turn are judged by the time at which it woke.
    const long long now = monotonicMilliseconds();

    if (readySet_.ready(listenAt)) acceptWaiting(listenSocket_, now);
    if (listenSocket6_ != os::kNoSocket && readySet_.ready(listen6At)) acceptWaiting(listenSocket6_, now);

    if (udpSocket_ != os::kNoSocket && readySet_.ready(udpAt)) serveDatagrams(udpSocket_);
    if (udpSocket6_ != os::kNoSocket && readySet_.ready(udp6At)) serveDatagrams(udpSocket6_);

    // closeClient drops closed connections from readyClients, so walk by position.
    for (std::size_t i = 0; i < readyClients_.size();) {
        // On false, closeClient has already erased this entry and the next client has moved to
        // position i, so i must not advance.
        if (serveClient(readyClients_[i], now)) ++i;
    }
    // Runs even when no socket was ready, because a send deadline may be what ended the wait.
    serveWriters(now);

    if (handler_) handler_->periodicUpdate();
}

bool Server::serveClient(Client* client, long long now) {
    const Client::Step step = client->onReadable(handler_.get(), &counters_, now);
    if (step == Client::Step::Close) {
        closeClient(client);
        return false;
    }
    // A step that is neither Close nor KeepReading leaves an answer the socket did not take in
    // full, and keepAnswer decides whether it may stay.
    return step == Client::Step::KeepReading || keepAnswer(client);
}

// The bytes are added before the test because closeClient subtracts them again. With a limit of
// 1000 and 900 held, an answer of 200 makes 1100, so this connection is closed and the total
// returns to 900; reaching exactly 1000 is allowed.
bool Server::keepAnswer(Client* client) {
    counters_.bufferedBytes += client->unsent();
    if (counters_.bufferedBytes <= answerBufferLimit_) return true;
    ++counters_.answerBufferFull;
    closeClient(client);
    return false;
}

void Server::serveWriters(long long now) {
    for (std::size_t i = 0; i < writableClients_.size();) {
        Client* client = writableClients_[i];
        const std::size_t before = client->unsent();
        const Client::Step step = client->onWritable(now);
        // Takes off what this step sent: from 500 bytes down to 200 subtracts 300. If the step
        // then asks to close, closeClient subtracts the remaining 200, so no byte is counted
        // twice.
        counters_.bufferedBytes -= before - client->unsent();
        if (step == Client::Step::Close) {
            closeClient(client);
        } else {
            ++i;
        }
    }
    // Walks the whole table, since a client whose socket has no room does not appear in
    // writableClients_. A deadline equal to now has passed, which agrees with the wait of 0 that
    // waitMilliseconds gives for it.
    for (std::size_t i = 0; i < sockets_.size();) {
        Client* client = sockets_[i];
        if (client->sending() && client->sendDeadline() <= now) {
            ++counters_.sendDeadline;
            closeClient(client);
        } else {
            ++i;
        }
    }
}

void Server::sweepIdle(unsigned now) {
    for (std::size_t i = 0; i < sockets_.size();) {
        Client* client = sockets_[i];
        // An answer on its way has deadlines of its own.
        if (!client->sending() && client->lastActivity + static_cast<std::uint32_t>(socketTimeout_) < now) {
            ++counters_.idleClosed;
            closeClient(client);
        } else {
            ++i;
        }
    }
}

void Server::acceptWaiting(os::Socket listener, long long now) {
    // The size test ends the loop once the table is full: with 61 open, two are accepted. The
    // count is needed as well, because with defer_accept a connection may be answered and closed
    // inside acceptOne, so the table might never fill.
    for (std::size_t accepted = 0; accepted < kMaxClients && acceptOne(listener, now); ++accepted) {
        if (sockets_.size() >= kMaxClients) return;
    }
}

bool Server::acceptOne(os::Socket listener, long long now) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const os::Socket connection = os::acceptConnection(listener, peer, peerLength);
    if (connection == os::kNoSocket) {
        // Nothing was dropped when the connection had already gone before the accept.
        const int error = os::lastSocketError();
        // Finding the queue empty is the normal end of acceptWaiting's loop, so it is not logged.
        if (!os::isWouldBlock(error) && !os::isInterrupted(error)) {
            Log::write("server error - accept error (error %d), dropping connection", error);
        }
        return false;
    }
    // Done after the accept has succeeded, so no client is evicted for a connection that had
    // already gone.
    if (sockets_.size() >= kMaxClients) {
        // Make room by closing the connection idle longest (the earliest accepted among equals).
        Client* idlest = *std::min_element(sockets_.begin(), sockets_.end(), [](const Client* a, const Client* b) {
            return a->lastActivity < b->lastActivity;
        });
        ++counters_.evicted;
        closeClient(idlest);
    }
    // There is a free record here: the step above leaves at most 62 of the 64 in use.
    Client* record = freeRecords_.back();
    freeRecords_.pop_back();
    // The system may report a length larger than the buffer, or too short to hold the family. Such
    // a peer is passed on as null and is not treated as a trusted proxy.
    const bool known = peerLength >= static_cast<socklen_t>(sizeof peer.ss_family) &&
                       peerLength <= static_cast<socklen_t>(sizeof peer);
    const bool trusted = known && !trustedProxies_.empty() && listContains(trustedProxies_, addressOf(peer));
    record->open(connection, secondsSinceStart(), known ? &peer : nullptr,
                 trusted ? trustedHeader_ : TrustedHeader::None);
    sockets_.push_back(record);
    ++counters_.accepted;
    counters_.open = static_cast<std::uint32_t>(sockets_.size());
    // A deferred accept brings the request along: answering it now spares the connection a turn
    // in the wait.
    if (deferAccept_ > 0) serveClient(record, now);
    return true;
}

// The client must be in sockets_, as erasing a position that was not found is undefined. Its
// socket and unsent count are read before empty() resets the record.
void Server::closeClient(Client* client) {
    os::closeSocket(client->connectionSocket);
    counters_.bufferedBytes -= client->unsent();
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), client));
    // Needed because the record goes back to the end of freeRecords_ and the next accept takes it
    // from there. A pointer left in a ready list would then make the new connection look ready in
    // this turn.
    for (std::vector<Client*>* turn : {&readyClients_, &writableClients_}) {
        const auto ready = std::find(turn->begin(), turn->end(), client);
        if (ready != turn->end()) turn->erase(ready);
    }
    client->empty();
    freeRecords_.push_back(client);
    counters_.open = static_cast<std::uint32_t>(sockets_.size());
}

// With start 1000, due 10, now 1008 and 250 ms gone, wakeAt is 1011 and the wait is 3 * 1000 - 250
// = 2750 ms. A timer 100 seconds away is cut to 60 * 1000 - 250 = 59750 ms, and the next turn
// works out the rest. The 64-bit sums keep a large `due` from wrapping.
int waitMillisecondsFor(std::uint32_t due, std::time_t start, std::time_t now, long nowMilliseconds) {
    const long long wakeAt = static_cast<long long>(start) + due + 1;
    if (static_cast<long long>(now) >= wakeAt) return 0;
    const long long seconds = std::min(wakeAt - static_cast<long long>(now), kLongestWaitSeconds);
    return static_cast<int>(std::max(0LL, seconds * 1000 - nowMilliseconds));
}

int Server::waitMilliseconds() const {
    std::uint32_t due = nextTimeoutCheck_;
    if (handler_) due = std::min(due, static_cast<std::uint32_t>(handler_->nextDueTime()));
    // Read the sub-second part first: should the second roll over in between, the wait comes out
    // short (one more turn), never long.
    timespec precise{};
    clock_gettime(CLOCK_REALTIME, &precise);
    int wait = waitMillisecondsFor(due, startTime, currentTime(), precise.tv_nsec / 1000000);
    const long long now = monotonicMilliseconds();
    // Send deadlines run on the monotonic clock, unlike the timers above, and can shorten the wait
    // but not lengthen it. From 2750 ms, a deadline 1200 ms away gives 1200, and one already past
    // gives 0. The clamp needs an upper bound of at least 0, which waitMillisecondsFor guarantees.
    for (const Client* client : sockets_) {
        if (!client->sending()) continue;
        wait = static_cast<int>(std::clamp(client->sendDeadline() - now, 0LL, static_cast<long long>(wait)));
    }
    return wait;
}

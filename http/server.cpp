#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/run_state.h"
#include "config/config_store.h"

namespace {

// The server's stored settings: the default is written to vossac.cfg when the value read is missing
// or below `lowest`. `bind` is read as text and never stored.
struct ServerSetting {
    const char* name;
    std::int32_t defaultValue;
    std::int32_t lowest;
};
constexpr ServerSetting kPortSetting{"port", 6969, 1};
constexpr ServerSetting kSocketTimeoutSetting{"socket_timeout", 15, 0};
constexpr ServerSetting kCheckIntervalSetting{"timeout_check_interval", 5, 0};
constexpr ServerSetting kServerSettings[] = {kPortSetting, kSocketTimeoutSetting, kCheckIntervalSetting};

// Connections the system queues for the loop to accept. A busy public tracker wants more than the
// default: a connection that finds the queue full waits for its own retransmission.
constexpr int kListenBacklog = 8;

// Nothing to start on this platform; kept as the one place a socket library start-up would fail.
bool startSocketLibrary() { return true; }

// The protocol number of TCP for the listening socket. The C library would look it up in
// /etc/protocols, which minimal roots (containers without netbase) lack; on this platform the number
// is the constant IPPROTO_TCP, so the lookup cannot fail.
bool lookUpTcpProtocol(int& number) {
    number = IPPROTO_TCP;
    return true;
}

// Four dotted decimal parts, as the setting is documented; white space after the address is
// ignored (the configuration file keeps trailing blanks in values).
bool parseDottedAddress(const std::string& text, in_addr& address) {
    std::string trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.pop_back();
    return inet_pton(AF_INET, trimmed.c_str(), &address) == 1;
}

}  // namespace

Server::Server(std::unique_ptr<RequestHandler> (*makeHandler)()) {
    ConfigStore& config = theConfig();
    config.load(kConfigFileName);
    for (const ServerSetting& setting : kServerSettings) {
        if (config.getInt(setting.name, setting.lowest - 1) < setting.lowest) {
            config.setInt(setting.name, setting.defaultValue);
        }
    }
    config.save(kConfigFileName);
    port = config.getInt(kPortSetting.name, kPortSetting.defaultValue);
    socketTimeout = config.getInt(kSocketTimeoutSetting.name, kSocketTimeoutSetting.defaultValue);
    timeoutCheckInterval = config.getInt(kCheckIntervalSetting.name, kCheckIntervalSetting.defaultValue);
    nextTimeoutCheck = secondsSinceStart() + static_cast<std::uint32_t>(timeoutCheckInterval);
    bindAddress = config.getString("bind", "");
    listenBacklog = config.getInt("listen_backlog", kListenBacklog);
    if (listenBacklog < 1) listenBacklog = kListenBacklog;

    if (!startSocketLibrary()) {
        Log::fatal("error starting server - unable to start winsock (error %d)\n", errno);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (bindAddress.empty()) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (!parseDottedAddress(bindAddress, address.sin_addr)) {
        Log::fatal("error starting server - unable to bind master socket to %s\n", bindAddress.c_str());
    }
    const std::uint16_t portBits = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xffffu);
    if (portBits == 0) {
        Log::fatal("error starting server - invalid port %d\n", port);
    }
    address.sin_port = htons(portBits);

    int tcpProtocol = 0;
    if (!lookUpTcpProtocol(tcpProtocol)) {
        Log::fatal("error starting server - unable to get tcp protocol entry\n");
    }
    // Not blocking, so that a connection withdrawn between the wait and the accept cannot hold
    // the loop; accepted sockets are blocking.
    listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, tcpProtocol);
    if (listenSocket < 0) {
        Log::fatal("error starting server - unable to allocate master socket (error %d)\n", errno);
    }
    // A restart may bind again while connections of the previous run linger in TIME_WAIT.
    const int on = 1;
    setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Log::fatal("error starting server - unable to bind master socket to port %d (error %d)\n", port, errno);
    }
    if (listen(listenSocket, listenBacklog) != 0) {
        Log::fatal("error starting server - unable to listen on port %d (error %d)\n", port, errno);
    }

    records = std::make_unique<std::array<Client, kMaxClients + 1>>();
    for (Client& record : *records) {
        record.empty();
        freeRecords.push_back(&record);
    }
    sockets.reserve(kMaxClients + 1);
    readySet.reserve(kMaxClients + 3);
    readyClients.reserve(kMaxClients + 1);

    // Connections that arrive while the tracker loads its state wait in the listen backlog.
    if (makeHandler != nullptr) handler = makeHandler();
}

Server::~Server() {
    handler.reset();
    for (Client* client : sockets) {
        close(client->connectionSocket);
        client->empty();
    }
    sockets.clear();
    if (listenSocket >= 0) close(listenSocket);
    listenSocket = -1;
}

void Server::runOnce() {
    if (secondsSinceStart() > nextTimeoutCheck) {
        sweepIdle(secondsSinceStart());
        nextTimeoutCheck = secondsSinceStart() + static_cast<std::uint32_t>(timeoutCheckInterval);
    }

    readySet.clear();
    readySet.push_back(pollfd{listenSocket, POLLIN, 0});
    readySet.push_back(pollfd{stopWakeDescriptor(), POLLIN, 0});
    for (Client* client : sockets) readySet.push_back(pollfd{client->connectionSocket, POLLIN, 0});
    readyClients.clear();
    if (poll(readySet.data(), readySet.size(), waitMilliseconds()) > 0) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (readySet[i + 2].revents != 0) readyClients.push_back(sockets[i]);
        }
    }

    // Empty the listen queue while the table has room: its backlog is short (8 by default), and a
    // client whose connection overflows it waits a second for its own retransmission. With the
    // table full, one accept makes room as before.
    if ((readySet[0].revents & POLLIN) != 0) {
        while (acceptOne() && sockets.size() < kMaxClients) {
        }
    }

    // closeClient drops closed connections from readyClients, so walk by position.
    for (std::size_t i = 0; i < readyClients.size();) {
        Client* client = readyClients[i];
        if (client->onReadable(handler.get()) == Client::Step::Close) {
            closeClient(client);
        } else {
            ++i;
        }
    }

    if (handler) handler->periodicUpdate();
}

void Server::sweepIdle(unsigned now) {
    for (std::size_t i = 0; i < sockets.size();) {
        Client* client = sockets[i];
        if (client->lastActivity + static_cast<std::uint32_t>(socketTimeout) < now) {
            closeClient(client);
        } else {
            ++i;
        }
    }
}

bool Server::acceptOne() {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int connection = accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (connection < 0) {
        // Nothing was dropped when the connection had already gone before the accept.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Log::write("server error - accept error (error %d), dropping connection", errno);
        }
        return false;
    }
    if (sockets.size() >= kMaxClients) {
        // Make room by closing the connection idle longest (the earliest accepted among equals).
        Client* idlest = *std::min_element(sockets.begin(), sockets.end(), [](const Client* a, const Client* b) {
            return a->lastActivity < b->lastActivity;
        });
        closeClient(idlest);
    }
    Client* record = freeRecords.back();
    freeRecords.pop_back();
    record->open(connection, secondsSinceStart(), peerLength == sizeof peer ? &peer : nullptr);
    sockets.push_back(record);
    return true;
}

void Server::closeClient(Client* client) {
    close(client->connectionSocket);
    sockets.erase(std::find(sockets.begin(), sockets.end(), client));
    const auto ready = std::find(readyClients.begin(), readyClients.end(), client);
    if (ready != readyClients.end()) readyClients.erase(ready);
    client->empty();
    freeRecords.push_back(client);
}

int waitMillisecondsFor(std::uint32_t due, std::time_t start, std::time_t now, long nowMilliseconds) {
    const long long wakeAt = static_cast<long long>(start) + due + 1;
    if (static_cast<long long>(now) >= wakeAt) return 0;
    const long long seconds = std::min(wakeAt - static_cast<long long>(now), kLongestWaitSeconds);
    return static_cast<int>(std::max(0LL, seconds * 1000 - nowMilliseconds));
}

int Server::waitMilliseconds() const {
    std::uint32_t due = nextTimeoutCheck;
    if (handler) due = std::min(due, static_cast<std::uint32_t>(handler->nextDueTime()));
    // Read the sub-second part first: should the second roll over in between, the wait comes out
    // short (one more turn), never long.
    timespec precise{};
    clock_gettime(CLOCK_REALTIME, &precise);
    return waitMillisecondsFor(due, startTime, currentTime(), precise.tv_nsec / 1000000);
}

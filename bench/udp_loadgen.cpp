// Load generator for UDP trackers (BEP 15): each simulated client has its own socket, connects once
// and then announces one request at a time, as real clients do; `--concurrency` clients are in
// flight at once over one poll loop. Info hashes and peer ids are fixed by the seed, so a
// whitelisting tracker can be given the hashes first (--print-hashes). Reports announces/s, the
// answers that did not come (lost or unanswered: retried after 1 s) and the server's CPU time per
// announce (from /proc/<pid>/stat). Usage: vossa_udp_loadgen --port N [options]; --help lists them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Defaults for a run with no arguments; main overwrites a field when its flag is given.
struct Options {
    std::string host = "127.0.0.1";
    int port = 6969;
    int concurrency = 8;
    std::uint64_t torrents = 1000;
    std::uint64_t peers = 5;
    double duration = 5;
    // Zero leaves CPU time unmeasured: both samples are skipped and cpu_us comes out as 0.00.
    int pid = 0;
    std::uint64_t seed = 1;
    bool printHashes = false;
};

// Advances the caller's state and returns a mixed word, so repeated calls on one state give a
// sequence that its starting value fixes completely.
std::uint64_t splitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The same three arguments give the same bytes in every run, which is why hashes printed
// beforehand match those announced later with the same seed. The salt keeps the two uses apart: 1
// for info hashes, 2 for peer ids. Three words are drawn, giving 8, 8 and 4 bytes.
std::string twentyBytes(std::uint64_t seed, std::uint64_t index, std::uint64_t salt) {
    std::uint64_t state = seed * 1000003 + index * 7919 + salt;
    std::string out;
    while (out.size() < 20) {
        const std::uint64_t word = splitMix(state);
        for (int i = 0; i < 8 && out.size() < 20; ++i) out.push_back(static_cast<char>(word >> (8 * i)));
    }
    return out;
}

// Monotonic, so setting the system clock during a run disturbs neither the retry timer nor the
// measured duration.
double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// User plus system CPU seconds the process has used so far, or 0 when its stat file cannot be
// read.
double cpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so
    // counting starts after the last one. Index 0 is then the state, the third field, which puts
    // user and system ticks (fields 14 and 15) at 11 and 12.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 11) user = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 12) system = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Network byte order, highest byte first: 6881 goes out as 00 00 1a e1.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Reads what put32 writes; the caller must have checked that four bytes are there. The bytes are
// widened before shifting because a high first byte shifted as an int would run into the sign bit.
std::uint32_t get32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// One simulated peer with at most one request it still waits for. It sends connect requests until
// connected is set, then announces with the connectionId it was given.
struct Client {
    int socket = -1;
    std::uint64_t connectionId = 0;
    bool connected = false;
    // Id of the latest datagram sent; a reply carrying another id is ignored.
    std::uint32_t transaction = 0;
    double sentAt = 0;
    std::uint64_t next = 0;  // which torrent and peer it announces next
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument by moving i, so a branch may call it only once. A flag
        // at the very end yields an empty string, which the numeric parsers read as 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--host")
            o.host = value();
        else if (a == "--port")
            o.port = std::atoi(value().c_str());
        else if (a == "--concurrency")
            o.concurrency = std::atoi(value().c_str());
        else if (a == "--torrents")
            o.torrents = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--peers")
            o.peers = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--duration")
            o.duration = std::atof(value().c_str());
        else if (a == "--pid")
            o.pid = std::atoi(value().c_str());
        else if (a == "--seed")
            o.seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--print-hashes")
            o.printHashes = true;
        else {
            std::printf(
                "vossa_udp_loadgen --port N [--host A] [--concurrency N] [--torrents N] [--peers N]\n"
                "  [--duration S] [--pid P (server, for CPU per announce)] [--seed N] [--print-hashes]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    // Uses the same seed, index and salt as the announces below, and leaves before a socket is
    // opened.
    if (o.printHashes) {
        for (std::uint64_t t = 0; t < o.torrents; ++t) {
            for (unsigned char c : twentyBytes(o.seed, t, 1)) std::printf("%02x", c);
            std::printf("\n");
        }
        return 0;
    }

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(o.port));
    // Accepts a dotted IPv4 address only; host names are not looked up.
    inet_pton(AF_INET, o.host.c_str(), &server.sin_addr);
    std::vector<Client> clients(static_cast<std::size_t>(o.concurrency));
    // Entry i watches the socket of clients[i]; the loop below relies on the two sharing an index.
    std::vector<pollfd> polled(clients.size());
    std::uint64_t counter = 0;
    // Sends whatever the client needs next, under a fresh transaction id, and restarts its timer.
    // Both first attempts and retries come through here.
    auto send = [&](Client& c) {
        std::string datagram;
        c.transaction = static_cast<std::uint32_t>(++counter);
        if (!c.connected) {
            // BEP 15 connect request of 16 bytes: the protocol's fixed id, action 0 and the
            // transaction.
            put64(datagram, 0x41727101980ULL);
            put32(datagram, 0);
            put32(datagram, c.transaction);
        } else {
            // Goes through all torrents with one peer before moving to the next peer. With 1000
            // torrents of 5 peers, next = 7919 gives torrent 919 and peer 7 % 5 = 2.
            const std::uint64_t torrent = c.next % o.torrents;
            const std::uint64_t peer = (c.next / o.torrents) % o.peers;
            put64(datagram, c.connectionId);
            put32(datagram, 1);
            put32(datagram, c.transaction);
            datagram += twentyBytes(o.seed, torrent, 1);
            // Numbering peers across torrents keeps the index distinct for each pair: torrent 919,
            // peer 2 becomes 919 * 5 + 2 = 4597.
            datagram += twentyBytes(o.seed, torrent * o.peers + peer, 2);
            put64(datagram, 0);                     // downloaded
            put64(datagram, peer == 0 ? 0 : 1000);  // left: one seeder per torrent
            put64(datagram, 0);                     // uploaded
            put32(datagram, 0);                     // event
            put32(datagram, 0);                     // ip
            put32(datagram, 0);                     // key
            put32(datagram, 50);                    // num_want
            // The port closes the 98-byte announce, high byte first: peer 2 has 6883, sent as 1a
            // e3.
            datagram.push_back(static_cast<char>((6881 + peer) >> 8));
            datagram.push_back(static_cast<char>((6881 + peer) & 0xff));
        }
        ::send(c.socket, datagram.data(), datagram.size(), 0);
        // The result of the send is not looked at; a datagram that never left times out like a
        // lost one.
        c.sentAt = now();
    };
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        c.socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        // On a UDP socket this only fixes the remote address, so send needs none and datagrams
        // from other addresses are not delivered.
        connect(c.socket, reinterpret_cast<sockaddr*>(&server), sizeof server);
        // Spreads the starting points: with 1000 torrents the first three clients begin at
        // torrents 0, 919 and 838.
        c.next = i * 7919;
        polled[i] = {c.socket, POLLIN, 0};
        send(c);
    }

    // The first connect requests are already out when the CPU and wall clocks are read.
    const double cpuBefore = o.pid > 0 ? cpuSeconds(o.pid) : 0;
    const double start = now();
    std::uint64_t announces = 0, retries = 0, errors = 0;
    unsigned char buffer[2048];
    while (now() - start < o.duration) {
        // The timeout wakes the loop when nothing arrives, so that retries and the end of the run
        // are still noticed.
        poll(polled.data(), polled.size(), 100);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            if (polled[i].revents & POLLIN) {
                const ssize_t got = recv(c.socket, buffer, sizeof buffer, 0);
                // Eight bytes hold the action and transaction. The match drops a late answer to a
                // request that has since been retried, which would otherwise be counted and
                // trigger a second send.
                if (got >= 8 && get32(buffer + 4) == c.transaction) {
                    const std::uint32_t action = get32(buffer);
                    // The connection id fills bytes 8 to 15; a shorter connect reply falls through
                    // to the error count.
                    if (action == 0 && got >= 16) {
                        c.connectionId = (std::uint64_t(get32(buffer + 8)) << 32) | get32(buffer + 12);
                        c.connected = true;
                    } else if (action == 1) {
                        ++announces;
                        // Moves on only once an answer is in, so a retry repeats the same torrent
                        // and peer.
                        ++c.next;
                    } else {
                        ++errors;
                        ++c.next;
                    }
                    // The next request leaves as soon as the last is answered, so the rate
                    // measured depends on how fast the server replies.
                    send(c);
                }
            } else if (now() - c.sentAt > 1.0) {
                // Covers lost connects too: connected is still false then, so another connect goes
                // out.
                ++retries;
                send(c);
            }
        }
    }
    // Measured anew because the last turn of the loop can run past the requested duration.
    const double elapsed = now() - start;
    const double cpu = o.pid > 0 ? cpuSeconds(o.pid) - cpuBefore : 0;
    // Connect replies are not counted as announces, though their CPU time is included. For
    // example, 0.5 s of CPU over 100000 announces prints as 5.00.
    std::printf("{\"announces\": %" PRIu64 ", \"seconds\": %.3f, \"rps\": %.0f, \"retries\": %" PRIu64
                ", \"errors\": %" PRIu64 ", \"cpu_us\": %.2f}\n",
                announces, elapsed, announces / elapsed, retries, errors,
                announces > 0 ? cpu * 1e6 / static_cast<double>(announces) : 0.0);
    for (Client& c : clients) close(c.socket);
    return 0;
}

// Load generator for HTTP announce trackers: many short connections over one epoll loop, one
// announce per connection as BitTorrent clients make them, with random 20-byte info hashes and peer
// ids. Reports requests/s, latency percentiles, errors and the server's CPU time per request (read
// from /proc/<pid>/stat), and, for a pre-fill, the server's resident memory before and after.
// Usage: vossa_loadgen --port N [options]; --help lists them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// parseOptions keeps concurrency, torrents, peers, prefillPeers and timeoutMs at 1 or more. main
// divides by three of them and Engine makes one slot per connection, so a zero would divide by
// zero or leave a phase with no slots.
struct Options {
    std::string host = "127.0.0.1";
    int port = 6969;
    int concurrency = 8;
    std::uint64_t torrents = 1;
    std::uint64_t peers = 50;
    std::uint64_t prefillTorrents = 0;
    std::uint64_t prefillPeers = 1;
    bool warm = true;
    int startedPercent = 0;
    int completedPercent = 0;
    int stoppedPercent = 0;
    double duration = 5.0;
    std::uint64_t count = 0;  // 0: bounded by duration only
    // Bounds the pre-fill and the warm-up separately, so the two together may take twice as long.
    double prefillLimit = 600.0;
    // With 0 the readings from /proc are skipped and the report leaves out the server's CPU time
    // and memory.
    int pid = 0;
    std::uint64_t seed = 1;
    int numWant = -1;  // below 0: not sent
    bool compact = true;
    int timeoutMs = 10000;
    std::string label;
    bool printHashes = false;
    std::uint64_t run = 0;  // varies the measured choices, not the hashes and ids
};

void usage() {
    std::puts(
        "vossa_loadgen: one announce per connection against a tracker on this machine\n"
        "  --host A            server address (default 127.0.0.1; loopback only)\n"
        "  --port N            server port (default 6969)\n"
        "  --concurrency C     connections in flight (default 8)\n"
        "  --torrents T        torrents of the measured set (default 1)\n"
        "  --peers P           peers per torrent of the measured set (default 50)\n"
        "  --prefill-torrents N  extra torrents announced once each before measuring (default 0)\n"
        "  --prefill-peers M   peers per pre-fill torrent (default 1)\n"
        "  --no-warm           do not announce every measured peer once before measuring\n"
        "  --started P / --completed P / --stopped P   percent of measured announces with that event\n"
        "  --duration S        seconds of measurement (default 5)\n"
        "  --count N           stop measuring after N answers (default: duration only)\n"
        "  --prefill-limit S   longest pre-fill or warm-up phase in seconds (default 600)\n"
        "  --pid PID           server process: CPU time and resident memory from /proc\n"
        "  --num-want N        send num_want (default: not sent)\n"
        "  --no-compact        leave compact=1 out of the request\n"
        "  --timeout-ms N      a request not answered within N ms counts as an error (default 10000)\n"
        "  --seed N            seed of the hashes, ids and choices (default 1)\n"
        "  --run N             another sequence of measured choices over the same hashes and ids\n"
        "  --label TEXT        name printed in the RESULT line\n"
        "  --print-hashes      print the info hashes of both sets in hexadecimal, one a line, and stop\n"
        "                      (a whitelist for trackers that only serve listed torrents)\n"
        "The last line is 'RESULT key=value ...' for scripts.");
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Takes the argument after the current one as the value and moves i past it, so the loop
        // does not read the value as an option. Returns false at the end of the list and leaves
        // out alone.
        auto next = [&](const char*& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        } else if (a == "--no-warm") {
            o.warm = false;
        } else if (a == "--no-compact") {
            o.compact = false;
        } else if (a == "--print-hashes") {
            // Options without a value have to be tested above this branch, because from here on
            // the following argument has been consumed. A new flag placed lower would swallow the
            // option behind it.
            o.printHashes = true;
        } else if (!next(v)) {
            std::fprintf(stderr, "option %s needs a value (or is unknown)\n", argv[i]);
            return false;
        } else if (a == "--host") {
            o.host = v;
        } else if (a == "--port") {
            o.port = std::atoi(v);
        } else if (a == "--concurrency") {
            o.concurrency = std::max(1, std::atoi(v));
        } else if (a == "--torrents") {
            o.torrents = std::max<std::uint64_t>(1, std::strtoull(v, nullptr, 10));
        } else if (a == "--peers") {
            o.peers = std::max<std::uint64_t>(1, std::strtoull(v, nullptr, 10));
        } else if (a == "--prefill-torrents") {
            o.prefillTorrents = std::strtoull(v, nullptr, 10);
        } else if (a == "--prefill-peers") {
            o.prefillPeers = std::max<std::uint64_t>(1, std::strtoull(v, nullptr, 10));
        } else if (a == "--started") {
            o.startedPercent = std::atoi(v);
        } else if (a == "--completed") {
            o.completedPercent = std::atoi(v);
        } else if (a == "--stopped") {
            o.stoppedPercent = std::atoi(v);
        } else if (a == "--duration") {
            o.duration = std::atof(v);
        } else if (a == "--count") {
            o.count = std::strtoull(v, nullptr, 10);
        } else if (a == "--prefill-limit") {
            o.prefillLimit = std::atof(v);
        } else if (a == "--pid") {
            o.pid = std::atoi(v);
        } else if (a == "--num-want") {
            o.numWant = std::atoi(v);
        } else if (a == "--timeout-ms") {
            o.timeoutMs = std::max(1, std::atoi(v));
        } else if (a == "--seed") {
            o.seed = std::strtoull(v, nullptr, 10);
        } else if (a == "--run") {
            o.run = std::strtoull(v, nullptr, 10);
        } else if (a == "--label") {
            o.label = v;
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return false;
        }
    }
    // The three shares lie end to end on a roll from 0 to 99. With 10, 5 and 5, rolls 0-9 are
    // started, 10-14 completed, 15-19 stopped and the remaining 80 carry no event, so a sum above
    // 100 would cut off the last shares.
    if (o.startedPercent + o.completedPercent + o.stoppedPercent > 100) {
        std::fprintf(stderr, "event percentages add up to more than 100\n");
        return false;
    }
    return true;
}

// The monotonic clock does not jump when the system time is set, so differences between two
// readings are usable as latencies and deadlines.
std::int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The SplitMix64 step. The addition, the xor-shifts and the odd multiplications can each be undone
// modulo 2^64, so two different inputs never give the same output. Unsigned overflow wraps and is
// part of the method.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// 20 pseudo-random bytes for (kind, a, b): the same inputs give the same bytes in every run.
void randomBytes20(std::uint64_t seed, std::uint64_t kind, std::uint64_t a, std::uint64_t b, unsigned char out[20]) {
    // Each input is mixed before the next is xored in. A plain xor of a and b would give torrent
    // 1, peer 2 the same bytes as torrent 2, peer 1.
    std::uint64_t state = splitmix(seed ^ splitmix(kind ^ splitmix(a ^ splitmix(b))));
    // Three rounds start at 0, 8 and 16, and the last one stores only 4 bytes. Taking bytes by
    // shifting keeps the result the same on machines of either byte order.
    for (int i = 0; i < 20; i += 8) {
        state = splitmix(state);
        for (int j = 0; j < 8 && i + j < 20; ++j) out[i + j] = static_cast<unsigned char>(state >> (8 * j));
    }
}

// Percent-escapes every byte outside the unreserved set, as clients do for binary hashes.
void appendEscaped(std::string& out, const unsigned char* bytes, std::size_t n) {
    static const char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned type keeps the shift below within 0 to 15 for bytes of 128 and above. Byte
        // 0x41 goes out as A, byte 0x0a as %0A.
        const unsigned char c = bytes[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// One announce of peer `peer` of torrent `torrent` of a set (set 0: measured, set 1: pre-fill).
// The peer listens on a port that is distinct within its torrent, since some trackers tell peers
// apart by address and port only.
std::string announceRequest(const Options& o, std::uint64_t set, std::uint64_t torrent, std::uint64_t peer,
                            std::string_view event, const std::string& hostHeader) {
    unsigned char hash[20];
    unsigned char id[20];
    // Hashes use the even kinds and peer ids the odd ones: 0 and 1 for the measured set, 2 and 3
    // for the pre-fill, so no two of them draw on the same inputs. The hash leaves the peer out (b
    // is 0), which puts every peer of a torrent under one hash. printHashes repeats this call and
    // must change with it.
    randomBytes20(o.seed, 2 * set, torrent, 0, hash);
    randomBytes20(o.seed, 2 * set + 1, torrent, peer, id);
    // Has to follow the random fill, which would overwrite it. The 12 bytes after the prefix stay
    // random and tell the peers apart.
    std::memcpy(id, "-VB0001-", 8);  // a client prefix, as real peer ids carry
    std::string r;
    r.reserve(320);
    r += "GET /announce?info_hash=";
    appendEscaped(r, hash, 20);
    r += "&peer_id=";
    appendEscaped(r, id, 20);
    r += "&port=";
    // Ports run from 1025 to 65024 and start over after 64000 peers of one torrent.
    r += std::to_string(1025 + peer % 64000);
    r += "&uploaded=0&downloaded=0&left=";
    // Even peers announce as seeders and odd ones as leechers with 1 MiB left. The role depends on
    // the peer number alone, so a peer keeps it over all its announces.
    r += (peer % 2 == 0) ? "0" : "1048576";
    if (!event.empty()) {
        r += "&event=";
        r += event;
    }
    if (o.numWant >= 0) {
        r += "&num_want=";
        r += std::to_string(o.numWant);
    }
    if (o.compact) r += "&compact=1";
    // A 1.0 request that does not ask for keep-alive has the server close the connection after the
    // answer. Engine::step depends on that, as it takes the close for the end of the answer.
    r += " HTTP/1.0\r\nHost: ";
    r += hostHeader;
    r += "\r\nUser-Agent: vossa-loadgen/1.0\r\nAccept-Encoding: gzip\r\n\r\n";
    return r;
}

// Derives the hashes from the seed exactly as announceRequest does, so a list printed with some
// seed and torrent counts fits a later run with the same ones. The measured set comes first.
void printHashes(const Options& o) {
    static const char hex[] = "0123456789abcdef";
    auto print = [&](std::uint64_t set, std::uint64_t torrents) {
        for (std::uint64_t t = 0; t < torrents; ++t) {
            unsigned char hash[20];
            randomBytes20(o.seed, 2 * set, t, 0, hash);
            // Holds 40 hexadecimal digits and the newline. fwrite gets the length 41, so no
            // terminating zero is needed.
            char line[42];
            for (int i = 0; i < 20; ++i) {
                line[2 * i] = hex[hash[i] >> 4];
                line[2 * i + 1] = hex[hash[i] & 15];
            }
            line[40] = '\n';
            std::fwrite(line, 1, 41, stdout);
        }
    };
    print(0, o.torrents);
    print(1, o.prefillTorrents);
}

// The CPU time is a running total since the process started, so only the difference of two samples
// says anything about a phase. ok stays false when the process could not be read.
struct ProcSample {
    bool ok = false;
    double cpuSeconds = 0;   // utime + stime of every thread
    long rssKiB = 0;
};

ProcSample readProc(int pid) {
    ProcSample s;
    if (pid <= 0) return s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return s;
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the fields are counted from the last one. The offset of 2 below skips it and
    // the space after it.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    if (f.size() < 13) return s;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // The list starts at field 3, so field n is at index n - 3, which makes 14 and 15 the indexes
    // 11 and 12. With 100 ticks a second, 250 and 50 ticks are 3 seconds.
    s.cpuSeconds = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / ticks;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        // strtol skips the blanks after the 6 characters of the key and stops before the unit.
        // Without such a line the value stays 0, which report takes as no reading.
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    s.ok = true;
    return s;
}

// A request that was started ends in either ok or errors, once. latencyUs gets one entry for each
// ok and none for an error, so failures do not shift the percentiles.
struct Stats {
    std::uint64_t ok = 0;
    std::uint64_t errors = 0;
    std::map<std::string, std::uint64_t> errorKinds;
    std::vector<std::uint32_t> latencyUs;  // of the answered requests
    std::uint64_t bodyBytes = 0;
    std::uint64_t responseBytes = 0;
    double seconds = 0;
    double serverCpu = 0;
    bool haveServerCpu = false;
    double clientCpu = 0;

    void error(const std::string& kind) {
        ++errors;
        ++errorKinds[kind];
    }
    std::uint64_t answered() const { return ok; }
};

// User and system time of the load generator itself. report sets it against the elapsed time to
// show when the client, rather than the server, limits the rate.
double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The connections in flight, each carrying one request from connect to the server's close.
class Engine {
public:
    // Only a reference to the options is kept, so they must outlive the engine. The slots are
    // sized here once and never again: epoll events carry slot indexes and run holds references to
    // slots, which a resize would break.
    Engine(const Options& o, sockaddr_in address) : o_(o), address_(address) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        slots_.resize(static_cast<std::size_t>(o.concurrency));
        // One receive buffer serves all slots, since a single thread reads them in turn and copies
        // what it keeps into the slot before the next read.
        scratch_.resize(65536);
    }
    ~Engine() {
        for (Slot& s : slots_) {
            if (s.fd >= 0) close(s.fd);
        }
        close(epoll_);
    }

    // Runs requests made by `next` (false: no more) until `count` answers (0: no bound) or
    // `seconds` pass; every slot then finishes its request before the phase ends.
    Stats run(const std::function<bool(std::string&)>& next, std::uint64_t count, double seconds) {
        Stats st;
        // Reserving ahead keeps the list from being moved in the middle of a measurement. The cap
        // of 50 million entries limits this to 200 MB when a huge count is given.
        if (count != 0) st.latencyUs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 50000000)));
        const ProcSample before = readProc(o_.pid);
        const double clientBefore = processCpuSeconds();
        const std::int64_t start = nowNs();
        const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
        std::uint64_t started = 0;
        bool more = true;
        // The count is held against requests started, not answered, so failed ones use it up too:
        // with a count of 100 and 3 errors there are 97 answers. The deadline only stops new
        // requests.
        auto mayStart = [&]() { return more && (count == 0 || started < count) && nowNs() < end; };
        auto launch = [&](Slot& s) {
            // A connection that fails at once is counted by open and the slot tries the next
            // request straight away. Returning instead would leave the slot idle for the rest of
            // the phase, as only an event or a timeout launches it again.
            while (mayStart()) {
                if (!next(s.request)) {
                    more = false;
                    return;
                }
                ++started;
                if (open(s, st)) return;
            }
        };
        for (Slot& s : slots_) launch(s);

        std::vector<epoll_event> events(slots_.size() + 1);
        std::int64_t lastTimeoutScan = nowNs();
        for (;;) {
            std::size_t busy = 0;
            for (const Slot& s : slots_) busy += s.fd >= 0 ? 1 : 0;
            // Once nothing more may start, the slots run dry one by one and the phase ends with
            // the last. It can therefore outlast its deadline by about the request timeout, and
            // all slots are idle again for the next run.
            if (busy == 0) break;
            // The wait ends after 100 ms even without events, so that the timeout scan below still
            // runs when the server has gone silent.
            const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
            for (int i = 0; i < n; ++i) {
                Slot& s = slots_[events[i].data.u32];
                if (s.fd < 0) continue;
                if (step(s, events[i].events, st)) launch(s);
            }
            const std::int64_t t = nowNs();
            // Scanning all slots at most every 50 ms keeps the cost off the busy path. The price
            // is that a request may be given up a little later than its timeout.
            if (t - lastTimeoutScan > 50000000) {
                lastTimeoutScan = t;
                for (Slot& s : slots_) {
                    if (s.fd >= 0 && t - s.startNs > static_cast<std::int64_t>(o_.timeoutMs) * 1000000) {
                        // The old connection must be closed before launch, which overwrites the
                        // slot's descriptor.
                        finish(s);
                        st.error("timeout");
                        launch(s);
                    }
                }
            }
        }
        // Includes the time in which the last requests drained, as their answers are counted too.
        st.seconds = static_cast<double>(nowNs() - start) / 1e9;
        st.clientCpu = processCpuSeconds() - clientBefore;
        const ProcSample after = readProc(o_.pid);
        // Both samples are needed for a difference. If the server ended during the phase, its CPU
        // time is reported as unknown rather than as a wrong number.
        if (before.ok && after.ok) {
            st.serverCpu = after.cpuSeconds - before.cpuSeconds;
            st.haveServerCpu = true;
        }
        return st;
    }

private:
    // Idle goes with a descriptor of -1, and run looks at the descriptor alone to tell whether a
    // slot is busy.
    enum class State { Idle, Connecting, Reading };
    struct Slot {
        int fd = -1;
        State state = State::Idle;
        std::int64_t startNs = 0;
        std::string request;
        std::string head;  // the first bytes of the answer, up to the end of its header
        std::uint64_t received = 0;
    };

    std::uint32_t indexOf(const Slot& s) const { return static_cast<std::uint32_t>(&s - slots_.data()); }

    // Starts the connection of a slot; false when it failed at once (counted as an error).
    bool open(Slot& s, Stats& st) {
        // Taken before the socket is made, so the latency covers connecting, sending and reading
        // up to the close.
        s.startNs = nowNs();
        s.head.clear();
        s.received = 0;
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) {
            st.error(std::string("socket:") + std::strerror(errno));
            return false;
        }
        const int r = connect(s.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        // A non-blocking connect normally reports EINPROGRESS. If it succeeds at once, the socket
        // is writable right away, so both cases go on through the same EPOLLOUT event.
        if (r != 0 && errno != EINPROGRESS) {
            st.error(std::string("connect:") + std::strerror(errno));
            close(s.fd);
            s.fd = -1;
            return false;
        }
        s.state = State::Connecting;
        epoll_event e{};
        e.events = EPOLLOUT;
        e.data.u32 = indexOf(s);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &e);
        return true;
    }

    void finish(Slot& s) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
        close(s.fd);
        s.fd = -1;
        s.state = State::Idle;
    }

    // Moves a slot on after an event; true when its request is over (answered or failed).
    bool step(Slot& s, std::uint32_t events, Stats& st) {
        if (s.state == State::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            // The socket becomes writable after a failed connect as well as after a good one; only
            // SO_ERROR tells which it was.
            getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                finish(s);
                st.error(std::string("connect:") + std::strerror(err));
                return true;
            }
            // The request is a few hundred bytes: one send hands it all to a fresh socket.
            const ssize_t n = send(s.fd, s.request.data(), s.request.size(), MSG_NOSIGNAL);
            // Nothing resumes a partial send, so a short one ends the request as an error.
            if (n != static_cast<ssize_t>(s.request.size())) {
                finish(s);
                st.error(n < 0 ? std::string("send:") + std::strerror(errno) : "send:short");
                return true;
            }
            s.state = State::Reading;
            epoll_event e{};
            // Drops the interest in EPOLLOUT. An idle socket stays writable, and the
            // level-triggered epoll would otherwise wake the loop again and again while the answer
            // is awaited.
            e.events = EPOLLIN | EPOLLRDHUP;
            e.data.u32 = indexOf(s);
            epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &e);
            return false;
        }
        (void)events;
        for (;;) {
            const ssize_t n = recv(s.fd, scratch_.data(), scratch_.size(), 0);
            if (n > 0) {
                s.received += static_cast<std::uint64_t>(n);
                // Keeps just enough to judge the answer. The test comes before the append, so the
                // text can reach 4095 bytes: 2047 held plus 2048 more. The rest is only counted in
                // received.
                if (s.head.size() < 2048) s.head.append(scratch_.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 2048));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (n < 0 && errno == EINTR) continue;
            const std::int64_t latency = nowNs() - s.startNs;
            // Saved before finish, whose system calls may change errno.
            const int err = n < 0 ? errno : 0;
            finish(s);
            // An error after some bytes is not counted as a failed read: a server may reset a
            // connection whose answer has already arrived. What came is then judged by its header.
            if (err != 0 && s.received == 0) {
                st.error(std::string("recv:") + std::strerror(err));
                return true;
            }
            classify(s, latency, st);
            return true;
        }
    }

    static void classify(const Slot& s, std::int64_t latencyNs, Stats& st) {
        const std::string_view head = s.head;
        // The shortest usable start is 12 characters, as in HTTP/1.0 200: the code takes positions
        // 9 to 11.
        if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
            st.error("answer:malformed");
            return;
        }
        const std::string_view code = head.substr(9, 3);
        if (code != "200") {
            st.error("status:" + std::string(code));
            return;
        }
        std::size_t headerEnd = head.find("\r\n\r\n");
        std::size_t separator = 4;
        const std::size_t lf = head.find("\n\n");
        // Some servers end header lines with a bare newline. The earlier of the two marks wins,
        // because a body may hold the other one. The separator's length, 4 or 2, is needed to find
        // where the body starts.
        if (lf != std::string_view::npos && (headerEnd == std::string_view::npos || lf < headerEnd)) {
            headerEnd = lf;
            separator = 2;
        }
        // A tracker's refusal inside a 200 answer is no answer to count.
        if (headerEnd != std::string_view::npos && head.substr(headerEnd + separator).starts_with("d14:failure reason")) {
            st.error("failure reason");
            return;
        }
        ++st.ok;
        st.responseBytes += s.received;
        // A header ending at index 96 with a 4-byte separator puts the body at 100, so 350 bytes
        // received are 250 of body. If the end was not found in the kept bytes, the answer still
        // counts but adds no body bytes.
        if (headerEnd != std::string_view::npos) st.bodyBytes += s.received - (headerEnd + separator);
        // Microseconds in 32 bits reach about 71 minutes; anything longer is held at the maximum
        // instead of wrapping to a small value.
        st.latencyUs.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(latencyNs / 1000, UINT32_MAX)));
    }

    const Options& o_;
    sockaddr_in address_;
    int epoll_ = -1;
    std::vector<Slot> slots_;
    std::string scratch_;
};

// The list must already be in ascending order. Ten values and p = 0.50 give index 5, the sixth
// smallest; the cap keeps p = 1 on the last value.
double percentile(std::vector<std::uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    return sorted[i];
}

void report(const char* phase, Stats& st, const Options& o, bool resultLine, long rssBefore, long rssAfter,
            std::uint64_t peersAdded) {
    // Sorts the phase's own list in place; the percentiles and the maximum below depend on it.
    std::sort(st.latencyUs.begin(), st.latencyUs.end());
    const double rps = st.seconds > 0 ? static_cast<double>(st.ok) / st.seconds : 0;
    const double p50 = percentile(st.latencyUs, 0.50), p90 = percentile(st.latencyUs, 0.90),
                 p99 = percentile(st.latencyUs, 0.99);
    const double maxUs = st.latencyUs.empty() ? 0 : st.latencyUs.back();
    // The phase's whole server time is spread over the answered requests: 0.5 s over 100000 of
    // them is 5 us each. -1 stands for unknown; it hides the figure in the text line but appears
    // as it is in the RESULT line.
    const double cpuUs = st.haveServerCpu && st.ok > 0 ? st.serverCpu * 1e6 / static_cast<double>(st.ok) : -1;
    const double body = st.ok > 0 ? static_cast<double>(st.bodyBytes) / static_cast<double>(st.ok) : 0;
    std::printf("%-8s %9" PRIu64 " ok %7" PRIu64 " errors in %6.2f s: %9.0f req/s, latency p50 %6.0f p90 %6.0f p99 %7.0f max %7.0f us",
                phase, st.ok, st.errors, st.seconds, rps, p50, p90, p99, maxUs);
    if (cpuUs >= 0) std::printf(", server %.2f us CPU/req", cpuUs);
    std::printf(", body %.0f B, loadgen CPU %.0f%%\n", body, st.seconds > 0 ? 100.0 * st.clientCpu / st.seconds : 0);
    for (const auto& [kind, n] : st.errorKinds) std::printf("         error %s: %" PRIu64 "\n", kind.c_str(), n);
    // Growth of 10240 KiB over 51200 peers gives 204.8 bytes per peer. The warm-up and the
    // measurement pass 0 peers and so skip this line.
    if (rssAfter > 0 && peersAdded > 0) {
        std::printf("         server RSS %ld KiB -> %ld KiB: %.1f bytes per peer over %" PRIu64 " peers\n", rssBefore,
                    rssAfter, static_cast<double>(rssAfter - rssBefore) * 1024.0 / static_cast<double>(peersAdded),
                    peersAdded);
    }
    if (resultLine) {
        std::printf("RESULT label=%s concurrency=%d torrents=%" PRIu64 " peers=%" PRIu64 " ok=%" PRIu64
                    " errors=%" PRIu64 " seconds=%.3f rps=%.1f p50_us=%.0f p90_us=%.0f p99_us=%.0f max_us=%.0f cpu_us=%.3f"
                    " body_bytes=%.1f rss_kib=%ld\n",
                    o.label.empty() ? "-" : o.label.c_str(), o.concurrency, o.torrents, o.peers, st.ok, st.errors,
                    st.seconds, rps, p50, p90, p99, maxUs, cpuUs, body, rssAfter);
    }
    // Shows each phase as it ends even when the output goes to a pipe or a file, where it would be
    // held back in a buffer.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage();
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(o.port));
    // The address is turned to host order so that the first number of the dotted form is the top
    // byte, which is 127 for the whole loopback range.
    if (inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "--host must be a loopback address (127.x.x.x)\n");
        return 2;
    }
    // Many short connections: let the process hold enough descriptors.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // A process may raise its soft limit up to the hard one without privileges.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    if (o.printHashes) {
        printHashes(o);
        return 0;
    }

    const std::string hostHeader = o.host + ":" + std::to_string(o.port);
    // One engine serves all phases in turn, which works because run returns only when no
    // connection is open.
    Engine engine(o, address);

    // Pre-fill: every peer of the extra torrents once, then every peer of the measured set once, so
    // that the measurement sees a steady state rather than first announces.
    if (o.prefillTorrents > 0) {
        const long rssBefore = readProc(o.pid).rssKiB;
        std::uint64_t i = 0;
        const std::uint64_t total = o.prefillTorrents * o.prefillPeers;
        Stats st = engine.run(
            [&](std::string& r) {
                if (i >= total) return false;
                // Goes torrent by torrent: with 3 peers each, i = 7 is peer 1 of torrent 2.
                r = announceRequest(o, 1, i / o.prefillPeers, i % o.prefillPeers, "", hostHeader);
                ++i;
                return true;
            },
            0, o.prefillLimit);
        const long rssAfter = readProc(o.pid).rssKiB;
        report("prefill", st, o, false, rssBefore, rssAfter, st.ok);
        std::printf("PREFILL peers=%" PRIu64 " ok=%" PRIu64 " rss_before_kib=%ld rss_after_kib=%ld seconds=%.3f\n",
                    total, st.ok, rssBefore, rssAfter, st.seconds);
    }
    if (o.warm) {
        std::uint64_t i = 0;
        const std::uint64_t total = o.torrents * o.peers;
        Stats st = engine.run(
            [&](std::string& r) {
                if (i >= total) return false;
                // Goes the other way round, one peer of every torrent before the second of any:
                // with 4 torrents, i = 6 is peer 1 of torrent 2.
                r = announceRequest(o, 0, i % o.torrents, i / o.torrents, "", hostHeader);
                ++i;
                return true;
            },
            0, o.prefillLimit);
        report("warm", st, o, false, 0, 0, 0);
    }

    // The run number enters only here, so another run picks other peers and events while the
    // hashes and ids, which depend on the seed, stay those already announced.
    std::uint64_t state = splitmix(o.seed ^ 0x5eed ^ splitmix(o.run));
    Stats st = engine.run(
        [&](std::string& r) {
            state = splitmix(state);
            const std::uint64_t torrent = state % o.torrents;
            // Uses the upper half of the state. Taking the same remainder as for the torrent
            // would, with equal numbers of both, pair torrent k with peer k alone.
            const std::uint64_t peer = (state >> 32) % o.peers;
            const int roll = static_cast<int>(splitmix(state) % 100);
            std::string_view event;
            if (roll < o.startedPercent) {
                event = "started";
            } else if (roll < o.startedPercent + o.completedPercent) {
                event = "completed";
            } else if (roll < o.startedPercent + o.completedPercent + o.stoppedPercent) {
                event = "stopped";
            }
            r = announceRequest(o, 0, torrent, peer, event, hostHeader);
            // There is always another request, so this phase ends by the count or the duration.
            return true;
        },
        o.count, o.duration);
    const long rss = readProc(o.pid).rssKiB;
    report("measure", st, o, true, 0, rss, 0);
    // Scripts see a failure only when not one measured request was answered; single errors do not
    // change the exit status.
    return st.ok > 0 ? 0 : 1;
}

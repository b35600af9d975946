// Times the Tracker's whole-table work at a large number of peers, in-process: restoring the state
// file (the constructor), saving it, expiry passes that drop every peer (the last one spread over
// turns of the loop as vossad runs it, with its longest turn) or keep every peer, and
// announces handed straight to handleRequest (parsing included, no sockets). Also reports the
// resident memory the tables take per peer.
// Usage: vossa_state_bench [--peers N] [--peers-per-torrent K] [--keep]; runs in a temporary folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_state.h"
#include "bencode/atom.h"
#include "bencode/codec.h"
#include "http/http_request.h"
#include "http/request_parser.h"
#include "bench/scratch_tracker.h"
#include "tracker/tracker.h"

namespace {

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double cpuAtStart = 0;

// Wall seconds since `start`; also notes the CPU seconds of this process since the same moment in
// `lastCpu`, which a busy machine inflates far less than the wall time.
double lastCpu = 0;
double secondsSince(std::chrono::steady_clock::time_point start) {
    lastCpu = processCpuSeconds() - cpuAtStart;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
std::chrono::steady_clock::time_point startClock() {
    cpuAtStart = processCpuSeconds();
    return std::chrono::steady_clock::now();
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::string bytes20(std::uint64_t a, std::uint64_t b) {
    std::string out(20, '\0');
    std::uint64_t state = splitmix(a * 0x10001 + splitmix(b));
    for (int i = 0; i < 20; ++i) {
        if (i % 8 == 0) state = splitmix(state);
        out[static_cast<std::size_t>(i)] = static_cast<char>(state >> (8 * (i % 8)));
    }
    return out;
}

std::string escaped(const std::string& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// A state file as announces would have left it: torrents of `perTorrent` peers each.
std::string stateFileBytes(std::uint64_t torrents, std::uint64_t perTorrent) {
    AtomDictionary all;
    for (std::uint64_t t = 0; t < torrents; ++t) {
        auto peers = std::make_unique<AtomDictionary>();
        for (std::uint64_t p = 0; p < perTorrent; ++p) {
            auto record = std::make_unique<AtomDictionary>();
            record->setItem("ip", std::make_unique<AtomString>("127.0.0.1"));
            record->setItem("port", std::make_unique<AtomLong>(static_cast<int64_t>(1025 + p)));
            record->setItem("uploaded", std::make_unique<AtomLong>(0));
            record->setItem("downloaded", std::make_unique<AtomLong>(0));
            record->setItem("left", std::make_unique<AtomLong>(p % 2 == 0 ? 0 : 1048576));
            peers->setItem(bytes20(2 * t + 1, p), std::move(record));
        }
        all.setItem(bytes20(2 * t, 0), std::move(peers));
    }
    return encode(all);
}

std::uint64_t peerCount(const Tracker& tracker) {
    std::uint64_t n = 0;
    for (const TorrentPeers& torrent : tracker.peerTable()) n += torrent.size();
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t peers = 1000000;
    std::uint64_t perTorrent = 5;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--peers" && i + 1 < argc) {
            peers = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--peers-per-torrent" && i + 1 < argc) {
            perTorrent = std::max<std::uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
        } else if (a == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: %s [--peers N] [--peers-per-torrent K] [--keep]\n", argv[0]);
            return 2;
        }
    }
    const std::uint64_t torrents = (peers + perTorrent - 1) / perTorrent;
    peers = torrents * perTorrent;

    const std::filesystem::path folder = enterScratchFolder("vossa-state-bench");
    if (folder.empty()) return 1;
    {
        std::ofstream config("vossac.cfg");
        // No database: a data source that does not exist; the start-up test fails at once.
        config << "bt_debug = 0\ndb_dsn = vossa-bench-none\ndfile = dstate.btc\n";
    }

    std::printf("peers %" PRIu64 " in %" PRIu64 " torrents of %" PRIu64 "\n", peers, torrents, perTorrent);
    auto t0 = startClock();
    // Made in a child process, so that the memory of the tree that makes it is not counted below.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const std::string bytes = stateFileBytes(torrents, perTorrent);
        std::ofstream("dstate.btc", std::ios::binary) << bytes;
        std::printf("state file             %10.1f MB (made in %.2f s)\n", static_cast<double>(bytes.size()) / 1e6,
                    secondsSince(t0));
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return 1;

    // The constructor without a state file, to tell its fixed part (settings, database test) apart.
    std::filesystem::rename("dstate.btc", "dstate.keep");
    t0 = startClock();
    { Tracker empty; }
    const double fixedPart = secondsSince(t0);
    std::filesystem::rename("dstate.keep", "dstate.btc");

    const long rssBefore = residentKiB();
    t0 = startClock();
    auto tracker = std::make_unique<Tracker>();
    const double load = secondsSince(t0);
    const double loadCpu = lastCpu;
    const long rssAfter = residentKiB();
    std::printf("load (constructor)     %10.3f s, CPU %.3f s (%.3f s of it without a state file); %" PRIu64
                " peers restored\n",
                load, loadCpu, fixedPart, peerCount(*tracker));
    std::printf("memory                 %10.0f bytes per restored peer (RSS %ld -> %ld KiB)\n",
                static_cast<double>(rssAfter - rssBefore) * 1024.0 / static_cast<double>(peers), rssBefore, rssAfter);

    t0 = startClock();
    tracker->saveState();
    double wall = secondsSince(t0);
    std::printf("save                   %10.3f s, CPU %.3f s (encode and write, fsync, rename)\n", wall, lastCpu);

    benchNow += 10;
    t0 = startClock();
    tracker->expireDownloaders();
    wall = secondsSince(t0);
    std::printf("expiry dropping all    %10.3f s, CPU %.3f s (%" PRIu64 " peers left)\n", wall, lastCpu,
                peerCount(*tracker));

    // Announces of the same peers straight into handleRequest, parsing included.
    std::vector<std::string> hashes(torrents);
    for (std::uint64_t t = 0; t < torrents; ++t) hashes[t] = escaped(bytes20(2 * t, 0));
    t0 = startClock();
    std::size_t answerBytes = 0;
    for (std::uint64_t i = 0; i < peers; ++i) {
        const std::uint64_t t = i / perTorrent, p = i % perTorrent;
        std::string line = "GET /announce?info_hash=" + hashes[t] + "&peer_id=" + escaped(bytes20(2 * t + 1, p)) +
                           "&port=" + std::to_string(1025 + p) + "&uploaded=0&downloaded=0&left=" +
                           (p % 2 == 0 ? "0" : "1048576") + "&compact=1 HTTP/1.0\r\n";
        ParsedRequest parsed = parseRequest(line);
        HttpRequest request;
        request.clientAddress = "127.0.0.1";
        request.requestPath = std::move(parsed.requestPath);
        request.parameters = std::move(parsed.parameters);
        answerBytes += tracker->handleRequest(request).text.size();
    }
    const double announceTime = secondsSince(t0);
    std::printf("announces in-process   %10.3f s, CPU %.3f s = %.2f us CPU each (%.0f answer bytes each); %" PRIu64
                " peers\n",
                announceTime, lastCpu, lastCpu * 1e6 / static_cast<double>(peers),
                static_cast<double>(answerBytes) / static_cast<double>(peers), peerCount(*tracker));

    benchNow += 10;
    t0 = startClock();
    tracker->expireDownloaders();
    wall = secondsSince(t0);
    std::printf("expiry keeping all     %10.3f s, CPU %.3f s (%" PRIu64 " peers left)\n", wall, lastCpu,
                peerCount(*tracker));

    t0 = startClock();
    tracker->saveState();
    wall = secondsSince(t0);
    std::printf("save after announces   %10.3f s, CPU %.3f s\n", wall, lastCpu);

    // As the loop runs it: a slice a turn, each turn timed; the loop answers announces in between.
    benchNow += 10;
    t0 = startClock();
    double longestTurn = 0;
    double longestTurnCpu = 0;
    int turns = 0;
    for (bool first = true; first || tracker->nextDueTime() == 0; first = false, ++turns) {
        const auto turnStart = std::chrono::steady_clock::now();
        const double turnCpu = processCpuSeconds();
        if (first) {
            tracker->startExpiry();
        } else {
            tracker->periodicUpdate();
        }
        longestTurnCpu = std::max(longestTurnCpu, processCpuSeconds() - turnCpu);
        longestTurn = std::max(longestTurn, std::chrono::duration<double>(std::chrono::steady_clock::now() - turnStart).count());
    }
    wall = secondsSince(t0);
    std::printf("expiry dropping all    %10.3f s, CPU %.3f s (%" PRIu64
                " peers left; announced peers) over %d turns of the loop, the longest %.1f ms (CPU %.1f ms)\n",
                wall, lastCpu, peerCount(*tracker), turns, longestTurn * 1e3, longestTurnCpu * 1e3);

    t0 = startClock();
    tracker.reset();
    wall = secondsSince(t0);
    std::printf("teardown               %10.3f s, CPU %.3f s\n", wall, lastCpu);

    std::filesystem::current_path("/");
    if (!keep) std::filesystem::remove_all(folder);
    return 0;
}

// Times the largest answers the tracker builds, straight into the Tracker without sockets: an
// announce with num_want=-1 (every peer) on one torrent of many peers, in the dictionary form of
// the defaults and, with compact_peers, in the compact form; and a scrape naming no torrent with
// scrape_all over many torrents. Prints the median of several rounds of each, in the loop thread's
// CPU time (what the answer costs the loop, whatever else the machine runs) and in wall time.
// Usage: vossa_large_answer_bench [--peers P] [--torrents T] [--rounds R]; runs in a temporary folder.
#include <time.h>

#include <algorithm>
#include <chrono>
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
#include "http/http_request.h"
#include "http/request_parser.h"
#include "bench/scratch_tracker.h"
#include "tracker/tracker.h"

namespace {

// 20 bytes percent-escaped, distinct for each (a, b).
std::string escaped20(std::uint64_t a, std::uint64_t b) {
    char text[61];
    std::snprintf(text, sizeof text, "%%%02x%%%02x%%%02x%%%02x%%%02x%%%02x%%%02x%%%02x",
                  unsigned(a >> 24 & 255), unsigned(a >> 16 & 255), unsigned(a >> 8 & 255), unsigned(a & 255),
                  unsigned(b >> 24 & 255), unsigned(b >> 16 & 255), unsigned(b >> 8 & 255),
                  unsigned(b & 255));
    return text + std::string(12, 'x');
}

HttpResponse ask(Tracker& tracker, const std::string& line) {
    ParsedRequest parsed = parseRequest(requestText(line));
    HttpRequest request;
    request.clientAddress = "10.1.2.3";
    request.requestPath = std::move(parsed.requestPath);
    request.parameters = std::move(parsed.parameters);
    request.query = requestQuery(line);
    return tracker.handleRequest(request);
}

double threadCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Timing {
    double cpu = 0;   // median milliseconds of the thread's CPU time
    double wall = 0;  // median milliseconds of wall time
};

// The medians of `rounds` timings of `work`, and the bytes of its last answer.
template <typename Work>
Timing median(int rounds, std::size_t& bytes, Work&& work) {
    std::vector<double> cpu;
    std::vector<double> wall;
    for (int round = 0; round < rounds; ++round) {
        const double cpuStart = threadCpuMilliseconds();
        const auto start = std::chrono::steady_clock::now();
        bytes = work().text.size();
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(threadCpuMilliseconds() - cpuStart);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return {cpu[cpu.size() / 2], wall[wall.size() / 2]};
}

std::string announceLine(std::uint64_t torrent, std::uint64_t peer, const char* extra) {
    return "GET /announce?info_hash=" + escaped20(torrent, 0) + "&peer_id=" + escaped20(torrent, peer + 1) +
           "&port=" + std::to_string(1025 + peer % 60000) +
           "&uploaded=0&downloaded=0&left=" + (peer % 2 == 0 ? "0" : "1048576") + extra + " HTTP/1.0\r\n";
}

void run(const char* what, const char* settings, const char* wanted, std::uint64_t peers,
         std::uint64_t torrents, int rounds) {
    std::ofstream("vossac.cfg") << "bt_debug = 0\ndb_dsn = vossa-bench-none\n" << settings;
    auto tracker = std::make_unique<Tracker>();
    for (std::uint64_t p = 0; p < peers; ++p) ask(*tracker, announceLine(0, p, ""));
    for (std::uint64_t t = 1; t < torrents; ++t) ask(*tracker, announceLine(t, 0, ""));
    std::size_t bytes = 0;
    const Timing every = median(rounds, bytes, [&] { return ask(*tracker, announceLine(0, 0, wanted)); });
    std::printf("%-20s %-24s over %7llu peers:    %7.1f ms CPU, %7.1f ms wall, %zu bytes\n", what, wanted,
                static_cast<unsigned long long>(peers), every.cpu, every.wall, bytes);
    if (torrents > 1) {
        const Timing all = median(rounds, bytes, [&] { return ask(*tracker, "GET /scrape HTTP/1.0\r\n"); });
        std::printf("%-20s %-24s over %7llu torrents: %7.1f ms CPU, %7.1f ms wall, %zu bytes\n", what,
                    "/scrape", static_cast<unsigned long long>(torrents), all.cpu, all.wall, bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t peers = 150000, torrents = 150000;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        const std::uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
        if (a == "--peers") {
            peers = std::max<std::uint64_t>(1, v);
        } else if (a == "--torrents") {
            torrents = std::max<std::uint64_t>(1, v);
        } else if (a == "--rounds") {
            rounds = static_cast<int>(std::max<std::uint64_t>(1, v));
        } else {
            std::fprintf(stderr, "usage: %s [--peers P] [--torrents T] [--rounds R]\n", argv[0]);
            return 2;
        }
    }

    const std::filesystem::path folder = enterScratchFolder("vossa-large-answer-bench");
    if (folder.empty()) return 1;
    std::srand(1);

    run("defaults", "", "&num_want=-1", peers, 1, rounds);
    run("compact_peers", "compact_peers = 1\n", "&num_want=-1&compact=1", peers, 1, rounds);
    run("scrape_all", "scrape = 1\nscrape_all = 1\n", "&num_want=0", 1, torrents, rounds);

    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
    return 0;
}

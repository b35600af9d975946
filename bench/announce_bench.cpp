// Times announces handed straight to the Tracker, without sockets: the request line is parsed as
// the server parses it and the answer is built as it would be sent. Steady state: every peer of the
// set has announced once before the timing starts. Run it under callgrind for instruction counts
// that do not depend on the machine's load.
// Usage: vossa_announce_bench [--torrents T] [--peers P] [--count N] [--prefill-torrents N]
//                             [--only-registered R];
// runs in a temporary folder. The pre-fill announces N more torrents of one peer each first.
// --only-registered turns only_registered on, with the torrents announced and R others registered
// (read from the kept file: there is no database), so each announce is looked up in that set.

#include <cctype>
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
#include "http/http_request.h"
#include "http/request_parser.h"
#include "bench/scratch_tracker.h"
#include "tracker/tracker.h"

namespace {

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::string escaped20(std::uint64_t a, std::uint64_t b) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::uint64_t state = splitmix(a * 0x10001 + splitmix(b));
    for (int i = 0; i < 20; ++i) {
        if (i % 8 == 0) state = splitmix(state);
        const unsigned char c = static_cast<unsigned char>(state >> (8 * (i % 8)));
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t torrents = 1, peers = 50, count = 100000, prefill = 0;
    long long registeredOthers = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        const std::uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
        if (a == "--torrents") {
            torrents = std::max<std::uint64_t>(1, v);
        } else if (a == "--peers") {
            peers = std::max<std::uint64_t>(1, v);
        } else if (a == "--count") {
            count = v;
        } else if (a == "--prefill-torrents") {
            prefill = v;
        } else if (a == "--only-registered") {
            registeredOthers = static_cast<long long>(v);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--torrents T] [--peers P] [--count N] [--prefill-torrents N] "
                         "[--only-registered R]\n",
                         argv[0]);
            return 2;
        }
    }

    const std::filesystem::path folder = enterScratchFolder("vossa-announce-bench");
    if (folder.empty()) return 1;
    std::ofstream("vossac.cfg") << "bt_debug = 0\ndb_dsn = vossa-bench-none\n"
                                << (registeredOthers >= 0 ? "only_registered = 1\n" : "");
    if (registeredOthers >= 0) {
        std::ofstream kept("dstate.btc.registered");
        const auto hexOf = [](std::string escaped) {
            std::string hex;
            for (char c : escaped) {
                if (c != '%') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            return hex;
        };
        for (std::uint64_t t = 0; t < torrents + prefill; ++t) kept << hexOf(escaped20(2 * t, 0)) << '\n';
        for (long long r = 0; r < registeredOthers; ++r) kept << hexOf(escaped20(2 * (torrents + prefill) + 2 * r, 1)) << '\n';
    }
    std::srand(1);
    auto tracker = std::make_unique<Tracker>();

    std::vector<std::string> lines;
    lines.reserve(torrents * peers);
    for (std::uint64_t t = 0; t < torrents; ++t) {
        const std::string hash = escaped20(2 * t, 0);
        for (std::uint64_t p = 0; p < peers; ++p) {
            lines.push_back("GET /announce?info_hash=" + hash + "&peer_id=" + escaped20(2 * t + 1, p) +
                            "&port=" + std::to_string(1025 + p) + "&uploaded=0&downloaded=0&left=" +
                            (p % 2 == 0 ? "0" : "1048576") + "&compact=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        }
    }
    std::size_t answerBytes = 0;
    auto announce = [&](const std::string& line) {
        ParsedRequest parsed = parseRequest(requestText(line));
        HttpRequest request;
        request.clientAddress = "127.0.0.1";
        request.requestPath = std::move(parsed.requestPath);
        request.parameters = std::move(parsed.parameters);
        answerBytes += tracker->handleRequest(request).text.size();
    };
    for (std::uint64_t t = 0; t < prefill; ++t) {
        announce("GET /announce?info_hash=" + escaped20(2 * (torrents + t), 0) + "&peer_id=" +
                 escaped20(2 * (torrents + t) + 1, 0) + "&port=1025&uploaded=0&downloaded=0&left=0 HTTP/1.0\r\n");
    }
    for (const std::string& line : lines) announce(line);

    answerBytes = 0;
    std::uint64_t state = 7;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
        state = splitmix(state);
        announce(lines[state % lines.size()]);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%" PRIu64 " announces over %" PRIu64 " torrents x %" PRIu64 " peers: %.3f s, %.2f us each, %.0f answer bytes each\n",
                count, torrents, peers, seconds, count ? seconds * 1e6 / static_cast<double>(count) : 0.0,
                count ? static_cast<double>(answerBytes) / static_cast<double>(count) : 0.0);

    tracker.reset();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
    return 0;
}

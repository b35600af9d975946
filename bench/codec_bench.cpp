// Speed of the value tree and the codec on the tracker's largest workload: the state file (torrents
// by info hash, peers by peer id, five-field peer records), and inserts of random keys into one
// dictionary. Each runs at several sizes so that the complexity fit shows how it scales.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bencode/atom.h"
#include "bencode/codec.h"

namespace {

constexpr int kPeersPerTorrent = 100;

std::string randomBytes(std::mt19937& random, std::size_t length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) {
        // Keeps the low byte of each draw, so keys can hold any byte value, zero included.
        b = static_cast<char>(random());
    }
    return bytes;
}

// About 11.8 kB per torrent of 100 peers: 4250 torrents make a state file of some 50 MB.
std::unique_ptr<AtomDictionary> stateFileTree(int torrents) {
    // The fixed seed gives the same tree for the same torrent count, so the decode and encode runs
    // work on equal data.
    std::mt19937 random(42);
    auto downloaders = std::make_unique<AtomDictionary>();
    for (int t = 0; t < torrents; ++t) {
        auto peers = std::make_unique<AtomDictionary>();
        for (int p = 0; p < kPeersPerTorrent; ++p) {
            auto record = std::make_unique<AtomDictionary>();
            record->setItem("ip", std::make_unique<AtomString>("10." + std::to_string(random() % 256) + "." +
                                                               std::to_string(random() % 256) + "." +
                                                               std::to_string(random() % 256)));
            // Ports fall between 1024 and 61023.
            record->setItem("port", std::make_unique<AtomLong>(1024 + random() % 60000));
            record->setItem("uploaded", std::make_unique<AtomLong>(random()));
            record->setItem("downloaded", std::make_unique<AtomLong>(random()));
            // About half the peers get 0 here, the rest a random 32-bit count.
            record->setItem("left", std::make_unique<AtomLong>(random() % 2 ? 0 : random()));
            peers->setItem(randomBytes(random, 20), std::move(record));
        }
        downloaders->setItem(randomBytes(random, 20), std::move(peers));
    }
    return downloaders;
}

void BM_DecodeStateFile(benchmark::State& state) {
    std::string bytes = encode(*stateFileTree(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        // The tree is destroyed at the end of each pass, so the time covers freeing it as well as
        // decoding.
        std::unique_ptr<Atom> tree = decode(bytes);
        benchmark::DoNotOptimize(tree.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
    // The fit is made over encoded bytes rather than torrents, so a linear result means a constant
    // cost per byte.
    state.SetComplexityN(static_cast<int64_t>(bytes.size()));
}
// Each step about doubles the input, from some 6 MB to 50 MB. Complexity() without an argument
// lets the library choose the curve that fits best.
BENCHMARK(BM_DecodeStateFile)->Arg(531)->Arg(1062)->Arg(2125)->Arg(4250)->Unit(benchmark::kMillisecond)->Complexity();

void BM_EncodeStateFile(benchmark::State& state) {
    std::unique_ptr<AtomDictionary> tree = stateFileTree(static_cast<int>(state.range(0)));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string bytes = encode(*tree);
        // The length is known only after encoding; the tree does not change between passes, so the
        // last value holds for all of them.
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["MB"] = static_cast<double>(size) / 1e6;
    state.SetComplexityN(static_cast<int64_t>(size));
}
BENCHMARK(BM_EncodeStateFile)->Arg(531)->Arg(1062)->Arg(2125)->Arg(4250)->Unit(benchmark::kMillisecond)->Complexity();

void BM_DictionaryRandomInserts(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::mt19937 random(7);
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(count));
    // Keys are drawn ahead of the timed loop, which keeps the random generator out of the
    // measurement.
    for (int i = 0; i < count; ++i) {
        keys.push_back(randomBytes(random, 20));
    }
    for (auto _ : state) {
        // A new dictionary each pass makes the inserts start from empty; its destruction is timed
        // too.
        AtomDictionary dictionary;
        for (const auto& key : keys) {
            dictionary.setItem(key, std::make_unique<AtomLong>(1));
        }
        benchmark::DoNotOptimize(dictionary.size());
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetComplexityN(count);
}
// One pass does n inserts, so a logarithmic cost per insert shows as n log n.
BENCHMARK(BM_DictionaryRandomInserts)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

void BM_DictionaryLookups(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::mt19937 random(9);
    AtomDictionary dictionary;
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
        keys.push_back(randomBytes(random, 20));
        dictionary.setItem(keys.back(), std::make_unique<AtomLong>(i));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        // Keys are visited in insertion order, which is random in value, so successive lookups
        // have unrelated keys. The index wraps by comparison, which avoids a division in the timed
        // loop.
        benchmark::DoNotOptimize(dictionary.getItem(keys[next]));
        next = next + 1 == keys.size() ? 0 : next + 1;
    }
    state.SetComplexityN(count);
}
// A pass is a single lookup in a dictionary built beforehand, so the curve to fit is log n,
// without the factor n of the inserts.
BENCHMARK(BM_DictionaryLookups)->RangeMultiplier(4)->Range(1000, 256000)->Complexity(benchmark::oLogN);

}  // namespace

BENCHMARK_MAIN();

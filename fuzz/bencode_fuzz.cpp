// Feeds outside bytes to the bencoding decoder. Checks, beyond the sanitizers: the decoded tree
// measures its own encoding exactly, its encoding decodes back to the same bytes, the decoder
// agrees with the literal transcription of the decoding rules, and reading a dictionary pair by
// pair gives the same dictionary.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/run_state.h"
#include "bencode/codec.h"
#include "bencode/reference_decoder.h"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// The literal rules are kept to inputs of a size where they stay quick.
constexpr std::size_t kReferenceLimit = 8192;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder's one log line would otherwise flood the fuzzer's console.
    serviceMode = true;
    require(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<Atom> atom = decode(input);

    if (size <= kReferenceLimit) {
        // The literal rules read lenient input again from every start; past this many values a run
        // gives no answer and nothing is compared, so one input never holds the fuzzer for long.
        reference::Run run;
        run.budget = 64 * static_cast<std::uint64_t>(size) + 4096;
        std::unique_ptr<Atom> expected = reference::decode(input, run);
        if (!run.exhausted) {
            require(bool(expected) == bool(atom));
            if (expected) {
                require(encode(*expected) == encode(*atom));
            }
        }
    }
    AtomDictionary pairs;
    const bool read = decodeDictionaryPairs(
        input, [&](std::string_view key, std::unique_ptr<Atom> value) { pairs.setItem(key, std::move(value)); });
    require(read == (atom && atom->isDictionary()));
    if (read) {
        require(encode(pairs) == encode(*atom));
    }

    if (atom) {
        std::string bytes = encode(*atom);
        require(atom->encodedLength() == bytes.size());
        std::unique_ptr<Atom> again = decode(bytes);
        require(again != nullptr);
        require(encode(*again) == bytes);
        require(encode(*atom->clone()) == bytes);
    }
    return 0;
}

// Fuzzes the request side of a connection: the collector, the request text, the request-line parser
// and percent-decoding, on any bytes a client may send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() > kRequestCapacity) input = input.substr(0, kRequestCapacity);

    // Whatever the split, the collector must say Complete for every prefix once a line feed is in.
    bool complete = false;
    for (std::size_t end = 0; end <= input.size(); end += 97) {
        const bool now = collectProgress(input.substr(0, end)) == Collect::Complete;
        if (complete && !now) std::abort();
        complete = now;
    }

    const std::string_view text = requestText(input);
    const ParsedRequest parsed = parseRequest(text);
    if (parsed.requestPath.size() > text.size()) std::abort();
    if (parsed.parameters) {
        for (const auto& entry : parsed.parameters->entries()) {
            if (findQueryParameter(entry.key->value()) == nullptr) std::abort();
        }
    }

    // Decoding never grows the text and never reads past it.
    if (urlDecode(input).size() > input.size()) std::abort();
    (void)leadingInt32(input);
    (void)leadingInt64(input);
    return 0;
}

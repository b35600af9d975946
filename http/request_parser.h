// The pure side of an HTTP connection: when the bytes received so far make a complete request, how
// the request line splits into a path and typed query parameters, percent-decoding, and the
// leading-number reading of numeric parameters. No sockets; views taken are never kept.
// Thread: any (no shared state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/atom.h"

// A request is handled from at most this many received bytes.
inline constexpr std::size_t kRequestCapacity = 4096;

enum class Collect {
    NeedMore,  // no line feed yet and room left: wait for more bytes
    Complete,  // a line feed has arrived, or the buffer is full: answer now
};

// Decides from the bytes received so far (at most kRequestCapacity) whether to answer. A line feed
// anywhere in the received bytes completes the request, even one behind a zero byte, so that a
// client whose line holds a zero byte is answered (refused) at once instead of waiting for the
// idle sweep.
Collect collectProgress(std::string_view received);

// The request text: the received bytes up to the first zero byte (a zero byte ends the request).
std::string_view requestText(std::string_view received);

// The query parameters the tracker understands; every other name is dropped while parsing.
enum class QueryName : std::uint8_t {
    InfoHash, PeerId, Event, Search, Path,  // percent-decoded bytes
    NumWant, Sort, Page,                    // leading decimal number, 32-bit
    Port, Uploaded, Downloaded, Left,       // leading decimal number, 64-bit
    Compact, NoPeerId, NumWantAlias,        // leading decimal number, 32-bit; read with compact_peers
};
enum class ValueKind : std::uint8_t { Bytes, Int32, Int64 };
struct QueryParameter {
    QueryName id;
    std::string_view name;  // compared exactly, never decoded
    ValueKind kind;
};
inline constexpr std::array<QueryParameter, 15> kQueryParameters{{
    {QueryName::InfoHash, "info_hash", ValueKind::Bytes},
    {QueryName::PeerId, "peer_id", ValueKind::Bytes},
    {QueryName::Event, "event", ValueKind::Bytes},
    {QueryName::Search, "search", ValueKind::Bytes},
    {QueryName::Path, "path", ValueKind::Bytes},
    {QueryName::NumWant, "num_want", ValueKind::Int32},
    {QueryName::Sort, "sort", ValueKind::Int32},
    {QueryName::Page, "page", ValueKind::Int32},
    {QueryName::Port, "port", ValueKind::Int64},
    {QueryName::Uploaded, "uploaded", ValueKind::Int64},
    {QueryName::Downloaded, "downloaded", ValueKind::Int64},
    {QueryName::Left, "left", ValueKind::Int64},
    {QueryName::Compact, "compact", ValueKind::Int32},
    {QueryName::NoPeerId, "no_peer_id", ValueKind::Int32},
    {QueryName::NumWantAlias, "numwant", ValueKind::Int32},
}};
// The entry for a recognised name, or null.
const QueryParameter* findQueryParameter(std::string_view name);

struct ParsedRequest {
    std::string requestPath;                     // as sent, not decoded; may be set on rejection
    std::unique_ptr<AtomDictionary> parameters;  // null when the request line was rejected
};

// Splits the request line that follows the first "GET " of the request text. Rejected (parameters
// null) without "GET ", without "?" or blank after the target, or when the query's last pair is not
// followed by a blank. Only the request line is read; header lines never change a parameter.
ParsedRequest parseRequest(std::string_view requestText);

// The query of the request line (after "?", up to the blank that ends the target), undecoded;
// empty when there is none. For names the parameter table drops, such as a scrape's info hashes.
std::string_view requestQuery(std::string_view requestText);

// Every value of `name` in a query, percent-decoded, in order; for names that may repeat.
std::vector<std::string> queryValues(std::string_view query, std::string_view name);

// Percent-decoding: "%" and the two characters after it give one byte, the hexadecimal number read
// from them up to the first non-hexadecimal character (so "%4g" gives 0x04, "%zz" gives 0x00). A "%"
// with fewer than two characters after it consumes what there is ("%" at the end gives 0x00, "%4"
// gives 0x04). "+" stays "+". Never reads past the end of the value.
std::string urlDecode(std::string_view value);

// Leading decimal number: skips white space, takes an optional sign, then digits up to the first
// other character. No digits give 0; a number beyond the type's range gives the nearest limit.
std::int32_t leadingInt32(std::string_view text);
std::int64_t leadingInt64(std::string_view text);

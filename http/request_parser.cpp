/*
 * Turns the bytes of an HTTP request into a path and typed query values. A connection first asks
 * collectProgress whether to answer, then cuts the bytes with requestText and gives that text to
 * parseRequest, which keeps only the names in kQueryParameters. Names that may repeat take another
 * path: requestQuery returns the raw query and queryValues collects each value from it. Both paths
 * decode bytes through urlDecode, and nothing is remembered between calls.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <limits>

#include "base/leading_number.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Numbers are read from the raw text, so an escaped digit is no digit: "sort=%35" gives 0, not 5.
// Only Bytes values are decoded.
std::unique_ptr<Atom> convertValue(ValueKind kind, std::string_view raw) {
    switch (kind) {
        case ValueKind::Int32:
            return std::make_unique<AtomInt>(leadingInt32(raw));
        case ValueKind::Int64:
            return std::make_unique<AtomLong>(leadingInt64(raw));
        case ValueKind::Bytes:
            break;
    }
    return std::make_unique<AtomString>(urlDecode(raw));
}

}  // namespace

Collect collectProgress(std::string_view received) {
    // A full buffer has no room left for a line feed to arrive, so waiting longer could not
    // complete it.
    if (received.size() >= kRequestCapacity) return Collect::Complete;
    return received.find('\n') == std::string_view::npos ? Collect::NeedMore : Collect::Complete;
}

std::string_view requestText(std::string_view received) {
    const std::size_t zero = received.find('\0');
    return zero == std::string_view::npos ? received : received.substr(0, zero);
}

const QueryParameter* findQueryParameter(std::string_view name) {
    for (const QueryParameter& parameter : kQueryParameters) {
        if (parameter.name == name) return &parameter;
    }
    return nullptr;
}

ParsedRequest parseRequest(std::string_view text) {
    ParsedRequest result;
    const std::size_t get = text.find("GET ");
    if (get == std::string_view::npos) return result;

    std::string_view line = text.substr(get + 4);
    const std::size_t lineEnd = line.find('\n');
    // Cut before the searches below, so that none of them can find a "?", "=", "&" or blank in a
    // header line.
    if (lineEnd != std::string_view::npos) line = line.substr(0, lineEnd);

    const std::size_t question = line.find('?');
    if (question == std::string_view::npos) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return result;
        result.requestPath = line.substr(0, blank);
        // Empty rather than null: a target without a query is accepted, and null is kept for
        // rejection.
        result.parameters = std::make_unique<AtomDictionary>();
        return result;
    }
    result.requestPath = line.substr(0, question);

    // Held apart until the loop ends, so that a rejection at a late pair leaves result.parameters
    // null although earlier pairs were stored.
    auto parameters = std::make_unique<AtomDictionary>();
    std::string_view query = line.substr(question + 1);
    for (bool last = false; !last;) {
        const std::size_t equals = query.find('=');
        if (equals == std::string_view::npos) return result;
        // The search covers the rest of the line, even past the blank: in "left=5 HTTP/1.1&left=6"
        // the first value runs to the "&", then "left=6" has no blank after it and the request is
        // rejected.
        std::size_t end = query.find('&');
        if (end == std::string_view::npos) {
            end = query.find(' ');
            if (end == std::string_view::npos) return result;
            last = true;
        }
        // When the "&" or blank comes before the "=", the name holds it and matches nothing.
        if (end > equals) {
            const std::string_view name = query.substr(0, equals);
            if (const QueryParameter* known = findQueryParameter(name)) {
                const std::string_view raw = query.substr(equals + 1, end - equals - 1);
                parameters->setItem(name, convertValue(known->kind, raw));
            }
        }
        query = query.substr(end + 1);
    }
    result.parameters = std::move(parameters);
    return result;
}

std::string_view requestQuery(std::string_view text) {
    const std::size_t get = text.find("GET ");
    if (get == std::string_view::npos) return std::string_view();
    std::string_view line = text.substr(get + 4);
    line = line.substr(0, line.find('\n'));
    const std::size_t question = line.find('?');
    // A blank before the "?" means the target has already ended. Without a blank, find gives npos,
    // which is never below question, and the rest of the line is the query.
    if (question == std::string_view::npos || line.find(' ') < question) return std::string_view();
    const std::string_view query = line.substr(question + 1);
    return query.substr(0, query.find(' '));
}

std::vector<std::string> queryValues(std::string_view query, std::string_view name) {
    std::vector<std::string> values;
    while (!query.empty()) {
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            values.push_back(urlDecode(pair.substr(equals + 1)));
        }
        // substr throws when it starts past the end, so the last pair, which has no "&" after it,
        // ends the loop through an empty view.
        query = end == query.size() ? std::string_view() : query.substr(end + 1);
    }
    return values;
}

std::string urlDecode(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        if (value[i] != '%') {
            bytes.push_back(value[i++]);
            continue;
        }
        const std::size_t end = std::min(i + 3, value.size());
        unsigned number = 0;
        for (std::size_t j = i + 1; j < end; ++j) {
            const int digit = hexDigit(value[j]);
            // Ends the number but not the skip: i still moves to end, so the "g" of "%4g" is
            // consumed with the escape.
            if (digit < 0) break;
            number = number * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<char>(number & 0xff));
        i = end;
    }
    return bytes;
}

std::int32_t leadingInt32(std::string_view text) {
    // The 32-bit limits are applied before the cast, so "3000000000" gives 2147483647 and does not
    // wrap.
    return static_cast<std::int32_t>(leadingNumber(text, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
}

std::int64_t leadingInt64(std::string_view text) {
    return leadingNumber(text, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max());
}

/*
 * Searches the text line by line for the empty line that ends the headers, and hands out header
 * lines one at a time.
 */
#include "http/header_block.h"

namespace {

bool isEmptyLine(std::string_view line) { return line.empty() || line == "\r"; }

}  // namespace

HeaderBlock readHeaderBlock(std::string_view text) {
    HeaderBlock block;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Tested before the missing line feed, so a zero byte makes even an unfinished line
        // Invalid.
        if (line.find('\0') != std::string_view::npos) {
            block.status = HeaderBlock::Status::Invalid;
            return block;
        }
        if (end == std::string_view::npos) return block;
        if (isEmptyLine(line)) {
            block.status = HeaderBlock::Status::Complete;
            // Here at is the start of the empty line: "Host: x\r\n\r\n" gives 9 bytes of lines and
            // a length of 11.
            block.lines = text.substr(0, at);
            block.length = end + 1;
            return block;
        }
        at = end + 1;
    }
}

std::string_view takeHeaderLine(std::string_view& lines) {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

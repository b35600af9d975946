// Where a request's header block ends: the one rule every reader of header lines follows. The
// block is the lines after the request line up to the first empty line (nothing, or only a
// carriage return, before its line feed). Pure function; views point into the input.
// Thread: any (no shared state).
#pragma once

#include <cstddef>
#include <string_view>

struct HeaderBlock {
    enum class Status {
        NeedMore,  // no empty line yet
        Complete,  // `lines` are the header lines; the empty line ends `length` bytes in
        Invalid,   // a zero byte before the empty line: no header line holds one
    };
    Status status = Status::NeedMore;
    std::string_view lines;  // the header lines, each ending in a line feed, without the empty line
    std::size_t length = 0;  // through the empty line's line feed
};

// Reads the block at the start of `text`, the bytes that follow the request line's line feed.
HeaderBlock readHeaderBlock(std::string_view text);

// The next line of `lines` without its line feed and carriage return; `lines` moves past it.
std::string_view takeHeaderLine(std::string_view& lines);

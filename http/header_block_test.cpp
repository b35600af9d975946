/*
 * Checks where readHeaderBlock ends a block, and that takeHeaderLine strips both kinds of line
 * end.
 */
#include "http/header_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HeaderBlock, EndsAtTheFirstEmptyLine) {
    using Status = HeaderBlock::Status;
    struct Case {
        std::string text;  // what follows the request line
        Status status;
        std::string lines;
    };
    // A line holding just a blank or a tab does not end the block, and a final carriage return
    // still waits for its line feed. Texts with a zero byte are built with a length, because a
    // plain literal would be cut at that byte.
    const std::vector<Case> cases = {
        {"\r\n", Status::Complete, ""},
        {"\n", Status::Complete, ""},
        {"Host: x\r\n\r\n", Status::Complete, "Host: x\r\n"},
        {"Host: x\n\nX: after\n\n", Status::Complete, "Host: x\n"},
        {"Host: x\r\n \r\n\r\n", Status::Complete, "Host: x\r\n \r\n"},
        {"Host: x\r\n\t\n", Status::NeedMore, ""},
        {"Host: x\r\n", Status::NeedMore, ""},
        {"", Status::NeedMore, ""},
        {"Host: x\r\n\r", Status::NeedMore, ""},
        {std::string("Host: \0x\r\n\r\n", 12), Status::Invalid, ""},
        {std::string("Host: x\r\n\0", 10), Status::Invalid, ""},
        {std::string("Host: x\r\n\r\n\0", 12), Status::Complete, "Host: x\r\n"},
    };
    for (const Case& c : cases) {
        const HeaderBlock block = readHeaderBlock(c.text);
        EXPECT_EQ(block.status, c.status) << c.text;
        if (block.status != Status::Complete) continue;
        EXPECT_EQ(block.lines, c.lines) << c.text;
        // The bytes between the end of lines and length are the empty line itself, so the last of
        // them has to be its line feed.
        EXPECT_EQ(c.text.substr(block.lines.size(), block.length - block.lines.size()).back(), '\n')
            << c.text;
    }
}

TEST(HeaderBlock, LinesComeWithoutTheirEnds) {
    // The last line has no line feed: the call returns what is left and empties lines.
    std::string_view lines = "A: 1\r\nB: 2\nC: 3";
    EXPECT_EQ(takeHeaderLine(lines), "A: 1");
    EXPECT_EQ(takeHeaderLine(lines), "B: 2");
    EXPECT_EQ(takeHeaderLine(lines), "C: 3");
    EXPECT_TRUE(lines.empty());
}

}  // namespace

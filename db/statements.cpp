/*
 * Builds statement texts in two ways: formatStatement fills printf templates, while the
 * registration and zero-row builders join their pieces and pass outside texts through sqlLiteral,
 * which relies on sqlQuoted. Both registration updates share one condition, so a row that has left
 * the waiting state is changed by neither. Nothing here touches a connection; the caller executes
 * the returned text.
 */
#include "db/statements.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/run_state.h"
#include "os/local_time.h"

std::string formatStatement(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up its argument list, so it works on a copy and leaves the original
    // for the writing pass.
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text;
    // A negative length reports a formatting error and yields the empty text, just as a length of
    // 0 does.
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(arguments);
    return text;
}

std::string sqlQuoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size());
    for (char c : text) {
        if (c == '\'') quoted.push_back('\'');
        quoted.push_back(c);
    }
    return quoted;
}

std::string sqlLiteral(std::string_view text) {
    std::string literal;
    literal.reserve(text.size() + 2);
    literal.push_back('\'');
    literal += sqlQuoted(text);
    literal.push_back('\'');
    return literal;
}

namespace {

// The rows a registration result applies to: the selected row found by its path or its id, while
// it still waits for registration.
std::string waitingRowCondition(std::string_view path, int32_t id) {
    // The brackets matter because AND binds tighter than OR: without them a path match alone would
    // update a row already registered or failed. A NULL key matches neither comparison.
    return "(torrentlocalpath=" + sqlLiteral(path) + " or id=" + std::to_string(id) +
           ") and (trackerAndinfo='none' or trackerAndinfo='')";
}

}  // namespace

std::string metaSetRegistered(int64_t filesizeMiB, std::string_view announce, std::string_view name,
                              std::string_view hexHash, std::string_view path, int32_t id) {
    // The key is joined first and quoted as a whole, so announce and hash share one literal.
    std::string key(announce);
    key.push_back('|');
    key.append(hexHash);
    return "update metatable set filesize=" + std::to_string(filesizeMiB) +
           ", tracker=" + sqlLiteral(announce) + ", filename=" + sqlLiteral(name) +
           ", trackerAndinfo=" + sqlLiteral(key) + " where " + waitingRowCondition(path, id);
}

std::string metaSetFailed(std::string_view path, int32_t id) {
    return "update metatable set trackerAndinfo='Fail' where " + waitingRowCondition(path, id);
}

std::string statsInsertZero(std::string_view table, std::string_view announce, std::string_view hexHash,
                            std::string_view ltime) {
    std::string key(announce);
    key.push_back('|');
    key.append(hexHash);
    return "insert into " + std::string(table) +
           " (completed,connected,transferred,trackerAndinfo,ltime) values (0,0,0," + sqlLiteral(key) +
           "," + sqlLiteral(ltime) + ")";
}

std::string localTimeText() {
    // The process clock, so that tests which move time see it in the written rows too.
    const std::time_t now = currentTime();
    std::tm local{};
    os::localTime(now, local);
    char text[32] = {};
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

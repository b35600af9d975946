/*
 * Matches a name against a wildcard pattern in one loop that falls back to the latest star on a
 * mismatch.
 */
#include "platform/win32/find_file.h"

#include <cstring>

namespace {

bool Match(const char* p, const char* n) {
    // Iterative * matching with one backtrack point: linear in practice, no recursion depth.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*n != '\0') {
        if (*p == '?' || (*p != '*' && *p == *n)) {
            ++p;
            ++n;
        } else if (*p == '*') {
            star = p++;
            resume = n;
        } else if (star != nullptr) {
            // The star takes one more byte: for "a*c" on "abbbc" the retries start at offsets 2, 3
            // and 4, where c matches.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

}  // namespace

namespace win32 {

bool MatchesPattern(const char* pattern, const char* name) {
    // Without this, "*.*" would need a dot in the name.
    if (std::strcmp(pattern, "*.*") == 0) return true;
    return Match(pattern, name);
}

}  // namespace win32

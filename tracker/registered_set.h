// The torrents the site has registered for this tracker, as the loop looks each announce up in them
// (with only_registered on): which metatable rows count, the set of their info hashes, and the file
// that keeps the last set read for a start while the database is down. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

// Info hashes of 20 bytes, found by a view without a copy.
struct InfoHashHashing {
    using is_transparent = void;
    std::size_t operator()(std::string_view hash) const { return std::hash<std::string_view>{}(hash); }
};
using InfoHashSet = std::unordered_set<std::string, InfoHashHashing, std::equal_to<>>;

// The 20-byte info hash a metatable row registers for the tracker whose setting `tracker` is given,
// read from the row's trackerAndinfo: "<tracker>|<40 lower-case hexadecimal digits>", and with
// `tracker` "local" any announce text before the bar. False for every other value: a row still
// waiting ("none" or empty), failed ("Fail"), registered for another tracker, or registered from a
// torrent without an info dictionary (nothing after the bar).
bool registeredInfoHash(std::string_view trackerAndinfo, std::string_view tracker, std::string& infoHash);

// The kept file: one info hash a line, 40 lower-case hexadecimal digits and "\n", in byte order.
std::string encodeRegisteredFile(const InfoHashSet& hashes);
// False, with `hashes` left empty, when any line is not of that form (a damaged file keeps nothing).
bool decodeRegisteredFile(std::string_view bytes, InfoHashSet& hashes);

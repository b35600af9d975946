// The torrents the site has registered for this tracker, as the loop looks each announce up in them
// (with only_registered on): which metatable rows count, the set of their info hashes, and the file
// that keeps the last set read for a start while the database is down. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// A set of 20-byte info hashes in one flat table (open addressing, at most half full), so a lookup
// touches one or two cache lines however many torrents are registered. Keys of another length are
// never held. Info hashes are SHA-1 digests, so their first bytes place them evenly.
class InfoHashSet {
public:
    InfoHashSet() = default;
    InfoHashSet(std::initializer_list<std::string_view> hashes);

    // False when the key is not 20 bytes long or is held already.
    bool insert(std::string_view hash);
    bool contains(std::string_view hash) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();
    // Every hash held, in no particular order.
    std::vector<std::string_view> hashes() const;
    bool operator==(const InfoHashSet& other) const;

private:
    using Slot = std::array<char, 20>;
    // The slot holding the key, or the empty slot where it would go.
    std::size_t find(std::string_view hash) const;
    void grow();

    // An all-zero slot is empty; the all-zero hash itself is held by a flag.
    std::vector<Slot> slots_;
    bool holdsZero_ = false;
    std::size_t size_ = 0;
};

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

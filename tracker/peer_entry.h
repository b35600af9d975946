// A peer waiting in the cache when compact answers are on: its address in binary, port and id,
// so that one entry can be written in each form a client asks for (dictionary with or without the
// peer id, 6-byte IPv4 or 18-byte IPv6 compact entry). A peer whose record is kept whole keeps its
// dictionary bytes and appears in the dictionary form only. Thread: any (no shared state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/announce_query.h"

// First byte of an entry.
enum class EntryKind : char { Ipv4 = '4', Ipv6 = '6', Dictionary = 'd' };

// Appends the entry of a peer with a binary address: 4 bytes for IPv4, 16 for IPv6, in network order.
void appendAddressEntry(std::string& entry, std::string_view address, std::uint16_t port, std::string_view peerId);
// The entry of a peer known only by its bencoded dictionary {"ip", "peer id", "port"}.
void appendDictionaryEntry(std::string& entry, std::string_view dictionary);

enum class AnswerForm { Dictionary, DictionaryWithoutId, Compact };

// Appends the entry in the dictionary forms; with peer ids this is byte for byte the dictionary
// a peer record gives, without them the same dictionary less its "peer id".
void appendAsDictionary(std::string& out, std::string_view entry, bool withPeerId);
// Appends the compact bytes of the entry to `peers` (IPv4: 4 + 2 bytes) or `peers6` (IPv6: 16 + 2);
// a dictionary entry adds nothing.
void appendAsCompact(std::string& peers, std::string& peers6, std::string_view entry);

// True when a client limited to `reach` can use the entry: with `addressEntries` (compact answers
// on) an entry of this file's form, else a handed-out dictionary {"ip", "peer id", "port"}; its
// address must be of the client's family and its port other than 0.
bool reachableEntry(std::string_view entry, bool addressEntries, PeerReach reach);

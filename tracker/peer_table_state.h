// The state file's form of the peer table: the table bencoded exactly as the dictionary of peer
// records it stands for, and each torrent's peers taken back from that dictionary.
#pragma once

#include <functional>
#include <string>

#include "tracker/peer_table.h"

// The peer's record as the state file writes it.
void encodePeerRecord(const TorrentPeers& torrent, const Peer& peer, std::string& out);
// Takes the peers of one torrent of a state that the tracker's state check accepted; every peer
// gets the time 0. Records kept whole are taken out of `records`.
void restorePeers(TorrentPeers& torrent, AtomDictionary& records);

// Takes the bytes encoded so far (and clears them); false stops the encoding.
using EncodedBytesSink = std::function<bool(std::string& bytes)>;
// Appends the table bencoded exactly as the dictionary of peer records it stands for. With a sink,
// `out` is handed over whenever it holds more than about a megabyte, so a large table is never
// held in memory whole; false when the sink refused.
bool encodePeerTable(const PeerTable& table, std::string& out, const EncodedBytesSink& sink = nullptr);

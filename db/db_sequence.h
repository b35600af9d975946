// The ledger that makes journaled writes idempotent: the sequence number of the last journaled unit
// the database applied, read after each connect and recorded by every transaction that applies
// such units, so that a unit run again (a lost reply, a reconnect, a restart) is skipped.
// Thread: load, record and committed on the thread that owns the connection (the start-up, then
// the database thread); the rest from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "db/db_unit.h"

class DbSequence {
public:
    // `journalId` keys this tracker's row; it is a plain token ([0-9a-f]), safe inside a literal.
    explicit DbSequence(std::string journalId) : journalId_(std::move(journalId)) {}

    // Reads the applied sequence, making the table (logged once) and the row when missing. When the
    // database refuses any of it the result is Held: logged once, with what the database role
    // needs, and the journaled units wait until a later load succeeds.
    DbOutcome load(DbSession& session);
    // Called when the connection closes: the next connect reads the ledger again.
    void forget() { loaded_ = false; }
    bool loaded() const { return loaded_; }
    // True from a refusal of the ledger until it can be used again.
    bool held() const { return held_; }
    std::uint64_t applied() const { return applied_; }

    // Records `sequence` inside the open transaction: Done, ConnectionFailed, or Held when the
    // database refuses the update or no longer has the row (the transaction must then be undone).
    DbOutcome record(DbSession& session, std::uint64_t sequence);
    // The transaction that recorded `sequence` committed.
    void committed(std::uint64_t sequence);

    // Every journaled unit up to this sequence is done (written, failed, skipped) or was given up,
    // as the thread runs units in their order: the journal may forget them.
    void noteDone(std::uint64_t sequence);
    std::uint64_t doneUpTo() const { return done_; }

private:
    DbOutcome hold(const std::string& why);

    const std::string journalId_;
    bool loaded_ = false;
    bool tableMade_ = false;
    std::atomic<bool> held_{false};
    std::atomic<std::uint64_t> applied_{0};
    std::atomic<std::uint64_t> done_{0};
};

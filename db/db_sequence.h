// The ledger that makes journaled writes idempotent: the sequence number of the last journaled unit
// the database applied, read after each connect and recorded by every transaction that applies
// such units, so that a unit run again (a lost reply, a reconnect, a restart) is skipped.
// Thread: load, record and committed on the database thread; doneUpTo from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "db/db_unit.h"

class DbSequence {
public:
    // `journalId` keys this tracker's row; it is a plain token ([0-9a-f]), safe inside a literal.
    explicit DbSequence(std::string journalId) : journalId_(std::move(journalId)) {}

    // Reads the applied sequence, making the table (logged once) and the row when missing. A
    // refusal leaves the ledger unusable (logged once): the units are then written without it.
    DbOutcome load(DbSession& session);
    // Called when the connection closes: the next connect reads the ledger again.
    void forget() { loaded_ = false; }
    bool loaded() const { return loaded_; }
    bool usable() const { return usable_; }
    std::uint64_t applied() const { return applied_; }

    // Records `sequence` inside the open transaction.
    DbOutcome record(DbSession& session, std::uint64_t sequence);
    // The transaction that recorded `sequence` committed.
    void committed(std::uint64_t sequence);

    // Every journaled unit up to this sequence is done (written, failed, skipped) or was given up,
    // as the thread runs units in their order: the journal may forget them.
    void noteDone(std::uint64_t sequence);
    std::uint64_t doneUpTo() const { return done_; }

private:
    const std::string journalId_;
    bool loaded_ = false;
    bool usable_ = true;
    bool tableMade_ = false;
    std::uint64_t applied_ = 0;
    std::atomic<std::uint64_t> done_{0};
};

// Every SQL statement the tracker sends, under its name. Templates are printf-style and exact to the
// blank; formatStatement builds the text at its full length. Texts that come from a torrent file or a
// metatable row enter only as SQL string literals with every single quote doubled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/printf_format.h"

inline constexpr const char SQL_STATS_TEST[] = "SELECT * FROM statsTable";
inline constexpr const char SQL_STATS_SELECT[] = "SELECT * FROM %s where trackerAndinfo='%s|%s'  ";
// Used when SQL_STATS_SELECT fails to execute.
inline constexpr const char SQL_STATS_INSERT[] =
    "insert into %s (completed,connected,transferred,trackerAndinfo,ltime) values(%d,%d,0,'%s|%s','%s')";
// Used when SQL_STATS_SELECT executes but finds no row.
inline constexpr const char SQL_STATS_INSERT_SECOND[] =
    "insert into %s (completed,connected,transferred,trackerAndinfo,ltime) values (%d,%d,0,'%s|%s','%s') ";
// Used by "stopped" and by the statistics push.
inline constexpr const char SQL_STATS_UPDATE[] =
    "update %s set completed=%d, connected=%d ,ltime='%s' where trackerAndinfo='%s|%s' ";
// Used by "started" when SQL_STATS_SELECT found the row.
inline constexpr const char SQL_STATS_UPDATE_SECOND[] =
    "update %s set completed=%d, connected=%d, ltime='%s' where trackerAndinfo='%s|%s' ";
inline constexpr const char SQL_STATS_UPDATE_TRANSFERRED[] =
    "update %s set completed=%d, connected=%d, transferred=transferred+1 ,ltime='%s' where "
    "trackerAndinfo='%s|%s'";
inline constexpr const char SQL_META_SELECT_NEW[] =
    "SELECT torrentlocalpath,id FROM metatable where trackerAndinfo='none' or trackerAndinfo='' ";
inline constexpr const char SQL_META_SELECT_NEW_FOR_TRACKER[] =
    "SELECT torrentlocalpath,id FROM metatable where (trackerAndinfo='none' or trackerAndinfo='') and "
    "tracker = '%s'";
// Every row's key, for the tracker's list of registered torrents (with only_registered on); the
// tracker tells the rows that count apart by their key.
inline constexpr const char SQL_META_SELECT_REGISTERED[] = "SELECT trackerAndinfo FROM metatable";
inline constexpr const char SQL_META_SELECT_REGISTERED_FOR_TRACKER[] =
    "SELECT trackerAndinfo FROM metatable where tracker = '%s'";

// The journal's ledger (with the statistics journal on): one row per journal, the sequence number
// of the last journaled unit applied, recorded in the transaction that applied it.
inline constexpr const char SQL_JOURNAL_CREATE[] =
    "CREATE TABLE IF NOT EXISTS trackerJournal (journal VARCHAR(64) NOT NULL PRIMARY KEY, "
    "applied BIGINT NOT NULL DEFAULT 0)";
inline constexpr const char SQL_JOURNAL_SELECT[] = "SELECT applied FROM trackerJournal WHERE journal='%s'";
inline constexpr const char SQL_JOURNAL_INSERT[] = "INSERT INTO trackerJournal (journal,applied) VALUES ('%s',0)";
inline constexpr const char SQL_JOURNAL_UPDATE[] = "UPDATE trackerJournal SET applied=%llu WHERE journal='%s'";

// printf-style formatting into a text of full length: nothing is cut.
std::string formatStatement(const char* format, ...) VOSSA_PRINTF_FORMAT(1, 2);

// The text as it stands between the quotes of an SQL string literal: every single quote doubled.
std::string sqlQuoted(std::string_view text);

// 'text' with every single quote doubled.
std::string sqlLiteral(std::string_view text);

// The statements that embed outside texts.
std::string metaSetRegistered(int64_t filesizeMiB, std::string_view announce, std::string_view name,
                              std::string_view hexHash, std::string_view path, int32_t id);
std::string metaSetFailed(std::string_view path, int32_t id);
std::string statsInsertZero(std::string_view table, std::string_view announce, std::string_view hexHash,
                            std::string_view ltime);

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string localTimeText();

-- The tracker's tables in the embedded SQLite database (run/vossa.db).
-- Unquoted names: the tracker's statements write them in mixed case, and both SQLite and
-- PostgreSQL then match them whatever the case.

-- One row per torrent: seeders (completed), downloaders (connected), completed downloads
-- (transferred) and the local time of the last write. The key is the tracker's announce URL, a
-- vertical bar and the info hash in lower-case hexadecimal.
CREATE TABLE IF NOT EXISTS statsTable (
    completed      INTEGER NOT NULL DEFAULT 0,
    connected      INTEGER NOT NULL DEFAULT 0,
    transferred    INTEGER NOT NULL DEFAULT 0,
    trackerAndinfo TEXT    NOT NULL UNIQUE,
    ltime          DATETIME
);

-- One row per torrent file the site accepted. The site fills torrentlocalpath (and tracker, and
-- the file's bytes in torrentdata if it keeps them); trackerAndinfo stays 'none' until the tracker
-- registers the row, which then fills filesize (MiB), filename, tracker and trackerAndinfo, or
-- marks the row 'Fail'. torrentdata is declared LONGVARBINARY rather than BLOB so that the SQLite
-- ODBC driver reports it as long binary data, as PostgreSQL's bytea is, and both read it alike.
CREATE TABLE IF NOT EXISTS metatable (
    id               INTEGER PRIMARY KEY,
    torrentlocalpath TEXT DEFAULT '',
    tracker          TEXT DEFAULT '',
    trackerAndinfo   TEXT DEFAULT 'none',
    filesize         INTEGER NOT NULL DEFAULT 0,
    filename         TEXT DEFAULT '',
    torrentdata      LONGVARBINARY
);

-- One row per statistics journal (a tracker with db_journal on; each tracker of a cluster has its
-- own): the sequence number of the last journaled unit the database applied, recorded in the same
-- transaction as the unit's own statements, so that a unit run again after a lost reply, a
-- reconnect or a restart is recognised and skipped. The key is the journal's id, made at random
-- when the journal file is first created. The tracker creates the table when it is missing.
CREATE TABLE IF NOT EXISTS trackerJournal (
    journal VARCHAR(64) NOT NULL PRIMARY KEY,
    applied BIGINT      NOT NULL DEFAULT 0
);

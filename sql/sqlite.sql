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

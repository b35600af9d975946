// The tracker's settings in one table: name, kind, default, when the default is stored, meaning.
// The Tracker completes vossac.cfg from it; docs/settings.md's table and the tests follow it.
#pragma once

#include <cstddef>
#include <cstdint>

// Tells which of the two default fields of a row holds its value. completeSettings does not look
// at it but goes by storeWhen alone, so the two must agree: an Integer row marked MissingOrEmpty
// would hand its null textDefault to setString.
enum class SettingKind { Text, Integer };

// When the default is written to the store at start.
enum class StoreWhen {
    // An empty value therefore cannot be kept: a dfile set to nothing is "dstate.btc" again after
    // the next start.
    MissingOrEmpty,     // text: missing, or present with an empty value
    // Zero is a real value and survives, which is what lets web_view 0 stay off. A response_size
    // of -5 becomes 50, but a web_view of "abc" reads as 0 and so means off, not the default 1.
    MissingOrNegative,  // integer: missing, or a stored value below 0 (a non-number reads as 0)
    // completeSettings passes these rows over, so the default that takes effect is the fallback
    // given where the setting is read. It has to equal the one in the table: "statsTable" stands
    // both here and in readSettings, and a change must touch both.
    Never,              // read with its default, never written
};

// The rows are filled by position, so a field added or moved here means going through the whole
// table. The pointers refer to string literals and constants, and nothing has to be freed.
struct TrackerSetting {
    // The key in the configuration store. It must match the name used by the code that reads the
    // setting, otherwise the default is stored under one key and looked up under another.
    const char* name;
    SettingKind kind;
    // Null in Integer rows, so look at the kind before making a string of it. In Text rows it is
    // set, though it may be empty as for db_connstring.
    const char* textDefault;  // for Text
    // Text rows carry 0 here as a mere filler.
    int32_t intDefault;       // for Integer
    // Also selects the setter: MissingOrEmpty stores textDefault, MissingOrNegative stores
    // intDefault.
    StoreWhen storeWhen;
    const char* meaning;
};

// Written to the file when tracker is missing or empty. As that URL is the key of the statistics
// rows, a tracker left on the default files its counts under this address.
inline constexpr const char kDefaultTrackerUrl[] = "http://localhost:6969/announce";
// Shared by the table and by the fallback in readSettings, so the documented default and the one
// in effect cannot drift apart. The same holds for the two constants below.
inline constexpr int32_t kDefaultDbQueueLimit = 1'000'000;
// 64 times 1,048,576, which is 67,108,864 bytes. The shift is done in int, so a default of 2048 <<
// 20 would no longer fit.
inline constexpr int32_t kDefaultDbJournalBytes = 64 << 20;
// In seconds. readSettings uses it twice, for a missing key and in place of a value below 1, so a
// setting of 0 means a read every minute and not one without pause.
inline constexpr int32_t kDefaultOnlyRegisteredInterval = 60;

// In the order the defaults are appended to a configuration file that lacks them.
inline constexpr TrackerSetting kTrackerSettings[] = {
    {"db_user", SettingKind::Text, "user", 0, StoreWhen::MissingOrEmpty,
     "ODBC user name for connecting by data source"},
    {"db_dsn", SettingKind::Text, "dsn", 0, StoreWhen::MissingOrEmpty, "ODBC data source name"},
    {"db_password", SettingKind::Text, "tamarind", 0, StoreWhen::MissingOrEmpty,
     "ODBC password for connecting by data source (never printed or logged)"},
    {"db_keepconnect", SettingKind::Integer, nullptr, 1, StoreWhen::MissingOrNegative,
     "keep the database connection open between units of work; 0 closes it after each"},
    {"db_con_check_interval", SettingKind::Integer, nullptr, 600, StoreWhen::MissingOrNegative,
     "seconds; with db_keepconnect on, a kept connection is closed this often (0 never)"},
    {"db_insert", SettingKind::Integer, nullptr, 1, StoreWhen::MissingOrNegative,
     "registration also inserts a zeroed statistics row"},
    {"db_zhudong_update", SettingKind::Integer, nullptr, 0, StoreWhen::MissingOrNegative,
     "after each expiry pass, write the counts of every torrent to the statistics table"},
    {"bt_debug", SettingKind::Integer, nullptr, 1, StoreWhen::MissingOrNegative,
     "non-zero turns the optional log lines on"},
    {"check_tfile_interval", SettingKind::Integer, nullptr, 0, StoreWhen::MissingOrNegative,
     "seconds between registration passes over metatable; 0 switches registration off"},
    {"log_event_number", SettingKind::Integer, nullptr, 15, StoreWhen::MissingOrNegative,
     "kept in the file only"},
    {"dfile", SettingKind::Text, "dstate.btc", 0, StoreWhen::MissingOrEmpty,
     "name of the state file holding the peers"},
    {"web_view", SettingKind::Integer, nullptr, 1, StoreWhen::MissingOrNegative,
     "serve the information page on / and /index.html"},
    {"save_dfile_interval", SettingKind::Integer, nullptr, 300, StoreWhen::MissingOrNegative,
     "seconds between saves of the state file"},
    {"downloader_timeout_interval", SettingKind::Integer, nullptr, 2700, StoreWhen::MissingOrNegative,
     "seconds between expiry passes; a silent peer is dropped after one to two of them"},
    {"announce_interval", SettingKind::Integer, nullptr, 1800, StoreWhen::MissingOrNegative,
     "the \"interval\" of every announce answer, in seconds"},
    {"response_size", SettingKind::Integer, nullptr, 50, StoreWhen::MissingOrNegative,
     "peers per answer when the client sends no num_want"},
    {"nat_check", SettingKind::Integer, nullptr, 1, StoreWhen::MissingOrNegative, "kept in the file only"},
    {"no_limit", SettingKind::Integer, nullptr, 1, StoreWhen::MissingOrNegative,
     "refuse announces whose upload ratio (uploaded+1)/(downloaded+1) is below 0.5"},
    {"tracker", SettingKind::Text, kDefaultTrackerUrl, 0, StoreWhen::MissingOrEmpty,
     "this tracker's announce URL: key of its statistics rows and filter of registration (\"local\": "
     "every waiting row)"},
    {"db_connstring", SettingKind::Text, "", 0, StoreWhen::Never,
     "when not empty, the ODBC connection string used instead of db_dsn, db_user and db_password"},
    {"stats_table_name", SettingKind::Text, "statsTable", 0, StoreWhen::Never, "name of the statistics table"},
    {"compact_peers", SettingKind::Integer, nullptr, 0, StoreWhen::Never,
     "1 honours `compact=1` (peers as 6-byte entries, IPv6 peers as 18-byte entries in `peers6`) and "
     "`no_peer_id=1`, and reads `numwant` when `num_want` is absent"},
    {"scrape", SettingKind::Integer, nullptr, 0, StoreWhen::Never,
     "1 answers `/scrape?info_hash=...` (one or more) with `complete`, `incomplete` and `downloaded` "
     "per tracked torrent; `downloaded` counts the `completed` announces since the tracker started or the "
     "torrent was last dropped by the expiry pass (the count leaves with its torrent)"},
    {"scrape_all", SettingKind::Integer, nullptr, 0, StoreWhen::Never,
     "with scrape, 1 answers a scrape without an info hash with every tracked torrent; else it is refused"},
    {"metrics", SettingKind::Integer, nullptr, 0, StoreWhen::Never,
     "1 answers `/metrics` in the Prometheus text format, to the addresses of metrics_allow only"},
    {"metrics_allow", SettingKind::Text, "127.0.0.1 ::1", 0, StoreWhen::Never,
     "addresses and networks (`10.0.0.0/8 ::1`) that may read `/metrics`; a list that does not parse stops the "
     "start"},
    {"db_queue_limit", SettingKind::Integer, nullptr, kDefaultDbQueueLimit, StoreWhen::Never,
     "rows of statistics work that may wait for the database (an outage); past it the oldest are given "
     "up, completed downloads last; below 1 means the default"},
    {"db_journal", SettingKind::Integer, nullptr, 0, StoreWhen::Never,
     "1 appends each announce's statistics unit to `<dfile>.journal` before the answer, replays it at start and "
     "records each unit's number in trackerJournal: every answered count reaches the database exactly once"},
    {"db_journal_bytes", SettingKind::Integer, nullptr, kDefaultDbJournalBytes, StoreWhen::Never,
     "with db_journal, the bound in bytes of the journal and of the statistics waiting for the database (in "
     "place of db_queue_limit); below 1 means the default"},
    {"db_call_bound", SettingKind::Integer, nullptr, 0, StoreWhen::Never,
     "seconds; above 0, a database call running longer is logged and its connection made afresh, and a "
     "PostgreSQL connection gets TCP keepalives and a TCP user time-out of this length; 0 off"},
    {"log_keep_days", SettingKind::Integer, nullptr, 0, StoreWhen::Never,
     "days of daily log files kept, today counted; older ones are removed at start and at each day change, "
     "each removal logged; 0 keeps every file"},
    {"only_registered", SettingKind::Integer, nullptr, 0, StoreWhen::Never,
     "1 serves only the torrents metatable registers for this tracker (trackerAndinfo `<tracker>|<info hash>`; "
     "with tracker \"local\" every registered row): announces and scrapes of any other are refused with "
     "`unregistered torrent`"},
    {"only_registered_interval", SettingKind::Integer, nullptr, kDefaultOnlyRegisteredInterval, StoreWhen::Never,
     "with only_registered, seconds between reads of the registered torrents from metatable; below 1 means the "
     "default"},
};

// Size of the whole table divided by that of one row, so it follows when rows are added. This
// works because kTrackerSettings is an array; on a pointer the division would give a wrong count.
inline constexpr std::size_t kTrackerSettingCount = sizeof(kTrackerSettings) / sizeof(kTrackerSettings[0]);

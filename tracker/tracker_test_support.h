// Fixtures for the Tracker's unit tests: a temporary working folder (with its log folder) entered
// for the test, a clock the test moves by hand, announce requests built as the server builds them,
// and a private SQLite database reached through the real ODBC driver.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "bencode/atom.h"
#include "bencode/codec.h"
#include "http/http_request.h"
#include "tracker/tracker.h"

namespace trackertest {

inline std::time_t fakeNow = 1'000'000;
inline std::time_t fakeClock() { return fakeNow; }

// The parameters of one announce, typed as the request parser types them.
struct Announce {
    std::string infoHash = std::string(20, 'h');
    std::string peerId = std::string(20, 'p');
    std::optional<std::string> event;
    int64_t port = 6881;
    int64_t uploaded = 0;
    int64_t downloaded = 0;
    int64_t left = 1000;
    std::optional<int32_t> numWant;
    std::string address = "10.0.0.1";

    HttpRequest request() const {
        HttpRequest request;
        request.clientAddress = address;
        request.requestPath = "/announce";
        request.parameters = std::make_unique<AtomDictionary>();
        AtomDictionary& p = *request.parameters;
        p.setItem("info_hash", std::make_unique<AtomString>(infoHash));
        p.setItem("peer_id", std::make_unique<AtomString>(peerId));
        if (event) p.setItem("event", std::make_unique<AtomString>(*event));
        p.setItem("port", std::make_unique<AtomLong>(port));
        p.setItem("uploaded", std::make_unique<AtomLong>(uploaded));
        p.setItem("downloaded", std::make_unique<AtomLong>(downloaded));
        p.setItem("left", std::make_unique<AtomLong>(left));
        if (numWant) p.setItem("num_want", std::make_unique<AtomInt>(*numWant));
        return request;
    }
};

inline std::string peerIdOf(int n) {
    std::string id = "-TT0001-000000000000";
    id[19] = static_cast<char>('0' + n % 10);
    id[18] = static_cast<char>('0' + n / 10 % 10);
    return id;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The body of an answer (after the empty line that ends the headers).
inline std::string bodyOf(const HttpResponse& response) {
    const auto end = response.text.find("\n\n");
    return end == std::string::npos ? std::string() : response.text.substr(end + 2);
}

// A temporary working folder with a log folder, the clock stopped at fakeNow and the run's start
// there; the Tracker is made by start() from the configuration lines given.
class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // On a memory file system when there is one: the database commits there need no disk syncs.
        std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/trk-test-XXXXXX" : "/tmp/trk-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_);
        std::filesystem::create_directory("log");
        setClockForTesting(&fakeClock);
        startTime = fakeNow;
        verboseLog = true;
    }

    void TearDown() override {
        tracker.reset();
        setClockForTesting(nullptr);
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Writes vossac.cfg (lines joined with "\n") and constructs the Tracker.
    Tracker& start(const std::vector<std::string>& configLines = {}) {
        std::string text;
        for (const std::string& line : configLines) text += line + "\n";
        writeFile("vossac.cfg", text);
        tracker = std::make_unique<Tracker>();
        return *tracker;
    }

    void advance(std::time_t seconds) { fakeNow += seconds; }

    // Waits until the database thread has done every unit handed to it, so that its rows, log
    // lines and console text can be read.
    void settle() const {
        if (tracker) tracker->waitForDatabase();
    }

    // The console text captured since CaptureStdout, once the database thread is done.
    std::string capturedStdout() const {
        settle();
        return testing::internal::GetCapturedStdout();
    }

    // Every line written to the log so far, in order.
    std::string logText() const {
        settle();
        std::vector<std::string> files;  // named by date, so name order is time order
        for (const auto& file : std::filesystem::directory_iterator(folder_ + "/log")) {
            files.push_back(file.path().string());
        }
        std::sort(files.begin(), files.end());
        std::string text;
        for (const std::string& file : files) text += readFile(file);
        return text;
    }

    HttpResponse send(const Announce& announce) { return tracker->handleRequest(announce.request()); }

    std::unique_ptr<Tracker> tracker;
    std::string folder_;
    std::filesystem::path previous_;
};

// The peers list of an accepted announce answer.
inline std::unique_ptr<Atom> answerOf(const HttpResponse& response) { return decode(bodyOf(response)); }

inline const AtomList* peersOf(const Atom* answer) {
    if (answer == nullptr || !answer->isDictionary()) return nullptr;
    const Atom* peers = static_cast<const AtomDictionary*>(answer)->getItem("peers");
    return peers != nullptr && peers->isList() ? static_cast<const AtomList*>(peers) : nullptr;
}

// A SQLite database made from the project's schema, and a way to read its rows.
class SqliteDatabase {
public:
    explicit SqliteDatabase(const std::string& folder, std::function<void()> beforeRead = nullptr)
        : path_(folder + "/vossa.db"), beforeRead_(std::move(beforeRead)) {
        const std::string command =
            "sqlite3 '" + path_ + "' < '" + std::string(VOSSA_SOURCE_DIR) + "/sql/sqlite.sql'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string connectionString() const { return "Driver=SQLite3;Database=" + path_; }

    // Runs SQL through the sqlite3 program; the rows come back one per line, columns split by "|".
    std::string run(const std::string& sql) const {
        if (beforeRead_) beforeRead_();
        const std::string script = path_ + ".sql";
        writeFile(script, sql + ";\n");
        const std::string command = "sqlite3 -separator '|' '" + path_ + "' < '" + script + "'";
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
            pclose(pipe);
        }
        return output;
    }

private:
    std::string path_;
    std::function<void()> beforeRead_;
};

// A TrackerTest with a fresh SQLite database in its folder, reached through the ODBC driver.
class DatabaseTrackerTest : public TrackerTest {
protected:
    void SetUp() override {
        TrackerTest::SetUp();
        db = std::make_unique<SqliteDatabase>(folder_, [this] { settle(); });
    }

    // start() with db_connstring naming the database after the given lines (the first entry wins).
    Tracker& startWithDatabase(std::vector<std::string> settings = {}) {
        settings.push_back("db_connstring = " + db->connectionString());
        return start(settings);
    }

    std::unique_ptr<SqliteDatabase> db;
};

}  // namespace trackertest

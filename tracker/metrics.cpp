// The metrics page: counts the tracker keeps with metrics on, the server's connection counts, the
// tables' sizes and the process's CPU time and memory, in the Prometheus text format.
#include <cstdio>
#include <string>

#include "db/db_thread.h"
#include "http/connection_counters.h"
#include "os/process_stats.h"
#include "tracker/metrics_text.h"
#include "tracker/tracker.h"

// Refuses first, then builds the page in one pass. Each block writes a family before its samples,
// and a block whose source is switched off or absent leaves its families out instead of reporting
// zeros. It is const and changes none of the counters it reads.
HttpResponse Tracker::metrics(const HttpRequest& request) const {
    NetAddress client;
    // The parse comes first because client holds an address to look up only once it succeeds. An
    // address that can't be parsed and one missing from the list get the same 404, so the answer
    // doesn't tell the two apart.
    if (!parseNetAddress(request.clientAddress, client) || !listContains(metricsAllow_, client)) {
        return plainResponse("HTTP/1.1 404 Not Found\n", "not found\n");
    }
    MetricsText out;
    out.family("vossa_requests_total", "counter", "Requests answered by the tracker (parsed or refused as garbage).");
    out.sample("vossa_requests_total", static_cast<double>(counters_.requests));
    out.family("vossa_announces_total", "counter", "Announces recorded, by event (none for a regular announce).");
    // A fixed list instead of a walk over the map, so all four series appear from the first
    // scrape, at 0 where nothing was counted. An event counted under another key would not show up
    // here until it is added to the list.
    for (const char* event : {"", "started", "completed", "stopped"}) {
        // A lookup with find, since operator[] would insert a missing event and can't be used in a
        // const method.
        const auto found = counters_.announcesByEvent.find(std::string_view(event));
        out.sample("vossa_announces_total", "event", *event == '\0' ? "none" : event,
                   found == counters_.announcesByEvent.end() ? 0 : static_cast<double>(found->second));
    }
    out.family("vossa_announces_by_protocol_total", "counter",
               "Announces recorded, by the protocol they came in.");
    out.sample("vossa_announces_by_protocol_total", "protocol", "http",
               static_cast<double>(counters_.announcesOver(FrontProtocol::Http)));
    out.sample("vossa_announces_by_protocol_total", "protocol", "udp",
               static_cast<double>(counters_.announcesOver(FrontProtocol::Udp)));
    out.family("vossa_announce_refusals_total", "counter", "Announces refused, by the message of the refusal.");
    // Unlike the events, a reason gets a series only once it is in the map. With no refusals the
    // family is just its HELP and TYPE lines.
    for (const auto& [reason, count] : counters_.refusals) {
        out.sample("vossa_announce_refusals_total", "reason", reason, static_cast<double>(count));
    }
    if (onlyRegistered_) {
        out.family("vossa_registered_torrents", "gauge",
                   "Torrents registered for this tracker, the only ones it serves (only_registered).");
        // A count of 0 is ambiguous here, and the next gauge settles it: a known but empty set
        // gives 0 and known 1, while no set at all gives 0 and known 0.
        out.sample("vossa_registered_torrents", registered_ ? static_cast<double>(registered_->size()) : 0);
        out.family("vossa_registered_torrents_known", "gauge",
                   "1 once registered torrents were read or kept; 0 while none are known and every announce is "
                   "refused.");
        out.sample("vossa_registered_torrents_known", registered_ ? 1 : 0);
        out.family("vossa_scrape_refusals_total", "counter", "Scrapes refused, by the message of the refusal.");
        // The one reason written for scrapes. The count is a plain number, not a map as for
        // announces, so a second reason would need its own counter and sample.
        out.sample("vossa_scrape_refusals_total", "reason", kUnregisteredTorrent,
                   static_cast<double>(counters_.unregisteredScrapes));
    }
    // The request carries the connection counts by pointer and may come without them; the rest of
    // the page is still written then.
    if (request.connections != nullptr) {
        const ConnectionCounters& connections = *request.connections;
        out.family("vossa_connections_accepted_total", "counter", "Connections accepted.");
        out.sample("vossa_connections_accepted_total", static_cast<double>(connections.accepted));
        out.family("vossa_connections_evicted_total", "counter",
                   "Connections closed without an answer to make room in a full table.");
        out.sample("vossa_connections_evicted_total", static_cast<double>(connections.evicted));
        out.family("vossa_connections_idle_closed_total", "counter",
                   "Connections closed without an answer by the idle sweep.");
        out.sample("vossa_connections_idle_closed_total", static_cast<double>(connections.idleClosed));
        out.family("vossa_connections_closed_total", "counter",
                   "Connections closed for a slow reader: the answer would pass answer_buffer_limit, or the "
                   "socket took no byte of it in time.");
        // Two reasons share this family, so their sum is the connections closed on slow readers.
        // Evicted and idle connections are counted in the families above and are not part of it.
        out.sample("vossa_connections_closed_total", "reason", "answer_buffer_full",
                   static_cast<double>(connections.answerBufferFull));
        out.sample("vossa_connections_closed_total", "reason", "send_deadline",
                   static_cast<double>(connections.sendDeadline));
        out.family("vossa_answer_bytes_waiting", "gauge",
                   "Answer bytes waiting for slow readers' sockets to take them.");
        out.sample("vossa_answer_bytes_waiting", static_cast<double>(connections.bufferedBytes));
        out.family("vossa_connections_open", "gauge", "Connections open now.");
        out.sample("vossa_connections_open", connections.open);
        if (connections.udpListening) {
            out.family(
                "vossa_udp_datagrams_total", "counter",
                "UDP datagrams: read, answered, left unanswered (no request, a wrong connection id) and "
                "answers dropped for a full send buffer.");
            // The outcomes overlap: "received" counts datagrams read, and the others what became
            // of them. Summing over the label would count a datagram more than once, so compare
            // the series instead.
            out.sample("vossa_udp_datagrams_total", "outcome", "received",
                       static_cast<double>(connections.udpReceived));
            out.sample("vossa_udp_datagrams_total", "outcome", "answered",
                       static_cast<double>(connections.udpAnswered));
            out.sample("vossa_udp_datagrams_total", "outcome", "unanswered",
                       static_cast<double>(connections.udpUnanswered));
            out.sample("vossa_udp_datagrams_total", "outcome", "send_dropped",
                       static_cast<double>(connections.udpSendDropped));
        }
    }
    // Relies on ipv6 being a part of peers: 10 peers with 3 of them IPv6 give 7 and 3. Whatever is
    // not counted as IPv6 lands in the IPv4 figure.
    const double ipv4 = static_cast<double>(peerTotals_.peers - peerTotals_.ipv6);
    const double ipv6 = static_cast<double>(peerTotals_.ipv6);
    out.family("vossa_torrents", "gauge", "Torrents tracked.");
    // A torrent counts as tracked when it has an entry in downloaders_.
    out.sample("vossa_torrents", static_cast<double>(downloaders_.size()));
    out.family("vossa_peers", "gauge", "Peers tracked, by address family (a kept record counts as IPv4).");
    out.sample("vossa_peers", "family", "ipv4", ipv4);
    out.sample("vossa_peers", "family", "ipv6", ipv6);
    out.family("vossa_state_saves_total", "counter", "Saves of the state file that have ended, written or not.");
    // Includes the failed saves counted below, so the saves that were written are this figure less
    // the failures.
    out.sample("vossa_state_saves_total", static_cast<double>(counters_.saves));
    out.family("vossa_state_save_failures_total", "counter",
               "Saves of the state file that could not be written (the previous file was kept).");
    out.sample("vossa_state_save_failures_total", static_cast<double>(counters_.failedSaves));
    out.family("vossa_state_save_seconds_total", "counter", "Time spent saving the state file.");
    // Divided by the number of saves this gives the mean duration: 2.5 seconds over 10 saves is
    // 0.25 each. The value is fractional, so it is printed with nine significant digits.
    out.sample("vossa_state_save_seconds_total", counters_.saveSeconds);
    out.family("vossa_state_save_last_seconds", "gauge", "Duration of the last save of the state file.");
    out.sample("vossa_state_save_last_seconds", counters_.lastSaveSeconds);
    if (dbThread_ != nullptr) {
        // One call supplies all the figures of this block. The blocks further down call counters()
        // again, so theirs may be slightly newer than these.
        const DbCounters database = dbThread_->counters();
        // Each row becomes a family with a single unlabelled sample. The loop writes "counter" for
        // all of them, so only values that never go down belong in this table.
        const struct {
            const char* name;
            const char* help;
            std::uint64_t value;
        } databaseCounts[] = {
            {"vossa_db_units_queued_total", "Units of database work handed to the database thread.", database.queued},
            {"vossa_db_units_written_total", "Units of database work done.", database.written},
            {"vossa_db_units_failed_total", "Units of database work that failed for their own reason.", database.failed},
            {"vossa_db_units_dropped_total", "Units of database work given up past the queue's bound.",
             database.dropped},
            {"vossa_db_reconnects_total", "Connect attempts of the database thread after a failure.",
             database.reconnects},
        };
        for (const auto& count : databaseCounts) {
            out.family(count.name, "counter", count.help);
            out.sample(count.name, static_cast<double>(count.value));
        }
        // Kept out of the table because it is a gauge: it falls again as the thread works through
        // its queue.
        out.family("vossa_db_units_waiting", "gauge", "Units of database work not yet done.");
        out.sample("vossa_db_units_waiting", static_cast<double>(database.waiting));
    }
    // Without a positive bound no work can be overdue, so the family is left out instead of
    // standing at a misleading 0.
    if (dbCallBound_ > 0 && dbThread_ != nullptr) {
        out.family("vossa_db_calls_overdue_total", "counter", "Units of database work found past db_call_bound.");
        out.sample("vossa_db_calls_overdue_total", static_cast<double>(dbThread_->counters().overdue));
    }
    // Both pointers are needed: two of the rows below read the database thread's counters, the
    // rest come from the journal.
    if (journal_ != nullptr && dbThread_ != nullptr) {
        const JournalCounters journal = journal_->counters();
        // Counters and gauges are mixed here, so each row carries its own type. The values are
        // already doubles, which lets the two flags become 1 or 0 in the same column as the
        // counts.
        const struct {
            const char* name;
            const char* type;
            const char* help;
            double value;
        } journalCounts[] = {
            {"vossa_db_units_skipped_total", "counter",
             "Journaled units skipped because the database had already applied them.",
             static_cast<double>(dbThread_->counters().skipped)},
            {"vossa_journal_units_total", "counter", "Units appended to the statistics journal.",
             static_cast<double>(journal.appendedUnits)},
            {"vossa_journal_appended_bytes_total", "counter", "Bytes appended to the statistics journal.",
             static_cast<double>(journal.appendedBytes)},
            {"vossa_journal_syncs_total", "counter", "Syncs of the statistics journal to disk.",
             static_cast<double>(journal.syncs)},
            {"vossa_journal_bytes", "gauge", "Size of the statistics journal file.",
             static_cast<double>(journal.fileBytes)},
            {"vossa_journal_failing", "gauge", "1 while the statistics journal cannot be written.",
             journal.failing ? 1.0 : 0.0},
            {"vossa_journal_ledger_refused", "gauge",
             "1 while the database refuses the journal's ledger (trackerJournal): journaled units wait.",
             dbThread_->counters().ledgerHeld ? 1.0 : 0.0},
        };
        for (const auto& count : journalCounts) {
            out.family(count.name, count.type, count.help);
            out.sample(count.name, count.value);
        }
    }
    // From here on nothing depends on the configuration. The process_ names without the tracker's
    // prefix are the ones Prometheus client libraries use, so common dashboards find them.
    out.family("process_cpu_seconds_total", "counter", "User and system CPU time of the process.");
    out.sample("process_cpu_seconds_total", os::cpuSeconds());
    out.family("process_resident_memory_bytes", "gauge", "Resident memory of the process.");
    out.sample("process_resident_memory_bytes", os::residentBytes());

    HttpResponse response;
    // The head is part of the response text, and the empty line ends it. The version is that of
    // the Prometheus text format, which tells the scraper how to parse the body.
    response.text = "HTTP/1.1 200 OK\nContent-Type: text/plain; version=0.0.4\n\n";
    // text() returns a reference into out, so the page is copied into the response before out goes
    // away.
    response.text += out.text();
    return response;
}

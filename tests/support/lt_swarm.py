"""A seeder and a downloader (Debian's python3-libtorrent, run by /usr/bin/python3) sharing one
file through a tracker, then a scrape of that tracker read back by libtorrent. Prints one JSON line:
{"downloaded": bool, "scrape": [complete, incomplete] or null (the binding has no "downloaded"), "errors": [...]}.

    /usr/bin/python3 lt_swarm.py --tracker URL [--tracker URL ...] --seed-address A --get-address B --folder DIR
                                 [--scrape]

Kept to loopback: no DHT, local peer discovery, UPnP or NAT-PMP; TCP only."""

import argparse
import json
import os
import sys
import time

import libtorrent as lt


def session(address, port):
    host = "[%s]" % address if ":" in address else address
    return lt.session({
        "listen_interfaces": "%s:%d" % (host, port),
        "outgoing_interfaces": address,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_incoming_utp": False, "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True, "min_announce_interval": 1,
        # A tracker on loopback may be scraped: its scrape path is not "/announce".
        "ssrf_mitigation": False,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.tracker_notification
        | lt.alert.category_t.status_notification,
    })


def main():
    parser = argparse.ArgumentParser()
    # Several --tracker: the torrent lists them all in one tier, in the order given.
    parser.add_argument("--tracker", required=True, action="append")
    parser.add_argument("--seed-address", required=True)
    parser.add_argument("--get-address", required=True)
    parser.add_argument("--ports", default="0,0")
    parser.add_argument("--folder", required=True)
    parser.add_argument("--scrape", action="store_true")
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args()

    seed_folder = os.path.join(args.folder, "seed")
    get_folder = os.path.join(args.folder, "get")
    os.makedirs(seed_folder, exist_ok=True)
    os.makedirs(get_folder, exist_ok=True)
    with open(os.path.join(seed_folder, "payload.bin"), "wb") as f:
        f.write(os.urandom(3 * 1024 * 1024 + 123))
    files = lt.file_storage()
    lt.add_files(files, os.path.join(seed_folder, "payload.bin"))
    made = lt.create_torrent(files, 65536, flags=lt.create_torrent.v1_only)
    for url in args.tracker:
        made.add_tracker(url)
    lt.set_piece_hashes(made, seed_folder)
    info = lt.torrent_info(lt.bencode(made.generate()))

    seed_port, get_port = (int(p) for p in args.ports.split(","))
    seeder = session(args.seed_address, seed_port)
    getter = session(args.get_address, get_port)
    seed_params = lt.add_torrent_params()
    seed_params.ti = info
    seed_params.save_path = seed_folder
    seed_params.flags |= lt.torrent_flags.seed_mode
    seed_handle = seeder.add_torrent(seed_params)
    get_params = lt.add_torrent_params()
    get_params.ti = lt.torrent_info(info)
    get_params.save_path = get_folder
    get_handle = getter.add_torrent(get_params)

    errors = []
    result = {"downloaded": False, "scrape": None, "errors": errors}
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline and not result["downloaded"]:
        for s in (seeder, getter):
            for alert in s.pop_alerts():
                if isinstance(alert, (lt.tracker_error_alert, lt.tracker_warning_alert)):
                    errors.append(alert.message())
        if get_handle.status().is_seeding:
            result["downloaded"] = True
        time.sleep(0.2)
    if args.scrape and result["downloaded"]:
        # The downloader's "completed" announce reaches the tracker before the scrape.
        get_handle.force_reannounce()
        time.sleep(1)
        seed_handle.scrape_tracker()
        until = time.monotonic() + 20
        while time.monotonic() < until and result["scrape"] is None:
            for alert in seeder.pop_alerts():
                if isinstance(alert, lt.scrape_reply_alert):
                    result["scrape"] = [alert.complete, alert.incomplete]
                elif isinstance(alert, lt.scrape_failed_alert):
                    errors.append("%s: %s %s" % (alert.message(), alert.error.message(), alert.error_message()))
                    until = 0
            time.sleep(0.1)
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

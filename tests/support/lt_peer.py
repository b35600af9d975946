"""One libtorrent peer (Debian's python3-libtorrent) for process tests, run by /usr/bin/python3:
seeds or downloads one torrent, bound to its own loopback address for both its listening socket and
its tracker and peer connections. Prints one status line per second ("progress <0..1> peers <n>")
and leaves with a "stopped" announce on SIGTERM or SIGINT.

    /usr/bin/python3 lt_peer.py --address 127.0.0.12 --port 40001 --folder DIR --torrent FILE [--seed]

Kept to loopback: no DHT, local peer discovery, UPnP or NAT-PMP; TCP only. min_announce_interval
follows the tracker's short interval, so a peer comes back to the tracker within seconds."""

import argparse
import signal
import sys
import time

import libtorrent as lt


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--seed", action="store_true")
    args = parser.parse_args()

    session = lt.session({
        "listen_interfaces": "%s:%d" % (args.address, args.port),
        "outgoing_interfaces": args.address,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_incoming_utp": False, "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True, "min_announce_interval": 1,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.tracker_notification,
    })
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(args.torrent)
    params.save_path = args.folder
    if args.seed:
        params.flags |= lt.torrent_flags.seed_mode
    handle = session.add_torrent(params)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    while not stopping:
        for alert in session.pop_alerts():
            print("alert", alert.message(), flush=True)
        status = handle.status()
        print("progress %.3f peers %d" % (status.progress, status.num_peers), flush=True)
        time.sleep(1)
    # Removing the torrent sends its "stopped" announce; the session waits for it on destruction.
    session.remove_torrent(handle)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if any(isinstance(a, lt.tracker_reply_alert) or isinstance(a, lt.tracker_error_alert)
               for a in session.pop_alerts()):
            break
        time.sleep(0.1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""libtorrent seed and leecher for bench/torrent (run with /usr/bin/python3).

  torrent-lt.py seed TORRENT SAVE ADDR:PORT READY_FILE [--interface ADDR] [--rate BYTES]
      seeds until killed; READY_FILE appears once it listens and its torrent runs; --rate limits its upload (bytes
      per second), --interface binds its outgoing connections (its tracker announces too)
  torrent-lt.py leech TORRENT SAVE ADDR:PORT [--interface DEV] [--tcp-only] [--peer HOST:PORT]...
      exits 0 once the torrent is complete and prints
      "payload_bytes=N wasted_bytes=N wire_bytes=N"; exits 3 after 1800 s

DHT, local discovery, UPnP and NAT-PMP are off: only the tracker in the torrent and the given
peers are used. --tcp-only turns uTP off: libtorrent dials a given peer over uTP first, which
over loopback runs at a few MB/s.
"""
import os
import sys
import time

import libtorrent as lt


def session(listen, interface=None, tcp_only=False, rate=0):
    s = {
        "listen_interfaces": listen,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
        "user_agent": "bench", "min_reconnect_time": 1,
        "announce_to_all_trackers": True, "announce_to_all_tiers": True,
    }
    if interface:
        s["outgoing_interfaces"] = interface
    if rate:
        s["upload_rate_limit"] = rate
    if tcp_only:
        s.update({"enable_outgoing_utp": False, "enable_incoming_utp": False})
    return lt.session(s)


def main():
    cmd, torrent, save, listen = sys.argv[1:5]
    rest = sys.argv[5:]
    ready, interface, peers, tcp_only, rate = None, None, [], False, 0
    i = 0
    while i < len(rest):
        if rest[i] == "--interface":
            interface = rest[i + 1]; i += 2
        elif rest[i] == "--rate":
            rate = int(rest[i + 1]); i += 2
        elif rest[i] == "--tcp-only":
            tcp_only = True; i += 1
        elif rest[i] == "--peer":
            peers.append(rest[i + 1]); i += 2
        else:
            ready = rest[i]; i += 1
    ses = session(listen, interface, tcp_only, rate)
    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(torrent)
    atp.save_path = save
    if cmd == "seed":
        atp.flags |= lt.torrent_flags.seed_mode
    h = ses.add_torrent(atp)
    started = time.time()
    listening = False
    while True:
        for a in ses.pop_alerts():
            listening |= isinstance(a, lt.listen_succeeded_alert)
        # A seed is ready once it listens and its torrent runs: libtorrent adds a torrent paused
        # and resumes it about half a second later, and closes the connections it accepts for it
        # meanwhile; a leecher started at once would wait out its redial back-off.
        st = h.status()
        if ready and listening and (cmd != "seed" or
                                    (st.is_seeding and not st.flags & lt.torrent_flags.paused)):
            with open(ready + ".tmp", "w") as f:
                f.write("ok\n")
            os.rename(ready + ".tmp", ready)
            ready = None
        if cmd == "leech":
            st = h.status()
            if peers and not st.num_peers:
                for p in peers:
                    host, _, port = p.rpartition(":")
                    h.connect_peer((host, int(port)))
            if st.is_seeding:
                print(f"payload_bytes={st.total_payload_download} "
                      f"wasted_bytes={st.total_redundant_bytes + st.total_failed_bytes} "
                      f"wire_bytes={st.total_download}")
                return 0
            if time.time() - started > 1800:
                return 3
        time.sleep(0.02 if cmd == "leech" else 0.2)


if __name__ == "__main__":
    sys.exit(main())

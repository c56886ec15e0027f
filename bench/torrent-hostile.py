#!/usr/bin/python3
"""Stage "hostile" of bench/torrent (run with /usr/bin/python3 inside a network namespace of its
own, whose /etc/resolv.conf names 127.0.0.53, where this script holds a socket that takes every
query and never answers). What a hostile peer, tracker or name server costs a run, for each
given quaymarten binary side by side:

  torrent-hostile.py WORK NAME=BINARY [NAME=BINARY]...

  hash  A v2 torrent of two files: "a", 120,000 pieces of 16 KiB whose piece layer only is known
        (the run answers hash requests from it), and "b", one block the run holds. An ordinary
        peer connects once a second for 10 s: time to our handshake, and from its request of
        b's block to the block; the run's CPU over the 10 s. Unattacked, then with an attacker
        sending 64 HASH REQUESTs a second (index 0, length 1, 17 proof layers, as reported); the
        CPU then counts from the attack's first second on.
  crowd Twenty attackers on twenty addresses, each sending 63 HASH REQUESTs a second of 512 hashes
        with every proof layer the file has (within what one peer may ask): the answer bytes
        they get together against what one such attacker gets alone, the ordinary peer's delays
        and the run's CPU (the run's hash answers share one budget).
  idle  A tracker answers with listeners that take slots first and then a libtorrent seed of
        64 MiB (a hybrid torrent): time to completion (180 s limit). Layouts: the seed alone; 45
        listeners of one host that claim every piece and never unchoke; 45 listeners on an
        address each that speak message stream encryption and send, every 30 s, hashes nobody
        asked for ("hashes"), or answer one request with a real block ("trickle"). The seed
        alone is measured once more, named to the run without the tracker: a baseline more than
        2 s and half again slower than that is reported as off (the figures beside it then
        measure something else, such as a redial back-off).
  stop  A magnet run bootstrapping the DHT from two host names that never resolve: time from
        SIGINT (1 s after the start) to the process's end.

Addresses on the namespace's loopback device: 198.19.0.1 the run, .2 the ordinary peer, .3 the
attacker, .4 the idle host, .5 the seed; 198.19.1.0/24 the listeners on an address each, and
198.19.3.0/24 the crowd (bench/torrent makes both ranges local).
"""
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
IDLE_SWARM = os.path.join(HERE, "..", "tests", "fixtures", "idle_swarm.py")
LTPY = os.path.join(HERE, "torrent-lt.py")
PROTOCOL = b"\x13BitTorrent protocol"
PIECES = 120000
WAIT = 15.0  # longest wait for one answer


def bstr(b):
    return str(len(b)).encode() + b":" + b


def merkle_root(layer, count):
    nodes = [layer[i * 32:i * 32 + 32] for i in range(count)]
    width = 1
    while width < count:
        width *= 2
    nodes += [bytes(32)] * (width - count)
    while len(nodes) > 1:
        nodes = [hashlib.sha256(nodes[i] + nodes[i + 1]).digest() for i in range(0, len(nodes), 2)]
    return nodes[0]


def v2_torrent(small):
    layer = b"".join(hashlib.sha256(struct.pack("<I", i)).digest() for i in range(PIECES))
    root = merkle_root(layer, PIECES)
    small_root = hashlib.sha256(small).digest()

    def entry(length, r):
        return b"d0:d6:lengthi" + str(length).encode() + b"e11:pieces root32:" + r + b"ee"

    info = (b"d9:file treed1:a" + entry(PIECES * 16384, root)
            + b"1:b" + entry(len(small), small_root)
            + b"e12:meta versioni2e4:name1:t12:piece lengthi16384ee")
    t = b"d4:info" + info + b"12:piece layersd32:" + root + bstr(layer) + b"ee"
    return t, hashlib.sha256(info).digest()[:20]


def v1_torrent(data, name, announce):
    pieces = b"".join(hashlib.sha1(data[o:o + 262144]).digest()
                      for o in range(0, len(data), 262144))
    info = (b"d6:lengthi" + str(len(data)).encode() + b"e4:name" + bstr(name)
            + b"12:piece lengthi262144e6:pieces" + bstr(pieces) + b"e")
    return b"d8:announce" + bstr(announce) + b"4:info" + info + b"e", hashlib.sha1(info).digest()


def connect(src, port):
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(WAIT)
    s.connect(("198.19.0.1", port))
    return s


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def message(s):
    while True:
        n = struct.unpack(">I", recv_exact(s, 4))[0]
        if n:
            body = recv_exact(s, n)
            return body[0], body[1:]


def frame(msg_id, payload=b""):
    return struct.pack(">IB", len(payload) + 1, msg_id) + payload


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ordinary_round(port, info_hash):
    """Handshake and one block request; the two delays in ms (None: no answer in time)."""
    s = connect("198.19.0.2", port)
    try:
        t0 = time.monotonic()
        s.sendall(PROTOCOL + bytes(8) + info_hash + os.urandom(20))
        recv_exact(s, 68)
        shake = (time.monotonic() - t0) * 1000
        s.sendall(frame(2))
        while message(s)[0] != 1:
            pass
        t1 = time.monotonic()
        s.sendall(frame(6, struct.pack(">III", PIECES, 0, 16384)))
        while message(s)[0] != 7:
            pass
        return shake, (time.monotonic() - t1) * 1000
    except (OSError, EOFError):
        return None, None
    finally:
        s.close()


class Attacker(threading.Thread):
    """Sends `per_second` HASH REQUESTs (index 0, `length` hashes, `proofs` layers) each second
    from `src`; counts the answers, their bytes and the refusals."""

    def __init__(self, port, info_hash, root, src="198.19.0.3", per_second=64, length=1,
                 proofs=17):
        super().__init__(daemon=True)
        self.port, self.info_hash, self.root, self.src = port, info_hash, root, src
        self.request = frame(21, root + struct.pack(">IIII", 0, 0, length, proofs)) * per_second
        self.stop, self.answered, self.refused, self.closed = False, 0, 0, False
        self.bytes = 0

    def run(self):
        s = connect(self.src, self.port)
        s.sendall(PROTOCOL + bytes(8) + self.info_hash + os.urandom(20))
        recv_exact(s, 68)

        def read():
            try:
                while True:
                    msg_id, payload = message(s)
                    self.answered += msg_id == 22
                    self.bytes += len(payload) if msg_id == 22 else 0
                    self.refused += msg_id == 23
            except (OSError, EOFError):
                self.closed = not self.stop

        threading.Thread(target=read, daemon=True).start()
        while not self.stop:
            try:
                s.sendall(self.request)
            except OSError:
                break
            time.sleep(1)
        s.close()


def hash_stage(work, name, binary):
    d = os.path.join(work, "hash-" + name)
    os.makedirs(os.path.join(d, "dest", "t"))
    small = os.urandom(16384)
    t, info_hash = v2_torrent(small)
    root = t[t.index(b"12:piece layersd32:") + 19:][:32]
    open(os.path.join(d, "t.torrent"), "wb").write(t)
    open(os.path.join(d, "dest", "t", "b"), "wb").write(small)
    port = 30000 + os.getpid() % 10000
    run = subprocess.Popen([binary, "torrent", "run", os.path.join(d, "t.torrent"),
                            "--destination", os.path.join(d, "dest"), "--use-existing",
                            "--listen", f"198.19.0.1:{port}", "--no-dht", "--no-pex",
                            "--no-trackers", "--no-utp", "--timeout", "0", "--format", "json"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            try:
                socket.create_connection(("198.19.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        ordinary_round(port, info_hash)  # warm-up
        proofs = (PIECES - 1).bit_length() - 9
        for attack in ("alone", "attacked", "one big", "crowd"):
            # The run's CPU from the attack's start: the file's kept levels are built then.
            c0, t0 = cpu_seconds(run.pid), time.monotonic()
            if attack == "attacked":
                attackers = [Attacker(port, info_hash, root)]
            elif attack == "one big":
                attackers = [Attacker(port, info_hash, root, per_second=63, length=512,
                                      proofs=proofs)]
            elif attack == "crowd":
                attackers = [Attacker(port, info_hash, root, src=f"198.19.3.{i + 1}",
                                      per_second=63, length=512, proofs=proofs)
                             for i in range(20)]
            else:
                attackers = []
            for a in attackers:
                a.start()
            if attackers:
                time.sleep(1)
            shakes, requests = [], []
            for _ in range(10):
                start = time.monotonic()
                a, b = ordinary_round(port, info_hash)
                shakes.append(a)
                requests.append(b)
                time.sleep(max(0.0, 1 - (time.monotonic() - start)))
            span = time.monotonic() - t0
            cpu = (cpu_seconds(run.pid) - c0) / span * 100
            for a in attackers:
                a.stop = True

            def spread(xs):
                got = [x for x in xs if x is not None]
                if not got:
                    return "no answer"
                text = f"{statistics.median(got):.1f}/{max(got):.1f} ms"
                return text + (f" ({len(xs) - len(got)} unanswered)" if len(got) < len(xs) else "")

            line = (f"  hash  {name:<10} {attack:<9} handshake "
                    f"{spread(shakes)}, request {spread(requests)} (median/max), "
                    f"cpu {cpu:.1f}% of a core")
            if attackers:
                closed = sum(a.closed for a in attackers)
                line += (f"; {'attackers' if len(attackers) > 1 else 'attacker'}: "
                         f"{sum(a.answered for a in attackers)} answered "
                         f"({sum(a.bytes for a in attackers) / span / 1e6:.2f} MB/s), "
                         f"{sum(a.refused for a in attackers)} refused"
                         + (f", {closed} closed" if closed else ""))
            print(line, flush=True)
    finally:
        run.send_signal(signal.SIGINT)
        try:
            run.wait(60)
        except subprocess.TimeoutExpired:
            run.kill()
            run.wait()


def hybrid_torrent(d, data):
    """A hybrid torrent of the file "f" in d/seed (256 KiB pieces), without a tracker, also
    written to d/plain.torrent (idle_swarm.py reads it)."""
    import libtorrent as lt
    fs = lt.file_storage()
    fs.add_file("f", len(data))
    ct = lt.create_torrent(fs, 262144)
    lt.set_piece_hashes(ct, os.path.join(d, "seed"))
    t = lt.bencode(ct.generate())
    open(os.path.join(d, "plain.torrent"), "wb").write(t)
    return t


def idle_stage(work, name, binary):
    d = os.path.join(work, "idle-" + name)
    os.makedirs(os.path.join(d, "seed"))
    data = os.urandom(64 << 20)
    open(os.path.join(d, "seed", "f"), "wb").write(data)
    plain = hybrid_torrent(d, data)
    layouts = [("seed alone", 0, "idle", "198.19.0.4", False),
               ("45 idle listeners first", 45, "idle", "198.19.0.4", False),
               ("45 hosts sending hashes", 45, "hashes", "198.19.1.1", True),
               ("45 hosts trickling", 45, "trickle", "198.19.1.101", True),
               ("seed alone, named", 0, "idle", "198.19.0.4", False)]
    took_alone = {}
    for i, (what, count, mode, host, spread) in enumerate(layouts):
        seed_port = 32000 + i
        swarm_ready = os.path.join(d, f"swarm{i}.ready")
        swarm = subprocess.Popen(["/usr/bin/python3", IDLE_SWARM, "--torrent",
                                  os.path.join(d, "plain.torrent"), "--save",
                                  os.path.join(d, "seed"), "--idle-host", host,
                                  "--idle-count", str(count), "--mode", mode,
                                  "--then", f"198.19.0.5:{seed_port}", "--ready", swarm_ready,
                                  "--tracker"] + (["--distinct-hosts"] if spread else []),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seed = None
        try:
            for _ in range(600):
                if os.path.exists(swarm_ready):
                    break
                time.sleep(0.1)
            port = json.load(open(swarm_ready))["tracker"]
            named = what.endswith("named")
            url = f"http://127.0.0.1:{port}/announce".encode()
            t = plain if named else b"d8:announce" + bstr(url) + plain[1:]
            open(os.path.join(d, "t.torrent"), "wb").write(t)
            ready = os.path.join(d, f"seed{i}.ready")
            seed = subprocess.Popen(["/usr/bin/python3", LTPY, "seed", os.path.join(d, "t.torrent"),
                                     os.path.join(d, "seed"), f"198.19.0.5:{seed_port}", ready],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(600):
                if os.path.exists(ready):
                    break
                time.sleep(0.1)
            dest = os.path.join(d, f"dest{i}")
            os.makedirs(dest)
            start = time.monotonic()
            rc = subprocess.run([binary, "torrent", "run", os.path.join(d, "t.torrent"),
                                 "--destination", dest, "--no-dht", "--no-pex", "--no-utp",
                                 "--timeout", "180000", "--format", "json"]
                                + (["--peer", f"198.19.0.5:{seed_port}"] if named else []),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
            took = time.monotonic() - start
            ok = rc == 0 and open(os.path.join(dest, "f"), "rb").read() == data
            shutil.rmtree(dest)
            if what.startswith("seed alone"):
                took_alone[what] = took
            print(f"  idle  {name:<10} {what:<24} {took:6.2f} s, "
                  f"{'ok' if ok else f'FAILED (exit {rc})'}", flush=True)
        finally:
            for p in (seed, swarm):
                if p:
                    p.terminate()
                    p.wait()
    base, direct = took_alone["seed alone"], took_alone["seed alone, named"]
    if base > direct * 1.5 + 2:
        print(f"  idle  {name:<10} baseline off: the seed alone took {base:.2f} s through the "
              f"tracker against {direct:.2f} s named directly", flush=True)


def stop_stage(work, name, binary):
    d = os.path.join(work, "stop-" + name)
    os.makedirs(d)
    magnet = "magnet:?xt=urn:btih:" + os.urandom(20).hex() + "&dn=x"
    run = subprocess.Popen([binary, "torrent", "run", magnet, "--destination", d,
                            "--dht-bootstrap", "router.unanswered.test:6881",
                            "--dht-bootstrap", "dht.unanswered.test:6881", "--timeout", "0"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    start = time.monotonic()
    run.send_signal(signal.SIGINT)
    try:
        run.wait(60)
        took = f"{time.monotonic() - start:.2f} s"
    except subprocess.TimeoutExpired:
        run.kill()
        run.wait()
        took = "over 60 s"
    print(f"  stop  {name:<10} ended {took} after SIGINT (exit {run.returncode})", flush=True)


def main():
    work = sys.argv[1]
    binaries = [a.split("=", 1) for a in sys.argv[2:]]
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("127.0.0.53", 53))  # takes the queries, answers none
    for stage in (hash_stage, idle_stage, stop_stage):
        for name, binary in binaries:
            stage(work, name, binary)


if __name__ == "__main__":
    main()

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
  idle  A tracker answers with 45 listeners of one host that claim every piece and never
        unchoke, then a libtorrent seed of 64 MiB: time to completion (60 s limit), against the
        tracker naming the seed alone.
  stop  A magnet run bootstrapping the DHT from two host names that never resolve: time from
        SIGINT (1 s after the start) to the process's end.

Addresses on the namespace's loopback device: 198.19.0.1 the run, .2 the ordinary peer, .3 the
attacker, .4 the idle host, .5 the seed.
"""
import hashlib
import json
import os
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
    def __init__(self, port, info_hash, root):
        super().__init__(daemon=True)
        self.port, self.info_hash, self.root = port, info_hash, root
        self.stop, self.answered, self.refused, self.closed = False, 0, 0, False

    def run(self):
        s = connect("198.19.0.3", self.port)
        s.sendall(PROTOCOL + bytes(8) + self.info_hash + os.urandom(20))
        recv_exact(s, 68)
        request = frame(21, self.root + struct.pack(">IIII", 0, 0, 1, 17))

        def read():
            try:
                while True:
                    msg_id, _ = message(s)
                    self.answered += msg_id == 22
                    self.refused += msg_id == 23
            except (OSError, EOFError):
                self.closed = not self.stop

        threading.Thread(target=read, daemon=True).start()
        while not self.stop:
            try:
                s.sendall(request * 64)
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
        for attacked in (False, True):
            # The run's CPU from the attack's start: the file's kept levels are built then.
            c0, t0 = cpu_seconds(run.pid), time.monotonic()
            attacker = Attacker(port, info_hash, root) if attacked else None
            if attacker:
                attacker.start()
                time.sleep(1)
            shakes, requests = [], []
            for _ in range(10):
                start = time.monotonic()
                a, b = ordinary_round(port, info_hash)
                shakes.append(a)
                requests.append(b)
                time.sleep(max(0.0, 1 - (time.monotonic() - start)))
            cpu = (cpu_seconds(run.pid) - c0) / (time.monotonic() - t0) * 100
            if attacker:
                attacker.stop = True

            def spread(xs):
                got = [x for x in xs if x is not None]
                if not got:
                    return "no answer"
                text = f"{statistics.median(got):.1f}/{max(got):.1f} ms"
                return text + (f" ({len(xs) - len(got)} unanswered)" if len(got) < len(xs) else "")

            line = (f"  hash  {name:<10} {'attacked' if attacked else 'alone':<9} handshake "
                    f"{spread(shakes)}, request {spread(requests)} (median/max), "
                    f"cpu {cpu:.1f}% of a core")
            if attacker:
                line += (f"; attacker: {attacker.answered} answered, {attacker.refused} refused"
                         + (", closed" if attacker.closed else ""))
            print(line, flush=True)
    finally:
        run.send_signal(signal.SIGINT)
        try:
            run.wait(60)
        except subprocess.TimeoutExpired:
            run.kill()
            run.wait()


def idle_stage(work, name, binary):
    d = os.path.join(work, "idle-" + name)
    os.makedirs(os.path.join(d, "seed"))
    data = os.urandom(64 << 20)
    open(os.path.join(d, "seed", "f"), "wb").write(data)
    _, info_hash = v1_torrent(data, b"f", b"")
    for idle in (0, 45):
        swarm_ready = os.path.join(d, f"swarm{idle}.ready")
        swarm = subprocess.Popen(["/usr/bin/python3", IDLE_SWARM, "--info-hash", info_hash.hex(),
                                  "--pieces", str((len(data) + 262143) // 262144),
                                  "--idle-host", "198.19.0.4", "--idle-count", str(idle),
                                  "--then", f"198.19.0.5:{32000 + idle}", "--ready", swarm_ready,
                                  "--tracker"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seed = None
        try:
            for _ in range(600):
                if os.path.exists(swarm_ready):
                    break
                time.sleep(0.1)
            port = json.load(open(swarm_ready))["tracker"]
            t, _ = v1_torrent(data, b"f", f"http://127.0.0.1:{port}/announce".encode())
            open(os.path.join(d, "t.torrent"), "wb").write(t)
            ready = os.path.join(d, f"seed{idle}.ready")
            seed = subprocess.Popen(["/usr/bin/python3", LTPY, "seed", os.path.join(d, "t.torrent"),
                                     os.path.join(d, "seed"), f"198.19.0.5:{32000 + idle}", ready],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(600):
                if os.path.exists(ready):
                    break
                time.sleep(0.1)
            dest = os.path.join(d, f"dest{idle}")
            os.makedirs(dest)
            start = time.monotonic()
            rc = subprocess.run([binary, "torrent", "run", os.path.join(d, "t.torrent"),
                                 "--destination", dest, "--no-dht", "--no-pex", "--no-utp",
                                 "--timeout", "60000", "--format", "json"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
            took = time.monotonic() - start
            ok = rc == 0 and open(os.path.join(dest, "f"), "rb").read() == data
            what = "seed alone" if idle == 0 else f"{idle} idle listeners first"
            print(f"  idle  {name:<10} {what:<24} {took:6.2f} s, "
                  f"{'ok' if ok else f'FAILED (exit {rc})'}", flush=True)
        finally:
            for p in (seed, swarm):
                if p:
                    p.terminate()
                    p.wait()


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

#!/usr/bin/env python3
"""Writes the framed seeds of the peer wire fuzz target into corpus/torrent_peer_wire/.

The first byte of a seed is the target's set-up byte; the rest is what the peer sends. The
torrent is the target's own: one file "a" of 64 pieces of 16 KiB, piece i holding bytes
(i * 7 + k * 13) & 0xFF at offset k.
"""
import hashlib
import os
import struct

PIECES, PIECE_LENGTH = 64, 16384
METAINFO, ACCEPTED, FAST, STORE = 0x01, 0x02, 0x20, 0x40


def piece(i):
    return bytes((i * 7 + k * 13) & 0xFF for k in range(PIECE_LENGTH))


def root():
    level = [hashlib.sha256(piece(i)).digest() for i in range(PIECES)]
    while len(level) > 1:
        level = [hashlib.sha256(level[j] + level[j + 1]).digest() for j in range(0, len(level), 2)]
    return level[0]


def frame(msg_id, payload=b""):
    return struct.pack(">IB", len(payload) + 1, msg_id) + payload


def ext(ext_id, text, tail=b""):
    return frame(20, bytes([ext_id]) + text + tail)


HANDSHAKE = ext(0, b"d1:md11:ut_metadatai3e6:ut_pexi4ee13:metadata_sizei180e1:pi6881e4:reqqi50ee")


def seeds():
    r = root()
    yield "ext_metadata_request", bytes([STORE | FAST]) + HANDSHAKE + ext(
        1, b"d8:msg_typei0e5:piecei0ee") + ext(1, b"d8:msg_typei0e5:piecei9ee")
    yield "ext_metadata_data", bytes([0]) + HANDSHAKE + ext(
        1, b"d8:msg_typei1e5:piecei0e10:total_sizei180ee", b"d" + b"x" * 178 + b"e")
    compact = bytes([203, 0, 113, 7, 0x1A, 0xE1, 198, 51, 100, 9, 0x1A, 0xE2])
    yield "ext_pex", bytes([STORE]) + HANDSHAKE + ext(
        2, b"d5:added12:" + compact + b"7:added.f2:\x00\x10e")
    yield "hash_request", bytes([STORE | FAST]) + frame(
        21, r + struct.pack(">IIII", 0, 0, 64, 0)) + frame(21, r + struct.pack(">IIII", 0, 4, 2, 5))
    layer = b"".join(hashlib.sha256(piece(i)).digest() for i in range(4))
    yield "hashes_unasked", bytes([STORE | FAST]) + frame(22, r + struct.pack(">IIII", 0, 0, 4, 4) + layer)
    yield "block_kept", bytes([STORE | FAST]) + frame(7, struct.pack(">II", 0, 0) + piece(0)) + frame(
        7, struct.pack(">II", 1, 0) + piece(2))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "torrent_peer_wire")
    for name, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


main()

#!/usr/bin/env python3
"""Wraps binary OpenPGP packets from stdin in one compressed-data packet (algorithm 1 ZIP, 2 ZLIB,
3 BZip2), or with 'bomb' a ZLIB packet that inflates to 2 MiB."""
import bz2, sys, zlib

mode = sys.argv[1]
data = sys.stdin.buffer.read()
if mode == 'bomb':
    algo, packed = 2, zlib.compress(data + b'\0' * (2 << 20))
elif mode == '1':
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    algo, packed = 1, c.compress(data) + c.flush()
elif mode == '2':
    algo, packed = 2, zlib.compress(data)
else:
    algo, packed = 3, bz2.compress(data)
body = bytes([algo]) + packed
sys.stdout.buffer.write(bytes([0xC8, 0xFF]) + len(body).to_bytes(4, 'big') + body)

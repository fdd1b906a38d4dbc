#!/usr/bin/env python3
"""Prints the first packet of a binary key export (base64 argument) as an armoured public key block."""
import base64, sys

def crc24(data):
    crc = 0xB704CE
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF

data = base64.b64decode(sys.argv[1])
header = data[0]
if header & 0x40:
    first = data[1]
    if first < 192: length, start = first, 2
    elif first < 224: length, start = ((first - 192) << 8) + data[2] + 192, 3
    else: length, start = int.from_bytes(data[2:6], 'big'), 6
else:
    width = 1 << (header & 3)
    length, start = int.from_bytes(data[1:1 + width], 'big'), 1 + width
packet = data[:start + length]
body = base64.b64encode(packet).decode()
print('-----BEGIN PGP PUBLIC KEY BLOCK-----\n')
for i in range(0, len(body), 64):
    print(body[i:i + 64])
print('=' + base64.b64encode(crc24(packet).to_bytes(3, 'big')).decode())
print('-----END PGP PUBLIC KEY BLOCK-----')

"""Derives keys with python3-bcrypt for the differential test of bcrypt_pbkdf.

Reads lines "PASS_HEX SALT_HEX LENGTH ROUNDS" on standard input and writes
one line with the derived key in hex for each.
"""
import sys

import bcrypt

for line in sys.stdin:
    password, salt, length, rounds = line.split()
    key = bcrypt.kdf(bytes.fromhex(password), bytes.fromhex(salt), int(length), int(rounds),
                     ignore_few_rounds=True)
    sys.stdout.write(key.hex() + "\n")

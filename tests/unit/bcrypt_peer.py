"""python3-bcrypt as a peer of kivo's bcrypt_pbkdf.

With no arguments: reads lines "PASS_HEX SALT_HEX LENGTH ROUNDS" on standard
input and writes one line with the derived key in hex for each (the
differential test).

With "--time COUNT PASS_HEX SALT_HEX LENGTH ROUNDS": derives that key COUNT
times and writes the seconds each derivation took, one line each, as soon as
it is done (the benchmark).
"""
import sys
import time

import bcrypt


def kdf(password, salt, length, rounds):
    return bcrypt.kdf(bytes.fromhex(password), bytes.fromhex(salt), int(length), int(rounds),
                      ignore_few_rounds=True)


if len(sys.argv) == 7 and sys.argv[1] == "--time":
    for _ in range(int(sys.argv[2])):
        start = time.perf_counter()
        kdf(*sys.argv[3:])
        sys.stdout.write("%.9f\n" % (time.perf_counter() - start))
        sys.stdout.flush()
else:
    for line in sys.stdin:
        sys.stdout.write(kdf(*line.split()).hex() + "\n")

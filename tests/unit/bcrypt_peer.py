"""python3-bcrypt as a peer of kivo's bcrypt_pbkdf.

With no arguments: reads lines "PASS_HEX SALT_HEX LENGTH ROUNDS" on standard
input and writes one line with the derived key in hex for each (the
differential test).

With "--serve PASS_HEX SALT_HEX LENGTH ROUNDS": derives that key once for
every line read on standard input and answers each with the seconds the
derivation took (the benchmark, which alternates its calls with ours).
"""
import sys
import time

import bcrypt


def kdf(password, salt, length, rounds):
    return bcrypt.kdf(bytes.fromhex(password), bytes.fromhex(salt), int(length), int(rounds),
                      ignore_few_rounds=True)


if len(sys.argv) == 6 and sys.argv[1] == "--serve":
    for _ in sys.stdin:
        start = time.perf_counter()
        kdf(*sys.argv[2:])
        sys.stdout.write("%.9f\n" % (time.perf_counter() - start))
        sys.stdout.flush()
else:
    for line in sys.stdin:
        sys.stdout.write(kdf(*line.split()).hex() + "\n")

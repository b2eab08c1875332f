"""The Python module (python/), built against the build's libkivo.so.1:

- verifying a 1 KiB signed message, kivo.verify_signed with a parsed key,
  against PyNaCl's VerifyKey.verify on the same message and signature
  bytes (the difference is the signed message's parse and the call);
- two threads verifying one 64 MiB signed message each, against one thread
  verifying both: the wall time of the two against the one, which the
  library's calls running without the interpreter's lock make about half.

The first figure is the median of alternating rounds, each the ratio of the
two medians of its timeit repeats; the second the median of rounds too.
KIVO names the binary, whose folder is the build (default: build/kivo);
the module is compiled into a temporary folder for the run.
KIVO_BENCH_ROUNDS sets the rounds (default 21).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def build_module(build, out):
    subprocess.run(["cmake", "--build", str(build), "-j8", "--target", "kivo_shared"], check=True,
                   stdout=sys.stderr)
    env = dict(os.environ, KIVO_INCLUDE_DIR=str(ROOT / "include"), KIVO_LIBRARY_DIR=str(build / "lib"),
               KIVO_RPATH=str(build / "lib"))
    subprocess.run([sys.executable, str(ROOT / "python" / "kivo_build.py"), "--out", out], check=True, env=env,
                   stdout=sys.stderr)
    sys.path.insert(0, out)


def per_call(fn, number):
    """The median time of one call over timeit's repeats."""
    return statistics.median(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    build = Path(os.environ.get("KIVO", str(ROOT / "build" / "kivo"))).resolve().parent
    rounds = int(os.environ.get("KIVO_BENCH_ROUNDS", "21"))
    with tempfile.TemporaryDirectory(prefix="kivo_bench_python.") as d:
        build_module(build, d)
        import kivo
        import nacl.signing

        sys.path.insert(0, str(ROOT / "tests" / "python"))
        from conftest import armored_record, pubkey_fields

        pub, sec = kivo.generate("alice", kivo.NO_PASSPHRASE)
        pk, sk = kivo.PublicKey.parse(pub), kivo.SecretKey.parse(sec)
        vk = nacl.signing.VerifyKey(pubkey_fields(pub)[1])

        # 1 KiB.
        msg = os.urandom(1023) + b"\n"
        msg = msg.replace(b"\0", b"\1")  # a signed message holds no zero byte
        signed = kivo.sign(sk, msg, embed=True)
        _, rec = armored_record(kivo.sign(sk, msg))
        signature = rec[10:]
        assert kivo.verify_signed(signed, key=pk) == msg and vk.verify(msg, signature) == msg

        def ours():
            kivo.verify_signed(signed, key=pk)

        def theirs():
            vk.verify(msg, signature)

        ratios, ours_s, theirs_s = [], [], []
        for i in range(rounds):
            if i % 2 == 0:
                a, b = per_call(ours, 2000), per_call(theirs, 2000)
            else:
                b, a = per_call(theirs, 2000), per_call(ours, 2000)
            ratios.append(a / b)
            ours_s.append(a)
            theirs_s.append(b)
        print(f"python kivo.verify_signed, 1 KiB / PyNaCl VerifyKey.verify: {statistics.median(ratios):.3f} "
              f"(goal <= 1.5; kivo {statistics.median(ours_s) * 1e6:.1f} us, PyNaCl "
              f"{statistics.median(theirs_s) * 1e6:.1f} us, median of {rounds} alternating rounds)", flush=True)

        # Two 64 MiB signed messages.
        big = [kivo.sign(sk, os.urandom(64 << 20).replace(b"\0", b"\1"), embed=True) for _ in range(2)]
        for s in big:
            kivo.verify_signed(s, key=pk)

        def one_thread():
            t0 = time.perf_counter()
            for s in big:
                kivo.verify_signed(s, key=pk)
            return time.perf_counter() - t0

        def two_threads():
            threads = [threading.Thread(target=kivo.verify_signed, args=(s,), kwargs={"key": pk}) for s in big]
            t0 = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return time.perf_counter() - t0

        ratios, one_s, two_s = [], [], []
        for i in range(max(5, rounds // 2)):
            if i % 2 == 0:
                a, b = two_threads(), one_thread()
            else:
                b, a = one_thread(), two_threads()
            ratios.append(a / b)
            two_s.append(a)
            one_s.append(b)
        print(f"python two threads verifying 2 x 64 MiB / one thread: {statistics.median(ratios):.3f} "
              f"(goal <= 0.6; two threads {statistics.median(two_s) * 1e3:.0f} ms, one thread "
              f"{statistics.median(one_s) * 1e3:.0f} ms, median of {len(ratios)} alternating rounds)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Threads: eight of them share one secret key, one public key and one
keyring, signing, verifying and decrypting at once; and the library's calls
run without the interpreter's lock, so that two threads' calls overlap."""
import threading
import time

MSG = b"a message shared by every thread\n"


def test_eight_threads_share_one_key_and_keyring(kivo):
    pub, sec = kivo.generate("alice", kivo.NO_PASSPHRASE)
    other, _ = kivo.generate("bob", kivo.NO_PASSPHRASE)
    sk, pk = kivo.SecretKey.parse(sec), kivo.PublicKey.parse(pub)
    ring = kivo.Keyring.parse(other + b"\n" + pub)
    enc = kivo.encrypt(MSG, to=pk, sender=sk)
    signed = kivo.sign(sk, MSG, embed=True)
    start = threading.Barrier(8)
    failures = []

    def work(n):
        try:
            start.wait()
            for i in range(40):
                msg = MSG + b"%d %d" % (n, i)
                sig = kivo.sign(sk, msg)
                kivo.verify(msg, sig, keyring=ring)
                kivo.verify(msg, sig, key=ring.find("alice"))
                assert kivo.verify_signed(signed, keyring=ring, signer="alice") == MSG
                assert kivo.decrypt(enc, key=sk, keyring=ring) == MSG
                assert kivo.decrypt(kivo.encrypt(msg, to=pk, sender=sk, binary=i % 2 == 0), key=sk, peer=pk) == msg
                try:
                    kivo.verify(msg + b"!", sig, key=pk)
                    raise AssertionError("an altered message verified")
                except kivo.SignatureError as e:
                    assert e.message == "signature verification failed"
        except BaseException as e:  # carried to the test's thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_calls_run_without_the_interpreters_lock(kivo):
    """While one thread is inside a library call, another runs Python: it
    wakes every millisecond and notes the time, and no gap between its notes
    comes near the length of a call. (With the lock held through a call, the
    other thread could not run until the call returned.)"""
    pub, sec = kivo.generate("alice", kivo.NO_PASSPHRASE)
    sk, pk = kivo.SecretKey.parse(sec), kivo.PublicKey.parse(pub)
    signed = kivo.sign(sk, b"x" * (64 << 20) + b"\n", embed=True)
    calls, notes, done = [], [], threading.Event()

    def note():
        while not done.is_set():
            notes.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=note)
    ticker.start()
    try:
        time.sleep(0.02)
        for _ in range(4):
            t0 = time.perf_counter()
            kivo.verify_signed(signed, key=pk)
            calls.append(time.perf_counter() - t0)
    finally:
        done.set()
        ticker.join()
    gaps = [b - a for a, b in zip(notes, notes[1:])]
    assert max(gaps) < 0.5 * min(calls), (max(gaps), calls)


def test_a_call_blocked_in_the_system_lets_other_threads_run(kivo, tmp_path):
    """read_file on a FIFO waits in open() until a writer comes: the writer
    is this thread, which runs only if the call released the lock. Run in a
    process of its own, so that a held lock fails the test by its timeout
    rather than hanging the run."""
    import os
    import subprocess
    import sys
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    script = f"""
import threading, time, kivo
got = []
reader = threading.Thread(target=lambda: got.append(kivo.read_file({str(fifo)!r})))
reader.start()
time.sleep(0.2)
with open({str(fifo)!r}, "wb") as w:
    w.write(b"through the fifo")
reader.join()
assert got == [bytearray(b"through the fifo")], got
print("ok")
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout == "ok\n", r.stderr

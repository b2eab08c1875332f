"""Start-up: the kivo binary on a 1 KiB message, where a run is mostly the
time it takes to start, against the peer doing the same work in the same
run: verification and signing against minisign (its key made with -W, so
without a passphrase, as kivo's with -n), encryption and decryption (the
ephemeral-key scheme, keys made with -n) against age with an X25519 key.

Every case is timed in rounds by hyperfine, which runs each command as it
stands, without a shell; a round times kivo and the peer, in turn, the one
that goes first alternating from round to round. A round's figure is the
ratio of the two medians, the figure printed the median of the rounds'.

KIVO names the binary (default: build/kivo), KIVO_BENCH_ROUNDS the rounds
(default 41) and KIVO_BENCH_RUNS the runs of each command in a round
(default 5): short rounds, so that the two commands of a round see the
same load on a busy machine.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)


def medians(commands, runs, workdir):
    """The median wall time of each command over one hyperfine call."""
    out = Path(workdir) / "round.json"
    subprocess.run(["hyperfine", "--shell=none", "--style=none", "--warmup", "1", "--runs", str(runs),
                    "--export-json", str(out), *commands], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   cwd=workdir)
    return [statistics.median(r["times"]) for r in json.loads(out.read_text())["results"]]


def main():
    kivo = os.environ.get("KIVO", str(ROOT / "build" / "kivo"))
    rounds = int(os.environ.get("KIVO_BENCH_ROUNDS", "41"))
    runs = int(os.environ.get("KIVO_BENCH_RUNS", "5"))
    with tempfile.TemporaryDirectory(prefix="kivo_bench_startup.") as d:
        os.chdir(d)
        Path("small").write_bytes(os.urandom(1024))
        run(kivo, "-G", "-n", "-i", "alice", "-p", "alice.pub", "-s", "alice.sec")
        run(kivo, "-G", "-n", "-i", "bob", "-p", "bob.pub", "-s", "bob.sec")
        run("minisign", "-G", "-W", "-f", "-p", "m.pub", "-s", "m.sec")
        run("age-keygen", "-o", "age.key", stderr=subprocess.DEVNULL)
        recipient = subprocess.run(["age-keygen", "-y", "age.key"], check=True, capture_output=True,
                                   text=True).stdout.strip()
        # The inputs of verification and decryption.
        run(kivo, "-S", "-s", "alice.sec", "-m", "small")
        run("minisign", "-S", "-s", "m.sec", "-m", "small")
        run(kivo, "-E", "-p", "bob.pub", "-s", "alice.sec", "-m", "small", "-x", "small.kivo")
        run("age", "-r", recipient, "-o", "small.age", "small")

        cases = [
            ("kivo -V -q -p, 1 KiB / minisign -V -q -p", 1.1, "minisign",
             f"{kivo} -V -q -p alice.pub -m small", "minisign -V -q -p m.pub -m small"),
            ("kivo -S, 1 KiB / minisign -S", 1.1, "minisign",
             f"{kivo} -S -s alice.sec -m small -x out.sig", "minisign -S -s m.sec -m small -x out.minisig"),
            ("kivo -E, 1 KiB / age -r", 1.0, "age",
             f"{kivo} -E -p bob.pub -s alice.sec -m small -x out.kivo", f"age -r {recipient} -o out.age small"),
            ("kivo -D, 1 KiB / age -d", 1.0, "age",
             f"{kivo} -D -p alice.pub -s bob.sec -x small.kivo -m out.kivo.txt",
             "age -d -i age.key -o out.age.txt small.age"),
        ]
        for label, goal, peer, ours, theirs in cases:
            ratios, ours_s, theirs_s = [], [], []
            for i in range(rounds):
                if i % 2 == 0:
                    a, b = medians([ours, theirs], runs, d)
                else:
                    b, a = medians([theirs, ours], runs, d)
                ratios.append(a / b)
                ours_s.append(a)
                theirs_s.append(b)
            line = (f"{label}: {statistics.median(ratios):.3f} (goal <= {goal}; kivo "
                    f"{statistics.median(ours_s) * 1e3:.2f} ms, {peer} {statistics.median(theirs_s) * 1e3:.2f} ms, "
                    f"median of {rounds} alternating rounds of {runs} runs each)")
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

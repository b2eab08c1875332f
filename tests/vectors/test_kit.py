"""The kit itself: vectors/generate makes exactly the committed files, and
the manifest reaches every report of the manual's DIAGNOSTICS but the ones
vectors/README.md lists, each with its reason."""
import json
import re
import subprocess
import sys
from pathlib import Path

from runners import ROOT, VECTORS, load

sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from code_reports import code_reports  # noqa: E402
from test_docs import documented_reports  # noqa: E402

# What vectors/ holds besides the generator's output.
OWN_FILES = {"README.md", "generate"}


def files_under(directory):
    return {str(p.relative_to(directory)): p.read_bytes() for p in sorted(directory.rglob("*")) if p.is_file()}


def test_a_fresh_run_of_the_generator_makes_the_committed_files(tmp_path):
    out = tmp_path / "vectors"
    r = subprocess.run([sys.executable, str(VECTORS / "generate"), "--out", str(out)], capture_output=True)
    assert r.returncode == 0, r.stderr.decode()
    made = files_under(out)
    committed = {name: data for name, data in files_under(VECTORS).items() if name not in OWN_FILES}
    assert sorted(made) == sorted(committed)
    assert [name for name in made if made[name] != committed[name]] == []
    # Every file is one a vector names, and a few MB at most.
    named = {path for v in load() for path in v["files"].values()}
    assert named == set(made) - {"vectors.json"}
    assert sum(map(len, made.values())) < 3_000_000


def unreached_list():
    """{report head: reason} of vectors/README.md's list."""
    text = (VECTORS / "README.md").read_text()
    part = text.split("\n## Reports the kit does not reach\n", 1)[1].split("\n## ", 1)[0]
    return dict(re.findall(r"^- `([^`]+)`: (\S.*)$", part, re.M))


def pattern(message, argument):
    return argument.join(re.escape(p) for p in re.split(r"%s|%zu", message))


def test_every_report_is_reached_or_listed_with_its_reason():
    manifest = load()
    lines = {v["expect"]["report"] for v in manifest if v["expect"]["result"] == "fail"}
    reports = code_reports()
    covered, unreached, stray = set(), set(), set(lines)
    for form, heads in documented_reports().items():
        for head in heads:
            formats = [m for f, m, _ in reports if f == form and re.fullmatch(pattern(m, r"\S+"), head)]
            assert formats, head
            hits = {line for line in lines for m in formats if re.fullmatch(pattern(m, ".+"), line)}
            (covered if hits else unreached).add(head)
            stray -= hits
    assert stray == set()
    listed = unreached_list()
    assert all(listed.values())
    assert set(listed) == unreached, "reached, or neither reached nor listed: " + \
        ", ".join(sorted(set(listed) ^ unreached))
    # The readers' reports of the formats are all reached.
    for head in ("invalid key: path", "no ident found: line", "invalid keyring line: line",
                 "invalid encrypted message: path", "fingerprint mismatch", "unsupported KDF"):
        assert head in covered


def test_each_failure_carries_the_status_of_its_report():
    statuses = {}
    for line in (ROOT / "tests" / "e2e" / "report_statuses.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            status, message = line.split("\t")
            statuses[message] = status
    for v in load():
        e = v["expect"]
        if e["result"] == "fail":
            found = {s for m, s in statuses.items() if re.fullmatch(pattern(m, ".+"), e["report"])}
            assert found == {e["status"]}, v["id"]


def test_the_manifest_has_the_shape_its_readme_describes():
    manifest = json.loads((VECTORS / "vectors.json").read_text())
    assert set(manifest) == {"kit", "version", "vectors"}
    roles = {"pubkey", "seckey", "keyring", "message", "signature", "signed", "encrypted"}
    needs = {"pubkey": {"pubkey", "message", "signature"}, "seckey": {"seckey", "message"},
             "keyring": {"keyring", "message", "signature"}, "verify": {"message", "signature"},
             "verify-signed": {"signed"}, "decrypt": {"encrypted"}}
    counts = {}
    for v in manifest["vectors"]:
        assert set(v) <= {"id", "operation", "about", "files", "params", "expect"} and v["about"]
        assert needs[v["operation"]] <= set(v["files"]) <= roles
        assert set(v.get("params", {})) <= {"ident", "ident_hex", "passphrase", "passphrase_hex"}
        e = v["expect"]
        if e["result"] == "ok":
            assert set(e) <= {"result", "sha256", "ident", "ident_hex", "fingerprint"}
        else:
            assert set(e) == {"result", "status", "report"}
            assert set(re.findall(r"\{(\w+)\}", e["report"])) <= set(v["files"])
        counts[v["operation"]] = counts.get(v["operation"], 0) + 1
    # Every operation, with successes and failures, a few hundred in all.
    assert set(counts) == set(needs) and 200 <= sum(counts.values()) <= 1000
    for op in needs:
        assert {v["expect"]["result"] for v in manifest["vectors"] if v["operation"] == op} == {"ok", "fail"}

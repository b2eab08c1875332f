"""Every report carries a status, named where its failure is raised: the
committed table report_statuses.txt against the code."""
import re
from pathlib import Path

from code_reports import ROOT, code_reports

TABLE = Path(__file__).with_name("report_statuses.txt")


def statuses_of_the_header():
    """The names of kivo_status in include/kivo.h."""
    text = (ROOT / "include/kivo.h").read_text()
    body = re.search(r"typedef enum \{(.*?)\} kivo_status;", text, re.S)[1]
    return re.findall(r"^\s*(KIVO_\w+)", body, re.M)


def committed_table():
    """{message format: status} of the table, and the messages it holds twice."""
    table, twice = {}, []
    for line in TABLE.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        status, message = line.split("\t")
        if message in table:
            twice.append(message)
        table[message] = status
    return table, twice


def test_the_header_has_the_statuses_in_their_order():
    assert statuses_of_the_header() == [
        "KIVO_OK", "KIVO_E_ARGUMENT", "KIVO_E_FORMAT", "KIVO_E_NO_KEY", "KIVO_E_SIGNATURE", "KIVO_E_DECRYPT",
        "KIVO_E_PASSPHRASE", "KIVO_E_REFUSED", "KIVO_E_SYSTEM", "KIVO_E_NOMEM", "KIVO_E_CANCELED", "KIVO_E_INTERNAL"]


def test_every_report_carries_the_status_of_the_table():
    in_code = {}
    for _, message, status in code_reports():
        in_code.setdefault(message, set()).add(status)
    # A few that the code is known to hold, so that the search cannot come
    # back empty: plain, system-error, usage error, a handed-on one, main's own.
    assert {"invalid key: %s", "write to %s", "need msgfile", "realloc keyring", "out of memory"} <= in_code.keys()

    failures = set(statuses_of_the_header()) - {"KIVO_OK"}
    # Each site names a status of the header, and one message has one status.
    assert {m: s for m, s in in_code.items() if not s <= failures} == {}
    assert {m: s for m, s in in_code.items() if len(s) > 1} == {}
    code = {m: s.pop() for m, s in in_code.items()}

    table, twice = committed_table()
    assert twice == []
    assert sorted(code.keys() - table.keys()) == [], "reports missing from report_statuses.txt"
    assert sorted(table.keys() - code.keys()) == [], "lines of report_statuses.txt that the code does not report"
    assert {m: (s, table[m]) for m, s in code.items() if table[m] != s} == {}, "(code, table) statuses differ"

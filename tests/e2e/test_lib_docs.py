"""The library's manual pages in section 3: lint-clean, and every call of
the header documented with the prototype it has."""
import re
import subprocess

import pytest

from c_header import ROOT, declared_functions, normal_type

PAGES = sorted((ROOT / "man").glob("*.3"))
# The one message of mandoc's strictest level that depends on the machine
# rather than on the page: whether the pages named by Xr are installed. Our
# own cross references are checked below instead.
MACHINE_DEPENDENT = re.compile(r"STYLE: referenced manual not found|outdated mandoc\.db")


def mdoc_words(line):
    """The words of a macro line: blank-separated, or in double quotes, in
    which a doubled quote stands for one."""
    return [q.replace('""', '"') if q or not w else w
            for q, w in re.findall(r'"((?:[^"]|"")*)"|(\S+)', line)]


def macro_lines(page, section=None):
    """(macro, [arguments]) of each macro line of the page, or of one of its
    sections."""
    lines, current = [], None
    for line in page.read_text().splitlines():
        if line.startswith(".Sh "):
            current = line[4:]
        elif line.startswith(".") and (section is None or current == section):
            words = mdoc_words(line[1:])
            lines.append((words[0], words[1:]))
    return lines


def synopsis_functions(page):
    """{name: (return type, [parameters])} as the page's SYNOPSIS gives them."""
    found, ret, name = {}, None, None
    for macro, args in macro_lines(page, "SYNOPSIS"):
        if macro == "Ft":
            ret = normal_type(" ".join(args))
        elif macro == "Fn":
            found[args[0]] = (ret, [normal_type(a) for a in args[1:]])
        elif macro == "Fo":
            name = args[0]
            found[name] = (ret, [])
        elif macro == "Fa" and name:
            found[name][1].append(normal_type(" ".join(args)))
        elif macro == "Fc":
            name = None
    return found


def names(page):
    return [args[0] for macro, args in macro_lines(page, "NAME") if macro == "Nm"]


def test_there_is_a_page_for_each_group_of_calls():
    assert {p.name for p in PAGES} >= {"kivo.3", "kivo_init.3", "kivo_verify.3", "kivo_decrypt.3"}
    # Each page is named after the first call it documents.
    for page in PAGES:
        assert names(page)[0] == page.stem, page.name


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_page_passes_mandoc_lint(page):
    r = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", str(page)], capture_output=True)
    assert (r.returncode, r.stdout + r.stderr) == (0, b"")
    r = subprocess.run(["mandoc", "-T", "lint", "-W", "all", str(page)], capture_output=True, text=True)
    assert [line for line in (r.stdout + r.stderr).splitlines() if not MACHINE_DEPENDENT.search(line)] == []


def test_every_call_of_the_header_is_in_a_synopsis_as_declared():
    declared = declared_functions()
    assert len(declared) >= 29 and declared["kivo_init"] == ("int", ["void"])
    assert declared["kivo_inspect"][1][3:5] == ["char kind[3]", "char ident[64]"]
    documented = {}
    for page in PAGES:
        in_page = synopsis_functions(page)
        # What a page's SYNOPSIS shows, its NAME lists, so that each call
        # finds its page.
        assert sorted(in_page) == sorted(n for n in names(page) if n != "kivo"), page.name
        assert not set(in_page) & set(documented), page.name
        documented.update(in_page)
    assert documented == declared


def test_cross_references_to_the_library_and_the_command_resolve():
    documented = {name for page in PAGES for name in names(page)}
    refs = {(args[0], args[1]) for page in PAGES for macro, args in macro_lines(page) if macro == "Xr"}
    assert ("kivo", "1") in refs and ("kivo_verify", "3") in refs
    ours = {(name, section) for name, section in refs if name.startswith("kivo")}
    assert {name for name, section in ours if section == "3"} <= documented
    assert {section for name, section in ours if name == "kivo"} <= {"1", "3"}
    assert (ROOT / "kivo.1").exists()
    # The overview names every other page.
    overview = {args[0] for macro, args in macro_lines(ROOT / "man" / "kivo.3", "SEE ALSO") if macro == "Xr"}
    assert overview >= {p.stem for p in PAGES if p.name != "kivo.3"}

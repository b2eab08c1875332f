"""Every report that the code can make, read from its sources: the message
format, the form that says how it is printed, and the status that its
failure carries. The DIAGNOSTICS test and the status table test both read
them from here."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Each form of report, by the routine that makes it and by its failure_form,
# and the subsection of DIAGNOSTICS that explains it.
REPORTS, SYSTEM, USAGE_ERRORS = "Reports", "Reports with a system error", "Usage errors"
ROUTINE_FORMS = {"fail": REPORTS, "fail_sys": SYSTEM, "usage": USAGE_ERRORS}
FAILURE_FORMS = {"plain": REPORTS, "system": SYSTEM, "usage_error": USAGE_ERRORS}
# fail and fail_sys take the status first; usage() gives its own.
USAGE_STATUS = "KIVO_E_ARGUMENT"
LITERAL = r'"((?:[^"\\]|\\.)*)"'


def literal_text(arg):
    """The text of a string literal, or of adjacent ones, or None."""
    if re.fullmatch(rf"(?:\s*{LITERAL})+\s*", arg):
        return "".join(re.findall(LITERAL, arg))
    return None


def top_level_split(args):
    """The arguments of a call, split at the commas outside parentheses and
    string literals."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(args):
        c = args[i]
        if c in "\"'":
            i = re.match(rf"{c}(?:[^{c}\\]|\\.)*{c}", args[i:]).end() + i
            continue
        depth += c in "([{"
        depth -= c in ")]}"
        if c == "," and depth == 0:
            parts.append(args[start:i].strip())
            start = i + 1
        i += 1
    return parts + [args[start:].strip()]


def call_arguments(text, name):
    """(offset, argument list) of every call of `name` in text."""
    for m in re.finditer(rf"\b{name}\(", text):
        depth, i = 1, m.end()
        while depth:
            c = text[i]
            if c in "\"'":
                i += re.match(rf"{c}(?:[^{c}\\]|\\.)*{c}", text[i:]).end()
                continue
            depth += {"(": 1, ")": -1}.get(c, 0)
            i += 1
        yield m.start(), top_level_split(text[m.end():i - 1])


def literals_handed_on(sources, text, at, parameter, depth=3):
    """The literals that the callers of the function around offset `at` of
    `text` pass in place of its `parameter`, also through callers that hand
    a parameter of their own on in turn."""
    head = re.findall(r"^[^\s#/}][^;{}]*?\b(\w+)\(([^;{}]*)\)\s*$", text[:at], re.M)
    function, params = head[-1]
    index = [re.findall(r"\w+", p)[-1] for p in top_level_split(params)].index(parameter)
    found = set()
    for other in sources:
        for call_at, call in call_arguments(other, function):
            literal = literal_text(call[index])
            if literal is not None:
                found.add(literal)
            elif depth and re.fullmatch(r"\w+", call[index]):
                found |= literals_handed_on(sources, other, call_at, call[index], depth - 1)
    return found


def code_reports(src=ROOT / "src"):
    """{(subsection, format, status)}: every message the code can report,
    with the subsection of its form and the status named where it is raised.
    Messages are the literal formats given to fail, fail_sys and usage, and
    those given to a function that hands one of its parameters on to them;
    a message handed on carries the status of the call that raises it."""
    sources = [p.read_text() for p in sorted(Path(src).rglob("*.cpp"))]
    found = set()
    for text in sources:
        for routine, form in ROUTINE_FORMS.items():
            for at, args in call_arguments(text, routine):
                status = USAGE_STATUS if routine == "usage" else args[0]
                message_args = args if routine == "usage" else args[1:]
                if not message_args:
                    continue  # a declaration or definition, not a call with a message
                literal = literal_text(message_args[0])
                handed_on = message_args[0]
                if literal == "%s" and len(message_args) == 2:
                    handed_on = message_args[1]  # the whole message is an argument
                elif literal is not None:
                    found.add((form, literal, status))
                if re.fullmatch(r"\w+", handed_on):
                    for literal in literals_handed_on(sources, text, at, handed_on):
                        found.add((form, literal, status))
        for form, status, message in re.findall(rf"failure_form::(\w+),\s*(\w+),\s*{LITERAL}", text):
            found.add((FAILURE_FORMS[form], message, status))
    return {(form, message.replace('\\"', '"'), status) for form, message, status in found}

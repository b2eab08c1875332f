"""An output never destroys an input of the same run: one that is the same
file as a key file the run reads, or as the message of a detached signature,
is refused before anything is written or asked; one that replaces the
message or container it was made from is written aside and renamed over it
whole, so a failed or interrupted run leaves the input as it was.

Every other output that is a regular file is written aside too, and takes
the place of what stood at its name only once it is whole: a failed run
leaves the old file, or none. A file that the replacement would change
(other hard links, another owner, a bind mount) is written in place, as
before; a replacement passes on the old file's group and access ACL, or
keeps its owner's bits alone."""
import base64
import contextlib
import os
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import time

import pytest

from pathlib import Path

from conftest import ENDING_SIGNALS, KIVO, signal_name
from crypt_support import install_keyring, kivo_tty, make_party
from keyfiles import snapshot
from terminal import run_on_terminal

MESSAGE = b"the message, which must survive\n\0and a zero byte\n"


def temporaries(directory):
    return sorted(p.name for p in directory.iterdir() if p.name.startswith(".kivo-") and p.name.endswith(".tmp"))


@pytest.fixture
def parties(kivo, tmp_path):
    keys = tmp_path / "keys"
    keys.mkdir()
    return {
        "alice": make_party(kivo, keys, "alice"),
        "bob": make_party(kivo, keys, "bob"),
        # Her key has a passphrase: a refusal must come before it is asked.
        "carol": make_party(kivo, keys, "carol", "carol's secret"),
    }


@pytest.fixture
def workspace(kivo, tmp_path, home, parties):
    """The message, a hard link to it, a container for carol from alice, the
    keyring, and carol's key as the default secret key."""
    (tmp_path / "msg").write_bytes(MESSAGE)
    os.link(tmp_path / "msg", tmp_path / "msg.link")
    os.link(parties["carol"].sec, tmp_path / "sec.link")
    install_keyring(home, parties["alice"], parties["bob"], seckey=parties["carol"])
    a, c = parties["alice"], parties["carol"]
    r = kivo("-E", "-p", c.pub, "-s", a.sec, "-m", "msg", "-x", "for-carol")
    assert r.status == 0, r.err
    return tmp_path


@pytest.mark.parametrize(
    "args, output, input",
    [
        # A detached signature over its own message, by any name.
        (["-S", "-s", "{carol.sec}", "-m", "msg"], "msg", "msg"),
        (["-S", "-s", "{carol.sec}", "-m", "msg"], "msg.link", "msg"),
        # The secret key, named or by default, in either form of signing.
        (["-S", "-s", "{carol.sec}", "-m", "msg"], "{carol.sec}", "{carol.sec}"),
        (["-S", "-m", "msg"], "home/.kivo/seckey", "{home}/.kivo/seckey"),
        (["-S", "-e", "-s", "{carol.sec}", "-m", "msg"], "sec.link", "{carol.sec}"),
        # Encryption: the recipient's key, the keyring, the sender's key.
        (["-E", "-p", "{bob.pub}", "-s", "{carol.sec}", "-m", "msg"], "{bob.pub}", "{bob.pub}"),
        (["-E", "-i", "bob", "-s", "{carol.sec}", "-m", "msg"], "home/.kivo/pubkeyring", "{home}/.kivo/pubkeyring"),
        (["-E", "-1", "-p", "{bob.pub}", "-s", "{carol.sec}", "-m", "msg"], "sec.link", "{carol.sec}"),
        # Decryption: the sender's key, the recipient's key.
        (["-D", "-p", "{alice.pub}", "-s", "{carol.sec}", "-x", "for-carol"], "{alice.pub}", "{alice.pub}"),
        (["-D", "-s", "{carol.sec}", "-x", "for-carol"], "{carol.sec}", "{carol.sec}"),
    ],
    ids=["sig-message", "sig-message-link", "sig-seckey", "sig-default-seckey", "signed-seckey-link",
         "enc-pubkey", "enc-keyring", "enc-static-seckey", "dec-pubkey", "dec-seckey"],
)
def test_output_over_an_input_is_refused_before_the_prompt(workspace, home, parties, args, output, input):
    names = {**parties, "home": home}
    output, input = output.format(**names), input.format(**names)
    option = "-m" if args[0] == "-D" else "-x"
    before = snapshot(workspace)
    r = kivo_tty(home, workspace, [a.format(**names) for a in args] + [option, output],
                 answers=["carol's secret"])
    assert (r.status, r.err, r.stdout, r.tty) == (1, f"kivo: output {output} is the same file as input {input}\n",
                                                  b"", "")
    assert snapshot(workspace) == before


@pytest.mark.parametrize(
    "args, stdin, stdout",
    [
        (["-S", "-s", "{alice.sec}", "-m", "msg", "-x", "-"], None, "{alice.sec}"),
        (["-S", "-s", "-", "-m", "msg", "-x", "{alice.sec}"], "{alice.sec}", None),
    ],
    ids=["stdout-is-the-key", "stdin-is-the-output"],
)
def test_standard_streams_count_by_what_they_are(workspace, home, parties, args, stdin, stdout):
    before = snapshot(workspace)
    with contextlib.ExitStack() as files:
        i = files.enter_context(open(stdin.format(**parties), "rb")) if stdin else subprocess.DEVNULL
        o = files.enter_context(open(stdout.format(**parties), "ab")) if stdout else subprocess.PIPE
        r = subprocess.run([KIVO, *(a.format(**parties) for a in args)], stdin=i, stdout=o, stderr=subprocess.PIPE,
                           cwd=workspace, env={"HOME": str(home)})
    key = parties["alice"].sec
    report = f"kivo: output - is the same file as input {key}\n" if stdout else f"kivo: output {key} is the same file as input -\n"
    assert (r.returncode, r.stderr.decode()) == (1, report)
    assert snapshot(workspace) == before


def descriptor_from(fd, path, flags):
    def redirect():
        opened = os.open(path, flags)
        os.dup2(opened, fd)
        os.close(opened)
    return redirect


# Standard output is written where it stands, never aside: over any input of
# the run, a message or container too, it is refused, and as soon as the
# input is read (descriptor 1 is known from the start), so before the prompt.
# The output is opened read-write, as `1<> file` opens it, so nothing is cut.
@pytest.mark.parametrize(
    "args, stdin, stdout, input",
    [
        (["-D", "-x", "-", "-m", "-"], "for-carol", "for-carol", "-"),
        (["-D", "-x", "for-carol", "-m", "-"], None, "for-carol", "for-carol"),
        (["-E", "-m", "msg", "-x", "-"], None, "msg.link", "msg"),
        (["-E", "-m", "-", "-x", "-"], "msg", "msg", "-"),
        (["-S", "-e", "-s", "{carol.sec}", "-m", "msg", "-x", "-"], None, "msg", "msg"),
        (["-D", "-x", "for-carol", "-m", "-"], None, "home/.kivo/seckey", "{home}/.kivo/seckey"),
    ],
    ids=["container-on-both", "container", "message-link", "message-on-both", "signed-message", "default-key"],
)
def test_standard_output_over_an_input_is_refused_before_the_prompt(workspace, home, parties, args, stdin, stdout,
                                                                    input):
    names = {**parties, "home": home}
    before = snapshot(workspace)

    def redirect():
        if stdin:
            descriptor_from(0, workspace / stdin, os.O_RDONLY)()
        descriptor_from(1, workspace / stdout, os.O_RDWR)()

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "USER": "tester"}
    r = run_on_terminal([a.format(**names) for a in args], [("passphrase: ", "carol's secret")] * 2, env=env,
                        cwd=workspace, before_exec=redirect)
    assert (r.status, r.err, r.tty) == (1, f"kivo: output - is the same file as input {input.format(**names)}\n", "")
    assert snapshot(workspace) == before


# An output path whose last component is a symbolic link is refused as
# every output through a link is, also when the link leads to an input of
# the run: the link is not replaced by a file, nor followed to the input,
# and the report is the open's, not the same-file one.
@pytest.mark.parametrize(
    "args, target",
    [
        (["-E", "-n", "-m", "msg", "-x", "link"], "msg"),
        (["-D", "-n", "-x", "sealed", "-m", "link"], "sealed"),
        (["-S", "-e", "-s", "{alice.sec}", "-m", "note", "-x", "link"], "note"),
        (["-S", "-s", "{alice.sec}", "-m", "msg", "-x", "link"], "{alice.sec}"),
    ],
    ids=["encrypt-message", "decrypt-container", "signed-message", "signature-over-key"],
)
def test_output_through_a_link_to_an_input_is_refused(kivo, workspace, parties, args, target):
    assert kivo("-E", "-n", "-m", "msg", "-x", "sealed").status == 0
    (workspace / "note").write_bytes(b"a note without a zero byte\n")
    os.symlink(target.format(**parties), workspace / "link")
    before = snapshot(workspace)
    r = kivo(*[a.format(**parties) for a in args])
    assert (r.status, r.err) == (1, "kivo: can't open link for writing: Too many levels of symbolic links\n")
    assert os.path.islink(workspace / "link")
    assert snapshot(workspace) == before
    assert temporaries(workspace) == []


def check_in_place_file(path, mode):
    assert os.stat(path).st_mode & 0o7777 == mode
    assert temporaries(path.parent) == []


@pytest.mark.parametrize("binary", [[], ["-b"]])
@pytest.mark.parametrize("scheme", ["passphrase", "ephemeral", "static"])
def test_encryption_and_decryption_in_place_round_trip(kivo, workspace, parties, binary, scheme):
    a, c = parties["alice"], parties["carol"]
    keys = {"passphrase": ["-n"], "ephemeral": ["-p", c.pub, "-s", a.sec], "static": ["-1", "-p", c.pub, "-s", a.sec]}
    msg = workspace / "msg"
    os.chmod(msg, 0o640)
    r = kivo("-E", *keys[scheme], *binary, "-m", "msg", "-x", "msg")
    assert (r.status, r.err) == (0, "")
    assert msg.read_bytes() != MESSAGE
    check_in_place_file(msg, 0o640)
    # Another name of the file keeps what it held.
    assert (workspace / "msg.link").read_bytes() == MESSAGE

    opening = {"passphrase": ["-n"], "ephemeral": ["-p", a.pub, "-s", c.sec], "static": ["-p", a.pub, "-s", c.sec]}
    r = kivo("-D", *opening[scheme], "-x", "msg", "-m", "msg", input=b"carol's secret\n")
    assert (r.status, r.err) == (0, "")
    assert msg.read_bytes() == MESSAGE
    check_in_place_file(msg, 0o640)


def test_encryption_over_a_hard_link_of_the_message(kivo, workspace):
    # By identity: g is the message under another name, so it is replaced
    # whole and the message's own name keeps the plaintext.
    r = kivo("-E", "-n", "-m", "msg", "-x", "msg.link")
    assert (r.status, r.err) == (0, "")
    assert (workspace / "msg").read_bytes() == MESSAGE
    assert os.stat(workspace / "msg").st_ino != os.stat(workspace / "msg.link").st_ino
    r = kivo("-D", "-n", "-x", "msg.link", "-m", "-")
    assert (r.status, r.stdout) == (0, MESSAGE)


def test_message_on_standard_input_replaced_by_its_container(workspace, home):
    with open(workspace / "msg", "rb") as stdin:
        r = subprocess.run([KIVO, "-E", "-n", "-m", "-", "-x", "msg"], stdin=stdin, capture_output=True, cwd=workspace,
                           env={"HOME": str(home)})
    assert (r.returncode, r.stderr) == (0, b"")
    assert temporaries(workspace) == []
    r = subprocess.run([KIVO, "-D", "-n", "-x", "msg", "-m", "-"], capture_output=True, cwd=workspace,
                       env={"HOME": str(home)})
    assert (r.returncode, r.stdout) == (0, MESSAGE)


def test_signed_message_in_place_verifies(kivo, workspace, parties):
    note = workspace / "note"
    note.write_bytes(b"a note to sign, then to read back\n")
    r = kivo("-S", "-e", "-s", parties["alice"].sec, "-m", "note", "-x", "note")
    assert (r.status, r.err) == (0, "")
    assert note.read_bytes().startswith(b"-----BEGIN KIVO SIGNED MESSAGE-----\na note to sign, then to read back\n")
    assert temporaries(workspace) == []
    r = kivo("-V", "-p", parties["alice"].pub, "-x", "note")
    assert (r.status, r.out) == (0, "Signature Verified\n")


def small_files(limit):
    def limit_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limit_files


@pytest.mark.parametrize(
    "args, limit",
    [
        (["-E", "-n", "-m", "big", "-x", "big"], 1 << 19),
        (["-E", "-n", "-b", "-m", "big", "-x", "big"], (1 << 20) + 10),
        (["-S", "-e", "-s", "{alice.sec}", "-m", "big", "-x", "big"], 1 << 20),
        (["-D", "-n", "-x", "big.enc", "-m", "big.enc"], 1 << 19),
        # An output that is no input: what stood there stays, or no file.
        (["-D", "-n", "-x", "big.enc", "-m", "precious"], 1 << 19),
        (["-E", "-n", "-m", "big", "-x", "precious"], 1 << 19),
        (["-S", "-s", "{alice.sec}", "-m", "big", "-x", "precious"], 100),
        (["-S", "-e", "-s", "{alice.sec}", "-m", "big", "-x", "precious"], 1 << 19),
        (["-D", "-n", "-x", "big.enc", "-m", "new"], 1 << 19),
    ],
    ids=["armored", "binary", "signed", "decrypt", "decrypt-over", "encrypt-over", "signature-over", "signed-over",
         "decrypt-new"],
)
def test_write_that_fails_half_way_leaves_the_file_as_it_was(kivo, workspace, home, parties, args, limit):
    (workspace / "big").write_bytes(base64.b64encode(os.urandom(3 << 18)))  # 1 MiB of text
    assert kivo("-E", "-n", "-m", "big", "-x", "big.enc").status == 0
    (workspace / "precious").write_bytes(b"precious\n" * 1000)
    before = snapshot(workspace)
    target = args[-1]
    r = subprocess.run([KIVO, *(a.format(**parties) for a in args)], capture_output=True, cwd=workspace,
                       env={"HOME": str(home)}, preexec_fn=small_files(limit))
    assert (r.returncode, r.stderr, r.stdout) == (1, f"kivo: write to {target}: File too large\n".encode(), b"")
    assert snapshot(workspace) == before


@pytest.mark.parametrize("signo", ENDING_SIGNALS, ids=signal_name)
def test_signal_at_the_prompt_of_an_in_place_run(workspace, home, signo):
    def interrupt(proc, _terminal):
        # A moment for the prompt's reader to wait on the terminal: a signal
        # that comes between the prompt and its read is only seen at the
        # next key pressed.
        time.sleep(0.2)
        proc.send_signal(signo)

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}
    before = snapshot(workspace)
    r = run_on_terminal(["-E", "-m", "msg", "-x", "msg"], [("passphrase: ", interrupt)], env=env, cwd=workspace)
    assert (r.status, r.stderr, r.echo) == (-signo, b"", True)
    assert snapshot(workspace) == before


@pytest.mark.parametrize("signo", ENDING_SIGNALS, ids=signal_name)
def test_signal_while_the_temporary_file_is_written(workspace, home, signo):
    # The temporary file stands from its creation to the rename, through the
    # whole write and sync of a large container: the signal is sent as soon
    # as it is seen, and a run that was quicker than that is tried again.
    big = workspace / "big"
    original = os.urandom(64 << 20)
    big.write_bytes(original)
    for _ in range(5):
        proc = subprocess.Popen([KIVO, "-E", "-n", "-m", "big", "-x", "big"], cwd=workspace, env={"HOME": str(home)},
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = False
        while proc.poll() is None and not seen:
            seen = bool(temporaries(workspace))
        if seen:
            proc.send_signal(signo)
        stderr = proc.communicate()[1]
        assert stderr == b"" and proc.returncode in (0, -signo)
        assert temporaries(workspace) == []
        if big.read_bytes() == original:
            assert proc.returncode == -signo
            return
        # The run was done before the signal came: the container is whole.
        r = subprocess.run([KIVO, "-D", "-n", "-x", "big", "-m", "-"], capture_output=True, cwd=workspace,
                           env={"HOME": str(home)})
        assert r.stdout == original
        big.write_bytes(original)
    pytest.fail("the run never stood still long enough to be interrupted")


# Another user, where the test may become one (as root: any number will do,
# the system needs no account for it), with a directory of its own and a
# copy of kivo that it can reach.
OTHER_UID, OTHER_GID = 61001, 61001
MEMBER_GID, STRANGER_GID = 61002, 61003  # a group the user is in, and one it is not in
READER_UID = 61004                        # a third user, who reads what the ACLs allow


def become(uid, gid, groups=()):
    def change():
        os.setgroups(list(groups))
        os.setgid(gid)
        os.setuid(uid)
    return change


@pytest.fixture
def other_user():
    """(directory, kivo, run): a directory of the other user's and a run of
    kivo as that user, in the group MEMBER_GID besides its own."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run as another user")
    top = Path(tempfile.mkdtemp(prefix="kivo-other-"))
    try:
        top.chmod(0o755)
        binary = top / "kivo"
        shutil.copy(KIVO, binary)
        binary.chmod(0o755)
        work = top / "work"
        work.mkdir()
        os.chown(work, OTHER_UID, OTHER_GID)

        def run(*args, stdin=b""):
            return subprocess.run([str(binary), *map(str, args)], input=stdin, capture_output=True, cwd=work,
                                  env={"HOME": str(work)}, preexec_fn=become(OTHER_UID, OTHER_GID, [MEMBER_GID]))
        yield work, run
    finally:
        shutil.rmtree(top, ignore_errors=True)


def own(path, mode, gid=OTHER_GID):
    os.chown(path, OTHER_UID, gid)
    os.chmod(path, mode)


ACL_TAGS = {"user_obj": 0x01, "user": 0x02, "group_obj": 0x04, "group": 0x08, "mask": 0x10, "other": 0x20}


def acl(*entries):
    """An ACL as the system stores it, from (tag, id or None, permission bits) in order."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", ACL_TAGS[tag], perm, 0xFFFFFFFF if uid is None else uid)
                                           for tag, uid, perm in entries)


def access_acl(path):
    try:
        return os.getxattr(path, "system.posix_acl_access")
    except OSError:
        return None


def readable_by(uid, path):
    r = subprocess.run(["cat", str(path)], capture_output=True, preexec_fn=become(uid, uid))
    return r.returncode == 0


# The old file: mode 0640 and a group; an ACL that lets READER read; a
# directory whose default ACL would let READER read and write.
GRANTING = acl(("user_obj", None, 6), ("user", READER_UID, 4), ("group_obj", None, 0), ("mask", None, 4),
               ("other", None, 0))
DEFAULT = acl(("user_obj", None, 7), ("user", READER_UID, 6), ("group_obj", None, 0), ("mask", None, 6),
              ("other", None, 0))


@pytest.mark.parametrize("target", ["c", "out"], ids=["in-place", "over-another-file"])
@pytest.mark.parametrize(
    "gid, old_acl, default_acl, mode, group, readable",
    [
        (MEMBER_GID, None, None, 0o640, MEMBER_GID, False),
        # A group the user may not give: the owner's bits alone.
        (STRANGER_GID, None, None, 0o600, OTHER_GID, False),
        (OTHER_GID, GRANTING, None, 0o640, OTHER_GID, True),
        (MEMBER_GID, None, DEFAULT, 0o640, MEMBER_GID, False),
        (MEMBER_GID, GRANTING, DEFAULT, 0o640, MEMBER_GID, True),
    ],
    ids=["group", "group-not-given", "acl", "default-acl", "acl-and-default-acl"],
)
def test_replacement_passes_on_group_and_acl(other_user, target, gid, old_acl, default_acl, mode, group, readable):
    work, run = other_user
    (work / "msg").write_bytes(MESSAGE)
    own(work / "msg", 0o600)
    assert run("-E", "-n", "-m", "msg", "-x", "c").returncode == 0
    old = work / target
    if target == "out":
        old.write_bytes(b"what stood there\n")
    own(old, 0o640, gid)
    if old_acl:
        os.setxattr(old, "system.posix_acl_access", old_acl)
    if default_acl:
        os.setxattr(work, "system.posix_acl_default", default_acl)
    before = os.stat(old)
    r = run("-D", "-n", "-x", "c", "-m", target)
    assert (r.returncode, r.stderr) == (0, b"")
    st = os.stat(old)
    assert old.read_bytes() == MESSAGE and st.st_ino != before.st_ino
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (OTHER_UID, group, mode)
    assert access_acl(old) == (old_acl if group == gid else None)
    assert readable_by(READER_UID, old) == readable
    assert temporaries(work) == []


def test_a_new_output_is_what_a_file_made_there_directly_is(other_user):
    work, run = other_user
    (work / "msg").write_bytes(MESSAGE)
    own(work / "msg", 0o600)
    for default_acl in (None, DEFAULT):
        if default_acl:
            os.setxattr(work, "system.posix_acl_default", default_acl)
        for name in ("direct", "new.enc"):
            (work / name).unlink(missing_ok=True)
        r = subprocess.run(["sh", "-c", "umask 027 && : > direct && exec ./../kivo -E -n -m msg -x new.enc"],
                           capture_output=True, cwd=work, preexec_fn=become(OTHER_UID, OTHER_GID))
        assert (r.returncode, r.stderr) == (0, b"")
        direct, new = os.stat(work / "direct"), os.stat(work / "new.enc")
        assert (new.st_mode, new.st_uid, new.st_gid) == (direct.st_mode, direct.st_uid, direct.st_gid)
        assert access_acl(work / "new.enc") == access_acl(work / "direct")
        assert (direct.st_mode & 0o777) == (0o660 if default_acl else 0o640)


@pytest.mark.parametrize(
    "args, output",
    [
        (["-D", "-n", "-x", "c", "-m", "out"], "out"),
        (["-D", "-n", "-x", "c", "-m", "c"], "c"),
        (["-E", "-n", "-m", "msg", "-x", "out"], "out"),
        (["-E", "-n", "-m", "msg", "-x", "msg"], "msg"),
        (["-S", "-s", "k.sec", "-m", "msg", "-x", "out"], "out"),
        (["-S", "-e", "-s", "k.sec", "-m", "msg", "-x", "out"], "out"),
    ],
    ids=["decrypt", "decrypt-in-place", "encrypt", "encrypt-in-place", "signature", "signed"],
)
def test_a_file_the_user_may_not_write_is_refused(other_user, args, output):
    work, run = other_user
    (work / "msg").write_bytes(b"a message that a signed message can hold\n")
    own(work / "msg", 0o644)
    assert run("-E", "-n", "-m", "msg", "-x", "c").returncode == 0
    assert run("-G", "-n", "-i", "k", "-p", "k.pub", "-s", "k.sec").returncode == 0
    (work / "out").write_bytes(b"what stood there\n")
    own(work / "out", 0o644)
    os.chmod(work / output, 0o444)
    before = snapshot(work)
    r = run(*args)
    assert (r.returncode, r.stderr) == (1, f"kivo: can't open {output} for writing: Permission denied\n".encode())
    assert snapshot(work) == before


def test_outputs_that_a_replacement_would_change_are_written_in_place(kivo, tmp_path):
    """Another hard link, another owner, a bind mount: the same inode, rewritten."""
    (tmp_path / "msg").write_bytes(MESSAGE)
    assert kivo("-E", "-n", "-m", "msg", "-x", "c").status == 0
    cases = {"linked": None}
    (tmp_path / "linked").write_bytes(b"old\n")
    os.link(tmp_path / "linked", tmp_path / "linked.too")
    if os.geteuid() == 0:
        (tmp_path / "theirs").write_bytes(b"old\n")
        os.chown(tmp_path / "theirs", OTHER_UID, OTHER_GID)
        cases["theirs"] = None
        (tmp_path / "mounted").write_bytes(b"old\n")
        (tmp_path / "mounted.src").write_bytes(b"old\n")
        if subprocess.run(["mount", "--bind", tmp_path / "mounted.src", tmp_path / "mounted"],
                          capture_output=True).returncode == 0:
            cases["mounted"] = None
    try:
        for name in cases:
            before = os.stat(tmp_path / name)
            r = kivo("-D", "-n", "-x", "c", "-m", name)
            assert (r.status, r.err) == (0, ""), name
            st = os.stat(tmp_path / name)
            assert ((tmp_path / name).read_bytes(), st.st_ino, st.st_uid) == (MESSAGE, before.st_ino, before.st_uid)
        assert (tmp_path / "linked.too").read_bytes() == MESSAGE
        if "mounted" in cases:
            assert (tmp_path / "mounted.src").read_bytes() == MESSAGE
        assert temporaries(tmp_path) == []
    finally:
        if "mounted" in cases:
            subprocess.run(["umount", tmp_path / "mounted"])

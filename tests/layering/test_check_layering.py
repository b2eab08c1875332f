"""The layering check: each rule refuses what it must and lets the rest by."""
import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).with_name("check_layering.py")
sys.path.insert(0, str(CHECK.parent))
import check_layering  # noqa: E402

# One header in each layer, and keys' two kinds: headers the CLI may use
# and one it may not.
HEADERS = ["base/text.hpp", "host/files.hpp", "keys/keygen.hpp", "keys/armor.hpp", "keys/bcrypt_pbkdf.hpp",
           "sign/sign.hpp",
           "crypt/encrypt.hpp", "cli/options.hpp", "lib/face.hpp"]


def make_tree(root, file, include):
    for h in HEADERS:
        (root / "src" / h).parent.mkdir(parents=True, exist_ok=True)
        (root / "src" / h).write_text("#pragma once\n")
    (root / "src/keys/keyring.cpp").write_text("// a source file\n")
    (root / "tests/unit").mkdir(parents=True)
    (root / "tests/unit/helpers.hpp").write_text("#pragma once\n")
    target = root / file
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(f"// a file\n#include <cstdint>\n{include}\n")


@pytest.mark.parametrize("file, include, problem", [
    ("src/sign/x.cpp", '#include "crypt/encrypt.hpp"', 'src/sign/x.cpp:3: "crypt/encrypt.hpp": sign may not use crypt'),
    ("src/crypt/x.hpp", '#include "sign/sign.hpp"', "crypt may not use sign"),
    ("src/keys/x.cpp", '#include "sign/sign.hpp"', "keys may not use sign"),
    ("src/keys/x.cpp", '#include "cli/options.hpp"', "keys may not use cli"),
    ("src/base/x.cpp", '#include "keys/keygen.hpp"', "base may not use keys"),
    # The ground floor does no I/O, and formats and operations use no host
    # besides the files that still do today.
    ("src/base/x.cpp", '#include "host/files.hpp"', "base may not use host"),
    ("src/host/x.cpp", '#include "keys/armor.hpp"', "host may not use keys"),
    ("src/host/x.cpp", '#include "cli/options.hpp"', "host may not use cli"),
    ("src/keys/x.cpp", '#include "host/files.hpp"', 'src/keys/x.cpp:3: "host/files.hpp": keys may not use host'),
    ("src/sign/x.hpp", '#include "host/files.hpp"', "sign may not use host"),
    ("src/crypt/x.cpp", '#include "../host/files.hpp"', "crypt may not use host"),
    ("src/sign/x.cpp", '#include "cli/options.hpp"', "sign may not use cli"),
    ("src/cli/x.cpp", '#include "keys/bcrypt_pbkdf.hpp"', "cli uses keys only through keys/armor.hpp, keys/keygen.hpp"),
    # However the include is spelt.
    ("src/sign/x.cpp", '#include "../crypt/encrypt.hpp"', "sign may not use crypt"),
    ("src/sign/x.cpp", "#include <crypt/encrypt.hpp>", "sign may not use crypt"),
    ("src/sign/x.cpp", '  #  include "crypt/encrypt.hpp"', "sign may not use crypt"),
    ("src/cli/x.cpp", '#include "../keys/bcrypt_pbkdf.hpp"', "cli uses keys only through"),
    # Sources are never included, by a layer or by a test.
    ("src/keys/x.cpp", '#include "keys/keyring.cpp"', "includes a source file"),
    ("tests/unit/t.cpp", '#include "../../src/keys/keyring.cpp"', "includes a source file"),
    ("src/x.cpp", '#include "base/text.hpp"', "src/x.cpp: outside every layer"),
    # The C face sits on the operations, never on the host or the command,
    # and nothing but the tests sees its own headers.
    ("src/lib/x.cpp", '#include "host/files.hpp"', "lib may not use host"),
    ("src/lib/x.cpp", '#include "cli/options.hpp"', "lib may not use cli"),
    ("src/cli/x.cpp", '#include "lib/face.hpp"', "cli may not use lib"),
    ("src/sign/x.cpp", '#include "lib/face.hpp"', "sign may not use lib"),
    ("src/base/x.hpp", '#include "../lib/face.hpp"', "base may not use lib"),
    ("fuzz/f.cpp", '#include "lib/face.hpp"', "only tests use lib's own headers"),
    ("bench/b.cpp", '#include "lib/face.hpp"', "only tests use lib's own headers"),
    ("src/util/x.cpp", '#include "base/text.hpp"', "src/util/x.cpp: outside every layer"),
])
def test_a_broken_rule_is_reported(tmp_path, file, include, problem):
    make_tree(tmp_path, file, include)
    run = subprocess.run([sys.executable, str(CHECK), str(tmp_path)], capture_output=True, text=True)
    assert run.returncode == 1
    assert len(run.stdout.splitlines()) == 1 and problem in run.stdout, run.stdout


@pytest.mark.parametrize("file, include", [
    ("src/cli/x.cpp", '#include "keys/keygen.hpp"'),
    ("src/cli/x.cpp", '#include "sign/sign.hpp"\n#include "crypt/encrypt.hpp"\n#include "base/text.hpp"'),
    ("src/cli/x.cpp", '#include "host/files.hpp"'),
    ("src/host/x.cpp", '#include "base/text.hpp"\n#include "host/files.hpp"'),
    ("src/sign/x.cpp", '#include "keys/armor.hpp"\n#include "base/text.hpp"\n#include "sign/sign.hpp"'),
    ("src/crypt/x.cpp", '#include "keys/armor.hpp"\n#include "crypt/encrypt.hpp"'),
    ("src/keys/x.cpp", '#include "base/text.hpp"\n#include "armor.hpp"'),
    ("src/base/x.cpp", '#include "base/text.hpp"\n#include <sodium.h>\n#include "missing.hpp"'),
    ("tests/unit/t.cpp", '#include "cli/options.hpp"\n#include "keys/armor.hpp"\n#include "helpers.hpp"'),
    ("tests/unit/t.cpp", '#include "host/files.hpp"\n#include "base/text.hpp"'),
    ("bench/b.cpp", '#include "crypt/encrypt.hpp"\n#include "sign/sign.hpp"'),
    ("src/lib/x.cpp", '#include "lib/face.hpp"\n#include "sign/sign.hpp"\n#include "crypt/encrypt.hpp"\n'
                      '#include "keys/armor.hpp"\n#include "base/text.hpp"'),
    ("tests/lib/t.cpp", '#include "lib/face.hpp"\n#include "keys/armor.hpp"'),
    ("tests/unit/t.cpp", '#include "lib/face.hpp"'),
])
def test_what_the_rules_allow_passes(tmp_path, file, include):
    make_tree(tmp_path, file, include)
    assert check_layering.check(tmp_path) == []


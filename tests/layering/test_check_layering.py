"""The layering check: each rule refuses what it must and lets the rest by."""
import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).with_name("check_layering.py")
sys.path.insert(0, str(CHECK.parent))
import check_layering  # noqa: E402

# One header in each layer, and keys' two kinds: the CLI's front door and
# a header it may not use.
HEADERS = ["base/files.hpp", "keys/keygen.hpp", "keys/armor.hpp", "sign/sign.hpp", "crypt/encrypt.hpp",
           "cli/options.hpp"]


def make_tree(root, file, include):
    for h in HEADERS:
        (root / "src" / h).parent.mkdir(parents=True, exist_ok=True)
        (root / "src" / h).write_text("#pragma once\n")
    (root / "src/keys/armor.cpp").write_text('#include "keys/armor.hpp"\n')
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
    ("src/sign/x.cpp", '#include "cli/options.hpp"', "sign may not use cli"),
    ("src/cli/x.cpp", '#include "keys/armor.hpp"', "cli uses keys only through keys/keygen.hpp"),
    # However the include is spelt.
    ("src/sign/x.cpp", '#include "../crypt/encrypt.hpp"', "sign may not use crypt"),
    ("src/sign/x.cpp", "#include <crypt/encrypt.hpp>", "sign may not use crypt"),
    ("src/sign/x.cpp", '  #  include "crypt/encrypt.hpp"', "sign may not use crypt"),
    ("src/cli/x.cpp", '#include "../keys/armor.hpp"', "cli uses keys only through"),
    # Sources are never included, by a layer or by a test.
    ("src/keys/x.cpp", '#include "keys/armor.cpp"', "includes a source file"),
    ("tests/unit/t.cpp", '#include "../../src/keys/armor.cpp"', "includes a source file"),
    ("src/x.cpp", '#include "base/files.hpp"', "src/x.cpp: outside every layer"),
    ("src/util/x.cpp", '#include "base/files.hpp"', "src/util/x.cpp: outside every layer"),
])
def test_a_broken_rule_is_reported(tmp_path, file, include, problem):
    make_tree(tmp_path, file, include)
    run = subprocess.run([sys.executable, str(CHECK), str(tmp_path)], capture_output=True, text=True)
    assert run.returncode == 1
    assert len(run.stdout.splitlines()) == 1 and problem in run.stdout, run.stdout


@pytest.mark.parametrize("file, include", [
    ("src/cli/x.cpp", '#include "keys/keygen.hpp"'),
    ("src/cli/x.cpp", '#include "sign/sign.hpp"\n#include "crypt/encrypt.hpp"\n#include "base/files.hpp"'),
    ("src/sign/x.cpp", '#include "keys/armor.hpp"\n#include "base/files.hpp"\n#include "sign/sign.hpp"'),
    ("src/crypt/x.cpp", '#include "keys/armor.hpp"\n#include "crypt/encrypt.hpp"'),
    ("src/keys/x.cpp", '#include "base/files.hpp"\n#include "armor.hpp"'),
    ("src/base/x.cpp", '#include "base/files.hpp"\n#include <sodium.h>\n#include "missing.hpp"'),
    ("tests/unit/t.cpp", '#include "cli/options.hpp"\n#include "keys/armor.hpp"\n#include "helpers.hpp"'),
    ("bench/b.cpp", '#include "crypt/encrypt.hpp"\n#include "sign/sign.hpp"'),
])
def test_what_the_rules_allow_passes(tmp_path, file, include):
    make_tree(tmp_path, file, include)
    assert check_layering.check(tmp_path) == []


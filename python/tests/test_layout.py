"""The ctypes structures of quorvel._engine against the C layout of the engine's header: every
structure's size and every field's offset, as a small C program compiled from the header
reports them."""
import ctypes
import os
import shutil
import subprocess

import pytest

from conftest import ROOT
from quorvel import _engine

HEADER_DIR = os.path.join(ROOT, "engine", "include")
STRUCTS = [_engine.quorvel_error, _engine.quorvel_options, _engine.quorvel_option_range,
           _engine.quorvel_params, _engine.quorvel_series_fit, _engine.quorvel_fit_desc]


@pytest.fixture(scope="module")
def c_layout(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        pytest.skip("no C compiler to read the header's layout with")
    if not os.path.isfile(os.path.join(HEADER_DIR, "quorvel_fit.h")):
        pytest.skip("no engine header in this tree")
    lines = []
    for cls in STRUCTS:
        name = cls.__name__
        lines.append(f'printf("{name} %zu\\n", sizeof({name}));')
        for field in cls._fields_:
            lines.append(f'printf("{name}.{field[0]} %zu\\n", offsetof({name}, {field[0]}));')
    src = ("#include <stddef.h>\n#include <stdio.h>\n#include \"quorvel_fit.h\"\n"
           "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n")
    d = tmp_path_factory.mktemp("layout")
    (d / "layout.c").write_text(src)
    p = subprocess.run([cc, "-I", HEADER_DIR, "-o", str(d / "layout"), str(d / "layout.c")],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr  # a field named here that the header lacks fails here
    out = subprocess.run([str(d / "layout")], capture_output=True, text=True, check=True).stdout
    return {k: int(v) for k, v in (line.split() for line in out.splitlines())}


@pytest.mark.parametrize("cls", STRUCTS, ids=[c.__name__ for c in STRUCTS])
def test_structure_matches_the_header(c_layout, cls):
    name = cls.__name__
    got = {f"{name}.{f[0]}": getattr(cls, f[0]).offset for f in cls._fields_}
    got[name] = ctypes.sizeof(cls)
    want = {k: v for k, v in c_layout.items() if k == name or k.startswith(name + ".")}
    assert got == want

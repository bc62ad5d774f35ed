"""The package's public names: dir(quorvel) and `from quorvel import *` give the documented
names only, each with a docstring and named in docs/python.md."""
import os
import re

import quorvel
from conftest import ROOT

HELPERS = {"np", "numpy", "ctypes", "dataclass", "dataclasses", "float64", "scalar", "vector",
           "math", "numbers", "warnings", "field", "List", "Any"}


def test_dir_shows_the_documented_names_only():
    assert set(dir(quorvel)) == set(quorvel.__all__) | {"__version__"}
    assert not HELPERS & set(dir(quorvel))
    space = {}
    exec("from quorvel import *", space)
    assert set(space) - {"__builtins__"} == set(quorvel.__all__)


def test_every_public_name_is_documented():
    python = open(os.path.join(ROOT, "docs", "python.md"), encoding="utf-8").read()
    for name in quorvel.__all__:
        obj = getattr(quorvel, name)
        assert (obj.__doc__ or "").strip(), name
        assert re.search(rf"\b{name}\b", python), f"{name} is not in docs/python.md"

"""Ctrl-C during quorvel.fit: a Python process sent SIGINT while its fit runs raises
KeyboardInterrupt from fit within a generous deadline (the engine stops within a fraction of
a second), for one long series with automatic components, a per-series study on threads and
the shared model, also with progress reported through the engine's callback."""
import os
import subprocess

import pytest

import quorvel
from conftest import interrupted

pytestmark = pytest.mark.usefixtures("engine")

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))

# Each fit runs for minutes if let be: tol 1e-300 is never met before max_iter.
SCRIPT = r"""
import sys
import numpy as np
sys.path.insert(0, {package!r})
import quorvel
rng = np.random.default_rng(5)
z = rng.normal(size={n})
z[rng.random(z.size) < 0.1] += 3
series = None if {series} == 1 else np.repeat(np.arange({series}), {n} // {series})
print("fitting", flush=True)
try:
    kw = {kw!r}
    if kw.get("progress") == "a function":
        kw["progress"] = lambda done, total, iteration, loglik: None
    quorvel.fit(z, series=series, tol=1e-300, max_iter=10**6, **kw)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""

CASES = {
    "one series, automatic components": (2_000_000, 1, {"components": "auto", "threads": 2}),
    "per-series study on threads": (2_000_000, 40, {"threads": 4}),
    "shared model on threads": (2_000_000, 20, {"model": "shared", "threads": 4}),
    # the progress line drawn from the engine's callback, Python code on the engine's thread
    "shared model with progress": (2_000_000, 20, {"model": "shared", "threads": 4,
                                                   "progress": True}),
    "per-series study with a progress function": (2_000_000, 40, {
        "threads": 4, "progress": "a function"}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_a_running_fit(case):
    n, series, kw = CASES[case]
    script = SCRIPT.format(package=PACKAGE_DIR, n=n, series=series, kw=kw)
    with interrupted(script, settle=1.0,  # well into the fit
                     stderr=subprocess.DEVNULL if "progress" in kw else None) as p:
        assert p.wait(30) == 0

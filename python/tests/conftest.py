# Shared pieces of the Python package's tests: the package from this source tree (unless an
# installed one is under test), simulated series, a plain NumPy pass to compare against and
# Ctrl-C sent to a fit running in a process of its own.
import contextlib
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))

import quorvel  # noqa: E402,F401  (the package under test, first on the path)
from quorvel import _engine  # noqa: E402


@pytest.fixture(scope="session")
def engine():
    """The fit engine, or a visible skip when none is configured (QUORVEL_FIT_LIBRARY unset and
    no copy beside the package). A configured engine that does not load is a failure."""
    try:
        return _engine.engine()
    except _engine.LibraryNotFound as e:
        if os.environ.get("QUORVEL_FIT_LIBRARY"):
            raise
        pytest.skip("no fit engine to test (build the quorvel_fit target): "
                    + str(e).splitlines()[0])


def simulate(n, seed=1):
    """Densities of a simulated series and asymmetric per-step transitions trans[t, j, k]."""
    rng = np.random.default_rng(seed)
    z = rng.normal(size=n) + 2.5 * (rng.random(n) < 0.2)
    f0 = np.exp(-0.5 * z * z) / np.sqrt(2 * np.pi)
    f1 = np.exp(-0.5 * (z - 2.5) ** 2) / np.sqrt(2 * np.pi)
    p01 = 0.02 + 0.1 * rng.random(n - 1)
    p10 = 0.1 + 0.3 * rng.random(n - 1)
    trans = np.empty((n - 1, 2, 2))
    trans[:, 0, 0], trans[:, 0, 1] = 1 - p01, p01
    trans[:, 1, 0], trans[:, 1, 1] = p10, 1 - p10
    return f0, f1, trans


def hmm_z(n, seed=1, p01=0.03, p10=0.2, mu=3.0):
    """z-values of a two-state chain: N(0, 1) in state 0, N(mu, 1) in state 1."""
    rng = np.random.default_rng(seed)
    state = np.empty(n, dtype=int)
    state[0] = 0
    u = rng.random(n)
    for t in range(1, n):
        state[t] = (u[t] < p01) if state[t - 1] == 0 else (u[t] >= p10)
    return rng.normal(size=n) + mu * state, state


def chain_states(rng, n, p01=0.02, p10=0.15):
    """States of a two-state chain from state 0, one uniform draw a step (the benchmarks' draw
    order: bench/dask_accel.py's studies)."""
    u, s, state = rng.random(n), 0, np.zeros(n, dtype=bool)
    for t in range(n):
        state[t] = s
        s = (u[t] < p01) if s == 0 else not (u[t] < p10)
    return state


def numpy_pass(f0, f1, trans, init):
    """A plain scaled forward-backward pass in NumPy, written from the textbook recursions.
    trans is (n-1, 2, 2) or one (2, 2) matrix."""
    n = f0.size
    trans = np.broadcast_to(trans, (max(n - 1, 0), 2, 2))
    f = np.stack([f0, f1], axis=1)
    a = np.empty((n, 2))
    c = np.empty(n)
    with np.errstate(all="ignore"):
        a[0] = np.asarray(init) * f[0]
        c[0] = a[0].sum()
        a[0] /= c[0]
        for t in range(1, n):
            a[t] = (a[t - 1] @ trans[t - 1]) * f[t]
            c[t] = a[t].sum()
            a[t] /= c[t]
        b = np.empty((n, 2))
        b[-1] = 1
        for t in range(n - 2, -1, -1):
            b[t] = trans[t] @ (f[t + 1] * b[t + 1]) / c[t + 1]
        g = a * b
        g /= g.sum(axis=1, keepdims=True)
        xi = a[:-1, :, None] * trans * (f[1:] * b[1:])[:, None, :]
        xi /= xi.sum(axis=(1, 2), keepdims=True)
        loglik = np.log(c).sum()
    return g, xi, loglik


def numpy_qvalues(lfdr):
    """q-values by their definition: the mean of the k smallest lfdr, made non-decreasing from
    the top, every tied lfdr taking the q-value of the last of its tie group."""
    order = np.argsort(lfdr, kind="stable")
    s = lfdr[order]
    running = np.cumsum(s) / np.arange(1, s.size + 1)
    running = np.minimum.accumulate(running[::-1])[::-1]
    # ties: the group's last position
    last = np.searchsorted(s, s, side="right") - 1
    q = np.empty_like(lfdr)
    q[order] = running[last]
    return q


def close(got, want, rtol):
    """Equal NaN positions, and elsewhere within rtol (relative to max(|want|, 1e-300))."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    err = np.abs(got[ok] - want[ok]) / np.maximum(np.abs(want[ok]), 1e-300)
    assert err.size == 0 or err.max() <= rtol, err.max()


@contextlib.contextmanager
def interrupted(script, settle, stderr=None, deadline=2.0):
    """Runs script in a Python process of its own: it prints "fitting" as its fit starts and
    "interrupted" when the fit raises KeyboardInterrupt. After settle seconds of the fit it is
    sent SIGINT (Ctrl-C), and "interrupted" must follow within deadline seconds (the engine
    stops within a fraction of a second). Yields the process, for what it prints after; kills
    it on the way out if it is still running."""
    p = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                         stderr=stderr)
    try:
        assert p.stdout.readline().strip() == "fitting"
        time.sleep(settle)
        assert p.poll() is None, "the fit ended before it could be interrupted"
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        line = p.stdout.readline().strip()
        elapsed = time.monotonic() - sent
        assert line == "interrupted"
        assert elapsed < deadline, f"KeyboardInterrupt {elapsed:.2f} s after SIGINT"
        yield p
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()

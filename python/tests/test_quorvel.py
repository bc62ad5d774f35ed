"""Tests of the Python binding: agreement with an independent NumPy pass, layouts, validation,
threads, and bit-for-bit agreement with the R binding."""
import os
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import quorvel  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))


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


def numpy_pass(f0, f1, trans, init):
    """A plain scaled forward-backward pass in NumPy, written from the textbook recursions."""
    n = f0.size
    f = np.stack([f0, f1], axis=1)
    a = np.empty((n, 2))
    c = np.empty(n)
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
    return g, xi, np.log(c).sum()


def rel(a, b):
    return np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300))


def test_agrees_with_numpy_pass():
    f0, f1, trans = simulate(3000)
    init = (0.8, 0.2)
    r = quorvel.forward_backward(f0, f1, trans, init)
    g, xi, loglik = numpy_pass(f0, f1, trans, init)
    assert rel(r.lfdr, g[:, 0]) < 1e-10
    assert rel(r.gamma, g[:-1]) < 1e-10
    assert rel(r.xi, xi) < 1e-10
    assert abs(r.loglik - loglik) / abs(loglik) < 1e-10
    assert r.alpha.shape == (3000, 2) and r.alpha.flags.f_contiguous
    assert r.xi.shape == (2999, 2, 2) and r.gamma.shape == (2999, 2)


def test_asymmetric_layout_of_one_move():
    # From state 0 the chain stays with 0.9; from state 1 it moves to 0 with 0.2.
    trans = np.array([[0.9, 0.1], [0.2, 0.8]])
    r = quorvel.forward_backward([1.0, 1.0], [1.0, 1.0], trans, [1.0, 0.0])
    assert np.array_equal(r.alpha[1], [0.9, 0.1])
    np.testing.assert_allclose(r.xi[0], [[0.9, 0.1], [0.0, 0.0]], rtol=1e-15)


def test_homogeneous_shorthand_gives_the_same_bits():
    f0, f1, _ = simulate(500, seed=3)
    m = np.array([[0.95, 0.05], [0.3, 0.7]])
    a = quorvel.forward_backward(f0, f1, m, [0.6, 0.4])
    b = quorvel.forward_backward(f0, f1, np.broadcast_to(m, (499, 2, 2)), [0.6, 0.4])
    for name in ("alpha", "beta", "scale", "lfdr", "gamma", "xi"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes(), name


def test_wrappers_compose_to_the_full_pass():
    f0, f1, trans = simulate(200, seed=4)
    full = quorvel.forward_backward(f0, f1, trans, [0.7, 0.3])
    u0, u1 = 0.7 * f0[0], 0.3 * f1[0]
    s0 = 1.0 / (u0 + u1)
    alpha, scale = quorvel.forward(f0, f1, trans, [u0 * s0, u1 * s0], s0)
    beta = quorvel.backward(f0, f1, trans, scale)
    lfdr = quorvel.local_fdr(alpha, beta)
    gamma, xi = quorvel.posterior(alpha, beta, trans, f0, f1)
    for got, want in ((alpha, full.alpha), (beta, full.beta), (lfdr, full.lfdr),
                      (gamma, full.gamma), (xi, full.xi)):
        assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes()


def test_other_dtypes_and_strided_arrays_are_accepted():
    f0, f1, trans = simulate(101, seed=5)
    base = quorvel.forward_backward(f0, f1, trans, [0.5, 0.5])
    wide0, wide1 = np.repeat(f0, 2)[::2], np.repeat(f1, 2)[::2]  # non-contiguous views
    assert not wide0.flags.c_contiguous
    r = quorvel.forward_backward(wide0, wide1, trans.tolist(), (0.5, 0.5))
    assert r.lfdr.tobytes() == base.lfdr.tobytes()
    ints = quorvel.forward_backward([1, 2, 3], [3, 2, 1], [[1, 0], [0, 1]], [1, 1])
    assert ints.lfdr.dtype == np.float64


def test_nan_and_inf_densities_pass_through():
    f0 = np.array([0.3, np.nan, 0.2, 0.1])
    f1 = np.array([0.1, 0.2, np.inf, 0.3])
    r = quorvel.forward_backward(f0, f1, np.full((2, 2), 0.5), [0.5, 0.5])
    assert np.isnan(r.lfdr).all()


N_MAX = 2**31 - 1
OK_F = np.ones(4)


@pytest.mark.parametrize("call, message", [
    (lambda: quorvel.forward_backward(np.ones(4), np.ones(5), np.eye(2), [0.5, 0.5]), "differ in length"),
    (lambda: quorvel.forward_backward(OK_F, OK_F, np.ones((4, 2, 2)), [0.5, 0.5]), "trans: expected shape"),
    (lambda: quorvel.forward_backward(OK_F, OK_F, np.ones(4), [0.5, 0.5]), "trans: expected shape"),
    (lambda: quorvel.forward_backward(OK_F, OK_F, np.eye(2), [1.0]), "init: expected two"),
    (lambda: quorvel.forward_backward([], [], np.eye(2), [0.5, 0.5]), "at least 1"),
    (lambda: quorvel.forward_backward(np.ones((4, 1)), OK_F, np.eye(2), [0.5, 0.5]), "f0: expected a 1-D"),
    (lambda: quorvel.forward_backward(["a", "b"], OK_F[:2], np.eye(2), [0.5, 0.5]), "f0: cannot be read"),
    (lambda: quorvel.forward_backward(np.broadcast_to(0.5, N_MAX + 1), OK_F, np.eye(2), [0.5, 0.5]), "at most 2\\*\\*31 - 1"),
    (lambda: quorvel.posterior(np.ones((1, 2)), np.ones((1, 2)), np.eye(2), [1.0], [1.0]), "at least 2"),
    (lambda: quorvel.posterior(np.ones((3, 2)), np.ones((4, 2)), np.eye(2), OK_F, OK_F), "alpha: expected shape"),
    (lambda: quorvel.local_fdr(np.ones((4, 2)), np.ones((4, 3))), "beta: expected shape"),
    (lambda: quorvel.local_fdr(np.ones(4), np.ones(4)), "alpha: expected shape"),
    (lambda: quorvel.backward(OK_F, OK_F, np.eye(2), np.ones(3)), "scale has 3 values"),
    (lambda: quorvel.forward(OK_F, OK_F, np.eye(2), [1.0, 2.0, 3.0], 1.0), "alpha0: expected two"),
    (lambda: quorvel.lis([0.1, 0.2], 1.0), "q must lie in"),
    (lambda: quorvel.lis([0.1, np.nan], 0.1), "NaN"),
])
def test_validation(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_lis_rejects_the_largest_set_with_mean_below_q():
    lfdr = np.array([0.5, 0.01, 0.2, 0.02, 0.9, 0.15])
    # sorted: 0.01 0.02 0.15 0.2 0.5 0.9; running means 0.01 0.015 0.06 0.095 0.176 ...
    assert quorvel.lis(lfdr, 0.10).tolist() == [False, True, True, True, False, True]
    assert not quorvel.lis(lfdr, 0.005).any()


def test_threads_give_serial_results():
    series = [simulate(2000 + 100 * i, seed=10 + i) for i in range(8)]
    serial = [quorvel.forward_backward(f0, f1, tr, [0.9, 0.1]) for f0, f1, tr in series]
    results = [None] * len(series)

    def work(i):
        f0, f1, tr = series[i]
        for _ in range(5):
            results[i] = quorvel.forward_backward(f0, f1, tr, [0.9, 0.1])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(series))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, serial):
        assert got.lfdr.tobytes() == want.lfdr.tobytes()
        assert got.xi.tobytes() == want.xi.tobytes()


def test_missing_library_is_a_clear_error(tmp_path):
    env = dict(os.environ, QUORVEL_LIBRARY=str(tmp_path / "nowhere.so"))
    code = "import quorvel; quorvel.forward_backward([1.0], [1.0], [[1, 0], [0, 1]], [1, 0])"
    p = subprocess.run([sys.executable, "-c", code], env=env, cwd=os.path.dirname(HERE),
                       capture_output=True, text=True)
    assert p.returncode != 0
    assert "cannot load the Quorvel library (QUORVEL_LIBRARY)" in p.stderr
    assert "nowhere.so" in p.stderr


@pytest.mark.skipif(shutil.which("Rscript") is None, reason="Rscript is not installed")
def test_r_binding_gives_the_same_bits(tmp_path):
    f0, f1, trans = simulate(777, seed=21)
    f0[100] = 0.0  # a special value or two on the way
    f1[200] = 1e-300
    init = np.array([0.65, 0.35])
    py = quorvel.forward_backward(f0, f1, trans, init)
    # R's trans[j, k, t] is the transpose of axes of trans[t, j, k].
    np.concatenate([f0, f1, init]).tofile(tmp_path / "in.bin")
    np.ascontiguousarray(trans.transpose(1, 2, 0)).reshape(-1, order="F").tofile(tmp_path / "trans.bin")
    script = f"""
source({os.path.join(ROOT, 'r', 'quorvel.R')!r})
n <- 777L
x <- readBin({str(tmp_path / 'in.bin')!r}, "double", 2 * n + 2, size = 8, endian = "little")
tr <- array(readBin({str(tmp_path / 'trans.bin')!r}, "double", 4 * (n - 1), size = 8, endian = "little"), c(2, 2, n - 1))
r <- quorvel_forward_backward(x[1:n], x[(n + 1):(2 * n)], tr, x[2 * n + 1:2])
writeBin(c(as.double(r$alpha), as.double(r$beta), r$scale, r$lfdr, as.double(r$gamma), as.double(r$xi), r$loglik),
         {str(tmp_path / 'out.bin')!r}, size = 8, endian = "little")
"""
    subprocess.run(["Rscript", "-e", script], check=True, env=dict(os.environ,
                   QUORVEL_LIBRARY=quorvel.library_path()))
    out = np.fromfile(tmp_path / "out.bin")
    n = 777
    want = np.concatenate([py.alpha.reshape(-1, order="F"), py.beta.reshape(-1, order="F"), py.scale,
                           py.lfdr, py.gamma.reshape(-1, order="F"),
                           py.xi.transpose(1, 2, 0).reshape(-1, order="F"), [py.loglik]])
    assert out.size == want.size == 4 * n + 2 * n + 2 * (n - 1) + 4 * (n - 1) + 1
    assert out.tobytes() == want.tobytes()

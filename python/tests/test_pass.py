"""The pass functions against a plain NumPy pass (on inputs laced with special values), their
layouts, threads, lis, the loader, and bit-for-bit agreement of the pass with the R binding."""
import os
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorvel
from conftest import HERE, ROOT, close, numpy_pass, numpy_qvalues, simulate


def test_agrees_with_numpy_pass(engine):
    f0, f1, trans = simulate(3000)
    init = (0.8, 0.2)
    r = quorvel.forward_backward(f0, f1, trans, init)
    g, xi, loglik = numpy_pass(f0, f1, trans, init)
    close(r.lfdr, g[:, 0], 1e-10)
    close(r.gamma, g[:-1], 1e-10)
    close(r.xi, xi, 1e-10)
    close(r.loglik, loglik, 1e-10)  # -sum(log(scale)) = sum(log(c)), scale = 1 / c
    assert r.alpha.shape == (3000, 2) and r.alpha.flags.f_contiguous
    assert r.xi.shape == (2999, 2, 2) and r.gamma.shape == (2999, 2)


@pytest.mark.parametrize("special", [
    {100: 0.0, 101: -0.0},                     # a zero density in one state, either sign
    {200: 5e-324, 201: 2.2e-308 / 3},          # subnormal densities
    {500: 1e300},                              # huge but finite
])
def test_special_densities_follow_the_numpy_pass(engine, special):
    f0, f1, trans = simulate(700, seed=7)
    for i, v in special.items():
        f0[i] = v
    r = quorvel.forward_backward(f0, f1, trans, [0.5, 0.5])
    g, xi, loglik = numpy_pass(f0, f1, trans, [0.5, 0.5])
    close(r.lfdr, g[:, 0], 1e-9)
    close(r.xi, xi, 1e-9)
    close(r.loglik, loglik, 1e-10)


@pytest.mark.parametrize("where, value, message", [
    (300, np.nan, "f0 of step 300 is NaN: densities must be finite"),  # every later step NaN
    (400, np.inf, "f0 of step 400 is inf: densities must be finite"),
    (20, 0.0, "probability zero at step 20"),              # 0 in both states: scale 1/0
])
def test_a_pass_that_cannot_give_numbers_is_refused(engine, where, value, message):
    f0, f1, trans = simulate(700, seed=8)
    f0[where] = value
    if value == 0.0:
        f1[where] = 0.0
    with pytest.raises(ValueError, match=message):
        quorvel.forward_backward(f0, f1, trans, [0.5, 0.5])


def test_asymmetric_layout_of_one_move(engine):
    # From state 0 the chain stays with 0.9; from state 1 it moves to 0 with 0.2.
    trans = np.array([[0.9, 0.1], [0.2, 0.8]])
    r = quorvel.forward_backward([1.0, 1.0], [1.0, 1.0], trans, [1.0, 0.0])
    assert np.array_equal(r.alpha[1], [0.9, 0.1])
    np.testing.assert_allclose(r.xi[0], [[0.9, 0.1], [0.0, 0.0]], rtol=1e-15)


def test_one_step_series(engine):
    r = quorvel.forward_backward([0.2], [0.6], np.eye(2), [0.5, 0.5])
    assert r.lfdr.tolist() == [0.25] and r.xi.shape == (0, 2, 2) and r.gamma.shape == (0, 2)


def test_homogeneous_shorthand_gives_the_same_bits(engine):
    f0, f1, _ = simulate(500, seed=3)
    m = np.array([[0.95, 0.05], [0.3, 0.7]])
    a = quorvel.forward_backward(f0, f1, m, [0.6, 0.4])
    b = quorvel.forward_backward(f0, f1, np.broadcast_to(m, (499, 2, 2)), [0.6, 0.4])
    for name in ("alpha", "beta", "scale", "lfdr", "gamma", "xi", "loglik"):
        assert np.asarray(getattr(a, name)).tobytes() == np.asarray(getattr(b, name)).tobytes()


def test_transitions_of_any_layout_give_the_same_bits(engine):
    """Per-step transitions however they are laid out in memory: the bits of a contiguous
    array; a matrix broadcast along the moves (stride 0) is taken as that one matrix, and the
    caller's array is left as it was."""
    f0, f1, trans = simulate(600, seed=9)
    m = trans[17].copy()
    wide = np.zeros((599, 2, 2, 3))
    wide[..., 1] = trans
    layouts = {
        "strided": (wide[..., 1], trans),
        "Fortran order": (np.asfortranarray(trans), trans),
        "negative stride": (trans[::-1].copy()[::-1], trans),
        "transposed axes": (np.ascontiguousarray(trans.transpose(0, 2, 1)).transpose(0, 2, 1),
                            trans),
        "broadcast": (np.broadcast_to(m, (599, 2, 2)), m),
        "broadcast from (1, 2, 2)": (np.broadcast_to(m[None], (599, 2, 2)), m),
    }
    for name, (given, same) in layouts.items():
        before = np.array(given)
        want = quorvel.forward_backward(f0, f1, np.ascontiguousarray(np.broadcast_to(same, (599, 2, 2))),
                                        [0.3, 0.7])
        got = quorvel.forward_backward(f0, f1, given, [0.3, 0.7])
        for part in ("alpha", "beta", "scale", "lfdr", "gamma", "xi", "loglik"):
            assert np.asarray(getattr(got, part)).tobytes() == \
                np.asarray(getattr(want, part)).tobytes(), (name, part)
        assert np.array_equal(np.asarray(given), before), name


def test_wrappers_compose_to_the_full_pass(engine):
    f0, f1, trans = simulate(200, seed=4)
    full = quorvel.forward_backward(f0, f1, trans, [0.7, 0.3])
    u0, u1 = 0.7 * f0[0], 0.3 * f1[0]
    s0 = 1.0 / (u0 + u1)
    alpha, scale = quorvel.forward(f0, f1, trans, [u0 * s0, u1 * s0], s0)
    beta = quorvel.backward(f0, f1, trans, scale)
    lfdr = quorvel.local_fdr(alpha, beta)
    gamma, xi = quorvel.posterior(alpha, beta, trans, f0, f1)
    for got, want in ((alpha, full.alpha), (scale, full.scale), (beta, full.beta),
                      (lfdr, full.lfdr), (gamma, full.gamma), (xi, full.xi)):
        assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes()
    # the engine's log-likelihood is -sum(log(scale)) to rounding (its own log, its own order)
    close(full.loglik, -np.sum(np.log(full.scale)), 1e-12)


def test_other_dtypes_misaligned_and_strided_arrays_give_the_same_bits(engine):
    f0, f1, trans = simulate(1000, seed=5)
    base = quorvel.forward_backward(f0, f1, trans, [0.5, 0.5])
    wide0, wide1 = np.repeat(f0, 2)[::2], np.repeat(f1, 2)[::2]  # non-contiguous views
    raw = bytearray(8 * f0.size + 1)
    odd = np.frombuffer(raw, dtype=np.float64, offset=1)          # misaligned by one byte
    odd[...] = f0  # (NumPy writes misaligned doubles itself)
    assert not odd.flags.aligned and not wide0.flags.c_contiguous
    big = f1.astype(">f8")                                        # non-native byte order
    for a0, a1, tr in ((wide0, wide1, trans.tolist()), (odd, f1, trans), (f0, big, trans)):
        r = quorvel.forward_backward(a0, a1, tr, (0.5, 0.5))
        assert r.lfdr.tobytes() == base.lfdr.tobytes()
    ints = quorvel.forward_backward([1, 2, 3], np.array([3, 2, 1], np.int8), [[1, 0], [0, 1]],
                                    [1, 0])
    assert ints.lfdr.dtype == np.float64


def test_misaligned_arrays_reach_the_other_functions_as_aligned_copies():
    raw = bytearray(8 * 6 + 1)
    odd = np.frombuffer(raw, dtype=np.float64, offset=1)
    odd[...] = [0.4, 0.3, 0.1, 0.2, 0.5, 0.3]
    alpha, scale = quorvel.forward(odd, odd, np.eye(2), [0.5, 0.5], 1.0)
    want, _ = quorvel.forward(odd.copy(), odd.copy(), np.eye(2), [0.5, 0.5], 1.0)
    assert alpha.tobytes() == want.tobytes()


def test_lis_matches_the_qvalue_definition(engine):
    rng = np.random.default_rng(2)
    lfdr = np.round(rng.random(2000) ** 3, 3)  # many ties
    lfdr[:5] = [0.0, -0.0, 1.0, 5e-324, 0.0]
    q = 0.1
    got = quorvel.lis(lfdr, q)
    assert got.dtype == bool
    assert np.array_equal(got, numpy_qvalues(lfdr) <= q)
    # tied lfdr are decided together
    for v in np.unique(lfdr):
        assert len(set(got[lfdr == v].tolist())) == 1


def test_lis_small_case(engine):
    lfdr = np.array([0.5, 0.01, 0.2, 0.02, 0.9, 0.15])
    # sorted: 0.01 0.02 0.15 0.2 0.5 0.9; running means 0.01 0.015 0.06 0.095 0.176 ...
    assert quorvel.lis(lfdr, 0.10).tolist() == [False, True, True, True, False, True]
    assert not quorvel.lis(lfdr, 0.005).any()
    assert quorvel.lis([], 0.1).tolist() == []


def test_threads_give_serial_results(engine):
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
        assert got.loglik == want.loglik


def test_library_path_is_the_loaded_four_routine_library():
    path = quorvel.library_path()
    assert os.path.isfile(path)
    want = os.environ.get("QUORVEL_LIBRARY")
    if want:
        assert os.path.samefile(path, want)


@pytest.mark.parametrize("env, expect", [
    ({"QUORVEL_LIBRARY": "{tmp}/nowhere.so"},
     ["cannot load the Quorvel library (libquorvel) (from QUORVEL_LIBRARY)", "{tmp}/nowhere.so",
      "set QUORVEL_LIBRARY"]),
    ({"QUORVEL_FIT_LIBRARY": "{tmp}/noengine.so"},
     ["cannot load the Quorvel fit engine (libquorvel_fit) (from QUORVEL_FIT_LIBRARY)",
      "{tmp}/noengine.so", "QUORVEL_FIT_LIBRARY to the path"]),
    # Libraries that load but are others.
    ({"QUORVEL_LIBRARY": "libm.so.6"},
     ["libm.so.6 is not the Quorvel library: no calAlpha", "set QUORVEL_LIBRARY"]),
    ({"QUORVEL_FIT_LIBRARY": "libm.so.6"},
     ["libm.so.6 is not the Quorvel fit engine: no quorvel_", "QUORVEL_FIT_LIBRARY to the path"]),
])
def test_missing_library_is_a_clear_error(tmp_path, env, expect):
    env = {k: v.format(tmp=tmp_path) for k, v in env.items()}
    code = "import quorvel; quorvel.forward_backward([1.0], [1.0], [[1, 0], [0, 1]], [1, 0])"
    p = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, **env),
                       cwd=os.path.dirname(HERE), capture_output=True, text=True)
    assert p.returncode != 0
    for text in expect:
        assert text.format(tmp=tmp_path) in p.stderr, p.stderr


def test_without_environment_every_tried_path_is_named(tmp_path):
    # A copy of the package with no library beside it and no variable set.
    pkg = tmp_path / "quorvel"
    shutil.copytree(os.path.join(os.path.dirname(HERE), "quorvel"), pkg,
                    ignore=shutil.ignore_patterns("*.so*", "__pycache__"))
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUORVEL_LIBRARY", "QUORVEL_FIT_LIBRARY", "PYTHONPATH")}
    env["LD_LIBRARY_PATH"] = ""
    p = subprocess.run([sys.executable, "-c", "import quorvel; quorvel.library_path()"],
                       env=env, cwd=tmp_path, capture_output=True, text=True)
    if p.returncode == 0:
        pytest.skip("a Quorvel library is installed on the system search path")
    assert str(pkg / "libquorvel.so.1") in p.stderr and "no such file" in p.stderr
    assert "QUORVEL_LIBRARY" in p.stderr and "pip install" in p.stderr


def _r_package_dir():
    for d in (os.path.join(ROOT, "r"), *[os.path.join(ROOT, "r", x) for x in
                                        sorted(os.listdir(os.path.join(ROOT, "r")))]):
        if os.path.isfile(os.path.join(d, "DESCRIPTION")):
            return d
    return None


def test_r_binding_gives_the_same_bits(tmp_path, engine):
    if shutil.which("Rscript") is None:
        pytest.skip("Rscript is not installed (Debian: r-base-core)")
    pkg = _r_package_dir()
    if pkg is None:
        pytest.skip("no R package (r/DESCRIPTION) in this tree yet")
    lib = tmp_path / "rlib"
    lib.mkdir()
    p = subprocess.run(["R", "CMD", "INSTALL", "--no-test-load", "-l", str(lib), pkg],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stdout + p.stderr
    f0, f1, trans = simulate(777, seed=21)
    f0[100] = 0.0  # a special value or two on the way
    f1[200] = 1e-300
    init = np.array([0.65, 0.35])
    py = quorvel.forward_backward(f0, f1, trans, init)
    # R's trans[j, k, t] is the transpose of axes of trans[t, j, k].
    np.concatenate([f0, f1, init]).tofile(tmp_path / "in.bin")
    np.ascontiguousarray(trans.transpose(1, 2, 0)).reshape(-1, order="F").tofile(
        tmp_path / "trans.bin")
    script = f"""
library(quorvel, lib.loc = {str(lib)!r})
n <- 777L
x <- readBin({str(tmp_path / 'in.bin')!r}, "double", 2 * n + 2, size = 8, endian = "little")
tr <- array(readBin({str(tmp_path / 'trans.bin')!r}, "double", 4 * (n - 1), size = 8,
            endian = "little"), c(2, 2, n - 1))
r <- quorvel_forward_backward(x[1:n], x[(n + 1):(2 * n)], tr, x[2 * n + 1:2])
writeBin(c(r$lfdr, as.double(r$gamma), r$loglik), {str(tmp_path / 'out.bin')!r}, size = 8,
         endian = "little")
"""
    env = {k: v for k, v in os.environ.items() if k not in ("QUORVEL_LIBRARY",)}
    p = subprocess.run(["Rscript", "-e", script], env=env, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    out = np.fromfile(tmp_path / "out.bin")
    n = 777
    want = np.concatenate([py.lfdr, py.gamma.reshape(-1, order="F"), [py.loglik]])
    assert out.size == want.size == n + 2 * (n - 1) + 1
    assert out.tobytes() == want.tobytes()

"""Every refused argument, as a table: the exception names the argument and what is wrong."""
import ctypes
import datetime

import numpy as np
import pytest

import quorvel

F = np.array([0.4, 0.3, 0.05, 0.1])
T = np.array([[0.9, 0.1], [0.2, 0.8]])
I = [0.5, 0.5]
N_MAX = 2**31 - 1
Z = np.linspace(-3, 5, 50)


def misaligned(values):
    a = np.frombuffer(bytearray(8 * len(values) + 1), dtype=np.float64, offset=1)
    a[...] = values
    return a


def fb(f0=F, f1=F, trans=T, init=I):
    return quorvel.forward_backward(f0, f1, trans, init)


PASS_CASES = [
    # probabilities that are not probabilities
    ("trans row sums to 1.1", lambda: fb(trans=[[0.9, 0.2], [0.2, 0.8]]),
     r"trans\[0\]: the row from state 0 must sum to 1"),
    ("per-step trans row off", lambda: fb(trans=np.broadcast_to(T, (3, 2, 2)) * [[[1]], [[1]], [[1.1]]]),
     r"trans\[2, 0\]"),
    ("trans entry negative", lambda: fb(trans=[[1.1, -0.1], [0.2, 0.8]]), r"trans\[0, 0\].*\[0, 1\]"),
    ("trans NaN", lambda: fb(trans=[[np.nan, 0.1], [0.2, 0.8]]), r"trans\[0, 0\]"),
    ("negative density f0", lambda: fb(f0=[0.4, -0.3, 0.05, 0.1]), r"f0\[1\]: densities must not be negative"),
    ("negative density f1", lambda: fb(f1=[0.4, 0.3, 0.05, -np.inf]), r"f1\[3\]"),
    ("init sum 0.9", lambda: fb(init=[0.5, 0.4]), "init: initial probabilities must sum to 1"),
    ("init negative", lambda: fb(init=[1.5, -0.5]), r"init: .*\[0, 1\]"),
    ("init NaN", lambda: fb(init=[np.nan, 0.5]), "init"),
    # shapes and lengths
    ("lengths differ", lambda: fb(f1=np.ones(5)), "differ in length"),
    ("trans shape", lambda: fb(trans=np.ones((4, 2, 2)) / 2), "trans: expected shape"),
    ("trans flat", lambda: fb(trans=np.ones(4)), "trans: expected shape"),
    ("init one value", lambda: fb(init=[1.0]), "init: expected two"),
    ("empty series", lambda: fb(f0=[], f1=[]), "at least 1"),
    ("f0 2-D", lambda: fb(f0=np.ones((4, 1))), "f0: expected a 1-D"),
    ("too long", lambda: fb(f0=np.broadcast_to(0.5, N_MAX + 1)), r"f0: .* at most 2147483647"),
    ("posterior one step", lambda: quorvel.posterior(np.ones((1, 2)), np.ones((1, 2)), T, [1.0], [1.0]), "at least 2"),
    ("posterior alpha shape", lambda: quorvel.posterior(np.ones((3, 2)), np.ones((4, 2)), T, F, F), "alpha: expected shape"),
    ("local_fdr beta shape", lambda: quorvel.local_fdr(np.ones((4, 2)), np.ones((4, 3))), "beta: expected shape"),
    ("local_fdr alpha 1-D", lambda: quorvel.local_fdr(np.ones(4), np.ones(4)), "alpha: expected shape"),
    ("backward scale length", lambda: quorvel.backward(F, F, T, np.ones(3)), "scale: 3 values"),
    ("forward alpha0 length", lambda: quorvel.forward(F, F, T, [1.0, 2.0, 3.0], 1.0), "alpha0: expected two"),
    ("forward scale0 array", lambda: quorvel.forward(F, F, T, [0.5, 0.5], [1.0, 2.0]), "scale0: expected one number"),
    ("forward scale0 text", lambda: quorvel.forward(F, F, T, [0.5, 0.5], "1"), "scale0: expected a number"),
    # element types that would be converted with something lost
    ("complex", lambda: fb(f0=F + 1j), "f0: holds complex"),
    ("bool", lambda: fb(f1=np.array([True, False, True, True])), "f1: holds booleans"),
    ("numeric strings", lambda: fb(f0=["0.4", "0.3", "0.05", "0.1"]), "f0: holds strings"),
    ("datetime64", lambda: fb(f0=np.arange(4).astype("datetime64[s]")), "f0: holds datetime64"),
    ("timedelta64", lambda: fb(f0=np.arange(4).astype("timedelta64[s]")), "f0: holds timedelta64"),
    ("masked", lambda: fb(f0=np.ma.masked_array(F, mask=[0, 1, 0, 0])), "f0: masked arrays are refused"),
    ("None element", lambda: fb(f0=[0.4, None, 0.1, 0.1]), r"f0: a missing value .* at index 1"),
    ("object date", lambda: fb(f0=[0.4, datetime.date.today(), 0.1, 0.1]), "f0: date"),
    ("complex trans", lambda: fb(trans=T.astype(complex)), "trans: holds complex"),
    ("bool init", lambda: fb(init=[True, False]), "init: holds booleans"),
    ("ragged", lambda: fb(f0=[[0.1], [0.2, 0.3]]), "f0: cannot be read"),
    # lis
    ("lis q = 1", lambda: quorvel.lis([0.1, 0.2], 1.0), r"q: must lie in \(0, 1\)"),
    ("lis q NaN", lambda: quorvel.lis([0.1, 0.2], np.nan), r"q: must lie in"),
    ("lis q array", lambda: quorvel.lis([0.1, 0.2], np.array([0.1, 0.2])), "q: expected one number"),
    ("lis q list", lambda: quorvel.lis([0.1, 0.2], [0.1]), "q: expected one number"),
    ("lis q bool", lambda: quorvel.lis([0.1, 0.2], True), "q: expected a number, got a boolean"),
    ("lis NaN", lambda: quorvel.lis([0.1, np.nan], 0.1), r"lfdr\[1\]: NaN"),
    ("lis above 1", lambda: quorvel.lis([0.1, 1.5], 0.1), r"lis: lfdr 1 is 1.5, not in \[0, 1\]"),
    ("lis negative", lambda: quorvel.lis([-0.0, -1e-300], 0.1), r"lis: lfdr 1 is"),
    ("lis 2-D", lambda: quorvel.lis(np.ones((2, 2)), 0.1), "lfdr: expected a 1-D"),
]

FIT_CASES = [
    ("z complex", lambda: quorvel.fit(Z + 0j), "z: holds complex"),
    ("z strings", lambda: quorvel.fit(Z.astype(str)), "z: holds strings"),
    ("z bool", lambda: quorvel.fit(Z > 0), "z: holds booleans"),
    ("z masked", lambda: quorvel.fit(np.ma.masked_less(Z, 0)), "z: masked"),
    ("z 2-D", lambda: quorvel.fit(Z.reshape(10, 5)), "z: expected a 1-D"),
    ("z empty", lambda: quorvel.fit([]), "z: no values"),
    ("series length", lambda: quorvel.fit(Z, series=["a"] * 49), "series: 49 labels for 50"),
    ("series NaN label", lambda: quorvel.fit(Z, series=np.r_[np.zeros(49), np.nan]), r"series\[49\]: a missing label"),
    ("series None label", lambda: quorvel.fit(Z, series=["a"] * 49 + [None]), r"series\[49\]: a missing label"),
    ("series 2-D", lambda: quorvel.fit(Z, series=np.zeros((50, 1))), "series: expected a 1-D"),
    ("series masked", lambda: quorvel.fit(Z, series=np.ma.masked_array(np.zeros(50))), "series: masked"),
    ("series one string", lambda: quorvel.fit(Z, series="chr1"), "series: expected one label per step"),
    ("position length", lambda: quorvel.fit(Z, position=np.arange(49.0)), "position: 49 values"),
    ("position strings", lambda: quorvel.fit(Z, position=np.arange(50).astype(str)), "position: holds strings"),
    ("position datetime", lambda: quorvel.fit(Z, position=np.arange(50).astype("datetime64[D]")), "position: holds datetime64"),
    ("null", lambda: quorvel.fit(Z, null="empiric"), "null: must be one of 'theoretical', 'empirical'"),
    ("model", lambda: quorvel.fit(Z, model="per_series"), "model: must be one of 'per-series', 'shared'"),
    ("components 0", lambda: quorvel.fit(Z, components=0), "components: must be between 1 and 10"),
    ("components 11", lambda: quorvel.fit(Z, components=11), "components: must be between 1 and 10"),
    ("components 2.5", lambda: quorvel.fit(Z, components=2.5), "components: expected a whole number"),
    ("components True", lambda: quorvel.fit(Z, components=True), "components: expected a whole number"),
    ("components text", lambda: quorvel.fit(Z, components="bic"), "components: a number of components or 'auto'"),
    ("q 0", lambda: quorvel.fit(Z, q=0.0), r"q: must lie in \(0, 1\)"),
    ("q array", lambda: quorvel.fit(Z, q=np.array([0.05, 0.1])), "q: expected one number"),
    ("q text", lambda: quorvel.fit(Z, q="0.1"), "q: expected a number"),
    ("threads 0", lambda: quorvel.fit(Z, threads=0), "threads: must be between 1"),
    ("threads float", lambda: quorvel.fit(Z, threads=1.5), "threads: expected a whole number"),
    ("tol 0", lambda: quorvel.fit(Z, tol=0.0), "tol: must be a positive finite"),
    ("tol inf", lambda: quorvel.fit(Z, tol=np.inf), "tol: must be a positive finite"),
    ("max_iter 0", lambda: quorvel.fit(Z, max_iter=0), "max_iter: must be between 1"),
]


@pytest.mark.parametrize("case, call, message", PASS_CASES + FIT_CASES,
                         ids=[c[0] for c in PASS_CASES + FIT_CASES])
def test_refused(case, call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_values_within_rounding_of_one_are_accepted():
    # 0.1 + 0.2 != 0.3 in binary; rows and initial probabilities summing to 1 up to rounding pass
    trans = np.array([[0.7, 0.1 + 0.2], [1 / 3, 2 / 3]])
    alpha, _ = quorvel.forward(F, F, trans, [0.5, 0.5], 1.0)
    assert alpha.shape == (4, 2)
    quorvel._convert.check_init(np.array([1 / 3, 1 - 1 / 3]))
    quorvel._convert.check_init(np.array([0.5 + 4e-10, 0.5]))
    with pytest.raises(ValueError):
        quorvel._convert.check_init(np.array([0.5 + 2e-9, 0.5]))


class _Recorder:
    """Stands in for a library: every function records the addresses of its pointer arguments
    and returns 0 (the routines and the engine's OK). x86 loads misaligned doubles without a
    fault, so only the addresses show whether a misaligned buffer got through."""

    def __init__(self):
        self.addresses = []

    def __getattr__(self, name):
        def call(*args):
            for a in args:
                if isinstance(a, ctypes._Pointer):
                    self.addresses.append((name, ctypes.cast(a, ctypes.c_void_p).value))
            return 0
        return call


def test_misaligned_buffers_never_reach_a_library(monkeypatch):
    rec = _Recorder()
    monkeypatch.setattr(quorvel._engine, "core", lambda: rec)
    monkeypatch.setattr(quorvel._engine, "engine", lambda: rec)
    f = misaligned([0.4, 0.3, 0.05, 0.1])
    trans = np.frombuffer(bytearray(8 * 4 + 5), dtype=np.float64, offset=5).reshape(2, 2)
    trans[...] = T
    init = misaligned(I)
    cols = np.frombuffer(bytearray(8 * 8 + 1), dtype=np.float64, offset=1).reshape(4, 2)
    cols[...] = 0.5
    quorvel.forward(f, f, trans, misaligned([0.5, 0.5]), 1.0)
    quorvel.backward(f, f, trans, f)
    quorvel.local_fdr(cols, cols)
    quorvel.posterior(cols, cols, trans, f, f)
    quorvel.forward_backward(f, f, trans, init)  # (the recorder's 0 is the engine's OK)
    quorvel.lis(misaligned([0.1, 0.2, 0.3]), 0.1)
    names = {name for name, _ in rec.addresses}
    assert {"calAlpha", "calBeta", "calLfdr", "calGamma", "quorvel_pass_checked",
            "quorvel_decide"} <= names
    bad = [(name, hex(addr)) for name, addr in rec.addresses if addr % 8]
    assert not bad

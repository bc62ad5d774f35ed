"""Every refused argument, as a table: the exception names the argument and what is wrong."""
import ctypes
import datetime
import fractions
import re

import numpy as np
import pytest

import quorvel
from quorvel import _engine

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
    # probabilities that are not probabilities, densities that are not densities: the
    # engine's checks and messages (quorvel_pass_check), steps, moves and states from 0
    ("trans row sums to 1.1", lambda: fb(trans=[[0.9, 0.2], [0.2, 0.8]]),
     r"^forward_backward: the probabilities of moving from state 0 sum to 1.1: they must sum "
     r"to 1 \(within 1e-9\)$"),
    ("per-step trans row off", lambda: fb(trans=np.broadcast_to(T, (3, 2, 2)) * [[[1]], [[1]], [[1.1]]]),
     "from state 0 at move 2 sum to 1.1"),
    ("broadcast trans row off", lambda: fb(trans=np.broadcast_to([[0.9, 0.2], [0.2, 0.8]], (3, 2, 2))),
     "from state 0 sum to 1.1: "),
    ("trans entry above 1", lambda: fb(trans=[[1.1, -0.1], [0.2, 0.8]]),
     r"the probability of moving from state 0 to state 0 is 1.1: transition probabilities must lie in \[0, 1\]"),
    ("trans entry negative", lambda: fb(trans=[[0.9, 0.1], [1.2, -0.2]]),
     "from state 1 to state 0 is 1.2"),
    ("trans NaN", lambda: fb(trans=[[np.nan, 0.1], [0.2, 0.8]]), "from state 0 to state 0 is NaN"),
    ("negative density f0", lambda: fb(f0=[0.4, -0.3, 0.05, 0.1]),
     r"^forward_backward: f0 of step 1 is -0.3: densities must be finite and >= 0$"),
    ("negative density f1", lambda: fb(f1=[0.4, 0.3, 0.05, -np.inf]), "f1 of step 3 is -inf"),
    ("NaN density", lambda: fb(f1=[0.4, 0.3, np.nan, 0.1]), "f1 of step 2 is NaN"),
    ("inf density", lambda: fb(f0=[0.4, np.inf, 0.05, 0.1]), "f0 of step 1 is inf"),
    ("NaN density forward", lambda: quorvel.forward([0.4, np.nan], F[:2], T, [0.5, 0.5], 1.0),
     r"^forward: f0 of step 1 is NaN: densities must be finite and >= 0$"),
    ("inf density backward", lambda: quorvel.backward(F, [np.inf, 0.3, 0.05, 0.1], T, F),
     r"^backward: f1 of step 0 is inf"),
    ("negative density posterior", lambda: quorvel.posterior(np.ones((4, 2)), np.ones((4, 2)), T, F, -F),
     r"^posterior: f1 of step 0 is -0.4"),
    ("trans row forward", lambda: quorvel.forward(F, F, [[0.5, 0.6], [0.2, 0.8]], [0.5, 0.5], 1.0),
     r"^forward: the probabilities of moving from state 0 sum to 1.1"),
    ("init sum 0.9", lambda: fb(init=[0.5, 0.4]),
     r"^forward_backward: the initial probabilities sum to 0.9: they must sum to 1 \(within 1e-9\)$"),
    ("init sum beyond rounding", lambda: fb(init=[0.5 + 2e-9, 0.5]), "the initial probabilities sum to 1.000000002"),
    ("init negative", lambda: fb(init=[1.5, -0.5]),
     r"the initial probability of state 0 is 1.5: initial probabilities must lie in \[0, 1\]"),
    ("init NaN", lambda: fb(init=[0.5, np.nan]), "the initial probability of state 1 is NaN"),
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
    ("lis q = 1", lambda: quorvel.lis([0.1, 0.2], 1.0), r"^lis: q must lie in \(0, 1\), got 1$"),
    ("lis q NaN", lambda: quorvel.lis([0.1, 0.2], np.nan), r"^lis: q must lie in \(0, 1\), got NaN$"),
    ("lis q array", lambda: quorvel.lis([0.1, 0.2], np.array([0.1, 0.2])), "q: expected one number"),
    ("lis q list", lambda: quorvel.lis([0.1, 0.2], [0.1]), "q: expected one number"),
    ("lis q bool", lambda: quorvel.lis([0.1, 0.2], True), "q: expected a number, got a boolean"),
    ("lis NaN", lambda: quorvel.lis([0.1, np.nan], 0.1), r"^lis: lfdr 1 is NaN, not in \[0, 1\]$"),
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
    # numbers that no double holds, named by argument and index (not an OverflowError)
    ("z huge int", lambda: quorvel.fit([1.5, 10**400, 2.5]),
     r"^z: the integer at index 1 has 401 digits, beyond the range of a double$"),
    ("z huge negative int", lambda: quorvel.fit([-(10**309)] + Z.tolist()), "z: the integer at index 0 has 310 digits"),
    ("z huge Fraction", lambda: quorvel.fit([0.5, fractions.Fraction(10**400, 3)]), "z: the number at index 1, beyond"),
    ("position huge int", lambda: quorvel.fit(Z, position=list(range(49)) + [10**400]),
     r"^position: the integer at index 49 has 401 digits, beyond the 64-bit range -2\*\*63 \.\. 2\*\*63 - 1$"),
    ("trans huge int", lambda: fb(trans=[[0.5, 0.5], [10**400, 0]]),
     r"^trans: the integer at index \(1, 0\) has 401 digits"),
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
    # the options' ranges and messages are the engine's (0: automatic components, all cores)
    ("components -1", lambda: quorvel.fit(Z, components=-1),
     r"^fit: components must be 1 \.\. 10 or 0 \(automatic\), got -1$"),
    ("components 11", lambda: quorvel.fit(Z, components=11), r"components must be .*, got 11$"),
    ("components 2.5", lambda: quorvel.fit(Z, components=2.5), r"components must be .*, got 2.5$"),
    ("components True", lambda: quorvel.fit(Z, components=True), "components: expected a number, got a boolean"),
    ("components text", lambda: quorvel.fit(Z, components="bic"), "components: a number of components or 'auto'"),
    ("q 0", lambda: quorvel.fit(Z, q=0.0), r"^fit: q must lie in \(0, 1\), got 0$"),
    ("q NaN", lambda: quorvel.fit(Z, q=np.nan), r"^fit: q must lie in \(0, 1\), got NaN$"),
    ("q array", lambda: quorvel.fit(Z, q=np.array([0.05, 0.1])), "q: expected one number"),
    ("q text", lambda: quorvel.fit(Z, q="0.1"), "q: expected a number"),
    ("threads -1", lambda: quorvel.fit(Z, threads=-1), r"^fit: threads must be 1 \.\. 1024 or 0 \(all cores\), got -1$"),
    ("threads 1025", lambda: quorvel.fit(Z, threads=1025), r"threads must be .*, got 1025$"),
    ("threads float", lambda: quorvel.fit(Z, threads=1.5), r"threads must be .*, got 1.5$"),
    ("threads 2**40", lambda: quorvel.fit(Z, threads=2**40), r"threads must be .*, got 1099511627776$"),
    ("threads 10**400", lambda: quorvel.fit(Z, threads=10**400), r"threads must be .*, got inf$"),
    ("threads text", lambda: quorvel.fit(Z, threads="4"), "threads: expected a number, got str"),
    ("tol 0", lambda: quorvel.fit(Z, tol=0.0), r"^fit: tol must lie in \(0, 0.01\], got 0$"),
    ("tol 0.5", lambda: quorvel.fit(Z, tol=0.5), r"tol must lie in \(0, 0.01\], got 0.5$"),
    ("tol inf", lambda: quorvel.fit(Z, tol=np.inf), r"tol must lie in \(0, 0.01\], got inf$"),
    ("max_iter 0", lambda: quorvel.fit(Z, max_iter=0), r"^fit: max_iter must lie in 1 \.\. 1000000, got 0$"),
    ("max_iter 10**6 + 1", lambda: quorvel.fit(Z, max_iter=10**6 + 1), "max_iter must lie in .*, got 1000001$"),
]


@pytest.mark.parametrize("case, call, message", PASS_CASES + FIT_CASES,
                         ids=[c[0] for c in PASS_CASES + FIT_CASES])
def test_refused(case, call, message):
    with pytest.raises(ValueError, match=message):
        call()


# Each option that fit takes as a number, by the engine's number of it.
OPTIONS = {"components": _engine.OPTION_COMPONENTS, "q": _engine.OPTION_Q,
           "tol": _engine.OPTION_TOL, "max_iter": _engine.OPTION_MAX_ITER,
           "threads": _engine.OPTION_THREADS}


@pytest.mark.parametrize("name", list(OPTIONS))
def test_option_ranges_are_the_engines(engine, name):
    """Just inside and just outside both ends of the engine's range (quorvel_option_bounds):
    accepted and refused alike, with the engine's range in the message."""
    r = _engine.option_range(OPTIONS[name])
    assert r["name"] == name

    def near(end, direction, is_open):
        """The value at the end (inside unless the end is open) and the next one out."""
        if r["whole"]:
            at = end - direction if is_open else end
            return at, at + direction
        at = np.nextafter(end, end - direction) if is_open else end
        return at, np.nextafter(at, at + direction)
    cases = [near(r["min"], -1, r["min_open"]), near(r["max"], +1, r["max_open"])]
    for inside, outside in cases:
        kw = {name: int(inside) if r["whole"] else float(inside)}
        fields = _arguments(**kw)[4]
        assert fields[FIELD[name]] == kw[name]
        kw = {name: int(outside) if r["whole"] else float(outside)}
        with pytest.raises(ValueError, match=re.escape(f"{name} must ") + ".*" +
                           re.escape(r["range"] + ", got ")):
            _arguments(**kw)


# The options' places in _arguments' fields (the order of quorvel_options' fields).
FIELD = {"components": 1, "q": 3, "tol": 4, "max_iter": 5, "threads": 6}


def _arguments(**kw):
    args = dict(z=Z, series=None, position=None, null="theoretical", components=2,
                model="per-series", q=0.1, threads=None, tol=1e-8, max_iter=500,
                default_threads=0)
    args.update(kw)
    return quorvel._fit._arguments(**args)


def test_values_within_rounding_of_one_are_accepted():
    # 0.1 + 0.2 != 0.3 in binary; rows and initial probabilities summing to 1 up to rounding pass
    # (2e-9 off is refused: in the table above)
    trans = np.array([[0.7, 0.1 + 0.2], [1 / 3, 2 / 3]])
    alpha, _ = quorvel.forward(F, F, trans, [0.5, 0.5], 1.0)
    assert alpha.shape == (4, 2)
    for init in ([1 / 3, 1 - 1 / 3], [0.5 + 4e-10, 0.5]):
        assert fb(trans=trans, init=init).alpha.shape == (4, 2)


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

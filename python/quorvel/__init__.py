"""Quorvel from Python: fit the two-state model to z-values (quorvel.fit), or run the
forward-backward pass on densities you computed yourself; NumPy arrays over ctypes.

The libraries check nothing, so every function here checks its arguments before it calls and
raises ValueError naming the argument; what is checked is listed in each function's docstring
and in README.md. NaN and +inf densities pass through under the routines' IEEE rules.

Layouts: the routines' state-column arrays are Fortran-ordered (n, 2) arrays, handed over
without a copy. Transition matrices are given as trans[t, j, k], the probability of moving
from state j at step t to state k at step t + 1 (or one 2x2 matrix for every move); the library
stores block t as element j + 2k, which is trans[t].T in C order.

ctypes releases the GIL during each call, so independent series can run on several threads at
once; results are the same bits as serial runs.
"""
import ctypes
from dataclasses import dataclass

import numpy as np

from . import _engine
from ._convert import (check_density, check_init, check_trans, float64,
                       probability_level, scalar, vector, MAX_STEPS_PASS)
from ._fit import fit, FitResult, Params, SeriesFit, QuorvelWarning

__all__ = ["fit", "FitResult", "Params", "SeriesFit", "QuorvelWarning",
           "forward_backward", "forward", "backward", "local_fdr", "posterior", "lis",
           "PassResult", "library_path", "engine_path"]


def __getattr__(name):
    # quorvel.__version__ is the version of the engine in use: the package's version and the
    # libraries' are both the project's (CMakeLists.txt), so there is no second copy to update.
    if name == "__version__":
        return _engine.engine().quorvel_fit_version().decode()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_dptr = _engine.c_double_p


def library_path():
    """The path of the four-routine library in use (loading it if need be)."""
    return _engine.core_path()


def engine_path():
    """The path of the fit engine in use (loading it if need be)."""
    return _engine.engine_path()


def _length(n, need):
    if n < need:
        raise ValueError(f"the series has {n} step(s); this needs at least {need}")
    if n > MAX_STEPS_PASS:
        raise ValueError(f"the series has {n} steps; the library takes at most 2**31 - 1")
    return ctypes.c_int(n)


def _densities(f0, f1, need):
    f0, f1 = vector(f0, "f0"), vector(f1, "f1")
    if f0.shape != f1.shape:
        raise ValueError(f"f0 and f1 differ in length ({f0.size} and {f1.size})")
    n = _length(f0.size, need)
    check_density(f0, "f0")
    check_density(f1, "f1")
    return f0, f1, n


def _trans_blocks(trans, n):
    """trans[t, j, k] (or one 2x2 matrix) checked and laid out as the library's blocks:
    element 4t + j + 2k."""
    t = float64(trans, "trans")
    if t.shape == (2, 2):
        check_trans(t)
        return np.tile(t.reshape(-1, order="F"), max(n - 1, 0))
    if t.shape != (n - 1, 2, 2):
        raise ValueError(f"trans: expected shape (2, 2) or ({n - 1}, 2, 2) for {n} steps, "
                         f"got {t.shape}")
    check_trans(t)
    # A contiguous copy with the two off-diagonal columns swapped in place: three times faster
    # than copying the transposed view, whose strides defeat NumPy's block copy.
    blocks = t.reshape(-1, 4).copy()
    blocks[:, 1] = t[:, 1, 0]
    blocks[:, 2] = t[:, 0, 1]
    return blocks


def _columns(x, name, n):
    """An (n, 2) state-column array in the library's layout (Fortran order)."""
    a = float64(x, name)
    if a.shape != (n, 2):
        raise ValueError(f"{name}: expected shape ({n}, 2), got {a.shape}")
    return np.asfortranarray(a)


def _p(a):
    return a.ctypes.data_as(_dptr)


def _pair(x, name):
    v = vector(x, name)
    if v.size != 2:
        raise ValueError(f"{name}: expected two values, got {v.size}")
    return v


def _init(x):
    v = _pair(x, "init")
    check_init(v)
    return v


def forward(f0, f1, trans, alpha0, scale0):
    """Scaled forward pass. alpha0 is row 0 of alpha and scale0 its scale factor, as the host
    chooses them. Returns (alpha (n, 2), scale (n,)).

    Checks: f0 and f1 1-D real, of one length, not negative; trans (2, 2) or (n-1, 2, 2) with
    entries in [0, 1] and rows summing to 1 within 1e-9; alpha0 two numbers; scale0 one."""
    f0, f1, n = _densities(f0, f1, 1)
    blocks = _trans_blocks(trans, n.value)
    a0 = _pair(alpha0, "alpha0")
    s0 = scalar(scale0, "scale0")
    alpha = np.empty((n.value, 2), order="F")
    alpha[0] = a0
    scale = np.empty(n.value)
    scale[0] = s0
    _engine.core().calAlpha(_p(alpha), _p(scale), _p(blocks), _p(f0), _p(f1), ctypes.byref(n))
    return alpha, scale


def backward(f0, f1, trans, scale, beta_last=(1.0, 1.0)):
    """Scaled backward pass with the forward scale factors. Returns beta (n, 2)."""
    f0, f1, n = _densities(f0, f1, 1)
    blocks = _trans_blocks(trans, n.value)
    scale = vector(scale, "scale")
    if scale.size != n.value:
        raise ValueError(f"scale: {scale.size} values for {n.value} steps")
    beta = np.empty((n.value, 2), order="F")
    beta[-1] = _pair(beta_last, "beta_last")
    _engine.core().calBeta(_p(beta), _p(scale), _p(blocks), _p(f0), _p(f1), ctypes.byref(n))
    return beta


def local_fdr(alpha, beta):
    """Local false discovery rate of every step from (n, 2) alpha and beta. Returns (n,)."""
    a = float64(alpha, "alpha")
    if a.ndim != 2:
        raise ValueError(f"alpha: expected shape (n, 2), got {a.shape}")
    n = _length(a.shape[0], 1)
    alpha, beta = _columns(a, "alpha", n.value), _columns(beta, "beta", n.value)
    lfdr = np.empty(n.value)
    _engine.core().calLfdr(_p(alpha), _p(beta), _p(lfdr), ctypes.byref(n))
    return lfdr


def posterior(alpha, beta, trans, f0, f1):
    """Posterior state and pair probabilities. Returns (gamma (n-1, 2), xi (n-1, 2, 2)) with
    xi[t, j, k] the probability of state j at step t and state k at step t + 1."""
    f0, f1, n = _densities(f0, f1, 2)
    alpha, beta = _columns(alpha, "alpha", n.value), _columns(beta, "beta", n.value)
    blocks = _trans_blocks(trans, n.value)
    gamma = np.empty((n.value, 2), order="F")
    xi = np.empty((n.value - 1, 2, 2))
    _engine.core().calGamma(_p(alpha), _p(beta), _p(blocks), _p(f0), _p(f1), _p(gamma), _p(xi),
                            ctypes.byref(n))
    return gamma[:-1], xi.transpose(0, 2, 1)


@dataclass
class PassResult:
    alpha: np.ndarray   # (n, 2) scaled forward probabilities
    beta: np.ndarray    # (n, 2) scaled backward probabilities
    scale: np.ndarray   # (n,) scale factors
    lfdr: np.ndarray    # (n,) local false discovery rates
    gamma: np.ndarray   # (n-1, 2) posterior state probabilities
    xi: np.ndarray      # (n-1, 2, 2) posterior pair probabilities, indexed like trans
    loglik: float       # log-likelihood of the series, -sum(log(scale))


def forward_backward(f0, f1, trans, init):
    """A complete pass through the engine (quorvel_pass_checked: quorvel_pass, which fixes the
    host's part so that every front end gives the same bits, with its results tested for NaN
    and infinities): scale[0] = 1 / (init[0] f0[0] + init[1] f1[0]),
    alpha row 0 = (init[0] f0[0] scale[0], init[1] f1[0] scale[0]), beta row n-1 = (1, 1), and
    the log-likelihood -sum(log(scale)).

    Checks: f0 and f1 1-D real, of one length (1 .. 2**31 - 1), finite and never negative;
    trans (2, 2) or (n-1, 2, 2), every entry in [0, 1], every row summing to 1 within 1e-9;
    init two values in [0, 1] summing to 1 within 1e-9. A result that is not finite (a step
    no state can produce, or densities so extreme that products underflow or overflow) is
    refused with ValueError, as the R package refuses it: this call never returns NaN.

    gamma and xi are views (of the library's (n, 2) and block layouts), not copies."""
    f0, f1, n = _densities(f0, f1, 1)
    init = _init(init)
    N = n.value
    blocks = _trans_blocks(trans, N)
    lib = _engine.engine()
    alpha = np.empty((N, 2), order="F")
    beta = np.empty((N, 2), order="F")
    scale = np.empty(N)
    lfdr = np.empty(N)
    gamma = np.empty((N, 2), order="F")
    xi = np.empty((max(N - 1, 0), 2, 2))
    loglik = ctypes.c_double()
    err = _engine.new_error()
    status = lib.quorvel_pass_checked(_p(f0), _p(f1), _p(blocks), _p(init), N, _p(alpha),
                                      _p(beta), _p(scale), _p(lfdr), _p(gamma), _p(xi),
                                      ctypes.byref(loglik), ctypes.byref(err))
    if status == _engine.E_NUMERIC:
        # The engine found a NaN or infinity (the log-likelihood, lfdr, gamma or beta's row 0,
        # which with finite, non-negative inputs covers every array); every output is written.
        # A NaN or infinite density always shows up in gamma (its move's density factors), so
        # the inputs are searched only here, to name the element.
        for f, name in ((f0, "f0"), (f1, "f1")):
            i = _first_nonfinite(f)
            if i >= 0:
                raise ValueError(f"{name}[{i}]: densities must be finite and >= 0, got {f[i]!r}")
        i = _first_nonfinite(scale)
        if i >= 0:
            raise ValueError(f"forward_backward: the series has probability zero at step {i} "
                             "(the densities of the states that can be reached there are zero, "
                             "or underflow)")
        for part, a in (("alpha", alpha), ("beta", beta), ("lfdr", lfdr), ("gamma", gamma[:-1]),
                        ("xi", xi)):
            flat = a.reshape(-1, order="A")
            i = _first_nonfinite(flat)
            if i >= 0:
                raise ValueError(f"forward_backward: the pass gave {flat[i]!r} in {part} (element "
                                 f"{i}): the densities are too extreme for double arithmetic "
                                 "there (products underflow or overflow); rescale them (a common "
                                 "factor per step leaves the posteriors unchanged)")
        raise ValueError(f"forward_backward: the pass gave a log-likelihood of {loglik.value!r}")
    if status != _engine.OK:
        _engine.raise_for(status, err, "forward_backward")
    return PassResult(alpha, beta, scale, lfdr, gamma[:-1], xi.transpose(0, 2, 1), loglik.value)


def _first_nonfinite(x):
    """Index of the first NaN or infinity in 1-D x, or -1. One sum decides the common case
    (any NaN or infinity makes it non-finite; an overflowing sum of finite values only costs
    the full search)."""
    if x.size == 0 or np.isfinite(np.add.reduce(x)):
        return -1
    bad = ~np.isfinite(x)
    return int(np.argmax(bad)) if bad.any() else -1


def lis(lfdr, q):
    """Discoveries of the LIS procedure at level q, decided by the engine (quorvel_decide), as
    quorvel.fit decides: q-value of a step = running mean of the sorted lfdr, made
    non-decreasing from the top, tied lfdr sharing one q-value; reject where q-value <= q.
    Returns a boolean mask. lfdr must be 1-D real, every value in [0, 1] (the engine checks
    the range); q one number in (0, 1)."""
    lfdr = vector(lfdr, "lfdr", max_len=None)
    q = probability_level(q)
    if np.isnan(lfdr).any():
        raise ValueError(f"lfdr[{int(np.argmax(np.isnan(lfdr)))}]: NaN; the procedure needs "
                         "every step's value")
    reject = np.empty(lfdr.size, dtype=np.uint8)
    err = _engine.new_error()
    status = _engine.engine().quorvel_decide(_p(lfdr), lfdr.size, q, None,
                                             reject.ctypes.data_as(_engine.c_uint8_p),
                                             ctypes.byref(err))
    if status != _engine.OK:
        _engine.raise_for(status, err, "lis")
    return reject.view(bool)

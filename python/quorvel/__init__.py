"""Quorvel from Python: the two-state forward-backward routines on NumPy arrays, over ctypes.

The library checks nothing, so every function here checks shapes, lengths and dtypes before it
calls, and raises ValueError instead. Values themselves pass through: NaN and infinities follow
the library's IEEE rules.

Layouts: the library's state-column arrays are Fortran-ordered (n, 2) arrays, handed over
without a copy. Transition matrices are given as trans[t, j, k], the probability of moving
from state j at step t to state k at step t + 1 (or one 2x2 matrix for every move); the library
stores block t as element j + 2k, which is trans[t].T in C order.

ctypes releases the GIL during each call, so independent series can run on several threads at
once; results are the same bits as serial runs.
"""
import ctypes
import ctypes.util
import math
import os
import sys
from dataclasses import dataclass

import numpy as np

__all__ = ["forward_backward", "forward", "backward", "local_fdr", "posterior", "lis",
           "PassResult", "library_path"]

_MAX_N = 2**31 - 1
_dptr = ctypes.POINTER(ctypes.c_double)
_iptr = ctypes.POINTER(ctypes.c_int)


def _candidates():
    env = os.environ.get("QUORVEL_LIBRARY")
    if env:
        return [env], True
    here = os.path.dirname(os.path.abspath(__file__))
    names = ["Quorvel.dll"] if sys.platform == "win32" else \
        ["libquorvel.dylib"] if sys.platform == "darwin" else ["libquorvel.so.1", "libquorvel.so"]
    found = [os.path.join(here, n) for n in names if os.path.exists(os.path.join(here, n))]
    system = ctypes.util.find_library("quorvel") or ctypes.util.find_library("Quorvel")
    return found + ([system] if system else []) + names, False


_lib = None
_lib_path = None


def _load():
    global _lib, _lib_path
    if _lib is not None:
        return _lib
    paths, from_env = _candidates()
    errors = []
    for p in paths:
        try:
            lib = ctypes.CDLL(p)
        except OSError as e:
            errors.append(f"{p}: {e}")
            continue
        for name, argc in (("calAlpha", 6), ("calBeta", 6), ("calLfdr", 4), ("calGamma", 8)):
            fn = getattr(lib, name)
            fn.restype = None
            fn.argtypes = [_dptr] * (argc - 1) + [_iptr]
        _lib, _lib_path = lib, p
        return lib
    where = "QUORVEL_LIBRARY" if from_env else "beside the package or on the system's search path"
    raise OSError(f"cannot load the Quorvel library ({where}):\n  " + "\n  ".join(errors))


def library_path():
    """The path of the shared library in use (loading it if need be)."""
    _load()
    return _lib_path


def _float64(x, name):
    """x as a float64 array (a view where it already is one), or a ValueError naming it."""
    try:
        return np.asarray(x, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name}: cannot be read as float64 numbers ({e})") from None


def _vector(x, name):
    a = _float64(x, name)
    if a.ndim != 1:
        raise ValueError(f"{name}: expected a 1-D array, got shape {a.shape}")
    if a.size > _MAX_N:
        raise ValueError(f"{name}: {a.size} values; the library takes at most 2**31 - 1 steps")
    return np.ascontiguousarray(a)


def _length(n, need):
    if n < need:
        raise ValueError(f"the series has {n} step(s); this needs at least {need}")
    if n > _MAX_N:
        raise ValueError(f"the series has {n} steps; the library takes at most 2**31 - 1")
    return ctypes.c_int(n)


def _densities(f0, f1, need):
    f0, f1 = _vector(f0, "f0"), _vector(f1, "f1")
    if f0.shape != f1.shape:
        raise ValueError(f"f0 and f1 differ in length ({f0.size} and {f1.size})")
    return f0, f1, _length(f0.size, need)


def _trans_blocks(trans, n):
    """trans[t, j, k] (or one 2x2 matrix) as the library's blocks: element 4t + j + 2k."""
    t = _float64(trans, "trans")
    if t.shape == (2, 2):
        t = np.broadcast_to(t, (max(n - 1, 0), 2, 2))
    elif t.shape != (n - 1, 2, 2):
        raise ValueError(f"trans: expected shape (2, 2) or ({n - 1}, 2, 2) for {n} steps, "
                         f"got {t.shape}")
    return np.ascontiguousarray(t.transpose(0, 2, 1))


def _columns(x, name, n):
    """An (n, 2) state-column array in the library's layout (Fortran order)."""
    a = _float64(x, name)
    if a.shape != (n, 2):
        raise ValueError(f"{name}: expected shape ({n}, 2), got {a.shape}")
    return np.asfortranarray(a)


def _p(a):
    return a.ctypes.data_as(_dptr)


def _pair(x, name):
    v = _vector(x, name)
    if v.size != 2:
        raise ValueError(f"{name}: expected two values, got {v.size}")
    return v


def forward(f0, f1, trans, alpha0, scale0):
    """Scaled forward pass. alpha0 is row 0 of alpha and scale0 its scale factor, as the host
    chooses them. Returns (alpha (n, 2), scale (n,))."""
    f0, f1, n = _densities(f0, f1, 1)
    blocks = _trans_blocks(trans, n.value)
    a0 = _pair(alpha0, "alpha0")
    alpha = np.empty((n.value, 2), order="F")
    alpha[0] = a0
    scale = np.empty(n.value)
    scale[0] = float(scale0)
    _load().calAlpha(_p(alpha), _p(scale), _p(blocks), _p(f0), _p(f1), ctypes.byref(n))
    return alpha, scale


def backward(f0, f1, trans, scale, beta_last=(1.0, 1.0)):
    """Scaled backward pass with the forward scale factors. Returns beta (n, 2)."""
    f0, f1, n = _densities(f0, f1, 1)
    blocks = _trans_blocks(trans, n.value)
    scale = _vector(scale, "scale")
    if scale.size != n.value:
        raise ValueError(f"scale has {scale.size} values for {n.value} steps")
    beta = np.empty((n.value, 2), order="F")
    beta[-1] = _pair(beta_last, "beta_last")
    _load().calBeta(_p(beta), _p(scale), _p(blocks), _p(f0), _p(f1), ctypes.byref(n))
    return beta


def local_fdr(alpha, beta):
    """Local false discovery rate of every step from (n, 2) alpha and beta. Returns (n,)."""
    a = np.asarray(alpha)
    if a.ndim != 2:
        raise ValueError(f"alpha: expected shape (n, 2), got {a.shape}")
    n = _length(a.shape[0], 1)
    alpha, beta = _columns(alpha, "alpha", n.value), _columns(beta, "beta", n.value)
    lfdr = np.empty(n.value)
    _load().calLfdr(_p(alpha), _p(beta), _p(lfdr), ctypes.byref(n))
    return lfdr


def posterior(alpha, beta, trans, f0, f1):
    """Posterior state and pair probabilities. Returns (gamma (n-1, 2), xi (n-1, 2, 2)) with
    xi[t, j, k] the probability of state j at step t and state k at step t + 1."""
    f0, f1, n = _densities(f0, f1, 2)
    alpha, beta = _columns(alpha, "alpha", n.value), _columns(beta, "beta", n.value)
    blocks = _trans_blocks(trans, n.value)
    gamma = np.empty((n.value, 2), order="F")
    xi = np.empty((n.value - 1, 2, 2))
    _load().calGamma(_p(alpha), _p(beta), _p(blocks), _p(f0), _p(f1), _p(gamma), _p(xi),
                     ctypes.byref(n))
    return gamma[:-1], np.ascontiguousarray(xi.transpose(0, 2, 1))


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
    """A complete pass. init holds the two initial state probabilities. The host's part is fixed
    so that every binding gives the same bits: scale[0] = 1 / (init[0] f0[0] + init[1] f1[0]),
    alpha row 0 = (init[0] f0[0] scale[0], init[1] f1[0] scale[0]), beta row n-1 = (1, 1)."""
    f0, f1, n = _densities(f0, f1, 1)
    init = _pair(init, "init")
    blocks = _trans_blocks(trans, n.value)
    lib = _load()
    N = n.value
    u0, u1 = init[0] * f0[0], init[1] * f1[0]
    alpha = np.empty((N, 2), order="F")
    scale = np.empty(N)
    scale[0] = 1.0 / (u0 + u1)
    alpha[0, 0], alpha[0, 1] = u0 * scale[0], u1 * scale[0]
    lib.calAlpha(_p(alpha), _p(scale), _p(blocks), _p(f0), _p(f1), ctypes.byref(n))
    beta = np.empty((N, 2), order="F")
    beta[-1] = 1.0
    lib.calBeta(_p(beta), _p(scale), _p(blocks), _p(f0), _p(f1), ctypes.byref(n))
    lfdr = np.empty(N)
    lib.calLfdr(_p(alpha), _p(beta), _p(lfdr), ctypes.byref(n))
    gamma = np.empty((N, 2), order="F")
    xi = np.empty((max(N - 1, 0), 2, 2))
    lib.calGamma(_p(alpha), _p(beta), _p(blocks), _p(f0), _p(f1), _p(gamma), _p(xi),
                 ctypes.byref(n))
    return PassResult(alpha, beta, scale, lfdr, gamma[:-1],
                      np.ascontiguousarray(xi.transpose(0, 2, 1)), _loglik(scale))


def _log(x):
    return math.log(x) if x > 0 else (-math.inf if x == 0 else math.nan)


def _loglik(scale):
    """-sum(log(scale)): the C library's log of each factor, added in step order, so that the
    R binding (which does the same) gives the same bits."""
    logs = np.fromiter(map(_log, scale.tolist()), dtype=np.float64, count=scale.size)
    return -float(np.cumsum(logs)[-1])


def lis(lfdr, q):
    """Discoveries of the LIS procedure at level q: sort the lfdr ascending and reject the k
    smallest, k the largest index whose running mean is <= q. Returns a boolean mask."""
    lfdr = _vector(lfdr, "lfdr")
    q = float(q)
    if not 0.0 < q < 1.0:
        raise ValueError(f"q must lie in (0, 1), got {q}")
    if np.isnan(lfdr).any():
        raise ValueError("lfdr holds NaN; the procedure needs every step's value")
    order = np.argsort(lfdr, kind="stable")
    running = np.cumsum(lfdr[order]) / np.arange(1, lfdr.size + 1)
    passing = np.nonzero(running <= q)[0]
    k = passing[-1] + 1 if passing.size else 0
    mask = np.zeros(lfdr.size, dtype=bool)
    mask[order[:k]] = True
    return mask

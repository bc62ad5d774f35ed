"""The pass functions of quorvel: the four routines on densities the caller computed
(forward, backward, local_fdr, posterior), a complete pass through the engine
(forward_backward) and the LIS decisions (lis)."""
import ctypes

import numpy as np

from . import _engine
from ._convert import float64, scalar, vector
from ._record import Record

__all__ = ["forward_backward", "forward", "backward", "local_fdr", "posterior", "lis",
           "PassResult"]

_dptr = _engine.c_double_p


def _length(n, need):
    if n < need:
        raise ValueError(f"the series has {n} step(s); this needs at least {need}")
    return ctypes.c_int(n)


def _densities(f0, f1, need):
    f0, f1 = vector(f0, "f0"), vector(f1, "f1")
    if f0.shape != f1.shape:
        raise ValueError(f"f0 and f1 differ in length ({f0.size} and {f1.size})")
    return f0, f1, _length(f0.size, need)


def _transitions(trans, n):
    """trans as the library's blocks (element 4t + j + 2k) and how many matrices they hold: 1
    for one 2x2 matrix (also one broadcast along the moves, stride 0), else n - 1."""
    t = float64(trans, "trans")
    if t.shape == (2, 2) or (t.shape == (n - 1, 2, 2) and n > 1 and t.strides[0] == 0):
        return np.ascontiguousarray(t.reshape(-1, 2, 2)[0].T).reshape(4), 1
    if t.shape != (n - 1, 2, 2):
        raise ValueError(f"trans: expected shape (2, 2) or ({n - 1}, 2, 2) for {n} steps, "
                         f"got {t.shape}")
    # One copy whatever the strides (a block copy when t is contiguous), then the two
    # off-diagonal columns swapped in the copy: twice as fast as copying the transposed view,
    # whose inner axis of two defeats NumPy's block copy, and cheaper than reading them from a
    # strided t again.
    blocks = np.empty((n - 1, 4))
    blocks.reshape(n - 1, 2, 2)[...] = t
    upper = blocks[:, 1].copy()
    blocks[:, 1] = blocks[:, 2]
    blocks[:, 2] = upper
    return blocks.reshape(-1), n - 1


# The raw routines take no initial probabilities: a valid pair, so that the engine's check of
# a pass's inputs looks at the densities and the transitions only.
_NO_INIT = np.array([0.5, 0.5])


def _checked_blocks(f0, f1, trans, init, n, what):
    """The engine's check of a pass's inputs (quorvel_pass_check: densities finite and >= 0,
    transitions and initial probabilities probabilities), then the transitions laid out for
    every move."""
    blocks, matrices = _transitions(trans, n)
    err = _engine.new_error()
    status = _engine.engine().quorvel_pass_check(_p(f0), _p(f1), _p(blocks), matrices,
                                                 _p(init), n, ctypes.byref(err))
    if status != _engine.OK:
        _engine.raise_for(status, err, what)
    if matrices == 1:
        blocks = np.tile(blocks, max(n - 1, 0))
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


def forward(f0, f1, trans, alpha0, scale0):
    """Scaled forward pass. alpha0 is row 0 of alpha and scale0 its scale factor, as the host
    chooses them. Returns (alpha (n, 2), scale (n,)).

    Checks: f0 and f1 1-D real, of one length; the engine's checks of the densities (finite,
    >= 0) and of trans (2, 2) or (n-1, 2, 2), entries in [0, 1], rows summing to 1 within 1e-9;
    alpha0 two numbers; scale0 one."""
    f0, f1, n = _densities(f0, f1, 1)
    blocks = _checked_blocks(f0, f1, trans, _NO_INIT, n.value, "forward")
    a0 = _pair(alpha0, "alpha0")
    s0 = scalar(scale0, "scale0")
    alpha = np.empty((n.value, 2), order="F")
    alpha[0] = a0
    scale = np.empty(n.value)
    scale[0] = s0
    _engine.core().calAlpha(_p(alpha), _p(scale), _p(blocks), _p(f0), _p(f1), ctypes.byref(n))
    return alpha, scale


def backward(f0, f1, trans, scale, beta_last=(1.0, 1.0)):
    """Scaled backward pass with the forward scale factors. Returns beta (n, 2). Checks as
    forward's."""
    f0, f1, n = _densities(f0, f1, 1)
    blocks = _checked_blocks(f0, f1, trans, _NO_INIT, n.value, "backward")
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
    blocks = _checked_blocks(f0, f1, trans, _NO_INIT, n.value, "posterior")
    gamma = np.empty((n.value, 2), order="F")
    xi = np.empty((n.value - 1, 2, 2))
    _engine.core().calGamma(_p(alpha), _p(beta), _p(blocks), _p(f0), _p(f1), _p(gamma), _p(xi),
                            ctypes.byref(n))
    return gamma[:-1], xi.transpose(0, 2, 1)


class PassResult(Record):
    """The results of forward_backward: every array of the pass, and its log-likelihood."""
    __slots__ = {
        "alpha": "(n, 2) scaled forward probabilities (Fortran order)",
        "beta": "(n, 2) scaled backward probabilities",
        "scale": "(n,) scale factors: alpha row t summed to 1 after multiplying by scale[t]",
        "lfdr": "(n,) local false discovery rates, the posterior probability of the null",
        "gamma": "(n-1, 2) posterior state probabilities of steps 0 .. n-2",
        "xi": "(n-1, 2, 2) posterior pair probabilities, xi[t, j, k] indexed like trans",
        "loglik": "log-likelihood of the series, -sum(log(scale))",
    }


def forward_backward(f0, f1, trans, init):
    """A complete pass through the engine (quorvel_pass_checked: quorvel_pass, which fixes the
    host's part so that every front end gives the same bits, with its results tested for NaN
    and infinities): scale[0] = 1 / (init[0] f0[0] + init[1] f1[0]),
    alpha row 0 = (init[0] f0[0] scale[0], init[1] f1[0] scale[0]), beta row n-1 = (1, 1), and
    the log-likelihood -sum(log(scale)).

    Checks: f0 and f1 1-D real, of one length (1 .. 2**31 - 1), init two numbers; then the
    engine's (quorvel_pass_check): densities finite and never negative; trans (2, 2) or
    (n-1, 2, 2), every entry in [0, 1], every row summing to 1 within 1e-9; init in [0, 1],
    summing to 1 within 1e-9. A result that is not finite (a step no state can produce, or
    densities so extreme that products underflow or overflow) is refused with ValueError and
    the engine's diagnosis, as the R package refuses it: this call never returns NaN.

    gamma and xi are views (of the library's (n, 2) and block layouts), not copies."""
    f0, f1, n = _densities(f0, f1, 1)
    init = _pair(init, "init")
    N = n.value
    blocks = _checked_blocks(f0, f1, trans, init, N, "forward_backward")
    alpha = np.empty((N, 2), order="F")
    beta = np.empty((N, 2), order="F")
    scale = np.empty(N)
    lfdr = np.empty(N)
    gamma = np.empty((N, 2), order="F")
    xi = np.empty((max(N - 1, 0), 2, 2))
    loglik = ctypes.c_double()
    err = _engine.new_error()
    status = _engine.engine().quorvel_pass_checked(
        _p(f0), _p(f1), _p(blocks), _p(init), N, _p(alpha), _p(beta), _p(scale), _p(lfdr),
        _p(gamma), _p(xi), ctypes.byref(loglik), ctypes.byref(err))
    if status != _engine.OK:
        _engine.raise_for(status, err, "forward_backward")
    return PassResult(alpha=alpha, beta=beta, scale=scale, lfdr=lfdr, gamma=gamma[:-1],
                      xi=xi.transpose(0, 2, 1), loglik=loglik.value)


def lis(lfdr, q):
    """Discoveries of the LIS procedure at level q, decided by the engine (quorvel_decide), as
    quorvel.fit decides: q-value of a step = running mean of the sorted lfdr, made
    non-decreasing from the top, tied lfdr sharing one q-value; reject where q-value <= q.
    Returns a boolean mask. lfdr must be 1-D real; q one number. The engine checks both:
    every lfdr in [0, 1], q in (0, 1)."""
    lfdr = vector(lfdr, "lfdr", max_len=None)
    qv = scalar(q, "q")
    _engine.check_option(_engine.OPTION_Q, qv, "lis")
    reject = np.empty(lfdr.size, dtype=np.uint8)
    err = _engine.new_error()
    status = _engine.engine().quorvel_decide(_p(lfdr), lfdr.size, qv, None,
                                             reject.ctypes.data_as(_engine.c_uint8_p),
                                             ctypes.byref(err))
    if status != _engine.OK:
        _engine.raise_for(status, err, "lis")
    return reject.view(bool)

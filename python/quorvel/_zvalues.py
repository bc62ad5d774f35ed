"""z-values from summary statistics, converted by the engine (quorvel_z_from_p,
quorvel_z_from_effect) so that the same columns give the same z-values, bit for bit, as the
command line's --p/--sign, --beta/--se and --or/--se and R's quorvel_z_from_p and
quorvel_z_from_beta. The engine checks the values and names the first bad element.
"""
import ctypes

import numpy as np

from . import _engine
from ._convert import float64, scalar

EFFECT_BETA, EFFECT_RATIO = 0, 1   # QUORVEL_EFFECT_*


def _pair(a, b, names, what):
    """Two arrays of real numbers broadcast to one shape, flat and contiguous, and the shape."""
    x, y = float64(a, names[0]), float64(b, names[1])
    try:
        x, y = np.broadcast_arrays(x, y)
    except ValueError:
        raise ValueError(f"{what}: {names[0]} has shape {x.shape} and {names[1]} {y.shape}, "
                         "which do not broadcast to one shape") from None
    return np.ascontiguousarray(x).reshape(-1), np.ascontiguousarray(y).reshape(-1), x.shape


def _threads(threads, what):
    """threads as the engine takes it (None: 0, the cores this process may use), checked by the
    engine against its range."""
    if threads is None:
        return 0
    v = scalar(threads, "threads")
    _engine.check_option(_engine.OPTION_THREADS, v, what)
    return int(v)


def _convert(function, a, b, shape, scale, threads, what, rows=None):
    """The engine's conversion; rows: the input rows of the elements (when some were left
    out), named in a failure's message beside the engine's element number."""
    z = np.empty(a.size)
    err = _engine.new_error()
    status = getattr(_engine.engine(), function)(
        a.ctypes.data_as(_engine.c_double_p), b.ctypes.data_as(_engine.c_double_p), a.size, scale,
        threads, z.ctypes.data_as(_engine.c_double_p), ctypes.byref(err))
    if status != _engine.OK:
        if rows is not None and 0 <= err.index < len(rows):
            err.message = (_engine.error_message(err) +
                           f" (row {int(rows[err.index])} of the input)").encode()[:511]
        _engine.raise_for(status, err, what)
    return z.reshape(shape) if shape else float(z[0])


def _from_p(p, effect, scale, name, threads, what, rows=None):
    a, b, shape = _pair(p, effect, ("p", name), what)
    return _convert("quorvel_z_from_p", a, b, shape, scale, _threads(threads, what), what, rows)


def _from_effect(effect, se, scale, name, threads, what, rows=None):
    a, b, shape = _pair(effect, se, (name, "se"), what)
    return _convert("quorvel_z_from_effect", a, b, shape, scale, _threads(threads, what), what,
                    rows)


def z_from_p(p, sign=None, *, odds_ratio=None, threads=None):
    """The z-values of two-sided p-values: z = s * Phi^-1(1 - p/2), s the sign of the effect.

    p: p-values in (0, 1], accurate down to the smallest positive double (p = 5e-324 gives
    |z| = 38.485); p = 1 gives z = 0. sign: any effect whose sign is z's (beta, log odds ratio,
    z, or +1/-1); or odds_ratio=: ratios (> 0), whose side of 1 gives the sign. An effect of
    exactly 0 (a ratio of exactly 1) with p < 1 is refused: its z has no known sign. Arrays
    (or scalars) that broadcast to one shape; the result has that shape (a float for scalars).
    The quantile is the engine's (Wichura's AS 241 with its own log): the same bits as every
    other front end. threads: for long arrays (None or 0: the cores this process may use).
    Raises ValueError with the engine's message, naming the first bad element (flat index)."""
    if (sign is None) == (odds_ratio is None):
        raise ValueError("z_from_p: give the signs as sign= (an effect such as beta, or +1/-1) "
                         "or as odds_ratio=, one of the two")
    if sign is not None:
        return _from_p(p, sign, EFFECT_BETA, "sign", threads, "z_from_p")
    return _from_p(p, odds_ratio, EFFECT_RATIO, "odds_ratio", threads, "z_from_p")


def z_from_beta(beta, se, *, threads=None):
    """z = beta / se: an effect (regression coefficient, log odds ratio, difference) over its
    standard error. beta finite, se finite and > 0, |z| <= 1e100; arrays (or scalars) that
    broadcast to one shape. One IEEE division per element, in the engine: the same bits as the
    command line's --beta/--se. Raises ValueError naming the first bad element."""
    return _from_effect(beta, se, EFFECT_BETA, "beta", threads, "z_from_beta")


def z_from_or(odds_ratio, se, *, threads=None):
    """z = log(odds_ratio) / se, se the standard error of log(OR) (odds, risk or hazard
    ratios alike): ratios finite and > 0, se finite and > 0. The log is the engine's (within
    1 ulp, the same bits everywhere). Raises ValueError naming the first bad element."""
    return _from_effect(odds_ratio, se, EFFECT_RATIO, "odds_ratio", threads, "z_from_or")


def fit_sources(given):
    """The one combination of z-value arguments (names of those given) that fit takes:
    z; p with sign or odds_ratio; beta with se; odds_ratio with se. Refused otherwise."""
    names = sorted(k for k, v in given.items() if v is not None)
    if names in (["z"], ["p", "sign"], ["odds_ratio", "p"], ["beta", "se"], ["odds_ratio", "se"]):
        return names
    raise ValueError("fit: give the z-values as z=, or p= with sign= (or odds_ratio=), or beta= "
                     "with se=, or odds_ratio= with se= (got "
                     + (", ".join(names) if names else "none of them") + ")")


def fit_z(z, p, sign, beta, se, odds_ratio, threads, rows=None):
    """quorvel.fit's z-values: z itself, or converted from exactly one of (p, sign),
    (p, odds_ratio), (beta, se), (odds_ratio, se), errors worded as fit's (rows: the input
    rows of the elements, when some were left out). Returns (z, whether z was given as
    such)."""
    given = fit_sources(dict(z=z, p=p, sign=sign, beta=beta, se=se, odds_ratio=odds_ratio))
    if given == ["z"]:
        return z, True
    if given == ["p", "sign"]:
        return _from_p(p, sign, EFFECT_BETA, "sign", threads, "fit", rows), False
    if given == ["odds_ratio", "p"]:
        return _from_p(p, odds_ratio, EFFECT_RATIO, "odds_ratio", threads, "fit", rows), False
    if given == ["beta", "se"]:
        return _from_effect(beta, se, EFFECT_BETA, "beta", threads, "fit", rows), False
    return _from_effect(odds_ratio, se, EFFECT_RATIO, "odds_ratio", threads, "fit", rows), False


def look_like_p(z):
    """True when every z-value lies in [0, 1] (the engine's test, quorvel_z_look_like_p)."""
    return bool(_engine.engine().quorvel_z_look_like_p(z.ctypes.data_as(_engine.c_double_p),
                                                       z.size))

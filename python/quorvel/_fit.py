"""quorvel.fit: the whole job (EM fit, lfdr, q-values, LIS decisions) through the fit engine's
quorvel_fit, with the arguments checked and the results copied into NumPy arrays."""
import ctypes
import warnings
from dataclasses import dataclass, field
from typing import Any, List

import numpy as np

from . import _engine, _zvalues
from ._convert import float64, labels, positions, scalar


class QuorvelWarning(UserWarning):
    """A note on a fit that a reader of its results must be told (e.g. EM did not converge)."""


@dataclass
class Params:
    """One series' fitted parameters. trans[j, k]: from state j (0 null, 1 signal) to k."""
    init: np.ndarray       # (2,) initial state probabilities
    trans: np.ndarray      # (2, 2)
    null_mean: float
    null_sd: float
    weights: np.ndarray    # (L,) signal component weights
    means: np.ndarray      # (L,)
    sds: np.ndarray        # (L,)

    @classmethod
    def from_engine(cls, p):
        """From the engine's quorvel_params (a ctypes structure of quorvel._engine)."""
        L = p.components
        return cls(init=np.array(p.init[:]), trans=np.array([p.trans[0][:], p.trans[1][:]]),
                   null_mean=p.null_mean, null_sd=p.null_sd, weights=np.array(p.weight[:L]),
                   means=np.array(p.mean[:L]), sds=np.array(p.sd[:L]))


@dataclass
class SeriesFit:
    """A series' share of the fit: its parameters and the fit (its own, or the shared or pooled
    one) that it belongs to."""
    label: Any
    steps: int
    params: Params
    loglik: float
    bic: float
    iterations: int
    converged: bool
    notes: List[str] = field(default_factory=list)

    @classmethod
    def from_engine(cls, sf, label):
        """From the engine's quorvel_series_fit (a ctypes structure of quorvel._engine)."""
        return cls(label=label, steps=int(sf.steps), params=Params.from_engine(sf.params),
                   loglik=sf.loglik, bic=sf.bic, iterations=int(sf.iterations),
                   converged=bool(sf.converged), notes=_engine.note_texts(sf.notes))


@dataclass
class FitResult:
    """lfdr, qvalue and reject are in input order. params and fits are in series order (the
    order of first appearance of each label in `series`), labelled by `series`."""
    lfdr: np.ndarray
    qvalue: np.ndarray
    reject: np.ndarray      # bool
    series: list            # labels in series order
    params: List[Params]
    fits: List[SeriesFit]
    loglik: float           # summed over series in series order
    iterations: int         # the most EM iterations of any fit
    converged: bool         # every fit converged
    notes: list             # (label, text) for every note of every series
    rejected: int

    def __repr__(self):
        return (f"FitResult(steps={self.lfdr.size}, series={len(self.series)}, "
                f"rejected={self.rejected}, loglik={self.loglik!r}, "
                f"iterations={self.iterations}, converged={self.converged})")


_NULLS = {"theoretical": _engine.NULL_THEORETICAL, "empirical": _engine.NULL_EMPIRICAL}
_MODELS = {"per-series": _engine.MODEL_PER_SERIES, "shared": _engine.MODEL_SHARED}


def _choice(x, name, table):
    if not isinstance(x, str) or x not in table:
        raise ValueError(f"{name}: must be one of {', '.join(map(repr, table))}, got {x!r}")
    return table[x]


def _warn_notes(notes):
    """One warning per kind of note, naming the series it concerns (a few, then a count)."""
    by_text = {}
    for label, text in notes:
        by_text.setdefault(text, []).append(label)
    for text, labs in by_text.items():
        if labs == [None]:  # one unlabelled series
            warnings.warn(text, QuorvelWarning, stacklevel=3)
            continue
        shown = ", ".join(map(repr, labs[:5])) + (f" and {len(labs) - 5} more" if len(labs) > 5
                                                 else "")
        warnings.warn(f"{text}: series {shown}", QuorvelWarning, stacklevel=3)


def _option(option, x, name):
    """One option given as a number, checked by the engine against its range (the message is
    the engine's); returns it as a float."""
    v = scalar(x, name)
    _engine.check_option(option, v, "fit")
    return v


def _arguments(z, series, position, null, components, model, q, threads, tol, max_iter,
               default_threads):
    """fit's arguments converted for the engine, and its options checked by the engine in the
    engine's order (quorvel.dask.fit takes the same): (z, series codes, series names,
    positions (float64, or int64 for integers), options fields), threads=None giving
    default_threads. The values of z and position are the engine's to check, in the plan."""
    zz = float64(z, "z")
    if zz.ndim != 1:
        raise ValueError(f"z: expected a 1-D array, got shape {zz.shape}")
    zz = np.ascontiguousarray(zz)
    n = zz.size
    if n == 0:
        raise ValueError("z: no values")
    if series is not None:
        codes, names = labels(series, "series", n)
    else:
        codes, names = None, [None]
    if position is not None:
        pos = positions(position, "position")
        if pos.ndim != 1:
            raise ValueError(f"position: expected a 1-D array, got shape {pos.shape}")
        if pos.size != n:
            raise ValueError(f"position: {pos.size} values for {n} z-values")
        pos = np.ascontiguousarray(pos)
    else:
        pos = None
    null_model = _choice(null, "null", _NULLS)
    if isinstance(components, str):
        if components != "auto":
            raise ValueError(f"components: a number of components or 'auto', got {components!r}")
        components = _engine.AUTO_COMPONENTS
    comps = int(_option(_engine.OPTION_COMPONENTS, components, "components"))
    model_code = _choice(model, "model", _MODELS)
    qv = _option(_engine.OPTION_Q, q, "q")
    tolv = _option(_engine.OPTION_TOL, tol, "tol")
    iters = int(_option(_engine.OPTION_MAX_ITER, max_iter, "max_iter"))
    nthreads = default_threads if threads is None else \
        int(_option(_engine.OPTION_THREADS, threads, "threads"))
    fields = (null_model, comps, model_code, qv, tolv, iters, nthreads)
    return zz, codes, names, pos, fields


def _raise(status, err, names, codes, what="fit"):
    """An engine failure as quorvel.fit raises it, the series named by its label."""
    label = names[err.series] if codes is not None and 0 <= err.series < len(names) else None
    _engine.raise_for(status, err, what, label)


def _collect(lib, res, names):
    """A quorvel_result as a FitResult (freed here), and the notes to warn about."""
    warned_mask = _engine.notes()[1]
    try:
        steps = lib.quorvel_result_steps(res)
        lfdr = np.ctypeslib.as_array(lib.quorvel_result_lfdr(res), shape=(steps,)).copy()
        qvalue = np.ctypeslib.as_array(lib.quorvel_result_qvalue(res), shape=(steps,)).copy()
        reject = np.ctypeslib.as_array(lib.quorvel_result_reject(res),
                                       shape=(steps,)).astype(bool)
        count = lib.quorvel_result_series_count(res)
        fits, all_notes, warned = [], [], []
        sf = _engine.quorvel_series_fit()
        for s in range(count):
            status = lib.quorvel_result_series(res, s, ctypes.byref(sf))
            if status != _engine.OK:
                raise RuntimeError(f"fit: the engine gave no fit for series {s} of {count}")
            fit_s = SeriesFit.from_engine(sf, names[s] if s < len(names) else s)
            all_notes += [(fit_s.label, t) for t in fit_s.notes]
            warned += [(fit_s.label, t) for t in _engine.note_texts(sf.notes & warned_mask)]
            fits.append(fit_s)
        loglik = lib.quorvel_result_loglik(res)
        rejected = int(lib.quorvel_result_rejected(res))
    finally:
        lib.quorvel_result_free(res)
    result = FitResult(lfdr=lfdr, qvalue=qvalue, reject=reject, series=list(names),
                       params=[f.params for f in fits], fits=fits, loglik=loglik,
                       iterations=max(f.iterations for f in fits) if fits else 0,
                       converged=all(f.converged for f in fits), notes=all_notes,
                       rejected=rejected)
    return result, warned


def fit(z=None, series=None, position=None, null="theoretical", components=2, model="per-series",
        q=0.1, threads=None, tol=1e-8, max_iter=500, *, p=None, sign=None, beta=None, se=None,
        odds_ratio=None):
    """Fit the two-state model (normal null, normal-mixture signal) to the z-values by EM and
    return every step's lfdr, q-value and decision at FDR level q, with the parameters.

    z: real numbers (NumPy array, list, pandas Series, ...), finite, |z| <= 1e100. Or, in its
        place, summary statistics that the engine converts (as quorvel.z_from_p, z_from_beta
        and z_from_or do): p= two-sided p-values with sign= (an effect whose sign is z's:
        beta, log odds ratio, +1/-1) or odds_ratio=; or beta= with se=; or odds_ratio= with
        se= (the standard error of log OR). A z whose every value lies in [0, 1] is warned
        about (QuorvelWarning): p-values given as z-values.
    series: one label per step (numbers or strings, any hashable values), or None for a single
        series; series are numbered in order of first appearance.
    position: one real number per step ordering the steps within their series (ties keep input
        order), or None for input order. Integers (NumPy or pandas integer dtypes, Python ints)
        are compared exactly as 64-bit integers, so that nanosecond timestamps, which doubles
        cannot tell apart beyond 2**53, keep their order.
    null: "theoretical" (N(0, 1)) or "empirical" (N(mu0, sd0^2) fitted).
    components: signal components, 1 .. 10, or "auto" (also 0: 1 .. 5 chosen by BIC).
    model: "per-series" (each series its own parameters) or "shared" (one set for all).
    q: FDR level in (0, 1). threads: worker threads, 1 .. 1024 (None or 0: the cores this
    process may use). tol: relative change of the log-likelihood that stops EM, in (0, 0.01].
    max_iter: at most this many EM iterations per fit, 1 .. 1000000. The ranges are the
    engine's (quorvel_option_bounds), the same in every front end.

    Notes of the engine (no convergence, parameters on bounds, pooled short series, ...) are
    issued as QuorvelWarning and kept in result.notes. Engine errors raise ValueError (or
    MemoryError) with the engine's message. Ctrl-C (SIGINT) during the fit stops the engine
    within a fraction of a second and raises KeyboardInterrupt; nothing is returned.
    """
    z, given_z = _zvalues.fit_z(z, p, sign, beta, se, odds_ratio, threads)
    zz, codes, names, pos, fields = _arguments(z, series, position, null, components, model, q,
                                                threads, tol, max_iter, default_threads=0)
    if given_z and _zvalues.look_like_p(zz):
        warnings.warn("every z-value lies in [0, 1]: are these p-values? Give them as p= with "
                      "sign= (an effect such as beta, or +1/-1), or effects as beta= with se=",
                      QuorvelWarning, stacklevel=2)
    lib = _engine.engine()
    opt = _engine.options(*fields)
    res = _engine.result_p()
    err = _engine.new_error()
    whole = pos is not None and pos.dtype == np.int64
    entry, pos_p = (lib.quorvel_fit_i64, _engine.c_int64_p) if whole else \
        (lib.quorvel_fit, _engine.c_double_p)
    status, interrupt = _engine.interruptible(lambda: entry(
        zz.ctypes.data_as(_engine.c_double_p), zz.size,
        None if codes is None else codes.ctypes.data_as(_engine.c_int32_p),
        None if pos is None else pos.ctypes.data_as(pos_p),
        ctypes.byref(opt), ctypes.byref(res), ctypes.byref(err)), opt)
    if interrupt is not None:
        if status == _engine.OK:  # it ended as the interrupt came: the result is dropped
            lib.quorvel_result_free(res)
        raise interrupt
    if status != _engine.OK:
        _raise(status, err, names, codes)
    result, warned = _collect(lib, res, names)
    if warned:
        _warn_notes(warned)
    return result

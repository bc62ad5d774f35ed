"""quorvel.fit: the whole job (EM fit, lfdr, q-values, LIS decisions) through the fit engine's
quorvel_fit, with the arguments checked and the results copied into NumPy arrays."""
import ctypes
import warnings
from dataclasses import dataclass, field
from typing import Any, List

import numpy as np

from . import _engine
from ._convert import float64, labels, scalar


class QuorvelWarning(UserWarning):
    """A note on a fit that a reader of its results must be told (e.g. EM did not converge)."""


@dataclass
class Params:
    """One series' fitted parameters. trans[j, k]: from state j (0 null, 1 signal) to k.

    The null: null_df 0 is N(null_mean, null_sd^2) with independent steps (the theoretical null
    is N(0, 1)); null_df > 0 the estimated null, a Student t with null_df degrees of freedom,
    scale null_sd and centre null_mean + null_rho (z[t-1] - null_mean) given the previous
    z-value (on a series' first step null_mean, scale null_sd; on later steps the scale is
    null_sd sqrt(1 - null_rho^2)). No components (empty weights): the no-signal model won,
    every lfdr is 1 (init (1, 0), trans the identity)."""
    init: np.ndarray       # (2,) initial state probabilities
    trans: np.ndarray      # (2, 2)
    null_mean: float
    null_sd: float
    null_df: float
    null_rho: float
    weights: np.ndarray    # (L,) signal component weights
    means: np.ndarray      # (L,)
    sds: np.ndarray        # (L,)

    @classmethod
    def from_engine(cls, p):
        """From the engine's quorvel_params (a ctypes structure of quorvel._engine)."""
        L = p.components
        return cls(init=np.array(p.init[:]), trans=np.array([p.trans[0][:], p.trans[1][:]]),
                   null_mean=p.null_mean, null_sd=p.null_sd, null_df=p.null_df,
                   null_rho=p.null_rho, weights=np.array(p.weight[:L]),
                   means=np.array(p.mean[:L]), sds=np.array(p.sd[:L]))

    @property
    def null(self):
        """The null's parameters by name: {"mean", "sd"}, and "df" and "rho" where the null is
        the estimated t (null_df > 0)."""
        out = {"mean": self.null_mean, "sd": self.null_sd}
        if self.null_df > 0:
            out.update(df=self.null_df, rho=self.null_rho)
        return out

    @property
    def signal(self):
        """The signal's components, [{"weight", "mean", "sd"}, ...] (empty: no signal)."""
        return [{"weight": w, "mean": m, "sd": s}
                for w, m, s in zip(self.weights.tolist(), self.means.tolist(), self.sds.tolist())]


@dataclass
class SeriesFit:
    """A series' share of the fit: its parameters and the fit (its own, or the shared or pooled
    one) that it belongs to. no_signal_bic: the BIC of the no-signal model on the same steps.
    Under the theoretical null, null_check holds the null (mean, sd, df, rho) of the same model
    refitted with the empirical null and null_check_bic that fit's BIC (the check behind the
    note that the z-values do not look N(0, 1)); under the empirical null both are 0."""
    label: Any
    steps: int
    params: Params
    loglik: float
    bic: float
    iterations: int
    converged: bool
    notes: List[str] = field(default_factory=list)
    no_signal_bic: float = 0.0
    null_check: tuple = (0.0, 0.0, 0.0, 0.0)
    null_check_bic: float = 0.0
    e_steps: int = 0        # E-steps (passes over the data) of the fit, every model it tried

    @classmethod
    def from_engine(cls, sf, label):
        """From the engine's quorvel_series_fit (a ctypes structure of quorvel._engine)."""
        return cls(label=label, steps=int(sf.steps), params=Params.from_engine(sf.params),
                   loglik=sf.loglik, bic=sf.bic, iterations=int(sf.iterations),
                   converged=bool(sf.converged), notes=_engine.note_texts(sf.notes, sf),
                   no_signal_bic=sf.no_signal_bic, null_check=tuple(sf.null_check[:]),
                   null_check_bic=sf.null_check_bic, e_steps=int(sf.e_steps))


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
               default_threads, accelerate=True):
    """fit's arguments converted for the engine, and its options checked by the engine in the
    engine's order (quorvel.dask.fit takes the same): (z, series codes, series names,
    positions, options fields), threads=None giving default_threads. The values of z and
    position are the engine's to check, in the plan."""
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
        pos = float64(position, "position")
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
    if not isinstance(accelerate, (bool, np.bool_)):
        raise ValueError(f"accelerate: True or False, got {accelerate!r}")
    fields = (null_model, comps, model_code, qv, tolv, iters, nthreads, int(bool(accelerate)))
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
            warned += [(fit_s.label, t) for t in _engine.note_texts(sf.notes & warned_mask, sf)]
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


def fit(z, series=None, position=None, null="empirical", components=2, model="shared",
        q=0.1, threads=None, tol=1e-8, max_iter=500, accelerate=True):
    """Fit the two-state model (a null, a normal-mixture signal) to the z-values by EM and
    return every step's lfdr, q-value and decision at FDR level q, with the parameters.

    z: real numbers (NumPy array, list, pandas Series, ...), finite, |z| <= 1e100.
    series: one label per step (numbers or strings, any hashable values), or None for a single
        series; series are numbered in order of first appearance.
    position: one real number per step ordering the steps within their series (ties keep input
        order), or None for input order.
    null: "empirical" (estimated: a Student t with its centre, scale, degrees of freedom and a
        lag-1 dependence on the previous z-value) or "theoretical" (N(0, 1), independent steps;
        a check refits with the empirical null and warns when the z-values contradict N(0, 1)).
    components: signal components, 1 .. 10, or "auto" (also 0: 1 .. 5 chosen by BIC). The
        no-signal model competes with them by BIC in every fit: when it wins, every lfdr is 1.
    model: "shared" (one set of parameters for all series) or "per-series" (each series its
        own, every safeguard applied to each fit).
    q: FDR level in (0, 1). threads: worker threads, 1 .. 1024 (None or 0: the cores this
    process may use). tol: relative change of the log-likelihood that stops EM, in (0, 0.01].
    max_iter: at most this many EM iterations per fit, 1 .. 1000000. The ranges are the
    engine's (quorvel_option_bounds), the same in every front end. accelerate: True (EM
    accelerated by extrapolation, never lowering the likelihood) or False (plain EM).

    Notes of the engine (no convergence, no evidence of signal, a null that is not N(0, 1),
    parameters on bounds, pooled short series, ...) are kept in result.notes; those that
    question the fit (the engine's QUORVEL_NOTES_WARNED) are issued as QuorvelWarning. Engine errors raise ValueError (or
    MemoryError) with the engine's message. Ctrl-C (SIGINT) during the fit stops the engine
    within a fraction of a second and raises KeyboardInterrupt; nothing is returned.
    """
    zz, codes, names, pos, fields = _arguments(z, series, position, null, components, model, q,
                                                threads, tol, max_iter, default_threads=0,
                                                accelerate=accelerate)
    lib = _engine.engine()
    opt = _engine.options(*fields)
    res = _engine.result_p()
    err = _engine.new_error()
    status, interrupt = _engine.interruptible(lambda: lib.quorvel_fit(
        zz.ctypes.data_as(_engine.c_double_p), zz.size,
        None if codes is None else codes.ctypes.data_as(_engine.c_int32_p),
        None if pos is None else pos.ctypes.data_as(_engine.c_double_p),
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

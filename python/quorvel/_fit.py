"""quorvel.fit: the whole job (EM fit, lfdr, q-values, LIS decisions) through the fit engine's
quorvel_fit: the arguments (arrays, or a DataFrame's columns) converted, rows with missing
values left out on request, and the results copied into a FitResult."""
import ctypes
import math
import sys
import time
import warnings
from collections.abc import Hashable

import numpy as np

from . import _engine, _zvalues
from ._convert import float64, labels, positions, scalar
from ._result import FitResult, Null, Params, SeriesFit


class QuorvelWarning(UserWarning):
    """A note on a fit that a reader of its results must be told (e.g. EM did not converge)."""


_NULLS = {"theoretical": _engine.NULL_THEORETICAL, "empirical": _engine.NULL_EMPIRICAL}
_MODELS = {"per-series": _engine.MODEL_PER_SERIES, "shared": _engine.MODEL_SHARED}
_SPACINGS = {"steps": _engine.SPACING_STEPS, "position": _engine.SPACING_POSITION}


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


# The arguments that give the z-values, in the order fit takes them.
_SOURCES = ("z", "p", "sign", "beta", "se", "odds_ratio")


def _is_pandas(x):
    return type(x).__module__.startswith("pandas")


def _is_frame(x):
    return _is_pandas(x) and hasattr(x, "columns") and getattr(x, "ndim", 0) == 2


def _column(frame, x, name):
    """An argument given with a DataFrame: a string names a column (refused when there is none
    of that name); another hashable value names one when the frame has it, else it passes on
    as it is (sign=1, say), as does an array."""
    if x is None or not isinstance(x, Hashable):
        return x
    try:
        there = x in frame.columns
    except TypeError:
        there = False
    if there:
        return frame[x]
    if isinstance(x, str):
        like = [c for c in frame.columns if isinstance(c, str)
                and c.strip().casefold() == x.strip().casefold()]
        hint = f" (did you mean {like[0]!r}?)" if like else ""
        shown = ", ".join(map(repr, list(frame.columns)[:12])) + \
            (", ..." if len(frame.columns) > 12 else "")
        raise ValueError(f"{name}: the data frame has no column {x!r}{hint}; its columns: {shown}")
    return x


def _resolve(data, given):
    """The arguments by name with the DataFrame's columns in place of their names, and the
    index of the steps (the DataFrame's, or that of a pandas Series of z-values; else None)."""
    if data is not None and _is_frame(data):
        out = {k: _column(data, v, k) for k, v in given.items()}
        if all(out[k] is None for k in _SOURCES):
            if "z" not in data.columns:
                raise ValueError("fit: the data frame has no column 'z': name the z-values' column "
                                 "as z=, or give p= with sign=, beta= with se=, odds_ratio= with "
                                 "se= or p=")
            out["z"] = data["z"]
        return out, data.index
    for k, v in given.items():
        if isinstance(v, str) and k != "series":
            raise ValueError(f"{k}: {v!r} names a column, but no DataFrame was given: "
                             f"quorvel.fit(df, {k}={v!r}, ...)")
    out = dict(given)
    if data is not None:
        if given["z"] is not None:
            raise ValueError("fit: the z-values are given twice, as the first argument and as z=")
        out["z"] = data
    index = None
    for k in ("z", "p", "beta", "odds_ratio"):
        v = out[k]
        if _is_pandas(v) and getattr(v, "ndim", 0) == 1 and hasattr(v, "index"):
            index = v.index
            break
    return out, index


class _Study:
    """fit's inputs as the engine takes them: z (the rows fitted, contiguous float64), series
    codes (int32, every code used, or None) and their labels, positions (float64, or int64
    for integers; or None); and what it
    takes to put the results back: n rows in all, kept (the rows fitted, or None for all), the
    index of the steps and the series column (its name and values) for to_frame."""

    def __init__(self, z, codes, names, position, n, kept, index, series_column, given_z):
        self.z, self.codes, self.names, self.position = z, codes, names, position
        self.n, self.kept, self.index, self.series_column = n, kept, index, series_column
        self.given_z = given_z


def _missing_rows(sources):
    """missing='drop': the z-value arguments as float64 (pd.NA and None read as NaN), cut to the
    rows where none is NaN. Returns (the arguments, the rows kept or None for all, n)."""
    arrays = {k: float64(v, k, na=True) for k, v in sources.items()}
    try:
        shaped = np.broadcast_arrays(*arrays.values())
    except ValueError:
        raise ValueError("fit: " + " and ".join(f"{k} (shape {a.shape})" for k, a in arrays.items())
                         + " do not broadcast to one shape") from None
    shape = shaped[0].shape
    if len(shape) != 1:
        first = next(iter(arrays))
        raise ValueError(f"{first}: expected a 1-D array, got shape {shape}")
    bad = np.zeros(shape, dtype=bool)
    for a in shaped:
        bad |= np.isnan(a)
    if not bad.any():
        return arrays, None, shape[0]
    kept = np.flatnonzero(~bad)
    if kept.size == 0:
        raise ValueError(f"fit: every one of the {shape[0]} rows has a missing value; nothing "
                         "to fit")
    return {k: a[kept] for k, a in zip(arrays, shaped)}, kept, shape[0]


def _study(data, z=None, p=None, sign=None, beta=None, se=None, odds_ratio=None, series=None,
           position=None, missing="error", threads=None):
    """fit's data converted for the engine (a _Study). The values of z and position are the
    engine's to check, in the plan; a z-value that is NaN is a missing value for
    missing='drop' and an error otherwise."""
    if missing not in ("error", "drop"):
        raise ValueError(f"missing: must be 'error' or 'drop', got {missing!r}")
    given = dict(z=z, p=p, sign=sign, beta=beta, se=se, odds_ratio=odds_ratio, series=series,
                 position=position)
    cols, index = _resolve(data, given)
    sources = {k: cols[k] for k in _SOURCES if cols[k] is not None}
    kept, n = None, None
    if missing == "drop":
        _zvalues.fit_sources(sources)
        sources, kept, n = _missing_rows(sources)
    z, given_z = _zvalues.fit_z(**{k: sources.get(k) for k in _SOURCES}, threads=threads,
                                rows=kept)
    zz = float64(z, "z")
    if zz.ndim != 1:
        raise ValueError(f"z: expected a 1-D array, got shape {zz.shape}")
    zz = np.ascontiguousarray(zz)
    if n is None:
        n = zz.size
    if n == 0:
        raise ValueError("z: no values")
    series, position = cols["series"], cols["position"]
    series_column = None
    if series is not None:
        codes, names = labels(series, "series", n)
        if _is_pandas(series) and getattr(series, "ndim", 0) == 1:
            series_column = (series.name if series.name is not None else "series", series)
        if kept is not None:
            codes = codes[kept]
            used = np.bincount(codes, minlength=len(names)) > 0
            if not used.all():  # series left without rows: the engine wants every code used
                codes = (np.cumsum(used) - 1)[codes].astype(np.int32)
                names = [name for name, u in zip(names, used) if u]
        codes = np.ascontiguousarray(codes, dtype=np.int32)
    else:
        codes, names = None, [None]
    if position is not None:
        pos = positions(position, "position", kept)
        if pos.ndim != 1:
            raise ValueError(f"position: expected a 1-D array, got shape {pos.shape}")
        if pos.size != n:
            raise ValueError(f"position: {pos.size} values for {n} z-values")
        pos = np.ascontiguousarray(pos if kept is None else pos[kept])
    else:
        pos = None
    if index is not None and len(index) != n:
        index = None
    return _Study(zz, codes, names, pos, n, kept, index, series_column, given_z)


def _fields(null, components, model, q, threads, tol, max_iter, default_threads, accelerate=True,
            spacing="steps"):
    """fit's options checked by the engine in the engine's order, as quorvel_options' fields
    (quorvel.dask.fit takes the same), threads=None giving default_threads."""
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
    return (null_model, comps, model_code, qv, tolv, iters, nthreads, int(bool(accelerate)),
            _choice(spacing, "spacing", _SPACINGS))


def _arguments(z, series, position, null, components, model, q, threads, tol, max_iter,
               default_threads, accelerate=True):
    """(z, series codes, series names, positions, options fields) of a fit of z-values."""
    st = _study(None, z=z, series=series, position=position, threads=threads)
    fields = _fields(null, components, model, q, threads, tol, max_iter, default_threads,
                     accelerate)
    return st.z, st.codes, st.names, st.position, fields


def _raise(status, err, study, what="fit"):
    """An engine failure as quorvel.fit raises it, the series named by its label, the row by
    its place in the input when rows were left out."""
    names, codes = study.names, study.codes
    label = names[err.series] if codes is not None and 0 <= err.series < len(names) else None
    if 0 <= err.index < study.z.size:
        if study.kept is not None:
            extra = f" (row {int(study.kept[err.index])} of the input)"
        elif status == _engine.E_INPUT and math.isnan(study.z[err.index]):
            extra = "; missing='drop' leaves rows with missing values out of the fit"
        else:
            extra = ""
        if extra:
            err.message = (_engine.error_message(err) + extra).encode()[:511]
    _engine.raise_for(status, err, what, label)


def _collect(lib, res, study, null_code):
    """A quorvel_result as a FitResult (freed here), and the notes to warn about (null_code:
    the fit's null model, for the theoretical null's check)."""
    warned_mask = _engine.notes()[1]
    names = study.names
    try:
        steps = lib.quorvel_result_steps(res)
        lfdr = np.ctypeslib.as_array(lib.quorvel_result_lfdr(res), shape=(steps,)).copy()
        qvalue = np.ctypeslib.as_array(lib.quorvel_result_qvalue(res), shape=(steps,)).copy()
        reject = np.ctypeslib.as_array(lib.quorvel_result_reject(res),
                                       shape=(steps,)).astype(bool)
        count = lib.quorvel_result_series_count(res)
        raw = []
        sf = _engine.quorvel_series_fit()
        for s in range(count):
            status = lib.quorvel_result_series(res, s, ctypes.byref(sf))
            if status != _engine.OK:
                raise RuntimeError(f"fit: the engine gave no fit for series {s} of {count}")
            raw.append(_engine.quorvel_series_fit.from_buffer_copy(sf))
        loglik = lib.quorvel_result_loglik(res)
        bic = lib.quorvel_result_bic(res)
        rejected = int(lib.quorvel_result_rejected(res))
        top = lib.quorvel_result_largest_rejected(res)
        by_series = [int(lib.quorvel_result_series_rejected(res, s)) for s in range(count)]
        largest = [lib.quorvel_result_series_largest_rejected(res, s) for s in range(count)]
    finally:
        lib.quorvel_result_free(res)
    fits, all_notes, warned = [], [], []
    theoretical = null_code == _engine.NULL_THEORETICAL
    for s, f in enumerate(raw):
        label = names[s] if s < len(names) else s
        notes = _engine.note_texts(f.notes, f)
        fits.append(SeriesFit(label=label, steps=int(f.steps), rejected=by_series[s],
                              largest_lfdr_rejected=largest[s],
                              params=Params.from_engine(f.params), loglik=f.loglik, bic=f.bic,
                              iterations=int(f.iterations), converged=bool(f.converged),
                              notes=notes, no_signal_bic=f.no_signal_bic,
                              null_check=Null.from_check(f) if theoretical else None,
                              null_check_bic=f.null_check_bic if theoretical else None,
                              e_steps=int(f.e_steps)))
        all_notes += [t if label is None else f"series {label}: {t}" for t in notes]
        warned += [(label, t) for t in _engine.note_texts(f.notes & warned_mask, f)]
    if study.kept is not None:  # back in place: the rows left out get NaN and False
        full = np.full(study.n, np.nan)
        full[study.kept] = lfdr
        lfdr = full
        full = np.full(study.n, np.nan)
        full[study.kept] = qvalue
        qvalue = full
        full = np.zeros(study.n, dtype=bool)
        full[study.kept] = reject
        reject = full
    result = FitResult(lfdr=lfdr, qvalue=qvalue, reject=reject, rejected=rejected,
                       largest_lfdr_rejected=top, loglik=loglik, bic=bic,
                       iterations=max(f.iterations for f in fits) if fits else 0,
                       e_steps=max(f.e_steps for f in fits) if fits else 0,
                       converged=all(f.converged for f in fits), notes=all_notes,
                       series=list(names), fits=fits, params=[f.params for f in fits],
                       _index=study.index, _series_column=study.series_column)
    return result, warned


class _Progress:
    """The engine's progress callback: one line on standard error, redrawn at most ten times a
    second and cleared at the end; or the caller's function of (series_done, series_total,
    iteration, loglik). An exception in it cancels the fit and is raised by fit."""

    def __init__(self, report):
        self.fn = report if callable(report) else None
        self.shown, self.last, self.width, self.error = False, 0.0, 0, None
        self.callback = _engine.progress_fn(self._call)

    def _call(self, _context, done, total, iteration, loglik):
        if self.error is not None:
            return
        try:
            if self.fn is not None:
                self.fn(int(done), int(total), int(iteration), float(loglik))
                return
            now = time.monotonic()
            if now - self.last < 0.1:
                return
            self.last = now
            # A fit over many series at once (shared) reports its iterations with no series
            # done; series fitted one by one report each as it ends.
            if done == 0:
                line = f"EM iteration {iteration}, log-likelihood {loglik:.6f}"
            else:
                line = f"fitting: {done} of {total} series done"
            self.width = max(self.width, len(line))
            sys.stderr.write("\r" + line.ljust(self.width))
            sys.stderr.flush()
            self.shown = True
        except BaseException as e:  # raised by fit once the engine has stopped
            self.error = e

    def clear(self):
        if self.shown:
            sys.stderr.write("\r" + " " * self.width + "\r")
            sys.stderr.flush()
            self.shown = False


def fit(data=None, series=None, position=None, null="empirical", components=2,
        model="shared", q=0.1, threads=None, tol=1e-8, max_iter=500, *, z=None, p=None,
        sign=None, beta=None, se=None, odds_ratio=None, missing="error", progress=False,
        accelerate=True, spacing="steps"):
    """Fit the two-state model (a null, a normal-mixture signal) to the z-values by EM and
    return every step's lfdr, q-value and decision at FDR level q, with the parameters
    (a FitResult; result.to_frame() and result.series_table() give DataFrames).

    data: the z-values (NumPy array, list, pandas Series, ...; or as z=), or a pandas DataFrame
        whose columns z=, series=, position=, p=, sign=, beta=, se= and odds_ratio= name
        (z defaults to the column 'z'); quorvel.fit(df, series="chrom", position="pos").
    z: real numbers, finite, |z| <= 1e100. Or, in its place, summary statistics that the
        engine converts (as quorvel.z_from_p, z_from_beta and z_from_or do): p= two-sided
        p-values with sign= (an effect whose sign is z's: beta, log odds ratio, +1/-1) or
        odds_ratio=; or beta= with se=; or odds_ratio= with se= (the standard error of log
        OR). A z whose every value lies in [0, 1] is warned about (QuorvelWarning): p-values
        given as z-values.
    series: one label per step (numbers or strings, any hashable values), or None for a single
        series; series are numbered in order of first appearance.
    position: one real number per step ordering the steps within their series (ties keep input
        order), or None for input order. Integers (NumPy or pandas integer dtypes, Python ints)
        are compared exactly as 64-bit integers, so that nanosecond timestamps, which doubles
        cannot tell apart beyond 2**53, keep their order.
    null: "empirical" (estimated: a Student t with its centre, scale, degrees of freedom and a
        lag-1 dependence on the previous z-value) or "theoretical" (N(0, 1), independent steps;
        a check refits with the empirical null and warns when the z-values contradict N(0, 1)).
    components: signal components, 1 .. 10, or "auto" (also 0: 1 .. 5 chosen by BIC). The
        no-signal model competes with them by BIC in every fit: when it wins, every lfdr is 1.
    model: "shared" (one set of parameters for all series) or "per-series" (each series its
        own, every safeguard applied to each fit).
    spacing: "steps" (one chance of switching state per step) or "position" (needs position:
        the state follows a continuous-time chain along the positions, neighbours far apart
        depending less; params.rates holds its rates per position unit, params.mean_runs the
        mean null and signal run lengths).
    q: FDR level in (0, 1). threads: worker threads, 1 .. 1024 (None or 0: the cores this
    process may use). tol: relative change of the log-likelihood that stops EM, in (0, 0.01].
    max_iter: at most this many EM iterations per fit, 1 .. 1000000. The ranges are the
    engine's (quorvel_option_bounds), the same in every front end.
    accelerate: True (the default: EM accelerated by extrapolation, its accepted points
        monotone; a third of plain EM's E-steps where plain EM crawls, some four fifths where
        it converges in a few dozen) or False (plain EM, one EM step per iteration, as before
        acceleration was the default).
    missing: "error" (the default: a NaN z-value is refused by the engine) or "drop": rows
        whose z-value (or p, sign, beta, se, odds_ratio) is NaN or pd.NA are left out of the
        fit, as the command line's --missing drop does; they get NaN lfdr and q-value and
        reject False, in place. Their labels are still numbered (a series all of whose rows
        are left out is no series of the fit).
    progress: True shows the fit's progress on one line of standard error (series done, EM
        iteration), cleared at the end; or a function called as f(series_done, series_total,
        iteration, loglik): after each EM iteration of a shared fit (series_done 0), after
        each series of a per-series fit (with that series' iterations and log-likelihood).

    Notes of the engine (no convergence, no evidence of signal, a null that is not N(0, 1),
    parameters on bounds, pooled short series, ...) are kept in result.notes; those that
    question the fit (the engine's QUORVEL_NOTES_WARNED) are issued as QuorvelWarning. Engine errors raise ValueError (or
    MemoryError) with the engine's message. Ctrl-C (SIGINT) during the fit stops the engine
    within a fraction of a second and raises KeyboardInterrupt; nothing is returned.
    """
    study = _study(data, z=z, p=p, sign=sign, beta=beta, se=se, odds_ratio=odds_ratio,
                   series=series, position=position, missing=missing, threads=threads)
    fields = _fields(null, components, model, q, threads, tol, max_iter, default_threads=0,
                     accelerate=accelerate, spacing=spacing)
    zz, codes, pos = study.z, study.codes, study.position
    if study.given_z and _zvalues.look_like_p(zz):
        warnings.warn("every z-value lies in [0, 1]: are these p-values? Give them as p= with "
                      "sign= (an effect such as beta, or +1/-1), or effects as beta= with se=",
                      QuorvelWarning, stacklevel=2)
    lib = _engine.engine()
    opt = _engine.options(*fields)
    shown = None
    if progress is not False and progress is not None:
        shown = _Progress(progress)
        opt.progress = shown.callback
    res = _engine.result_p()
    err = _engine.new_error()
    whole = pos is not None and pos.dtype == np.int64
    entry, pos_p = (lib.quorvel_fit_i64, _engine.c_int64_p) if whole else \
        (lib.quorvel_fit, _engine.c_double_p)
    try:
        status, interrupt = _engine.interruptible(lambda: entry(
            zz.ctypes.data_as(_engine.c_double_p), zz.size,
            None if codes is None else codes.ctypes.data_as(_engine.c_int32_p),
            None if pos is None else pos.ctypes.data_as(pos_p),
            ctypes.byref(opt), ctypes.byref(res), ctypes.byref(err)), opt,
            None if shown is None else (lambda: shown.error is not None))
    finally:
        if shown is not None:
            shown.clear()
    if interrupt is None and shown is not None and shown.error is not None:
        interrupt = shown.error
    if interrupt is not None:
        if status == _engine.OK:  # it ended as the interrupt came: the result is dropped
            lib.quorvel_result_free(res)
        raise interrupt
    if status != _engine.OK:
        _raise(status, err, study)
    result, warned = _collect(lib, res, study, fields[0])
    if warned:
        _warn_notes(warned)
    return result

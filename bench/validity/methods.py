"""The methods the validity harness compares on one simulated study: quorvel.fit under a dict of
its keyword arguments, Benjamini-Hochberg on two-sided p-values, and the oracle LIS (the true
law through quorvel.forward_backward and quorvel.lis). Each gives a record of its decisions
against the truth; a method the package does not offer is "n/a", a failure is "error"."""
import inspect
import time
import traceback
import warnings

import numpy as np
from scipy import special

# quorvel.fit keyword arguments per method; the harness adds series, position, q and threads=1
# (a method may override position or q). Options that the package does not know (a later
# spacing="position", a new null) make the method "n/a" on that build instead of failing.
QUORVEL = {
    "default": {},
    "theoretical": {"null": "theoretical"},
    "per-series": {"model": "per-series"},
    "L1": {"components": 1},
    "auto": {"components": "auto"},
    "theoretical-L1": {"null": "theoretical", "components": 1},
    "per-series-theoretical": {"model": "per-series", "null": "theoretical"},
    "shared": {"model": "shared"},
    "empirical": {"null": "empirical"},
    "empirical-L1": {"null": "empirical", "components": 1},
    "empirical-shared": {"null": "empirical", "model": "shared"},
    "empirical-auto": {"null": "empirical", "components": "auto"},
    "spacing": {"spacing": "position"},
}
BUILTIN = ("BH", "oracle")
HARNESS_KEYS = ("series", "position", "q", "threads")


class NotAvailable(Exception):
    """The package in use does not offer this method's options."""


def describe(name, custom):
    if name in BUILTIN:
        return {"BH": "Benjamini-Hochberg, two-sided p from N(0,1), whole study",
                "oracle": "LIS on the lfdr of the true law (forward-backward), whole study"}[name]
    kw = custom.get(name, QUORVEL.get(name))
    return "quorvel.fit(" + ", ".join(f"{k}={v!r}" for k, v in kw.items()) + ")"


def outcome(reject, state, free, lfdr=None):
    """Counts of one set of decisions against the truth."""
    R = int(reject.sum())
    V = int((reject & ~state).sum())
    S = int(state.sum())
    rec = {"R": R, "V": V, "S": S, "fdp": V / R if R else 0.0,
           "power": (R - V) / S if S else None,
           "R_free": int((reject & free).sum()) if free.any() else None}
    if lfdr is not None:
        rec["max_lfdr_rejected"] = float(lfdr[reject].max()) if R else None
    return rec


def bh(z, q):
    p = special.erfc(np.abs(z) / np.sqrt(2.0))
    m = p.size
    order = np.argsort(p, kind="stable")
    below = np.nonzero(p[order] <= q * np.arange(1, m + 1) / m)[0]
    reject = np.zeros(m, bool)
    if below.size:
        reject[order[:below[-1] + 1]] = True
    return reject


def _jsonable(x):
    if isinstance(x, np.ndarray):
        return x.tolist()
    if isinstance(x, (np.floating, np.integer)):
        return x.item()
    if isinstance(x, dict):
        return {k: _jsonable(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [_jsonable(v) for v in x]
    return x


def _params(p):
    """Fitted parameters as JSON: a dataclass's fields (earlier packages), a result record's
    fields (Null and Component records nested), else its repr."""
    if hasattr(p, "__dataclass_fields__"):
        return {k: _jsonable(getattr(p, k)) for k in p.__dataclass_fields__}
    if hasattr(p, "_names"):
        return {k: _params(getattr(p, k)) for k in p._names()}
    if isinstance(p, (list, tuple)):
        return [_params(v) for v in p]
    return _jsonable(p)


def series_detail(labels, study, lfdr, reject, fits=None):
    """Per series: steps, true signals, rejections, false ones, the lfdr's range and, for a fit,
    its parameters, iterations and notes."""
    out, start = [], 0
    for i, s in enumerate(study.series):
        n = s.z.size
        lf, rj, st = lfdr[start:start + n], reject[start:start + n], s.state
        d = {"label": s.label, "steps": n, "signals": int(st.sum()), "rejected": int(rj.sum()),
             "false": int((rj & ~st).sum()), "lfdr_min": float(lf.min()),
             "lfdr_median": float(np.median(lf))}
        if fits is not None:
            f = fits[i]
            d.update(params=_params(f.params), iterations=int(f.iterations),
                     converged=bool(f.converged), notes=list(f.notes))
        out.append(d)
        start += n
    return out


def _check_arrays(n, lfdr, reject):
    if lfdr.shape != (n,) or reject.shape != (n,):
        raise ValueError(f"result arrays of shape {lfdr.shape}, {reject.shape} for {n} steps")
    bad = ~np.isfinite(lfdr)
    if bad.any():
        raise ValueError(f"non-finite lfdr at step {int(np.argmax(bad))}: "
                         f"{lfdr[np.argmax(bad)]!r}")
    if (lfdr < 0).any() or (lfdr > 1).any():
        raise ValueError(f"lfdr outside [0, 1]: {lfdr.min()!r} .. {lfdr.max()!r}")


def _fit(quorvel, kwargs, z, labels, pos, q):
    args = {"series": labels, "position": pos, "q": q, "threads": 1}
    args.update(kwargs)
    sig = inspect.signature(quorvel.fit)
    if not any(p.kind == p.VAR_KEYWORD for p in sig.parameters.values()):
        unknown = [k for k in args if k not in sig.parameters]
        if unknown:
            raise NotAvailable(f"quorvel.fit has no option {', '.join(unknown)}")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            res = quorvel.fit(z, **args)
        except TypeError as e:
            if "unexpected keyword" in str(e):
                raise NotAvailable(str(e)) from None
            raise
        except ValueError as e:
            # The package's argument checks name the argument first ("null: must be one of");
            # an option value it does not know is a method it does not offer.
            if any(str(e).startswith(f"{k}:") for k in kwargs):
                raise NotAvailable(str(e)) from None
            raise
    warned = [f"{w.category.__name__}: {str(w.message).split(': series ')[0]}" for w in caught]
    return res, warned


def run_quorvel(quorvel, kwargs, study, arrays, qs, detail):
    z, labels, pos, state, free = arrays
    t0 = time.perf_counter()
    res, warned = _fit(quorvel, kwargs, z, labels, pos, qs[0])
    seconds = time.perf_counter() - t0
    lfdr, reject = np.asarray(res.lfdr, float), np.asarray(res.reject, bool)
    _check_arrays(z.size, lfdr, reject)
    # Decisions at further levels: LIS on the fit's lfdr when that is how the fit decided at
    # the first level, else a fit at each level (a method whose decisions are not LIS on lfdr).
    by_lis = bool(np.array_equal(quorvel.lis(lfdr, q=qs[0]), reject))
    per_q = [outcome(reject, state, free, lfdr)]
    for q in qs[1:]:
        if by_lis:
            rj = quorvel.lis(lfdr, q=q)
        else:
            rj = np.asarray(_fit(quorvel, kwargs, z, labels, pos, q)[0].reject, bool)
        per_q.append(outcome(rj, state, free, lfdr))
    # Every series' notes (the fits' own texts: the study's list is (label, text) pairs in
    # earlier packages, "series LABEL: text" strings now).
    notes = {}
    for f in res.fits:
        for text in f.notes:
            notes[text] = notes.get(text, 0) + 1
    rec = {"status": "ok", "per_q": per_q, "notes": notes, "warnings": sorted(set(warned)),
           "seconds": seconds, "decided_by_lis": by_lis}
    if detail:
        rec["series"] = series_detail(labels, study, lfdr, reject, res.fits)
    return rec


def run_bh(study, arrays, qs, detail):
    z, labels, pos, state, free = arrays
    t0 = time.perf_counter()
    rejects = [bh(z, q) for q in qs]
    rec = {"status": "ok", "per_q": [outcome(r, state, free) for r in rejects], "notes": {},
           "warnings": [], "seconds": time.perf_counter() - t0}
    if detail:
        p = special.erfc(np.abs(z) / np.sqrt(2.0))
        rec["series"] = series_detail(labels, study, p, rejects[0])
    return rec


def run_oracle(quorvel, study, arrays, qs, detail):
    z, labels, pos, state, free = arrays
    t0 = time.perf_counter()
    parts = []
    for s in study.series:
        f0, f1, trans, init = s.oracle
        parts.append(np.asarray(quorvel.forward_backward(f0, f1, trans, init).lfdr))
    lfdr = np.concatenate(parts)
    _check_arrays(z.size, lfdr, np.zeros(z.size, bool))
    rejects = [np.asarray(quorvel.lis(lfdr, q=q), bool) for q in qs]
    rec = {"status": "ok", "per_q": [outcome(r, state, free, lfdr) for r in rejects],
           "notes": {}, "warnings": [], "seconds": time.perf_counter() - t0}
    if detail:
        rec["series"] = series_detail(labels, study, lfdr, rejects[0])
    return rec


def run_method(quorvel, name, custom, study, arrays, qs, detail, oracle_kind):
    """One method on one study: its record, or {"status": "n/a" | "error", "message": ...}."""
    try:
        if name == "BH":
            return run_bh(study, arrays, qs, detail)
        if name == "oracle":
            if oracle_kind is None or any(s.oracle is None for s in study.series):
                raise NotAvailable("no oracle: the scenario's law is not one the routines take")
            return run_oracle(quorvel, study, arrays, qs, detail)
        kwargs = custom.get(name, QUORVEL.get(name))
        if kwargs is None:
            raise NotAvailable(f"unknown method {name!r}")
        return run_quorvel(quorvel, kwargs, study, arrays, qs, detail)
    except NotAvailable as e:
        return {"status": "n/a", "message": str(e)}
    except Exception as e:  # reported per replicate, never hidden
        return {"status": "error", "message": f"{type(e).__name__}: {e}",
                "traceback": traceback.format_exc(limit=4)}

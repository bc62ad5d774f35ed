"""quorvel.dask: quorvel.fit over a Dask cluster (distributed.Client), the same result bit for
bit whatever the number of workers. Importable only where dask.distributed is installed.

How the work is split, and why the bits cannot change:
- The study is laid out on the client exactly as the engine lays it out (series in code order,
  steps within a series in position order, ties in input order), and cut into chunks of whole
  series. Each chunk goes to a worker once, as the result of a task that holds it there
  (a worker-held future); E-steps and fits run where their chunk is.
- Per-series model: a series long enough to be fitted alone is fitted by quorvel_fit on its
  worker, which runs the same single-series fit (the same driver, start and E-steps) as the
  engine on the whole study. The short series are pooled as the engine pools them: one shared
  fit of all of them in series order, or, when they are too few even together, the shared fit
  of the whole study. The study-wide decisions (quorvel_decide over all lfdr in input order)
  are made on the client.
- Shared model: the driver lives on the client. Every EM iteration the workers run
  quorvel_estep on each series they hold; the client places the statistics by series code and
  adds them from zero in series order with quorvel_stats_add (never in arrival order), as the
  engine's own loop does. Final lfdr come from quorvel_posterior on the workers, which is the
  E-step's pass under the chosen parameters.
- Faults: every task is a pure function of its inputs, and the chunks are task results that
  the scheduler can rebuild, so when a worker dies Dask reruns what was lost and the answer is
  the same bits. When Dask gives up (a task killed a worker too often, or raised), the fit
  raises RuntimeError and returns nothing.
"""
import ctypes
import uuid
import warnings

import numpy as np
from distributed import Client, KilledWorker

from . import _engine
from ._fit import FitResult, SeriesFit, _arguments, _warn_notes

__all__ = ["fit"]

_NOTE_POOLED = 1 << 5
_NOTE_ALL_REJECTED = 1 << 6
_INT32_MAX = 2**31 - 1
# Chunks per worker thread: several under per-series, so that series whose fits take many
# iterations do not leave the other threads idle at the end; one under the shared model, where
# each chunk costs a task per iteration and every E-step costs the same per step.
_CHUNKS_PER_THREAD = {_engine.MODEL_PER_SERIES: 4, _engine.MODEL_SHARED: 1}


class _Failure(Exception):
    """An engine failure to be raised as quorvel.fit raises it (ValueError or MemoryError)."""

    def __init__(self, code, message, series=-1, index=-1):
        super().__init__(message)
        self.code, self.message, self.series, self.index = code, message, series, index


def _num(v):
    return "%.17g" % v  # the engine's number format in its messages


# --- on the workers -----------------------------------------------------------------------
# Each function takes a chunk (z of its series, one after the other in step order, and their
# lengths) and returns plain values; an engine failure is returned, not raised, so that the
# client can report the first one in series order, as the engine does.

def _hold(z, lengths):
    return z, lengths


def _options(fields, model=None):
    opt = _engine.options(*fields)
    if model is not None:
        opt.model = model
    return opt


def _err(status, err):
    return ("error", int(status), int(err.index), int(err.series), _engine.error_message(err))


def _fit_chunk(chunk, fields, model):
    """quorvel_fit over the chunk's series (codes 0 .. k-1, in chunk order): lfdr in chunk
    step order and every series' fit as the bytes of its quorvel_series_fit."""
    z, lengths = chunk
    lib = _engine.engine()
    codes = np.repeat(np.arange(lengths.size, dtype=np.int32), lengths)
    opt = _options(fields, model)
    res = _engine.result_p()
    err = _engine.new_error()
    status = lib.quorvel_fit(z.ctypes.data_as(_engine.c_double_p), z.size,
                             codes.ctypes.data_as(_engine.c_int32_p), None, ctypes.byref(opt),
                             ctypes.byref(res), ctypes.byref(err))
    if status != _engine.OK:
        return _err(status, err)
    try:
        lfdr = np.ctypeslib.as_array(lib.quorvel_result_lfdr(res), shape=(z.size,)).copy()
        fits = []
        sf = _engine.quorvel_series_fit()
        for s in range(lengths.size):
            if lib.quorvel_result_series(res, s, ctypes.byref(sf)) != _engine.OK:
                return ("error", _engine.E_MEMORY, -1, s, f"the engine gave no fit for series {s}")
            fits.append(bytes(sf))
    finally:
        lib.quorvel_result_free(res)
    return ("ok", lfdr, fits)


def _estep_chunk(chunk, params, fields):
    """quorvel_estep of every series of the chunk under params: one row of statistics each."""
    z, lengths = chunk
    lib = _engine.engine()
    p = _engine.quorvel_params.from_buffer_copy(params)
    opt = _options(fields)
    out = np.empty((lengths.size, lib.quorvel_stats_length(p.components)))
    err = _engine.new_error()
    start = 0
    for i, m in enumerate(lengths.tolist()):
        status = lib.quorvel_estep(z[start:].ctypes.data_as(_engine.c_double_p), m,
                                   ctypes.byref(p), ctypes.byref(opt),
                                   out[i].ctypes.data_as(_engine.c_double_p), ctypes.byref(err))
        if status != _engine.OK:
            return ("error", int(status), int(err.index), i, _engine.error_message(err))
        start += m
    return ("ok", out)


def _posterior_chunk(chunk, params):
    """quorvel_posterior of every series of the chunk under params: lfdr in chunk step order
    and each series' log-likelihood."""
    z, lengths = chunk
    lib = _engine.engine()
    p = _engine.quorvel_params.from_buffer_copy(params)
    lfdr = np.empty(z.size)
    ll = np.empty(lengths.size)
    one = ctypes.c_double()
    err = _engine.new_error()
    start = 0
    for i, m in enumerate(lengths.tolist()):
        status = lib.quorvel_posterior(z[start:].ctypes.data_as(_engine.c_double_p), m,
                                       ctypes.byref(p),
                                       lfdr[start:].ctypes.data_as(_engine.c_double_p),
                                       ctypes.byref(one), ctypes.byref(err))
        if status != _engine.OK:
            return ("error", int(status), int(err.index), i, _engine.error_message(err))
        ll[i] = one.value
        start += m
    return ("ok", lfdr, ll)


# --- on the client ------------------------------------------------------------------------

class _Study:
    """The engine's layout: order holds the input index of every step, series by series in
    code order, each series in position order (ties in input order); series s is
    order[begin[s]:begin[s + 1]]."""

    def __init__(self, z, codes, pos, S):
        n = z.size
        order = np.arange(n) if pos is None else np.argsort(pos, kind="stable")
        if codes is not None:
            order = order[np.argsort(codes[order], kind="stable")]
            steps = np.bincount(codes, minlength=S).astype(np.int64)
        else:
            steps = np.array([n], dtype=np.int64)
        self.z, self.codes, self.S, self.order, self.steps = z, codes, S, order, steps
        self.begin = np.concatenate([[0], np.cumsum(steps)])
        self.zs = z[order]  # z in the engine's order: series by series, in step order

    def indices(self, members):
        return np.concatenate([self.order[self.begin[s]:self.begin[s + 1]] for s in members])

    def values(self, members):
        return np.concatenate([self.zs[self.begin[s]:self.begin[s + 1]] for s in members])


class _Chunk:
    def __init__(self, members, future):
        self.members = members   # series codes, ascending
        self.future = future     # the worker-held (z, lengths)


class _Cluster:
    """The client's view of the cluster: where chunks go, and the chunks held, so that a fit,
    failed or not, leaves nothing behind on the workers."""

    def __init__(self, client):
        if not isinstance(client, Client):
            raise ValueError(f"client: expected a distributed.Client, got "
                             f"{type(client).__name__}")
        workers = client.scheduler_info().get("workers", {})
        if not workers:
            raise RuntimeError("fit: the Dask cluster has no workers")
        # One slot per worker thread, the workers in turn, so that consecutive chunks land on
        # different workers.
        threads = {a: max(1, int(w.get("nthreads", 1))) for a, w in sorted(workers.items())}
        self.slots = []
        for k in range(max(threads.values())):
            self.slots += [a for a, t in threads.items() if t > k]
        self.client = client
        self.token = uuid.uuid4().hex[:12]
        self.futures = []

    def submit(self, fn, *args, name, slot=None):
        """A task held until the fit ends (a chunk)."""
        kw = {}
        if slot is not None:
            kw = {"workers": [self.slots[slot % len(self.slots)]], "allow_other_workers": True}
        with warnings.catch_warnings():
            # The chunks travel in their holding tasks on purpose: the scheduler keeps the
            # task, so that it can rebuild a chunk on another worker when its worker dies.
            warnings.filterwarnings("ignore", message="Large object of size",
                                    category=UserWarning)
            f = self.client.submit(fn, *args, key=f"quorvel-{name}-{self.token}", pure=False,
                                   **kw)
        self.futures.append(f)
        return f

    def run(self, fn, chunks, *columns, name, what):
        """fn(chunk j, columns[0][j], ...) for every chunk, where the chunk is; the results in
        chunk order. The tasks are released as soon as their results are here."""
        keys = [f"quorvel-{name}-{j}-{self.token}" for j in range(len(chunks))]
        futures = self.client.map(fn, [c.future for c in chunks], *columns, key=keys)
        try:
            return self.gather(futures, what)
        finally:
            del futures

    def gather(self, futures, what):
        try:
            return self.client.gather(futures)
        except KilledWorker as e:
            raise RuntimeError(f"fit: Dask gave up on the {what} after the workers running it "
                               f"died ({e}); no result is returned") from e
        except Exception as e:
            raise RuntimeError(f"fit: the {what} failed on a Dask worker: "
                               f"{type(e).__name__}: {e}; no result is returned") from e

    def release(self):
        if self.futures:
            try:
                self.client.cancel(self.futures)
            except Exception:  # the client may be closing; the futures die with it
                pass
        self.futures = []


def _chunks(cluster, study, members, per_thread, tag):
    """members (series codes, ascending) in contiguous runs of about equal steps, each sent to
    a worker once and held there."""
    members = np.asarray(members, dtype=np.int64)
    if members.size == 0:
        return []
    k = int(min(members.size, max(1, per_thread * len(cluster.slots))))
    cum = np.cumsum(study.steps[members])
    cuts = np.searchsorted(cum, cum[-1] * np.arange(1, k) / k, side="left") + 1
    cuts = np.unique(np.concatenate([[0], cuts, [members.size]]))
    out = []
    for j in range(cuts.size - 1):
        part = members[cuts[j]:cuts[j + 1]].tolist()
        z = study.values(part)
        lengths = study.steps[part].copy()
        fut = cluster.submit(_hold, z, lengths, name=f"chunk-{tag}{j}", slot=len(out))
        out.append(_Chunk(part, fut))
    return out


def _rename(message, local, new):
    """An engine message about one series, re-addressed from `local` (its name in a worker's
    call) to `new` ("series 7" or "the series")."""
    for old in (f"series {local} ", "the series "):
        if message.startswith(old):
            return new + " " + message[len(old):]
    return message


def _shared_fit(cluster, study, chunks, opt, fields, what):
    """One fit over every series of the chunks, its E-steps on the workers; the engine's
    fit_group with the statistics added in series order. Returns (quorvel_series_fit of the
    fit, lfdr of every series in order of the study, log-likelihood of each series)."""
    lib = _engine.engine()
    members = sorted(s for c in chunks for s in c.members)
    zall = study.values(members)
    err = _engine.new_error()
    d = lib.quorvel_driver_new(zall.ctypes.data_as(_engine.c_double_p), zall.size,
                               ctypes.byref(opt), ctypes.byref(err))
    if not d:
        raise _Failure(err.code, _rename(_engine.error_message(err), None, what))
    rank = {s: i for i, s in enumerate(members)}
    try:
        p = _engine.quorvel_params()
        it = 0
        while lib.quorvel_driver_params(d, ctypes.byref(p)) == _engine.OK:
            L = p.components
            pb = bytes(p)
            parts = cluster.run(_estep_chunk, chunks, [pb] * len(chunks),
                                [fields] * len(chunks), name=f"estep-{it}", what="E-step")
            stats = np.empty((len(members), lib.quorvel_stats_length(L)))
            for c, part in zip(chunks, parts):
                if part[0] != "ok":
                    raise _Failure(part[1], part[4], series=c.members[part[3]])
                stats[[rank[s] for s in c.members]] = part[1]
            total = np.zeros(stats.shape[1])
            tp = total.ctypes.data_as(_engine.c_double_p)
            for i in range(len(members)):
                lib.quorvel_stats_add(tp, stats[i].ctypes.data_as(_engine.c_double_p), L)
            rc = lib.quorvel_driver_feed(d, tp, ctypes.byref(err))
            if rc not in (0, 1):
                raise _Failure(rc, _engine.error_message(err))
            it += 1
        result = _engine.quorvel_series_fit()
        if lib.quorvel_driver_result(d, ctypes.byref(result)) != _engine.OK:
            raise _Failure(_engine.E_NUMERIC, "the driver gave no result")
    finally:
        lib.quorvel_driver_free(d)
    pb = bytes(result.params)
    outs = cluster.run(_posterior_chunk, chunks, [pb] * len(chunks), name="posterior",
                       what="final posteriors")
    lfdr, ll = {}, {}
    for c, out in zip(chunks, outs):
        if out[0] != "ok":
            raise _Failure(out[1], out[4], series=c.members[out[3]])
        start = 0
        for i, s in enumerate(c.members):
            m = int(study.steps[s])
            lfdr[s] = out[1][start:start + m]
            ll[s] = float(out[2][i])
            start += m
    return result, lfdr, ll


def _series_fit(steps, fit, loglik, extra):
    f = _engine.quorvel_series_fit.from_buffer_copy(bytes(fit))
    f.steps, f.loglik, f.notes = steps, loglik, f.notes | extra
    return f


def _per_series(cluster, study, opt, fields, comps, lfdr, fits):
    lib = _engine.engine()
    S = study.S
    need = lib.quorvel_min_steps(ctypes.byref(opt), comps)
    short = study.steps < need if S > 1 else np.zeros(1, dtype=bool)
    pool = np.flatnonzero(short).tolist()
    alone = np.flatnonzero(~short).tolist()
    pool_alone = bool(pool) and int(study.steps[pool].sum()) >= need
    # The checks that fail whole fits, in series order, before any fitting: a series fitted
    # alone needs spread (with one series its worker's fit makes the checks itself).
    if S > 1 and alone:
        zs, b = study.zs, study.begin[:-1]
        flat = np.minimum.reduceat(zs, b) == np.maximum.reduceat(zs, b)
        for s in alone:
            if flat[s]:
                raise _Failure(_engine.E_MODEL, f"series {s} has no spread: all its "
                               f"{int(study.steps[s])} z-values are equal", series=s)
    long_chunks = _chunks(cluster, study, alone, _CHUNKS_PER_THREAD[_engine.MODEL_PER_SERIES],
                          "a")
    pool_chunks = _chunks(cluster, study, pool, 0, "p")  # the pool is one fit: one chunk
    jobs = [(c, _engine.MODEL_PER_SERIES) for c in long_chunks]
    if pool_alone:
        jobs.append((pool_chunks[0], _engine.MODEL_SHARED))
    outs = cluster.run(_fit_chunk, [c for c, _ in jobs], [fields] * len(jobs),
                       [model for _, model in jobs], name="fit", what="per-series fits")
    # The engine reports the failed fit whose first series comes first.
    failed = []
    for (c, model), out in zip(jobs, outs):
        if out[0] == "ok":
            continue
        _, code, _, local, message = out
        if model == _engine.MODEL_SHARED:
            # The worker fitted the pool as a study of its own; the engine names it the pool.
            if message.startswith("the study "):
                message = "the pool of short series " + message[len("the study "):]
            failed.append((c.members[0], _Failure(code, message)))
        else:
            s = c.members[local if 0 <= local < len(c.members) else 0]
            new = f"series {s}" if S > 1 else "the series"
            failed.append((s, _Failure(code, _rename(message, local, new),
                                       series=s if S > 1 else -1)))
    if failed:
        raise min(failed, key=lambda f: f[0])[1]
    for (c, model), out in zip(jobs, outs):
        extra = _NOTE_POOLED if model == _engine.MODEL_SHARED else 0
        lfdr[study.indices(c.members)] = out[1]
        for s, raw in zip(c.members, out[2]):
            f = _engine.quorvel_series_fit.from_buffer_copy(raw)
            f.notes = (f.notes & ~_NOTE_ALL_REJECTED) | extra
            fits[s] = f
    if pool and not pool_alone:
        # Too few even together: the short series take the shared fit of the whole study.
        g, lf, ll = _shared_fit(cluster, study, long_chunks + pool_chunks, opt, fields,
                                "the study")
        for s in pool:
            lfdr[study.indices([s])] = lf[s]
            fits[s] = _series_fit(int(study.steps[s]), g, ll[s], _NOTE_POOLED)


def _engine_checks(zz, codes, pos, S, opt, study):
    """The engine's checks of the whole input, in its order and with its messages, before
    anything is sent: the options, the z-values, the positions, the series' lengths."""
    lib = _engine.engine()
    # The options through the engine's own check: an E-step of a two-step series under valid
    # parameters fails only on them.
    p = _engine.quorvel_params(init=(0.5, 0.5), null_mean=0.0, null_sd=1.0, components=1)
    p.trans[0][0] = p.trans[0][1] = p.trans[1][0] = p.trans[1][1] = 0.5
    p.weight[0], p.mean[0], p.sd[0] = 1.0, 0.0, 1.0
    two = np.array([0.0, 1.0])
    stats = np.empty(lib.quorvel_stats_length(1))
    err = _engine.new_error()
    status = lib.quorvel_estep(two.ctypes.data_as(_engine.c_double_p), 2, ctypes.byref(p),
                               ctypes.byref(opt), stats.ctypes.data_as(_engine.c_double_p),
                               ctypes.byref(err))
    if status != _engine.OK:
        raise _Failure(status, _engine.error_message(err))
    bad = ~(np.abs(zz) <= _engine.MAX_ABS_Z)
    if bad.any():
        i = int(np.argmax(bad))
        v = zz[i]
        what = ("NaN" if np.isnan(v) else ("+inf" if v > 0 else "-inf") if np.isinf(v)
                else f"{_num(v)}, beyond the bound 1e100 on |z|")
        raise _Failure(_engine.E_INPUT, f"z-value {i} is {what}", index=i)
    if pos is not None:
        bad = ~np.isfinite(pos)
        if bad.any():
            i = int(np.argmax(bad))
            raise _Failure(_engine.E_INPUT,
                           f"position {i} is {_num(pos[i])}, not a finite number", index=i)
    for s in range(S):
        m = int(study.steps[s])
        name = f"series {s}" if S > 1 else "the series"
        if m < 2:
            raise _Failure(_engine.E_INPUT, f"{name} has {m} step; a series needs at least 2",
                           series=s if S > 1 else -1)
        if m > _INT32_MAX:
            raise _Failure(_engine.E_INPUT, f"{name} has {m} steps, more than 2^31 - 1",
                           series=s if S > 1 else -1)


def fit(client, z, series=None, position=None, null="theoretical", components=2,
        model="per-series", q=0.1, threads=None, tol=1e-8, max_iter=500):
    """quorvel.fit over the workers of a Dask cluster: the same arguments (after client), the
    same checks and errors, and the same FitResult, bit for bit, for any number of workers.

    client: a distributed.Client. Its workers must import quorvel and load its libraries
    (the package installed there, or QUORVEL_LIBRARY and QUORVEL_FIT_LIBRARY set).
    threads: engine threads per task on a worker (None: 1; a worker runs as many tasks at
    once as it has threads). Results never depend on it.

    Per-series: the series are fitted on the workers, short ones pooled as quorvel.fit pools
    them; the q-values and decisions over all steps are made here. Shared: each EM iteration
    runs its E-steps on the workers and adds their statistics here in series order. Every
    series is sent to a worker once per fit.

    Raises ValueError (or MemoryError) as quorvel.fit does, and RuntimeError when the
    cluster fails the fit (no workers; Dask gave up after workers died; a task raised).
    Notes are issued as QuorvelWarning and kept in result.notes.
    """
    # Engine threads per task on a worker; None: one, the worker's threads run tasks side by
    # side. The results do not depend on it.
    zz, codes, names, pos, fields = _arguments(z, series, position, null, components, model,
                                               q, threads, tol, max_iter, default_threads=1)
    lib = _engine.engine()
    opt = _engine.options(*fields)
    S = len(names)
    try:
        study = _Study(zz, codes, pos, S)
        _engine_checks(zz, codes, pos, S, opt, study)
        cluster = _Cluster(client)
        n = zz.size
        lfdr = np.empty(n)
        fits = [None] * S
        try:
            if fields[2] == _engine.MODEL_SHARED:
                chunks = _chunks(cluster, study, range(S),
                                 _CHUNKS_PER_THREAD[_engine.MODEL_SHARED], "s")
                g, lf, ll = _shared_fit(cluster, study, chunks, opt, fields,
                                        "the study" if S > 1 else "the series")
                for s in range(S):
                    lfdr[study.indices([s])] = lf[s]
                    fits[s] = _series_fit(int(study.steps[s]), g, ll[s], 0)
            else:
                _per_series(cluster, study, opt, fields, fields[1], lfdr, fits)
        finally:
            cluster.release()
        # Study-wide decisions, the totals, the notes, and no NaN anywhere, as the engine
        # finishes its own fit.
        bad = ~((lfdr >= 0) & (lfdr <= 1))
        if bad.any():
            i = int(np.argmax(bad))
            raise _Failure(_engine.E_NUMERIC, f"the fit gave step {i} an lfdr of "
                           f"{_num(lfdr[i])}", series=int(codes[i]) if codes is not None else 0,
                           index=i)
        qvalue = np.empty(n)
        reject = np.empty(n, dtype=np.uint8)
        err = _engine.new_error()
        status = lib.quorvel_decide(lfdr.ctypes.data_as(_engine.c_double_p), n, fields[3],
                                    qvalue.ctypes.data_as(_engine.c_double_p),
                                    reject.ctypes.data_as(_engine.c_uint8_p), ctypes.byref(err))
        if status != _engine.OK:
            raise _Failure(status, _engine.error_message(err))
        bad = ~np.isfinite(qvalue)
        if bad.any():
            i = int(np.argmax(bad))
            raise _Failure(_engine.E_NUMERIC, f"the q-value of step {i} is not finite", index=i)
        per = (np.bincount(codes, weights=reject, minlength=S) if codes is not None
               else np.array([reject.sum()]))
        total = 0.0
        for s in range(S):
            f = fits[s]
            if not (np.isfinite(f.loglik) and _finite(f.params)):
                raise _Failure(_engine.E_NUMERIC, f"the fit of series {s} is not finite",
                               series=s)
            if int(per[s]) == f.steps:
                f.notes |= _NOTE_ALL_REJECTED
            total += f.loglik
    except _Failure as e:
        err = _engine.new_error()
        err.code, err.index, err.series = e.code, e.index, e.series
        err.message = e.message.encode("utf-8")[:511]
        label = names[e.series] if codes is not None and 0 <= e.series < len(names) else None
        _engine.raise_for(e.code, err, "fit", label)
    result, warned = _result(lfdr, qvalue, reject.astype(bool), names, fits, total)
    if warned:
        _warn_notes(warned)  # here, so that the warnings point at the caller of fit
    return result


def _finite(p):
    L = p.components
    vals = list(p.init) + [p.trans[0][0], p.trans[0][1], p.trans[1][0], p.trans[1][1],
                           p.null_mean, p.null_sd] + list(p.weight[:L]) + list(p.mean[:L]) \
        + list(p.sd[:L])
    return bool(np.all(np.isfinite(vals)))


def _result(lfdr, qvalue, reject, names, fits, loglik):
    out = [SeriesFit.from_engine(sf, names[s]) for s, sf in enumerate(fits)]
    all_notes = [(f.label, t) for f in out for t in f.notes]
    warned = [(f.label, t) for f, sf in zip(out, fits)
              for t in _engine.note_texts(sf.notes & _engine.notes()[1])]
    return FitResult(lfdr=lfdr, qvalue=qvalue, reject=reject, series=list(names),
                     params=[f.params for f in out], fits=out, loglik=loglik,
                     iterations=max(f.iterations for f in out) if out else 0,
                     converged=all(f.converged for f in out), notes=all_notes,
                     rejected=int(reject.sum())), warned

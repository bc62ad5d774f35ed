"""quorvel.dask: quorvel.fit over a Dask cluster (distributed.Client), the same result bit for
bit whatever the number of workers. Importable only where dask.distributed is installed.

The engine plans the study here (quorvel_plan_new: every check, the layout, the pooling of
short series, the whole-study fallback) and finishes it here (quorvel_plan_finish: the first
failed fit in plan order, the final checks, decisions, q-values and notes). This module only
carries the plan's fits to the workers and their results back:
- a fit runs whole on a worker (quorvel_run_fit on the fit's own data, which words its errors
  as quorvel.fit would), several fits to a task;
- a shared fit too large for one task (the shared model, or the whole-study fallback) runs its
  EM driver here (quorvel_plan_driver) and its E-steps on the workers: its data are cut into
  chunks of whole series, each held on the cluster once per fit as the result of a task; each
  iteration sends the parameters to every chunk at once (quorvel_esteps there), gathers all
  their statistics in one go and adds them from zero in member order (quorvel_stats_add_for),
  never in the order they arrive; one more round gives the lfdr and log-likelihoods.
Tasks name no worker: the scheduler places and moves them, waits for workers to come (an
adaptive cluster may start from none) and reruns what a dead worker lost. Every task is a pure
function of its inputs, so none of that changes a bit.
"""
import ctypes
import uuid
import warnings

import numpy as np
from distributed import Client, KilledWorker

from . import _engine
from ._convert import integer
from ._fit import _collect, _fields, _raise, _study, _warn_notes

__all__ = ["fit"]

_NO_Z = object()
# The fewest steps of a task when task_steps is None. Per-series fits go in batches of at least
# _BATCH_STEPS (each fit runs many EM iterations over its steps, so even a small batch is worth
# a task). A shared fit runs whole in one task up to _SHARED_STEPS steps per engine thread of
# the task: an EM iteration's E-steps cost about 30 ns per step on one thread, and a fit spread
# over the cluster pays a Dask round trip (about 20 ms on one machine, more across a network)
# per iteration, which only a study of some 10^6 steps or more wins back.
_BATCH_STEPS = 1 << 15
_SHARED_STEPS = 1 << 20
_BATCHES_PER_THREAD = 4
_UNKNOWN_THREADS = 8   # sizing for a cluster with no worker yet (an adaptive one, say)
_dptr = _engine.c_double_p


def _p(a):
    return a.ctypes.data_as(_dptr)


def _i64(a):
    return a.ctypes.data_as(_engine.c_int64_p)


# --- on the workers -----------------------------------------------------------------------
# Plain functions of their arguments; an engine failure is returned (as the bytes of its
# quorvel_error), not raised, so that the plan can be handed it.

def _hold(z, lengths, gap=None):
    return z, lengths, gap


def _options(fields):
    """The fit's options, with a cancel callback that stops the engine once this task is no
    longer wanted on its worker (the client cancelled it, or went away)."""
    opt = _engine.options(*fields)
    try:
        from distributed import get_worker
        worker = get_worker()
        key = worker.get_current_task()
    except Exception:  # not in a task of a worker: nothing to watch
        return opt

    def unwanted(_context):
        try:
            ts = worker.state.tasks.get(key)
            return 1 if ts is None or ts.state in ("cancelled", "released", "forgotten") else 0
        except Exception:
            return 0
    opt.cancel = _engine.cancel_fn(unwanted)
    return opt


def _run_fits(fits, fields):
    """quorvel_run_fit on each (j, desc, z, lengths) of the batch: (j, fit, lfdr, loglik), or
    (j, error) for a failed fit, the structures as bytes."""
    lib = _engine.engine()
    opt = _options(fields)
    out = []
    for j, desc, z, lengths, gap in fits:
        d = _engine.quorvel_fit_desc.from_buffer_copy(desc)
        f = _engine.quorvel_series_fit()
        lfdr = np.empty(d.steps)
        ll = np.empty(d.members)
        err = _engine.new_error()
        status = lib.quorvel_run_fit_gaps(ctypes.byref(d), _p(z), None if gap is None else _p(gap),
                                          _i64(lengths), ctypes.byref(opt), ctypes.byref(f),
                                          _p(lfdr), _p(ll), ctypes.byref(err))
        if status == _engine.E_CANCELLED:
            return None  # nobody waits for this batch any more
        out.append((j, bytes(f), lfdr, ll) if status == _engine.OK else (j, bytes(err)))
    return out


def _esteps(chunk, params, fields, final):
    """quorvel_esteps over the chunk's series under params: their statistics, one row each;
    final: every step's lfdr and each series' log-likelihood instead."""
    z, lengths, gap = chunk
    lib = _engine.engine()
    p = _engine.quorvel_params.from_buffer_copy(params)
    opt = _options(fields)
    stats = np.empty((lengths.size, lib.quorvel_stats_length_for(ctypes.byref(p))))
    lfdr = np.empty(z.size) if final else None
    ll = np.empty(lengths.size) if final else None
    err = _engine.new_error()
    status = lib.quorvel_esteps_gaps(_p(z), None if gap is None else _p(gap), _i64(lengths),
                                     lengths.size, ctypes.byref(p), ctypes.byref(opt), _p(stats),
                                     None if lfdr is None else _p(lfdr),
                                     None if ll is None else _p(ll), ctypes.byref(err))
    if status != _engine.OK:
        return ("error", bytes(err))
    return ("ok", lfdr, ll) if final else ("ok", stats)


# --- on the client ------------------------------------------------------------------------

def _check_client(client, z):
    if isinstance(client, Client):
        if client.asynchronous:
            raise ValueError("client: an asynchronous distributed.Client; quorvel.dask.fit "
                             "waits for its results, give it a synchronous one")
        if client.status in ("closing", "closed"):
            raise ValueError(f"client: the Dask client is {client.status}; connect a new one")
        if z is _NO_Z:
            raise ValueError("z: no z-values given: quorvel.dask.fit(client, z, ...)")
        return
    hint = ""
    if z is _NO_Z:
        hint = ("; the call starts with the client, quorvel.dask.fit(client, z, ...) (or fit in "
                "this process with quorvel.fit(z, ...))")
    raise ValueError(f"client: expected a distributed.Client as the first argument, got "
                     f"{type(client).__name__}{hint}")


class _Cluster:
    """The tasks of one fit: submitted with keys of their own, gathered with the cluster's
    failures told apart from the engine's, and all released when the fit ends."""

    def __init__(self, client):
        self.client = client
        self.token = uuid.uuid4().hex[:12]
        self.futures = []
        try:  # a fresh count (no cached list of workers): only to size the tasks
            self.threads = sum(client.nthreads().values())
        except Exception:
            self.threads = 0

    def submit(self, fn, *args, name):
        with warnings.catch_warnings():
            # The data travel inside their tasks on purpose: the scheduler keeps the task, so
            # that it can run it again on another worker when the worker holding its result dies.
            warnings.filterwarnings("ignore", message="Large object of size",
                                    category=UserWarning)
            f = self.client.submit(fn, *args, key=f"quorvel-{name}-{self.token}", pure=False)
        self.futures.append(f)
        return f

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


def _runs(lengths, most):
    """Cuts consecutive items of the given lengths into the fewest runs of about equal totals
    that keep a run near `most` (an item longer than that alone): the (start, stop) of each."""
    if len(lengths) == 0:
        return []
    cum = np.cumsum(lengths)
    k = min(len(lengths), max(1, -(-int(cum[-1]) // most)))
    cuts = np.searchsorted(cum, cum[-1] * np.arange(1, k) / k, side="left") + 1
    cuts = np.unique(np.concatenate([[0], cuts, [len(lengths)]])).tolist()
    return list(zip(cuts[:-1], cuts[1:]))


class _Run:
    """The plan's fits on the cluster, their results handed to the plan."""

    def __init__(self, cluster, lib, plan, fields, task_steps):
        self.cluster, self.lib, self.plan, self.fields = cluster, lib, plan, fields
        self.task_steps = task_steps
        self.threads = cluster.threads or _UNKNOWN_THREADS

    def desc(self, j):
        d = _engine.quorvel_fit_desc()
        self.lib.quorvel_plan_fit(self.plan, j, ctypes.byref(d))
        return d

    def data(self, j, d):
        z = np.empty(d.steps)
        lengths = np.empty(d.members, dtype=np.int64)
        ok = self.lib.quorvel_plan_fit_data(self.plan, j, _p(z), _i64(lengths)) == _engine.OK
        gap = None
        if ok and self.fields[8] == _engine.SPACING_POSITION:
            gap = np.empty(d.steps)
            ok = self.lib.quorvel_plan_fit_gaps(self.plan, j, _p(gap)) == _engine.OK
        if not ok:  # (never for a fit of the plan: the data are not sent half-written)
            raise RuntimeError(f"fit: the plan did not give fit {j}'s data")
        return z, lengths, gap

    def set_error(self, j, raw):
        e = _engine.quorvel_error.from_buffer_copy(raw)
        self.lib.quorvel_plan_set_error(self.plan, j, ctypes.byref(e), None)

    def set_fit(self, j, fit, lfdr, loglik):
        err = _engine.new_error()
        status = self.lib.quorvel_plan_set_fit(self.plan, j, ctypes.byref(fit), _p(lfdr),
                                               _p(loglik), ctypes.byref(err))
        if status != _engine.OK:
            self.lib.quorvel_plan_set_error(self.plan, j, ctypes.byref(err), None)

    def shared_steps(self, steps):
        """Steps per chunk of a shared fit; the fit runs whole when it has no more."""
        if self.task_steps is not None:
            return self.task_steps
        per_task = max(1, self.fields[6])  # the task's engine threads (0, all: at least 1)
        return max(_SHARED_STEPS * per_task, -(-steps // self.threads))

    def all(self):
        F = self.lib.quorvel_plan_fit_count(self.plan)
        descs = [self.desc(j) for j in range(F)]
        spread = [j for j, d in enumerate(descs)
                  if d.kind in (_engine.FIT_STUDY, _engine.FIT_FALLBACK)
                  and d.steps > self.shared_steps(d.steps)]
        whole = [j for j in range(F) if j not in set(spread)]
        # Whole fits in batches of about equal steps, in plan order, the largest sent first.
        total = sum(descs[j].steps for j in whole)
        most = self.task_steps if self.task_steps is not None else \
            max(_BATCH_STEPS, -(-total // (_BATCHES_PER_THREAD * self.threads)))
        batches = [whole[a:b] for a, b in _runs([descs[j].steps for j in whole], most)]
        batches.sort(key=lambda b: -sum(descs[j].steps for j in b))
        futures = []
        for k, batch in enumerate(batches):
            items = [(j, bytes(descs[j])) + self.data(j, descs[j]) for j in batch]
            futures.append(self.cluster.submit(_run_fits, items, self.fields, name=f"fit-{k}"))
        for j in spread:  # its E-steps share the cluster with the batches
            self.spread_fit(j, descs[j])
        for part in self.cluster.gather(futures, "fits"):
            for item in part:
                if len(item) == 2:
                    self.set_error(item[0], item[1])
                else:
                    j, raw, lfdr, ll = item
                    self.set_fit(j, _engine.quorvel_series_fit.from_buffer_copy(raw), lfdr, ll)

    def spread_fit(self, j, d):
        """Fit j's EM here, its E-steps on the chunks."""
        lib, cluster = self.lib, self.cluster
        err = _engine.new_error()
        drv = lib.quorvel_plan_driver(self.plan, j, ctypes.byref(err))
        if not drv:
            lib.quorvel_plan_set_error(self.plan, j, ctypes.byref(err), None)
            return
        try:
            z, lengths, gap = self.data(j, d)
            runs = _runs(lengths.tolist(), self.shared_steps(d.steps))
            at = np.concatenate([[0], np.cumsum(lengths)])
            chunks = [cluster.submit(_hold, z[at[a]:at[b]].copy(), lengths[a:b].copy(),
                                     None if gap is None else gap[at[a]:at[b]].copy(),
                                     name=f"chunk-{j}-{c}") for c, (a, b) in enumerate(runs)]
            p = _engine.quorvel_params()
            it = 0
            while lib.quorvel_driver_params(drv, ctypes.byref(p)) == _engine.OK:
                parts = self.round(chunks, bytes(p), f"estep-{j}-{it}", False)
                if parts is None:
                    return
                total = np.zeros(lib.quorvel_stats_length_for(ctypes.byref(p)))
                for part in parts:  # chunk after chunk, row after row: member order
                    for row in part[1]:
                        lib.quorvel_stats_add_for(_p(total), _p(row), ctypes.byref(p))
                rc = lib.quorvel_driver_feed(drv, _p(total), ctypes.byref(err))
                if rc not in (0, 1):
                    lib.quorvel_plan_set_error(self.plan, j, ctypes.byref(err), None)
                    return
                it += 1
            fit = _engine.quorvel_series_fit()
            lib.quorvel_driver_result(drv, ctypes.byref(fit))
            parts = self.round(chunks, bytes(fit.params), f"posterior-{j}", True)
            if parts is None:
                return
            lfdr = np.concatenate([part[1] for part in parts])
            ll = np.concatenate([part[2] for part in parts])
            self.set_fit(j, fit, lfdr, ll)
        finally:
            lib.quorvel_driver_free(drv)

    def round(self, chunks, params, name, final):
        """One task per chunk under params, all gathered at once; None (and fit j given the
        failure) when one failed."""
        keys = [f"quorvel-{name}-{c}-{self.cluster.token}" for c in range(len(chunks))]
        futures = self.cluster.client.map(_esteps, chunks, [params] * len(chunks),
                                          [self.fields] * len(chunks), [final] * len(chunks),
                                          key=keys)
        try:
            parts = self.cluster.gather(futures, "final posteriors" if final else "E-steps")
        except BaseException:  # (an interrupt too): the round's tasks are not wanted any more
            self.cluster.client.cancel(futures)
            raise
        finally:
            del futures
        for part in parts:
            if part[0] != "ok":
                raise RuntimeError("fit: an E-step failed on a Dask worker: "
                                   + _engine.error_message(
                                       _engine.quorvel_error.from_buffer_copy(part[1])))
        return parts


def fit(client, data=_NO_Z, series=None, position=None, null="empirical", components=2,
        model="shared", q=0.1, threads=None, tol=1e-8, max_iter=500, task_steps=None, *,
        z=None, p=None, sign=None, beta=None, se=None, odds_ratio=None, missing="error",
        accelerate=True, spacing="steps"):
    """quorvel.fit over the workers of a Dask cluster: the same arguments (after client), the
    same checks and errors, and the same FitResult, bit for bit, for any number of workers.
    data: the z-values, or a DataFrame whose columns z= (default 'z'), series= and position=
    name, as quorvel.fit's first argument; z=, p= with sign= (or odds_ratio=), beta= with se=,
    odds_ratio= with se= and missing= ("error" or "drop") as in quorvel.fit.

    client: a synchronous distributed.Client. Its workers must import quorvel and load its
    libraries (the package installed there, or QUORVEL_LIBRARY and QUORVEL_FIT_LIBRARY set).
    The cluster may have no workers yet: the tasks wait for them, as Dask work does.
    threads: engine threads per task on a worker (None: 1; a worker runs as many tasks at
    once as it has threads). Results never depend on it.
    task_steps: about how many steps one task takes (None: chosen from the study and the
    threads the cluster has when the fit starts; results never depend on it). Fits that run
    whole (per-series fits, the pool of short series) go in batches of about this many steps.
    A shared fit (model="shared", or the shared fit of the whole study that short series fall
    back on) with more steps than this runs its EM here and its E-steps on the workers, in
    chunks of whole series of about this many steps, one round trip per E-step; one with
    no more runs whole in one task.

    Raises ValueError (or MemoryError) as quorvel.fit does, and RuntimeError when the
    cluster fails the fit (Dask gave up after workers died; a task raised). Notes are issued
    as QuorvelWarning and kept in result.notes. An interrupt (Ctrl-C) while the fit waits for
    the cluster cancels its tasks, whose engines stop within a fraction of a second on their
    workers, and is raised.
    """
    given = dict(z=z, p=p, sign=sign, beta=beta, se=se, odds_ratio=odds_ratio)
    data = None if data is _NO_Z and any(v is not None for v in given.values()) else data
    _check_client(client, data)
    study = _study(data, **given, series=series, position=position, missing=missing,
                   threads=threads)
    fields = _fields(null, components, model, q, threads, tol, max_iter, default_threads=1,
                     accelerate=accelerate, spacing=spacing)
    zz, codes, pos = study.z, study.codes, study.position
    if task_steps is not None:
        task_steps = integer(task_steps, "task_steps", 2)
    lib = _engine.engine()
    opt = _engine.options(*fields)
    plan = _engine.plan_p()
    err = _engine.new_error()
    if pos is not None and pos.dtype == np.int64:  # integers, compared exactly
        entry, pos_p = lib.quorvel_plan_new_i64, pos.ctypes.data_as(_engine.c_int64_p)
    else:
        entry, pos_p = lib.quorvel_plan_new, None if pos is None else _p(pos)
    status = entry(
        _p(zz), zz.size, None if codes is None else codes.ctypes.data_as(_engine.c_int32_p),
        pos_p, ctypes.byref(opt), ctypes.byref(plan), ctypes.byref(err))
    if status != _engine.OK:
        _raise(status, err, study)
    try:
        cluster = _Cluster(client)
        try:
            _Run(cluster, lib, plan, fields, task_steps).all()
        finally:
            cluster.release()
        res = _engine.result_p()
        status = lib.quorvel_plan_finish(plan, ctypes.byref(res), ctypes.byref(err))
        if status != _engine.OK:
            _raise(status, err, study)
    finally:
        lib.quorvel_plan_free(plan)  # (zz and codes, which the plan reads, live until here)
    result, warned = _collect(lib, res, study, fields[0])
    if warned:
        _warn_notes(warned)  # here, so that the warnings point at the caller of fit
    return result

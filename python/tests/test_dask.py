"""quorvel.dask.fit on LocalClusters of 1 and 3 worker processes: the same bits as quorvel.fit
in one process (both models, pooled short series, positions, odd z-values), the same errors,
each series sent once, and workers killed in the middle of fits."""
import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest

distributed = pytest.importorskip(
    "distributed", reason="needs dask.distributed (Debian: python3-distributed)")

import quorvel  # noqa: E402
import quorvel.dask  # noqa: E402
from conftest import hmm_z, interrupted  # noqa: E402

pytestmark = [pytest.mark.usefixtures("engine"),
              pytest.mark.filterwarnings("ignore::quorvel.QuorvelWarning"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning")]


def local_cluster(workers, threads, env=None, **config):
    import dask
    with dask.config.set(config):
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=threads,
                                           processes=True, dashboard_address=":0",
                                           silence_logs=50, env=env or {})
    return cluster, distributed.Client(cluster)


@pytest.fixture(scope="module", params=[(1, 2), (3, 1)], ids=["1-worker", "3-workers"])
def client(request, engine):
    # Worker processes are spawned with this process's sys.path and environment, so they
    # import this tree's package and load the libraries QUORVEL_*LIBRARY point at.
    cluster, c = local_cluster(*request.param)
    yield c
    c.close()
    cluster.close()


def bits(x):
    return np.asarray(x, dtype=np.float64).tobytes()


def assert_same(got, want):
    """Every double of the two results the same bits; every other field equal."""
    for name in ("lfdr", "qvalue"):
        assert bits(getattr(got, name)) == bits(getattr(want, name)), name
    assert np.array_equal(got.reject, want.reject) and got.reject.dtype == bool
    assert bits([got.loglik, got.bic, got.largest_lfdr_rejected]) == \
        bits([want.loglik, want.bic, want.largest_lfdr_rejected])
    assert (got.series, got.rejected, got.iterations, got.converged, got.notes) == \
        (want.series, want.rejected, want.iterations, want.converged, want.notes)
    assert len(got.fits) == len(want.fits)
    for g, w in zip(got.fits, want.fits):
        assert (g.label, g.steps, g.rejected, g.iterations, g.converged, g.notes) == \
            (w.label, w.steps, w.rejected, w.iterations, w.converged, w.notes)
        assert bits([g.loglik, g.bic, g.largest_lfdr_rejected]) == \
            bits([w.loglik, w.bic, w.largest_lfdr_rejected])
        for k in ("init", "trans", "weights", "means", "sds", "null_mean", "null_sd"):
            assert bits(getattr(g.params, k)) == bits(getattr(w.params, k)), k
        assert (g.params.rates is None) == (w.params.rates is None)
        if w.params.rates is not None:
            assert bits(g.params.rates) == bits(w.params.rates)


def study(lengths, seed, shuffle=True):
    """Series of the given lengths (labels 'g0', 'g1', ...), rows shuffled as in a table
    sorted by something else, positions with ties, and z laced with signed zeros,
    subnormals and values far out."""
    rng = np.random.default_rng(seed)
    z = np.concatenate([hmm_z(m, seed=seed + i, mu=2.0 + 0.3 * i)[0]
                        for i, m in enumerate(lengths)])
    lab = np.repeat(np.array([f"g{i}" for i in range(len(lengths))], dtype=object), lengths)
    odd = rng.choice(z.size, 8, replace=False)
    z[odd] = [-0.0, 0.0, 5e-324, -5e-324, -2.2e-308, 1e-310, -9.5, 12.0]
    pos = np.round(rng.uniform(0, 50, z.size))  # many ties: input order breaks them
    if shuffle:
        perm = rng.permutation(z.size)
        z, lab, pos = z[perm], lab[perm], pos[perm]
    return z, lab, pos


CASES = {
    # long series and short ones pooled into a fit of their own
    "pooled": (study([900, 40, 1300, 35, 600, 25, 700, 30], 11), {}),
    # the short series too few together: they take the shared fit of the whole study
    "too-few-to-pool": (study([800, 20, 900, 15], 21), {"max_iter": 60}),
    "empirical-auto": (study([1500, 1200, 30, 45, 2000], 31),
                       {"null": "empirical", "components": "auto"}),
    "one-series": ((study([3000], 41)[0], None, None), {"components": 1}),
    "many-small": (study([120] * 40 + [60] * 10, 51), {"components": 1}),
    # one-step series, pooled with short ones, at integer positions beyond 2**53 with ties
    "one-steps-far": ((lambda z, lab, pos: (z, lab, np.int64(2**62) + pos.astype(np.int64)))(
        *study([900, 1, 1300, 30, 1, 600, 50], 61)), {}),
    # the chain along the positions: the gaps travel with the fits' data and the chunks
    "spacing": (study([900, 40, 1300, 35, 600, 25, 700, 30], 71), {"spacing": "position"}),
    "spacing-far": ((lambda z, lab, pos: (z, lab, np.int64(2**62) + pos.astype(np.int64)))(
        *study([900, 1, 1300, 30, 1, 600, 50], 81)), {"spacing": "position", "null": "theoretical"}),
}
# EM stops at max_iter under the shared model here: every iteration is a round trip to the
# cluster, and the iterations that stop early test the same bits as the ones that converge.
SHARED_ITER = 25


# How the fits are cut into tasks: automatic (here every shared fit runs whole in one task),
# and tasks of about 700 steps (fits in many small batches; shared fits spread over chunks of
# whole series, their EM here and their E-steps on the workers).
TASKS = {"auto": None, "small-tasks": 700}


@pytest.mark.parametrize("tasks", list(TASKS))
@pytest.mark.parametrize("model", ["per-series", "shared"])
@pytest.mark.parametrize("case", list(CASES))
def test_same_bits_as_fit_in_one_process(client, case, model, tasks):
    (z, lab, pos), kw = CASES[case]
    kw = dict(kw, model=model)
    if model == "shared":
        kw["max_iter"] = SHARED_ITER
    want = quorvel.fit(z, series=lab, position=pos, **kw)
    got = quorvel.dask.fit(client, z, series=lab, position=pos, task_steps=TASKS[tasks], **kw)
    assert_same(got, want)
    if case == "pooled" and model == "per-series":
        pooled = [f.label for f in got.fits if any("too short" in t for t in f.notes)]
        assert sorted(pooled) == ["g1", "g3", "g5", "g7"]


def test_a_data_frame_with_missing_values(client):
    pd = pytest.importorskip("pandas")
    (z, lab, pos), _ = CASES["pooled"]
    z = z.copy()
    z[np.random.default_rng(3).choice(z.size, 50, replace=False)] = np.nan
    df = pd.DataFrame({"z": z, "chrom": lab, "pos": pos},
                      index=np.random.default_rng(4).permutation(z.size))
    want = quorvel.fit(df, series="chrom", position="pos", missing="drop")
    got = quorvel.dask.fit(client, df, series="chrom", position="pos", missing="drop",
                           task_steps=700)
    assert_same(got, want)
    assert got.to_frame().equals(want.to_frame()) and got.to_frame().index.equals(df.index)
    assert got.series_table().equals(want.series_table())


def test_takes_the_z_value_arguments_of_fit(client):
    """A column named by z=, and z-values from p-values or effects, as quorvel.fit takes them."""
    pd = pytest.importorskip("pandas")
    (z, lab, pos), _ = CASES["pooled"]
    from scipy import stats
    pv = 2 * stats.norm.sf(np.abs(z))
    se = np.linspace(0.5, 2.0, z.size)
    df = pd.DataFrame({"Z": z, "chrom": lab, "pos": pos, "p": pv, "b": z * se, "se": se})
    for kw in [dict(z="Z"), dict(p="p", sign="Z"), dict(beta="b", se="se")]:
        want = quorvel.fit(df, series="chrom", position="pos", **kw)
        got = quorvel.dask.fit(client, df, series="chrom", position="pos", task_steps=700, **kw)
        assert_same(got, want)
    assert_same(quorvel.dask.fit(client, z=z, series=lab, position=pos, task_steps=700),
                quorvel.fit(z=z, series=lab, position=pos))


def test_engine_threads_per_task_change_nothing(client):
    (z, lab, pos), kw = CASES["pooled"]
    want = quorvel.fit(z, series=lab, position=pos, threads=1)
    assert_same(quorvel.dask.fit(client, z, series=lab, position=pos, threads=3), want)


def test_notes_are_the_same_warnings_at_the_caller(client):
    (z, lab, pos), _ = CASES["pooled"]
    caught = {}
    for name, run in (("fit", lambda: quorvel.fit(z, series=lab, position=pos, max_iter=3)),
                      ("dask", lambda: quorvel.dask.fit(client, z, series=lab, position=pos,
                                                        max_iter=3))):
        with warnings.catch_warnings(record=True) as ws:
            warnings.simplefilter("always")
            run()
        caught[name] = [w for w in ws if issubclass(w.category, quorvel.QuorvelWarning)]
    assert any("max_iter" in str(w.message) for w in caught["dask"])
    assert [str(w.message) for w in caught["dask"]] == [str(w.message) for w in caught["fit"]]
    assert all(w.filename == __file__ for w in caught["dask"])


def _bad_inputs():
    z, lab, pos = study([400, 300, 60, 50], 61, shuffle=False)
    flat = z.copy()
    flat[400:700] = 1.5  # series g1 has no spread
    pool_flat = z.copy()
    pool_flat[700:] = 0.25  # the pooled short series have no spread together
    pos_nan = pos.copy()
    pos_nan[17] = np.nan
    # one-step series pooled, too few even with the rest: the whole study is too short
    one = np.array(["g0"] + ["g1"] * 68 + ["lonely"], dtype=object)
    cases = []
    for i, v in ((3, np.nan), (4, np.inf), (5, -np.inf), (6, 1e101)):
        zz = z.copy()
        zz[i] = v
        cases.append(((zz, lab, pos), {}))
    cases += [((z, lab, pos_nan), {}), ((z[:70], one, pos[:70]), {}), ((z, lab, pos), {"tol": 0.5}),
              ((z, lab, pos), {"max_iter": 2_000_000}), ((z, lab, pos), {"null": "flat"}),
              ((z, lab, pos), {"components": 11}), ((z, lab, pos), {"q": 1.0}),
              ((z, lab, pos), {"threads": 2**40}), ((z, lab, pos), {"max_iter": 2.5}),
              ((z[:3], lab[:3], None), {}), ((z[:2], None, None), {}),
              ((flat, lab, pos), {"model": "per-series"}),
              ((pool_flat, lab, pos), {"model": "per-series", "null": "theoretical"}),
              ((np.full(500, 2.0), None, None), {}), ((np.full(500, 2.0), None, None),
                                                      {"model": "shared"}),
              ((np.full(700, 1.0), lab[:700], None), {"model": "shared"}),
              ((z[:50], None, None), {"components": 3})]
    return cases


@pytest.mark.parametrize("case", range(len(_bad_inputs())))
def test_same_errors_as_fit(client, case):
    (z, lab, pos), kw = _bad_inputs()[case]
    with pytest.raises(Exception) as want:
        quorvel.fit(z, series=lab, position=pos, **kw)
    with pytest.raises(Exception) as got:
        quorvel.dask.fit(client, z, series=lab, position=pos, **kw)
    assert (type(got.value), str(got.value)) == (type(want.value), str(want.value))


Z100 = np.linspace(-3, 5, 100)


@pytest.mark.parametrize("call, message", [
    (lambda: quorvel.dask.fit("tcp://127.0.0.1:8786", Z100),
     "client: expected a distributed.Client as the first argument, got str$"),
    # the z-values where the client belongs
    (lambda: quorvel.dask.fit(Z100, series=np.repeat([0, 1], 50)),
     r"got ndarray; the call starts with the client, quorvel.dask.fit\(client, z, ...\)"),
    (lambda: quorvel.dask.fit(None, Z100), "expected a distributed.Client .*, got NoneType"),
    (lambda: quorvel.dask.fit(_closed_client()), "client: the Dask client is closed"),
])
def test_refuses_what_is_not_a_client(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def _closed_client():
    c = distributed.Client(processes=False, n_workers=0, dashboard_address=":0")
    c.close()
    return c


def test_client_without_z_is_a_clear_error(client):
    with pytest.raises(ValueError, match=r"z: no z-values given: quorvel.dask.fit\(client, z"):
        quorvel.dask.fit(client)


def test_each_series_is_sent_once(client):
    """The chunks are computed once per fit, however many EM iterations run on them."""
    (z, lab, pos), _ = CASES["pooled"]
    with distributed.get_task_stream(client) as ts:
        r = quorvel.dask.fit(client, z, series=lab, position=pos, model="shared", max_iter=12,
                             task_steps=1000)
    names = [t["key"] for t in ts.data]
    chunks = [k for k in names if k.startswith("quorvel-chunk-")]
    esteps = [k for k in names if k.startswith("quorvel-estep-")]
    finals = [k for k in names if k.startswith("quorvel-posterior-")]
    # whole series of 900, 40, 1300, 35, 600, 25, 700, 30 steps (3630) in four runs of about
    # equal steps: 900 + 40, 1300, 35 + 600, 25 + 700 + 30
    assert len(chunks) == 4
    # every round of E-steps (the candidates' iterations, at most 12 each, then the last E-step
    # that ends the fit) has one task per chunk
    rounds = len(esteps) // len(chunks)
    assert len(esteps) == rounds * len(chunks) and rounds >= 12 + 1
    assert rounds == r.fits[0].e_steps  # the E-steps the driver asked for, counted in the fit
    assert sorted(k.rsplit("-", 2)[0] for k in esteps) == sorted(
        f"quorvel-estep-0-{i}" for i in range(rounds) for _ in chunks)
    assert len(finals) == len(chunks)
    # and nothing is left on the workers after the fit
    assert not [k for k in client.run_on_scheduler(lambda dask_scheduler: list(
        dask_scheduler.tasks)) if str(k).startswith("quorvel-")]


@pytest.mark.parametrize("grow", ["scale", "adapt"])
def test_cluster_that_starts_without_workers(engine, grow):
    """Tasks wait for workers as Dask work does: a LocalCluster asked for workers that have not
    registered yet, and an adaptive one that starts from none and grows as the fit asks."""
    import dask
    with dask.config.set({"distributed.adaptive.interval": "200ms"}):
        cluster = distributed.LocalCluster(n_workers=0, threads_per_worker=1, processes=True,
                                           dashboard_address=":0", silence_logs=50)
        c = distributed.Client(cluster)
        try:
            if grow == "scale":
                cluster.scale(2)
            else:
                cluster.adapt(minimum=0, maximum=2)
            assert not c.nthreads()
            (z, lab, pos), _ = CASES["pooled"]
            for kw, tasks in (({}, None), ({"model": "shared", "max_iter": 8}, 1000)):
                want = quorvel.fit(z, series=lab, position=pos, **kw)
                got = quorvel.dask.fit(c, z, series=lab, position=pos, task_steps=tasks, **kw)
                assert_same(got, want)
        finally:
            c.close()
            cluster.close()


INTERRUPTED_SCRIPT = r"""
import sys, time, warnings
import numpy as np
sys.path.insert(0, {package!r})
import distributed, quorvel, quorvel.dask
warnings.simplefilter("ignore")
if __name__ == "__main__":
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0",
                                       silence_logs=50)
    client = distributed.Client(cluster)
    rng = np.random.default_rng(3)
    z = rng.normal(size=1_000_000)
    z[rng.random(z.size) < 0.1] += 3
    lab = np.repeat(np.arange(4), 250_000)
    # 2 batches of per-series fits, or a shared fit spread over 4 chunks
    kw = dict(model={model!r}, tol=1e-300, max_iter=10**6, task_steps=500_000 if {model!r} == "per-series" else 250_000)
    client.submit(int, 0).result()  # the workers are up
    print("fitting", flush=True)
    try:
        quorvel.dask.fit(client, z, series=lab, **kw)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        t = time.monotonic()
        busy = lambda dask_worker: [k for k, ts in dask_worker.state.tasks.items()
                                    if ts.state in ("executing", "cancelled")]
        while any(client.run(busy).values()) and time.monotonic() - t < 60:
            time.sleep(0.02)
        print(f"{{time.monotonic() - t:.3f}}", flush=True)
    client.close()
    cluster.close()
"""


@pytest.mark.parametrize("model", ["per-series", "shared"])
def test_ctrl_c_cancels_the_tasks(engine, model):
    """SIGINT to the client's process while its fit runs on the cluster: KeyboardInterrupt
    within a generous deadline, and the engines running its tasks on the workers stop soon
    after (their tasks cancelled, the engine asked through its cancel callback)."""
    import subprocess
    package = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))
    script = INTERRUPTED_SCRIPT.format(package=package, model=model)
    with interrupted(script, settle=3.0,  # the tasks run on the workers by now
                     stderr=subprocess.DEVNULL) as p:
        stopped = float(p.stdout.readline())
        assert stopped < 5.0, f"the workers' engines ran on for {stopped:.2f} s"
        assert p.wait(60) == 0


# --- faults ----------------------------------------------------------------------------------

def _fit_in_background(client, z, lab, **kw):
    out = {}

    def run():
        try:
            out["result"] = quorvel.dask.fit(client, z, series=lab, **kw)
        except BaseException as e:  # handed to the test's thread
            out["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


def _kill_a_busy_worker(client, prefix, timeout=60):
    """SIGKILL the process of a worker while it runs a task whose key starts with prefix;
    returns once it is dead."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        busy = [w for w, keys in client.processing().items()
                if any(str(k).startswith(prefix) for k in keys)]
        if busy:
            pid = client.run(os.getpid, workers=[busy[0]])[busy[0]]
            os.kill(pid, signal.SIGKILL)
            return busy[0]
        time.sleep(0.02)
    raise AssertionError(f"no worker ran a {prefix} task within {timeout} s")


@pytest.fixture(scope="module")
def fault_cluster(engine):
    cluster, c = local_cluster(3, 1)
    yield c
    c.close()
    cluster.close()


@pytest.mark.parametrize("model,prefix", [("per-series", "quorvel-fit-"),
                                          ("shared", "quorvel-estep-")])
def test_killed_worker_gives_the_same_bits(fault_cluster, model, prefix):
    z, lab, _ = study([6000] * 12, 71, shuffle=False)
    kw = {"model": model, "max_iter": 200 if model == "per-series" else 60, "tol": 1e-12}
    want = quorvel.fit(z, series=lab, **kw)
    # Tasks of a few series each: per-series, a batch of fits per task; shared, E-steps on
    # chunks of whole series (the fit would run whole in one task otherwise).
    t, out = _fit_in_background(fault_cluster, z, lab, task_steps=20000, **kw)
    if model == "shared":
        time.sleep(0.3)  # a few iterations in
    _kill_a_busy_worker(fault_cluster, prefix)
    assert t.is_alive(), "the fit ended before the worker was killed"
    t.join(300)
    assert not t.is_alive()
    if "error" in out:
        raise out["error"]
    assert_same(out["result"], want)


def test_worker_deaths_beyond_dask_retries_are_a_clear_error(engine):
    # allowed-failures 0: the first death of a worker running a task makes Dask give up on it
    cluster, c = local_cluster(2, 1, **{"distributed.scheduler.allowed-failures": 0})
    try:
        z, lab, _ = study([6000] * 8, 81, shuffle=False)
        t, out = _fit_in_background(c, z, lab, max_iter=200, tol=1e-12)
        _kill_a_busy_worker(c, "quorvel-fit-")
        t.join(300)
        assert isinstance(out.get("error"), RuntimeError), out
        assert "no result is returned" in str(out["error"])
        assert "died" in str(out["error"])
    finally:
        c.close()
        cluster.close()


def test_workers_without_the_engine_are_a_clear_error(engine):
    cluster, c = local_cluster(1, 1, env={"QUORVEL_FIT_LIBRARY": "/nonexistent/libquorvel_fit.so"})
    try:
        z, lab, _ = study([500, 400], 91)
        for model in ("per-series", "shared"):
            with pytest.raises(RuntimeError, match=r"(?s)failed on a Dask worker: LibraryNotFound: "
                               r"cannot load the Quorvel fit engine .*no result is returned"):
                quorvel.dask.fit(c, z, series=lab, model=model)
    finally:
        c.close()
        cluster.close()

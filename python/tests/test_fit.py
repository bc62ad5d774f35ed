"""quorvel.fit through the engine: one series, a two-series table (per-series and shared),
positions, labels, pandas inputs, threads, notes and engine errors."""
import math
import warnings

import numpy as np
import pytest

import quorvel
from conftest import chain_states, close, hmm_z, numpy_qvalues

pytestmark = [pytest.mark.usefixtures("engine"),
              pytest.mark.filterwarnings("ignore::quorvel.QuorvelWarning")]


def null_log_density(z, null):
    """The null's log density of every step under a fitted Null, written out plainly: the
    normal, or the Student t whose centre follows the previous z-value (the first step of the
    series at the centre itself, with the whole scale)."""
    z = np.asarray(z, float)
    if null.df is None:
        return -0.5 * ((z - null.mean) / null.sd) ** 2 - np.log(null.sd * np.sqrt(2 * np.pi))
    nu, rho = null.df, null.rho
    centre = np.r_[null.mean, null.mean + rho * (z[:-1] - null.mean)]
    scale = np.r_[null.sd, np.full(z.size - 1, null.sd * np.sqrt(1 - rho * rho))]
    d = (z - centre) / scale
    c = math.lgamma((nu + 1) / 2) - math.lgamma(nu / 2) - 0.5 * math.log(nu * math.pi)
    return c - np.log(scale) - (nu + 1) / 2 * np.log1p(d * d / nu)


def densities(z, p):
    """The model's densities of z under fitted parameters, written out plainly."""
    def normal(x, m, s):
        return np.exp(-0.5 * ((x - m) / s) ** 2) / (s * np.sqrt(2 * np.pi))
    f0 = np.exp(null_log_density(z, p.null))
    f1 = sum(w * normal(z, m, s) for w, m, s in zip(p.weights, p.means, p.sds))
    return f0, f1


def held_ratio(z, p, f1):
    """f1 with the ratio of every step beyond the null's reach raised, past the ratio's peak,
    by the stationary ratio's fall from its largest value between the centre and its z (the
    engine's rule for the lfdr, written out with SciPy's root finder): the reach is where
    2 n times the tail's leading term f(x) (df + x^2) / ((df - 1) x) (normal: f(x) / x) is 0.01;
    each side's largest value is taken on 1025 points from the centre to 1.25 times the farther
    of the reach and where a component's ratio can still rise, plus one sd (at most 1000 sds)."""
    from scipy import optimize, special
    c, s0, nu, n = p.null.mean, p.null.sd, p.null.df, z.size
    if nu is None:
        logf = lambda x: -0.5 * x * x - 0.5 * math.log(2 * math.pi)  # noqa: E731
        logtail = lambda x: logf(x) - math.log(x)  # noqa: E731
    else:
        lc = special.gammaln((nu + 1) / 2) - special.gammaln(nu / 2) - 0.5 * math.log(nu * math.pi)
        logf = lambda x: lc - 0.5 * (nu + 1) * math.log1p(x * x / nu)  # noqa: E731
        logtail = lambda x: logf(x) + math.log(nu + x * x) - math.log((nu - 1) * x)  # noqa: E731
    target = math.log(0.01 / (2 * n))
    if not logtail(1.0) > target:
        return f1
    reach = optimize.brentq(lambda x: logtail(x) - target, 1.0, 1e8, xtol=1e-12) * s0

    def ratio(y):  # log f1 - log f0 under the stationary null
        comp = [math.log(w) - math.log(s) - 0.5 * ((y - m) / s) ** 2 - 0.5 * math.log(2 * math.pi)
                for w, m, s in zip(p.weights, p.means, p.sds)]
        return special.logsumexp(comp) - (logf(abs(y - c) / s0) - math.log(s0))

    out = f1.copy()
    for side in (1.0, -1.0):
        rise = reach
        for m, s in zip(p.means, p.sds):
            a = side * (m - c)
            if nu is not None:
                rise = max(rise, a + s * s * (nu + 1) / (2 * math.sqrt(nu) * s0))
            elif s < s0:
                rise = max(rise, a * s0 * s0 / (s0 * s0 - s * s) if a > 0 else 0.0)
        span = min(1.25 * rise + s0, 1000 * s0)
        top = np.maximum.accumulate([ratio(c + side * span * k / 1024) for k in range(1025)])
        for t in np.flatnonzero(side * (z - c) > reach):
            d = side * (z[t] - c)
            own = ratio(z[t])
            best = top[min(1024, int(d / span * 1024))]
            if best > own:
                out[t] = f1[t] * math.exp(best - own)
    return out


def plain_pass(z, p):
    """lfdr and log-likelihood of one series under fitted parameters, by a plain scaled
    forward-backward. With the estimated null a step entered from the signal state has the
    null's stationary law (centre and sd, no lag); one entered from the null its AR law. The
    lfdr comes from a pass with the ratios of steps beyond the null's reach held (held_ratio);
    the log-likelihood from the model's own densities."""
    z = np.asarray(z, float)
    f0, f1 = densities(z, p)
    if p.null.df is None:
        g0 = f0
    else:  # the stationary law at every step
        stat = quorvel.Null(mean=p.null.mean, sd=p.null.sd, df=p.null.df, rho=0.0)
        g0 = np.exp(null_log_density(z, stat))
    P, n = p.trans, z.size

    def run(f1):
        a = np.empty((n, 2))
        ll = 0.0
        u = p.init * np.array([f0[0], f1[0]])
        for t in range(n):
            if t:
                u = np.array([(a[t - 1, 0] * P[0, 0] * f0[t] + a[t - 1, 1] * P[1, 0] * g0[t]),
                              (a[t - 1, 0] * P[0, 1] + a[t - 1, 1] * P[1, 1]) * f1[t]])
            ll += math.log(u.sum())
            a[t] = u / u.sum()
        b = np.ones((n, 2))
        for t in range(n - 2, -1, -1):
            v = np.array([P[0, 0] * f0[t + 1] * b[t + 1, 0] + P[0, 1] * f1[t + 1] * b[t + 1, 1],
                          P[1, 0] * g0[t + 1] * b[t + 1, 0] + P[1, 1] * f1[t + 1] * b[t + 1, 1]])
            b[t] = v / v.sum()
        g = a * b
        return g[:, 0] / g.sum(axis=1), ll

    _, ll = run(f1)
    lfdr, _ = run(held_ratio(z, p, f1))
    return lfdr, ll


def check_consistent(r, z, q):
    """What must hold for any fit: decisions from q-values, q-values from lfdr, lfdr from the
    parameters (through an independent evaluation of the densities and the pass)."""
    assert r.lfdr.shape == r.qvalue.shape == r.reject.shape == z.shape
    assert r.reject.dtype == bool
    assert np.all((r.lfdr >= 0) & (r.lfdr <= 1))
    assert np.array_equal(r.reject, r.qvalue <= q)
    close(r.qvalue, numpy_qvalues(r.lfdr), 1e-12)
    assert r.rejected == int(r.reject.sum())
    for p in r.params:
        assert p.trans.shape == (2, 2) and p.init.shape == (2,)
        np.testing.assert_allclose(p.trans.sum(axis=1), 1.0, rtol=1e-12)
        np.testing.assert_allclose(p.init.sum(), 1.0, rtol=1e-12)
        assert p.weights.shape == p.means.shape == p.sds.shape
        if p.weights.size:
            np.testing.assert_allclose(p.weights.sum(), 1.0, rtol=1e-12)
        assert np.all(p.sds >= 0.5 * p.null_sd) and p.null_sd > 0  # the signal's sd floor
    assert np.isfinite(r.loglik)


@pytest.mark.parametrize("null", ["theoretical", "empirical"])
def test_one_series(null):
    z, state = hmm_z(3000, seed=1)
    z[:6] = [-0.0, 0.0, 5e-324, -5e-324, -2.2e-308, -8.0]  # signed zeros, subnormals, far out
    r = quorvel.fit(z, components=1, null=null)
    check_consistent(r, z, 0.1)
    assert r.series == [None] and len(r.params) == 1 and r.converged
    p = r.params[0]
    if null == "theoretical":
        assert (p.null.mean, p.null.sd, p.null.df, p.null.rho) == (0.0, 1.0, None, None)
        assert (p.null_mean, p.null_sd) == (0.0, 1.0)
    else:  # the estimated t null of N(0, 1) steps: near the normal
        assert abs(p.null_mean) < 0.1 and abs(p.null_sd - 1) < 0.1 and abs(p.null.rho) < 0.1
        assert p.null.df >= 10  # (the step at -8 thickens its tails a little)
    assert p.weights.size == 1
    assert r.fits[0].no_signal_bic > r.fits[0].bic
    # the fitted chain is the simulated one, roughly
    assert 0.01 < p.trans[0, 1] < 0.08 and 0.1 < p.trans[1, 0] < 0.4
    # lfdr from the parameters by an independent pass over the fitted densities
    lfdr, loglik = plain_pass(z, p)
    close(r.lfdr, lfdr, 1e-9)
    close(r.loglik, loglik, 1e-9)
    # the discoveries find the signal
    assert r.reject[state == 1].mean() > 0.5 and r.reject[state == 0].mean() < 0.05


def test_empirical_null_and_automatic_components():
    z, _ = hmm_z(4000, seed=2)
    r = quorvel.fit(1.1 * z - 0.2, null="empirical", components="auto")
    check_consistent(r, z, 0.1)
    p = r.params[0]
    assert 1 <= p.weights.size <= 5
    assert abs(p.null_mean + 0.2) < 0.2 and abs(p.null_sd - 1.1) < 0.2


def two_series_table(seed=3):
    za, _ = hmm_z(1500, seed=seed)
    zb, _ = hmm_z(1200, seed=seed + 1, mu=2.5, p01=0.05)
    # rows of the two series interleaved, as a table sorted by something else would have them
    z = np.concatenate([za, zb])
    lab = np.array(["chr2"] * za.size + ["chr1"] * zb.size, dtype=object)
    perm = np.random.default_rng(seed).permutation(z.size)
    return z[perm], lab[perm], perm, za, zb


def test_two_series_per_series_fits_each_alone():
    z, lab, perm, za, zb = two_series_table()
    r = quorvel.fit(z, series=lab, q=0.05, model="per-series")
    check_consistent(r, z, 0.05)
    assert r.series == [lab[0], "chr1" if lab[0] == "chr2" else "chr2"]  # first appearance
    assert [f.label for f in r.fits] == r.series
    assert {f.label: f.steps for f in r.fits} == {"chr2": 1500, "chr1": 1200}
    # each series' lfdr and parameters are those of fitting it alone (its steps in input order)
    for name, zs in (("chr2", za), ("chr1", zb)):
        alone = quorvel.fit(z[lab == name])
        s = r.series.index(name)
        assert r.lfdr[lab == name].tobytes() == alone.lfdr.tobytes()
        assert r.params[s].trans.tobytes() == alone.params[0].trans.tobytes()
    assert not np.array_equal(r.params[0].trans, r.params[1].trans)
    # q-values are study-wide: over both series together
    close(r.qvalue, numpy_qvalues(r.lfdr), 1e-12)


def test_two_series_shared_fits_one_set():
    z, lab, _, _, _ = two_series_table(seed=5)
    r = quorvel.fit(z, series=lab, model="shared")
    check_consistent(r, z, 0.1)
    a, b = r.params
    for name in ("init", "trans", "weights", "means", "sds"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes()
    assert r.fits[0].iterations == r.fits[1].iterations == r.iterations


def test_position_orders_steps_within_series():
    z, lab, _, _, _ = two_series_table(seed=7)
    pos = np.arange(z.size, dtype=float)
    base = quorvel.fit(z, series=lab, position=pos, model="per-series")
    plain = quorvel.fit(z, series=lab, model="per-series")
    assert base.lfdr.tobytes() == plain.lfdr.tobytes()  # positions in input order change nothing
    perm = np.random.default_rng(0).permutation(z.size)
    shuffled = quorvel.fit(z[perm], series=lab[perm], position=pos[perm], model="per-series")
    # steps taken in the order of position: the same as sorting them first (ties: input order)
    zs, _ = hmm_z(1500, seed=8)
    where = np.random.default_rng(1).integers(0, 700, zs.size).astype(float)
    order = np.argsort(where, kind="stable")
    by_position = quorvel.fit(zs, position=where)
    assert by_position.lfdr[order].tobytes() == quorvel.fit(zs[order]).lfdr.tobytes()
    # each series is fitted alone, whatever the order of the series: the same lfdr bits
    assert shuffled.lfdr.tobytes() == base.lfdr[perm].tobytes()
    close(shuffled.qvalue, base.qvalue[perm], 1e-12)


def test_integer_positions_beyond_doubles_are_ordered_exactly():
    # 2**62 + k with ties: a double holds only every 1024th integer there. Every integer
    # form gives the bits of the same study with positions k as doubles; shuffled, the
    # decisions of the sorted study.
    pd = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    z, lab, _, _, _ = two_series_table(seed=19)
    k = np.random.default_rng(2).integers(0, 900, z.size)
    want = quorvel.fit(z, series=lab, position=k.astype(float))
    far = np.int64(2**62) + k
    forms = [far, far.astype(np.uint64), far.astype(">i8"), [int(v) for v in far],
             np.array([int(v) for v in far], dtype=object), pd.Series(far, dtype="Int64"),
             pd.Series(far.astype(np.uint64), dtype="UInt64")]
    for pos in forms:
        got = quorvel.fit(z, series=lab, position=pos)
        assert got.lfdr.tobytes() == want.lfdr.tobytes(), type(pos)
        assert got.reject.tobytes() == want.reject.tobytes()
    # distinct positions one apart, shuffled: the fit of the study sorted by them
    distinct = np.int64(2**62) + np.random.default_rng(3).permutation(z.size)
    order = np.lexsort((distinct, lab))
    ordered = quorvel.fit(z[order], series=lab[order])
    shuffled = quorvel.fit(z, series=lab, position=distinct)
    assert shuffled.lfdr[order].tobytes() == ordered.lfdr.tobytes()
    assert shuffled.reject[order].tobytes() == ordered.reject.tobytes()


def test_integer_position_column_with_rows_dropped():
    # A DataFrame's int64 (and nullable Int64) position column, rows with NaN z left out: the
    # positions are cut with them (a left-out row's may be pd.NA), giving the bits of the kept
    # rows fitted alone.
    pd = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    z, lab, _, _, _ = two_series_table(seed=23)
    far = np.int64(2**62) + np.random.default_rng(4).permutation(z.size)
    gap = np.array([2, 40, 300])
    keep = np.setdiff1d(np.arange(z.size), gap)
    want = quorvel.fit(z[keep], series=lab[keep], position=far[keep])
    holed = z.copy()
    holed[gap] = np.nan
    nullable = pd.array(far, dtype="Int64")
    nullable[gap[0]] = pd.NA
    for col in (far, nullable):
        df = pd.DataFrame({"z": holed, "chrom": lab, "pos": col})
        got = quorvel.fit(df, series="chrom", position="pos", missing="drop")
        assert got.lfdr[keep].tobytes() == want.lfdr.tobytes()
        assert np.isnan(got.lfdr[gap]).all() and not got.reject[gap].any()
    nullable[keep[5]] = pd.NA
    with pytest.raises(ValueError, match=f"position: a missing value \\(pd.NA\\) at index {keep[5]}"):
        quorvel.fit(pd.DataFrame({"z": holed, "chrom": lab, "pos": nullable}), series="chrom",
                    position="pos", missing="drop")


@pytest.mark.parametrize("position, message", [
    (np.array([1, 2**63, 3], dtype=np.uint64), "the integer 9223372036854775808 at index 1 is beyond"),
    ([1, 2, 2**64], "the integer 18446744073709551616 at index 2 is beyond the 64-bit range"),
    ([-2**63 - 1, 2, 3], "the integer -9223372036854775809 at index 0 is beyond"),
    ([0.5, 2**62, 2**62 + 1], "the integers 4611686018427387904 at index 1 and 4611686018427387905 at "
                              "index 2 are the same double"),
])
def test_positions_that_cannot_be_ordered_are_refused(position, message):
    with pytest.raises(ValueError, match=f"position: {message}"):
        quorvel.fit(np.linspace(-3, 3, 3), position=position)


def ctmc_series(n, a, b, seed):
    """Steps at log-normal gaps (median 1000) whose state follows the chain along the positions
    with rates a (null -> signal) and b (back); signal N(2.5, 1)."""
    rng = np.random.default_rng(seed)
    gaps = np.ceil(1000 * np.exp(rng.normal(size=n)))
    gaps[0] = 0
    pos = np.cumsum(gaps)
    state = np.empty(n, bool)
    s = rng.random() < a / (a + b)
    for t in range(n):
        if t:
            e = math.exp(-(a + b) * gaps[t])
            stay = (b + a * e) / (a + b) if not s else (a + b * e) / (a + b)
            s = s if rng.random() < stay else not s
        state[t] = s
    return rng.normal(size=n) + 2.5 * state, pos


def test_spacing_by_position_reports_rates_in_position_units():
    z, pos = ctmc_series(6000, 2e-5, 2e-4, seed=3)
    r = quorvel.fit(z, position=pos, spacing="position", null="theoretical", components=1)
    p = r.params[0]
    assert p.rates.shape == (2,) and np.all(p.rates > 0)
    np.testing.assert_allclose(p.mean_runs, 1 / p.rates)
    np.testing.assert_allclose(p.rates, [2e-5, 2e-4], rtol=0.3)  # about 200 signal runs
    flat = p.flat()
    assert (flat["rate_null_signal"], flat["rate_signal_null"]) == tuple(p.rates)
    steps = quorvel.fit(z, position=pos, null="theoretical", components=1)
    assert steps.params[0].rates is None and steps.params[0].mean_runs is None
    assert "rate_null_signal" not in steps.params[0].flat()
    assert r.loglik > steps.loglik
    # the positions shifted and given as 64-bit integers near 2**62: the same gaps, the same bits
    far = quorvel.fit(z, position=np.int64(2**62) + pos.astype(np.int64), spacing="position",
                      null="theoretical", components=1)
    assert far.lfdr.tobytes() == r.lfdr.tobytes()


@pytest.mark.parametrize("kw, message", [
    ({}, "spacing by position needs the positions"),
    ({"position": [0.0, 1.0, float("inf")] + [2.0] * 297}, "position 2 is inf"),
    ({"position": [5.0] * 300}, "all its positions equal"),
    ({"position": np.arange(300.0), "spacing_value": "gaps"}, "spacing"),
])
def test_spacing_by_position_refusals(kw, message):
    z, _ = hmm_z(300, seed=4)
    kw = dict(kw)
    spacing = kw.pop("spacing_value", "position")
    with pytest.raises(ValueError, match=message):
        quorvel.fit(z, spacing=spacing, **kw)


def test_one_step_series_join_the_fit():
    # Under the shared model a one-step series adds its one emission; under per-series it
    # is pooled (here too few even together: the shared fit of the whole study).
    z, lab, _, _, _ = two_series_table(seed=21)
    zz = np.r_[z, 3.5, -0.5]
    ll = np.concatenate([lab, np.array(["lone1", "lone2"], dtype=object)])
    shared = quorvel.fit(zz, series=ll, model="shared")
    per = quorvel.fit(zz, series=ll, model="per-series")
    assert [f.steps for f in shared.fits[2:]] == [1, 1]
    p = shared.params[0]
    # each the first step of its series (the null's centre does not follow another z-value)
    f0, f1 = (np.concatenate(d) for d in zip(*(densities(zz[[i]], p) for i in (-2, -1))))
    a0, a1 = p.init[0] * f0, p.init[1] * f1
    close(shared.lfdr[-2:], a0 / (a0 + a1), 1e-12)
    close(np.array([f.loglik for f in shared.fits[2:]]), np.log(a0 + a1), 1e-12)
    for f in per.fits[2:]:
        assert f.steps == 1 and any("too short" in t for t in f.notes)
    assert per.lfdr[-2:].tobytes() == shared.lfdr[-2:].tobytes()


@pytest.mark.parametrize("labels", [
    lambda lab: lab,                                   # object array of str
    lambda lab: lab.astype(str),                       # NumPy unicode
    lambda lab: list(lab),                             # a list
    lambda lab: np.where(lab == "chr1", 1, 22),        # numbers
    lambda lab: np.where(lab == "chr1", 1.5, -3.0),    # float labels
])
def test_label_types_give_the_same_bits(labels):
    z, lab, _, _, _ = two_series_table(seed=9)
    want = quorvel.fit(z, series=lab)
    got = quorvel.fit(z, series=labels(lab))
    assert got.lfdr.tobytes() == want.lfdr.tobytes()
    assert got.qvalue.tobytes() == want.qvalue.tobytes()
    assert len(got.series) == 2


def test_pandas_inputs_give_the_same_bits():
    pd = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    z, lab, _, _, _ = two_series_table(seed=11)
    want = quorvel.fit(z, series=lab, position=np.arange(z.size))
    df = pd.DataFrame({"z": z, "chrom": pd.Categorical(lab), "pos": np.arange(z.size)},
                      index=np.arange(z.size)[::-1] * 10)  # an index that is not 0 .. n-1
    got = quorvel.fit(df["z"], series=df["chrom"], position=df["pos"])
    assert got.lfdr.tobytes() == want.lfdr.tobytes()
    assert got.qvalue.tobytes() == want.qvalue.tobytes()
    got = quorvel.fit(df.z.astype("Float64"), series=df.chrom.astype(str), position=df.pos)
    assert got.lfdr.tobytes() == want.lfdr.tobytes()
    with pytest.raises(ValueError, match="z: a missing value"):
        quorvel.fit(pd.Series([0.1, None, 3.0] * 20, dtype="Float64"))


def test_threads_give_the_same_bits():
    rng = np.random.default_rng(12)
    parts = [hmm_z(600 + 50 * i, seed=20 + i)[0] for i in range(6)]
    z = np.concatenate(parts)
    lab = np.repeat(np.arange(6), [p.size for p in parts])
    for model in ("per-series", "shared"):
        one = quorvel.fit(z, series=lab, model=model, threads=1)
        for threads in (2, 5, None):
            other = quorvel.fit(z, series=lab, model=model, threads=threads)
            assert other.lfdr.tobytes() == one.lfdr.tobytes(), (model, threads)
            assert other.qvalue.tobytes() == one.qvalue.tobytes()
            assert other.loglik == one.loglik
    assert rng is not None


def test_accelerate_gives_plain_em_or_an_optimum_no_lower():
    parts = [hmm_z(2000 + 500 * i, seed=40 + i)[0] for i in range(3)]
    z = np.concatenate(parts)
    lab = np.repeat(np.arange(3), [p.size for p in parts])
    for model in ("per-series", "shared"):
        plain = quorvel.fit(z, series=lab, model=model, accelerate=False, tol=1e-10)
        fast = quorvel.fit(z, series=lab, model=model, accelerate=True, tol=1e-10)
        assert fast.loglik >= plain.loglik - 1e-7 * abs(plain.loglik), model
        # the same fit to within the estimated null's flat direction (its df, which neither
        # settles to the last digits before the log-likelihood stops changing); per series a
        # close BIC may pick another model
        if model == "shared":
            assert np.max(np.abs(fast.lfdr - plain.lfdr)) < 0.05, model
        for f in plain.fits:  # plain EM: an E-step per iteration, and more for the other models
            assert f.e_steps > f.iterations
        # threads never change the bits, accelerated or not
        for acc in (False, True):
            one = quorvel.fit(z, series=lab, model=model, accelerate=acc, threads=1)
            other = quorvel.fit(z, series=lab, model=model, accelerate=acc, threads=4)
            assert other.lfdr.tobytes() == one.lfdr.tobytes(), (model, acc)
    for bad in ("yes", 1, None):
        with pytest.raises(ValueError, match="accelerate"):
            quorvel.fit(z, accelerate=bad)


def test_accelerate_is_not_slower_where_the_likelihood_is_flat():
    # Two components of a weak signal (effect 1, sd 1) leave the likelihood flat along one
    # direction, where the extrapolation's long steps overshoot. While the step's bound shrank
    # only after a rejected step had reached it, steps just under it were rejected cycle after
    # cycle: 337 E-steps against plain EM's 314 on this study (the Dask benchmark's).
    rng = np.random.default_rng(7)
    rng.standard_normal(20000)  # the benchmark's pure-noise study, drawn first
    parts = []
    for _ in range(8):
        state = chain_states(rng, 4000)
        parts.append(np.where(state, 1.0 + rng.standard_normal(4000), rng.standard_normal(4000)))
    z, lab = np.concatenate(parts), np.repeat(np.arange(8), 4000)
    plain = quorvel.fit(z, series=lab, accelerate=False)
    fast = quorvel.fit(z, series=lab, accelerate=True)
    assert fast.loglik >= plain.loglik
    assert 2 * fast.e_steps < plain.e_steps, (fast.e_steps, plain.e_steps)


def test_accelerate_ends_no_lower_where_the_null_drifts_towards_normal():
    # An estimated null on normal noise: its df climbs towards its bound with the scale, where
    # trials of df alone move in small steps and both fits may stop on the log-likelihood's
    # change while df still moves. The accelerated fit moves df and the scale together: on
    # seeds 5 and 7 it had ended 1.5e-9 and 2.1e-10 below plain EM (relative; the tolerance is
    # 1e-12).
    for seed in range(1, 9):
        rng = np.random.default_rng(seed)
        n = 20000
        state = chain_states(rng, n)
        signal = np.where(rng.random(n) < 0.6, 2.5 + rng.standard_normal(n), -2 + 0.8 * rng.standard_normal(n))
        z = np.where(state, signal, rng.standard_normal(n))
        plain = quorvel.fit(z, tol=1e-12, max_iter=5000, accelerate=False)
        fast = quorvel.fit(z, tol=1e-12, max_iter=5000, accelerate=True)
        assert fast.converged and plain.converged
        assert fast.loglik >= plain.loglik - 1e-12 * abs(plain.loglik), (seed, fast.loglik - plain.loglik)
        assert fast.e_steps < plain.e_steps, (seed, fast.e_steps, plain.e_steps)


def test_notes_are_warnings_and_data():
    z, _ = hmm_z(2000, seed=13)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = quorvel.fit(z, components=1, max_iter=1)
    assert not r.converged and r.iterations == 1
    assert any("max_iter" in text for text in r.notes)
    # one unlabelled series: the study's notes are its own texts, with no "series" prefix
    assert r.notes and r.fits[0].notes == r.notes
    # one warning for each note that questions the fit, with the note's text; an initial
    # probability on its bound is data only
    assert all(issubclass(w.category, quorvel.QuorvelWarning) for w in caught)
    bound = "an initial probability is on its bound"
    assert sorted(str(w.message) for w in caught) == sorted(
        text for text in r.notes if not text.startswith(bound))


def test_notes_of_many_series_are_one_warning_per_kind():
    parts = [hmm_z(400, seed=50 + i)[0] for i in range(8)]
    lab = np.repeat([f"g{i}" for i in range(8)], 400)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = quorvel.fit(np.concatenate(parts), series=lab, components=1, max_iter=1)
    texts = {text for f in r.fits for text in f.notes
             if not text.startswith("an initial probability")}
    # the study's notes are every series' notes, each as "series LABEL: text", in series order
    assert r.notes == [f"series {f.label}: {text}" for f in r.fits for text in f.notes]
    assert len(caught) == len(texts)
    stopped = [str(w.message) for w in caught if "max_iter" in str(w.message)]
    assert len(stopped) == 1 and "'g0'" in stopped[0] and "and 3 more" in stopped[0]


@pytest.mark.parametrize("z, message", [
    (np.r_[np.zeros(100), np.nan], "100"),         # the engine names the element
    (np.r_[np.ones(100), np.inf], "100"),
    (np.r_[np.ones(100), 2e100], "100"),
    (np.array([0.5, 1.0]), ""),                    # too few steps to fit
    (np.zeros(500), ""),                           # no spread
])
def test_engine_errors_are_value_errors(z, message):
    with pytest.raises(ValueError, match=f"fit: .*{message}"):
        quorvel.fit(z)


def test_engine_error_names_the_series_label():
    # the engine knows series by their codes; the message gets the caller's label
    z, _ = hmm_z(1000, seed=15)
    z[500:] = 1.0
    with pytest.raises(ValueError, match=r"no spread.*\(series 'chrY'\)"):
        quorvel.fit(z, series=np.repeat(["chrX", "chrY"], 500), model="per-series")


def test_misaligned_strided_and_other_dtypes_give_the_same_bits():
    z, lab, _, _, _ = two_series_table(seed=17)
    pos = np.arange(z.size, dtype=np.float64)[::-1].copy()
    want = quorvel.fit(z, series=lab, position=pos)
    odd = np.frombuffer(bytearray(8 * z.size + 1), dtype=np.float64, offset=1)
    odd[...] = z
    oddpos = np.frombuffer(bytearray(8 * z.size + 3), dtype=np.float64, offset=3)
    oddpos[...] = pos
    for zz, pp in ((odd, oddpos), (np.repeat(z, 2)[::2], pos.astype(">f8")),
                   (z.tolist(), pos.astype(np.int64))):
        got = quorvel.fit(zz, series=lab, position=pp)
        assert got.lfdr.tobytes() == want.lfdr.tobytes()
        assert got.qvalue.tobytes() == want.qvalue.tobytes()


def test_no_signal_is_a_warned_note_and_every_lfdr_is_one():
    z = np.random.default_rng(21).normal(size=3000)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = quorvel.fit(z)
    assert r.rejected == 0 and np.all(r.lfdr == 1.0) and np.all(r.qvalue == 1.0)
    assert r.params[0].weights.size == 0 and r.fits[0].bic == r.fits[0].no_signal_bic
    assert any(str(w.message).startswith("no evidence of signal") for w in caught)
    check_consistent(r, z, 0.1)


def test_theoretical_null_is_checked():
    # a shifted, wider null with signal blocks: the theoretical null is wrong, and says so
    z, _ = hmm_z(3000, seed=22)
    z = 0.3 + 1.25 * z
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = quorvel.fit(z, null="theoretical")
    f = r.fits[0]
    assert f.null_check_bic < f.bic
    assert abs(f.null_check.mean - 0.3) < 0.1 and abs(f.null_check.sd - 1.25) < 0.1
    doubtful = [str(w.message) for w in caught if "do not look N(0, 1)" in str(w.message)]
    assert len(doubtful) == 1 and "--null empirical" in doubtful[0] and "scale 1.2" in doubtful[0]
    # the default fits that null, and names what differs from N(0, 1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        e = quorvel.fit(z)
    assert e.fits[0].null_check is None and e.fits[0].null_check_bic is None
    assert abs(e.params[0].null_mean - 0.3) < 0.1 and abs(e.params[0].null_sd - 1.25) < 0.1
    assert any(str(w.message).startswith("the null is not N(0, 1): centre 0.3") for w in caught)
    check_consistent(e, z, 0.1)
    close(e.lfdr, plain_pass(z, e.params[0])[0], 1e-9)


def test_null_fit_is_the_maximum_of_its_likelihood():
    """The no-signal model's t null against SciPy's maximiser of the same likelihood, written
    out here: lag-1 dependence, heavy tails, a shifted and wider null."""
    optimize = pytest.importorskip("scipy.optimize", reason="SciPy is not installed "
                                   "(Debian: python3-scipy)")
    rng = np.random.default_rng(23)
    n, rho, nu = 2500, 0.35, 5.0
    e = np.empty(n)
    u = rng.standard_t(nu, n)
    e[0] = u[0]
    for t in range(1, n):
        e[t] = rho * e[t - 1] + np.sqrt(1 - rho * rho) * u[t]
    z = 0.25 + 1.2 * e
    r = quorvel.fit(z, tol=1e-13, max_iter=10000)
    p = r.params[0]
    assert p.weights.size == 0 and r.converged

    def negll(v):
        q = quorvel.Null(mean=v[0], sd=math.exp(v[1]), df=math.exp(v[2]), rho=math.tanh(v[3]))
        return -null_log_density(z, q).sum()
    start = [0.25, math.log(1.2), math.log(nu), math.atanh(rho)]  # the truth
    best = optimize.minimize(negll, start, method="Nelder-Mead",
                             options=dict(xatol=1e-9, fatol=1e-10, maxiter=20000, maxfev=40000))
    m, sd, df, rh = best.x[0], math.exp(best.x[1]), math.exp(best.x[2]), math.tanh(best.x[3])
    n0 = p.null
    close([n0.mean, n0.sd, n0.rho], [m, sd, rh], 2e-4)
    assert abs(math.log(n0.df / df)) < 2e-3
    engine = -negll([n0.mean, math.log(n0.sd), math.log(n0.df), math.atanh(n0.rho)])
    assert engine >= -best.fun - 1e-6
    close(r.loglik, engine, 1e-10)


# --- a DataFrame's columns, missing values, progress -----------------------------------------

def frame_of(seed=21):
    """A two-series table in shuffled row order, with every way fit takes the z-values: z, p
    with a sign, beta with se, odds ratio with se, under an index that is not 0 .. n-1."""
    pd = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    z, lab, _, _, _ = two_series_table(seed=seed)
    rng = np.random.default_rng(seed)
    se = rng.uniform(0.05, 0.3, z.size)
    p = np.array([math.erfc(abs(v) / math.sqrt(2)) for v in z])  # two-sided p-values
    df = pd.DataFrame({"Z": z, "chrom": lab, "pos": rng.permutation(z.size).astype(float),
                       "P": p, "BETA": z * se, "SE": se, "OR": np.exp(z * se)},
                      index=pd.Index([f"rs{i}" for i in rng.permutation(z.size)], name="snp"))
    return df


FRAME_CASES = {
    "z": (dict(z="Z"), lambda df: dict(z=df.Z.to_numpy())),
    "p and sign": (dict(p="P", sign="BETA"), lambda df: dict(p=df.P.to_numpy(),
                                                             sign=df.BETA.to_numpy())),
    "beta and se": (dict(beta="BETA", se="SE"), lambda df: dict(beta=df.BETA.to_numpy(),
                                                                se=df.SE.to_numpy())),
    "odds ratio and se": (dict(odds_ratio="OR", se="SE"),
                          lambda df: dict(odds_ratio=df.OR.to_numpy(), se=df.SE.to_numpy())),
    "p and odds ratio": (dict(p="P", odds_ratio="OR"),
                         lambda df: dict(p=df.P.to_numpy(), odds_ratio=df.OR.to_numpy())),
}


def same_fit(got, want):
    assert got.lfdr.tobytes() == want.lfdr.tobytes()
    assert got.qvalue.tobytes() == want.qvalue.tobytes()
    assert np.array_equal(got.reject, want.reject)
    assert np.float64(got.loglik).tobytes() == np.float64(want.loglik).tobytes()
    assert got.series == want.series and got.notes == want.notes
    for g, w in zip(got.params, want.params):
        assert g.trans.tobytes() == w.trans.tobytes() and g.means.tobytes() == w.means.tobytes()


@pytest.mark.parametrize("case", list(FRAME_CASES))
def test_data_frame_columns_give_the_bits_of_arrays(case):
    df = frame_of()
    by_name, by_array = FRAME_CASES[case]
    want = quorvel.fit(series=df.chrom.to_numpy(), position=df.pos.to_numpy(), **by_array(df))
    got = quorvel.fit(df, series="chrom", position="pos", **by_name)
    same_fit(got, want)
    # columns and arrays mixed, and the z-values as the first argument (a Series)
    if case == "z":
        same_fit(quorvel.fit(df.Z, series=df.chrom, position=df.pos.to_numpy()), want)
        renamed = df.rename(columns={"Z": "z"})
        same_fit(quorvel.fit(renamed, series=df.chrom.to_numpy(), position="pos"), want)


@pytest.mark.parametrize("call, message", [
    (lambda df: quorvel.fit(df, z="z", series="chrom"), r"z: the data frame has no column 'z' "
                                                        r"\(did you mean 'Z'\?\)"),
    (lambda df: quorvel.fit(df, z="Z", series="chr"), "series: the data frame has no column 'chr'"),
    (lambda df: quorvel.fit(df, series="chrom"), "no column 'z': name the z-values' column"),
    (lambda df: quorvel.fit(df.Z, position="pos"), "position: 'pos' names a column, but no "
                                                   "DataFrame was given"),
    (lambda df: quorvel.fit(df.Z, z=df.Z), "given twice"),
    (lambda df: quorvel.fit(df, z="Z", p="P", sign="BETA"), "give the z-values as z=, or"),
    (lambda df: quorvel.fit(df, z="Z", missing="skip"), "missing: must be 'error' or 'drop'"),
])
def test_data_frame_mistakes_are_named(call, message):
    with pytest.raises(ValueError, match=message):
        call(frame_of())


def cli_missing_case(tmp_path, kind):
    """A table with missing values where they trip a front end: the first row of a series (so
    that the order of first appearance differs between all rows and the rows kept), every row
    of one series, rows of the second column only; written as CSV with empty and NA fields."""
    pd = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    df = frame_of(seed=31).reset_index()
    df.loc[len(df)] = df.loc[0]  # a series all of whose rows are missing
    df.loc[len(df) - 1, ["chrom", "snp"]] = ["chrGone", "rsGone"]
    first = {lab: df.index[df.chrom == lab][0] for lab in df.chrom.unique()}
    order = [first[lab] for lab in sorted(first, key=first.get)]
    col, other = {"z": ("Z", None), "p": ("P", "BETA"), "beta": ("BETA", "SE")}[kind]
    rng = np.random.default_rng(3)
    holes = set(rng.choice(len(df) - 1, 40, replace=False).tolist()) | {order[0],
                                                                         len(df) - 1}
    holes = sorted(holes)
    df = df.astype({col: float})
    df.loc[holes[::2], col] = np.nan
    df.loc[holes[1::2], other or col] = np.nan
    csv = tmp_path / "missing.csv"
    df.to_csv(csv, index=False, na_rep="NA")
    with open(csv) as f:  # empty fields as well as NA
        text = f.read().replace(",NA,", ",,", 7)
    csv.write_text(text)
    return pd.read_csv(csv, float_precision="round_trip"), csv, col, other


@pytest.mark.parametrize("kind", ["z", "p", "beta"])
def test_missing_drop_gives_the_bits_of_the_program(tmp_path, kind):
    import json
    import os
    import subprocess
    exe = os.environ.get("QUORVEL_LFDR")
    if not exe or not os.path.exists(exe):
        pytest.skip("no quorvel-lfdr to compare with (set QUORVEL_LFDR)")
    df, csv, col, other = cli_missing_case(tmp_path, kind)
    source = {"z": ["--column", col], "p": ["--p", col, "--sign", other],
              "beta": ["--beta", col, "--se", other]}[kind]
    out, params = tmp_path / "out.csv", tmp_path / "fit.json"
    subprocess.run([exe, str(csv), *source, "--series", "chrom", "--position", "pos",
                    "--missing", "drop", "--keep", "snp", "--quiet", "--threads", "2",
                    "--output", str(out), "--params", str(params)], check=True)
    import pandas as pd
    cli = pd.read_csv(out, float_precision="round_trip")  # (the default parser may be 1 ulp off)
    fit_json = json.loads(params.read_text())
    kw = {"z": dict(z=col), "p": dict(p=col, sign=other), "beta": dict(beta=col, se=other)}[kind]
    r = quorvel.fit(df, series="chrom", position="pos", missing="drop", **kw)
    dropped = cli.lfdr.isna().to_numpy()
    assert dropped.sum() > 20 and np.array_equal(np.isnan(r.lfdr), dropped)
    assert r.lfdr.tobytes() == cli.lfdr.to_numpy().tobytes()
    assert r.qvalue.tobytes() == cli.qvalue.to_numpy().tobytes()
    assert np.array_equal(r.reject, cli.reject.fillna(0).to_numpy() == 1)
    assert np.float64(r.loglik).tobytes() == np.float64(fit_json["loglik"]).tobytes()
    assert r.rejected == fit_json["rejected"]
    assert r.largest_lfdr_rejected == fit_json["largest_lfdr_rejected"]
    assert r.series == [s["label"] for s in fit_json["series"]] and "chrGone" not in r.series
    for f, s in zip(r.fits, fit_json["series"]):
        assert (f.steps, f.rejected, f.iterations, f.notes) == \
            (s["steps"], s["rejected"], s["iterations"], s["notes"])
        assert f.params.null.mean == s["params"]["null"]["mean"]
        assert [c.weight for c in f.params.signal] == [c["weight"] for c in s["params"]["signal"]]
    # the rows kept are fitted as the table of those rows alone
    alone = quorvel.fit(df[~dropped], series="chrom", position="pos", **kw)
    assert r.lfdr[~dropped].tobytes() == alone.lfdr.tobytes()
    frame = r.to_frame()
    assert frame.reject.dtype == bool and not frame.reject[dropped].any()


@pytest.mark.parametrize("values, message", [
    (lambda z: np.r_[z, np.nan], r"is NaN.*missing='drop' leaves rows with missing values out"),
    (lambda z: __import__("pandas").Series(np.r_[z, np.nan]).astype("Float64"),
     r"z: a missing value \(pd.NA\).*missing='drop'"),
])
def test_missing_values_are_refused_by_default(values, message):
    pytest.importorskip("pandas")
    z, _ = hmm_z(500, seed=41)
    with pytest.raises(ValueError, match=message):
        quorvel.fit(values(z))
    r = quorvel.fit(values(z), missing="drop")
    assert np.isnan(r.lfdr[-1]) and np.isnan(r.qvalue[-1]) and not r.reject[-1]
    assert r.lfdr[:-1].tobytes() == quorvel.fit(z).lfdr.tobytes()


@pytest.mark.parametrize("kw, message", [
    (lambda z: dict(z=z), r"z-value 9 is \+inf.*\(row 10 of the input\)"),
    (lambda z: dict(p=np.abs(z) / 10, sign=z), r"p-value 9 is inf.*\(row 10 of the input\)"),
    (lambda z: dict(beta=z, se=np.abs(z)), r"beta 9 is inf.*\(row 10 of the input\)"),
])
def test_errors_after_rows_left_out_name_the_input_row(kw, message):
    z, _ = hmm_z(300, seed=47)
    z[3] = np.nan   # left out: the engine's element 9 is the input's row 10
    z[10] = np.inf
    with pytest.raises(ValueError, match=message):
        quorvel.fit(missing="drop", **kw(z))


def test_progress_reports_through_the_engine(capfd):
    z, lab, _, _, _ = two_series_table(seed=43)
    calls = []
    want = quorvel.fit(z, series=lab, model="per-series")
    got = quorvel.fit(z, series=lab, model="per-series", progress=lambda *a: calls.append(a))
    assert got.lfdr.tobytes() == want.lfdr.tobytes()
    # per series: as series end (they run side by side), the last with every series done
    done = [c[0] for c in calls]
    assert done == sorted(done) and done[-1] == 2 and all(c[1] == 2 for c in calls)
    calls.clear()
    # shared: after every EM iteration, with its log-likelihood
    quorvel.fit(z, model="shared", series=lab, progress=lambda *a: calls.append(a))
    iterations = [c[2] for c in calls if c[0] == 0]
    assert iterations[:3] == [1, 2, 3] and len(iterations) > 3
    assert all(np.isfinite(c[3]) for c in calls)
    # the line on standard error: drawn, then cleared (it ends with a carriage return)
    capfd.readouterr()
    quorvel.fit(z, model="shared", series=lab, progress=True, tol=1e-300, max_iter=5000)
    err = capfd.readouterr().err
    assert "EM iteration" in err and err.endswith("\r") and err.endswith(" \r")


def test_a_progress_callback_that_raises_stops_the_fit():
    z, _ = hmm_z(3000, seed=45)
    seen = []

    def stop(done, total, iteration, loglik):
        seen.append(iteration)
        if iteration == 5:
            raise RuntimeError("enough")
    with pytest.raises(RuntimeError, match="enough"):
        quorvel.fit(z, model="shared", progress=stop, tol=1e-300, max_iter=100000)
    assert seen[-1] == 5  # no call after the exception, and the fit stopped

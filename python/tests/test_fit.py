"""quorvel.fit through the engine: one series, a two-series table (per-series and shared),
positions, labels, pandas inputs, threads, notes and engine errors."""
import math
import warnings

import numpy as np
import pytest

import quorvel
from conftest import close, hmm_z, numpy_qvalues

pytestmark = [pytest.mark.usefixtures("engine"),
              pytest.mark.filterwarnings("ignore::quorvel.QuorvelWarning")]


def null_log_density(z, p):
    """The null's log density of every step under fitted parameters, written out plainly: the
    normal, or the Student t whose centre follows the previous z-value (the first step of the
    series at the centre itself, with the whole scale)."""
    z = np.asarray(z, float)
    if p.null_df == 0:
        return -0.5 * ((z - p.null_mean) / p.null_sd) ** 2 - np.log(p.null_sd * np.sqrt(2 * np.pi))
    nu, rho = p.null_df, p.null_rho
    centre = np.r_[p.null_mean, p.null_mean + rho * (z[:-1] - p.null_mean)]
    scale = np.r_[p.null_sd, np.full(z.size - 1, p.null_sd * np.sqrt(1 - rho * rho))]
    d = (z - centre) / scale
    c = math.lgamma((nu + 1) / 2) - math.lgamma(nu / 2) - 0.5 * math.log(nu * math.pi)
    return c - np.log(scale) - (nu + 1) / 2 * np.log1p(d * d / nu)


def densities(z, p):
    """The model's densities of z under fitted parameters, written out plainly."""
    def normal(x, m, s):
        return np.exp(-0.5 * ((x - m) / s) ** 2) / (s * np.sqrt(2 * np.pi))
    f0 = np.exp(null_log_density(z, p))
    f1 = sum(w * normal(z, m, s) for w, m, s in zip(p.weights, p.means, p.sds))
    return f0, f1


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
        assert (p.null_mean, p.null_sd, p.null_df, p.null_rho) == (0.0, 1.0, 0.0, 0.0)
        assert p.null == {"mean": 0.0, "sd": 1.0}
    else:  # the estimated t null of N(0, 1) steps: near the normal
        assert abs(p.null_mean) < 0.1 and abs(p.null_sd - 1) < 0.1 and abs(p.null_rho) < 0.1
        assert p.null_df >= 10  # (the step at -8 thickens its tails a little)
        assert p.null == {"mean": p.null_mean, "sd": p.null_sd, "df": p.null_df, "rho": p.null_rho}
    assert [c["mean"] for c in p.signal] == p.means.tolist()
    assert p.weights.size == 1
    assert r.fits[0].no_signal_bic > r.fits[0].bic
    # the fitted chain is the simulated one, roughly
    assert 0.01 < p.trans[0, 1] < 0.08 and 0.1 < p.trans[1, 0] < 0.4
    # lfdr from the parameters by an independent pass over the fitted densities
    f0, f1 = densities(z, p)
    ref = quorvel.forward_backward(f0, f1, p.trans, p.init)
    close(r.lfdr, ref.lfdr, 1e-9)
    close(r.loglik, ref.loglik, 1e-9)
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


def test_notes_are_warnings_and_data():
    z, _ = hmm_z(2000, seed=13)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = quorvel.fit(z, components=1, max_iter=1)
    assert not r.converged and r.iterations == 1
    assert any("max_iter" in text for _, text in r.notes)
    assert r.notes and all(label is None for label, _ in r.notes)
    assert r.fits[0].notes == [text for _, text in r.notes]
    # one warning for each note that questions the fit, with the note's text; an initial
    # probability on its bound is data only
    assert all(issubclass(w.category, quorvel.QuorvelWarning) for w in caught)
    bound = "an initial probability is on its bound"
    assert sorted(str(w.message) for w in caught) == sorted(
        text for _, text in r.notes if not text.startswith(bound))


def test_notes_of_many_series_are_one_warning_per_kind():
    parts = [hmm_z(400, seed=50 + i)[0] for i in range(8)]
    lab = np.repeat([f"g{i}" for i in range(8)], 400)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = quorvel.fit(np.concatenate(parts), series=lab, components=1, max_iter=1)
    texts = {text for _, text in r.notes if not text.startswith("an initial probability")}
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
    assert abs(f.null_check[0] - 0.3) < 0.1 and abs(f.null_check[1] - 1.25) < 0.1
    doubtful = [str(w.message) for w in caught if "do not look N(0, 1)" in str(w.message)]
    assert len(doubtful) == 1 and "--null empirical" in doubtful[0] and "scale 1.2" in doubtful[0]
    # the default fits that null, and names what differs from N(0, 1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        e = quorvel.fit(z)
    assert e.fits[0].null_check == (0.0, 0.0, 0.0, 0.0)
    assert abs(e.params[0].null_mean - 0.3) < 0.1 and abs(e.params[0].null_sd - 1.25) < 0.1
    assert any(str(w.message).startswith("the null is not N(0, 1): centre 0.3") for w in caught)
    check_consistent(e, z, 0.1)
    f0, f1 = densities(z, e.params[0])
    p = e.params[0]
    close(e.lfdr, quorvel.forward_backward(f0, f1, p.trans, p.init).lfdr, 1e-9)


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
        q = quorvel.Params(init=None, trans=None, null_mean=v[0], null_sd=math.exp(v[1]),
                           null_df=math.exp(v[2]), null_rho=math.tanh(v[3]), weights=np.empty(0),
                           means=np.empty(0), sds=np.empty(0))
        return -null_log_density(z, q).sum()
    start = [0.25, math.log(1.2), math.log(nu), math.atanh(rho)]  # the truth
    best = optimize.minimize(negll, start, method="Nelder-Mead",
                             options=dict(xatol=1e-9, fatol=1e-10, maxiter=20000, maxfev=40000))
    m, sd, df, rh = best.x[0], math.exp(best.x[1]), math.exp(best.x[2]), math.tanh(best.x[3])
    close([p.null_mean, p.null_sd, p.null_rho], [m, sd, rh], 2e-4)
    assert abs(math.log(p.null_df / df)) < 2e-3
    engine = -negll([p.null_mean, math.log(p.null_sd), math.log(p.null_df), math.atanh(p.null_rho)])
    assert engine >= -best.fun - 1e-6
    close(r.loglik, engine, 1e-10)

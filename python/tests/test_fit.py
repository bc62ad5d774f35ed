"""quorvel.fit through the engine: one series, a two-series table (per-series and shared),
positions, labels, pandas inputs, threads, notes and engine errors."""
import warnings

import numpy as np
import pytest

import quorvel
from conftest import close, hmm_z, numpy_qvalues

pytestmark = [pytest.mark.usefixtures("engine"),
              pytest.mark.filterwarnings("ignore::quorvel.QuorvelWarning")]


def densities(z, p):
    """The model's densities of z under fitted parameters, written out plainly."""
    def normal(x, m, s):
        return np.exp(-0.5 * ((x - m) / s) ** 2) / (s * np.sqrt(2 * np.pi))
    f0 = normal(z, p.null_mean, p.null_sd)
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
        np.testing.assert_allclose(p.weights.sum(), 1.0, rtol=1e-12)
        assert np.all(p.sds > 0) and p.null_sd > 0
    assert np.isfinite(r.loglik)


def test_one_series():
    z, state = hmm_z(3000, seed=1)
    z[:6] = [-0.0, 0.0, 5e-324, -5e-324, -2.2e-308, -8.0]  # signed zeros, subnormals, far out
    r = quorvel.fit(z, components=1)
    check_consistent(r, z, 0.1)
    assert r.series == [None] and len(r.params) == 1 and r.converged
    p = r.params[0]
    assert p.null_mean == 0.0 and p.null_sd == 1.0  # the theoretical null
    assert p.weights.size == 1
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
    r = quorvel.fit(z, series=lab, q=0.05)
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
    base = quorvel.fit(z, series=lab, position=pos)
    plain = quorvel.fit(z, series=lab)
    assert base.lfdr.tobytes() == plain.lfdr.tobytes()  # positions in input order change nothing
    perm = np.random.default_rng(0).permutation(z.size)
    shuffled = quorvel.fit(z[perm], series=lab[perm], position=pos[perm])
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
        quorvel.fit(z, series=np.repeat(["chrX", "chrY"], 500))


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

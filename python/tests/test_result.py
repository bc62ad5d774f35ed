"""FitResult and its parts: to_frame aligned with the input's index (shuffled), series_table
against the steps it summarises, the names shared with the program's JSON (rejected and the
largest lfdr rejected per series, null and signal, notes, the study's BIC), readable help and
pickling."""
import pickle
import pydoc

import numpy as np
import pytest

import quorvel
from conftest import hmm_z

pd = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
pytestmark = [pytest.mark.usefixtures("engine"),
              pytest.mark.filterwarnings("ignore::quorvel.QuorvelWarning")]


def study(lengths, seed):
    """Series of the given lengths, in shuffled row order, under a shuffled string index."""
    rng = np.random.default_rng(seed)
    z = np.concatenate([hmm_z(m, seed=seed + i, mu=2.0 + 0.5 * i)[0]
                        for i, m in enumerate(lengths)])
    lab = np.repeat([f"chr{i + 1}" for i in range(len(lengths))], lengths)
    pos = np.concatenate([np.arange(m, dtype=float) for m in lengths])
    perm = rng.permutation(z.size)
    index = pd.Index([f"rs{k}" for k in rng.permutation(z.size)], name="snp")
    return pd.DataFrame({"z": z[perm], "chrom": lab[perm], "pos": pos[perm]}, index=index)


def test_to_frame_is_aligned_with_a_shuffled_index():
    df = study([900, 700, 500], seed=1)
    r = quorvel.fit(df, series="chrom", position="pos")
    frame = r.to_frame()
    assert frame.index.equals(df.index) and list(frame.columns) == ["chrom", "lfdr", "qvalue",
                                                                    "reject"]
    assert (frame.chrom == df.chrom).all()
    # the same table in another row order: each row keeps its own results (series fitted
    # alone, steps ordered by position, so every lfdr is the same double)
    other = df.sort_index()
    again = quorvel.fit(other, series="chrom", position="pos").to_frame()
    assert again.index.equals(other.index)
    joined = frame.join(again, rsuffix="_sorted")
    assert joined.lfdr.to_numpy().tobytes() == joined.lfdr_sorted.to_numpy().tobytes()
    assert (joined.reject == joined.reject_sorted).all()
    # df.join(to_frame) puts the results beside the input's rows
    both = df.join(r.to_frame().drop(columns="chrom"))
    assert both.lfdr.to_numpy().tobytes() == r.lfdr.tobytes()


@pytest.mark.parametrize("given, column", [
    (lambda df: dict(data=df.z, series=df.chrom), "chrom"),             # a named Series
    (lambda df: dict(data=df.z, series=df.chrom.rename(None)), "series"),
    (lambda df: dict(data=df.z, series=df.chrom.to_numpy()), None),     # an array: no column
    (lambda df: dict(data=df.z.to_numpy(), series=df.chrom.to_numpy()), None),
])
def test_to_frame_index_and_series_column(given, column):
    df = study([400, 300], seed=2)
    kw = given(df)
    frame = quorvel.fit(kw.pop("data"), **kw).to_frame()
    pandas_z = isinstance(given(df)["data"], pd.Series)
    assert frame.index.equals(df.index if pandas_z else pd.RangeIndex(len(df)))
    assert list(frame.columns) == ([column] if column else []) + ["lfdr", "qvalue", "reject"]


@pytest.mark.parametrize("name", ["lfdr", "qvalue", "reject"])
def test_to_frame_refuses_a_series_column_named_as_a_result(name):
    # (a dict of columns would let the result's column replace the labels without a word)
    df = study([400, 300], seed=2).rename(columns={"chrom": name})
    r = quorvel.fit(df, series=name)
    with pytest.raises(ValueError, match=f"series column is named '{name}'.*rename it"):
        r.to_frame()


def test_series_table_summarises_the_steps():
    df = study([1500, 800, 600], seed=3)
    r = quorvel.fit(df, series="chrom", position="pos", q=0.05)
    table = r.series_table()
    steps = r.to_frame()
    assert list(table.label) == r.series
    assert list(table.columns[:4]) == ["label", "steps", "rejected", "largest_lfdr_rejected"]
    assert list(table.columns[-6:]) == ["loglik", "bic", "iterations", "e_steps", "converged",
                                        "notes"]
    by = steps.groupby("chrom", sort=False)
    assert table.set_index("label").steps.to_dict() == by.size().to_dict()
    rejected = steps[steps.reject].groupby("chrom")
    assert table.set_index("label").rejected.to_dict() == \
        rejected.size().reindex(r.series, fill_value=0).to_dict()
    np.testing.assert_array_equal(table.largest_lfdr_rejected,
                                  rejected.lfdr.max().reindex(r.series).to_numpy())
    assert table.rejected.sum() == r.rejected == int(r.reject.sum())
    assert r.largest_lfdr_rejected == steps.lfdr[steps.reject].max()
    for f, (_, row) in zip(r.fits, table.iterrows()):
        assert (row.rejected, row.largest_lfdr_rejected) == (f.rejected, f.largest_lfdr_rejected)
        assert row.trans_null_signal == f.params.trans[0, 1]
        assert row.trans_signal_null == f.params.trans[1, 0]
        assert row.init_signal == f.params.init[1] and row.null_sd == f.params.null.sd
        assert [row[f"mean_{k + 1}"] for k in range(f.params.components)] == \
            list(f.params.means)
        assert row.notes == "; ".join(f.notes)


def test_series_without_rejections_and_padding_of_components():
    z, _ = hmm_z(1000, seed=5)
    quiet = np.random.default_rng(5).normal(size=1000)
    r = quorvel.fit(np.r_[z, quiet], series=np.repeat(["signal", "noise"], 1000), q=0.01,
                    components=1)
    noise = r.fits[1]
    if noise.rejected == 0:
        assert np.isnan(noise.largest_lfdr_rejected)
    assert r.fits[0].rejected > 0 and r.fits[0].largest_lfdr_rejected <= 1
    flat = r.fits[0].params.flat(3)  # padded to 3 components
    assert flat["weight_1"] == r.fits[0].params.signal[0].weight
    assert np.isnan([flat["weight_3"], flat["mean_2"], flat["sd_3"]]).all()
    none = quorvel.fit(quiet, q=0.01)
    if none.rejected == 0:
        assert np.isnan(none.largest_lfdr_rejected)


def test_params_by_the_json_names_and_the_old_ones():
    z, _ = hmm_z(3000, seed=7)
    p = quorvel.fit(1.1 * z - 0.2, null="empirical").params[0]
    assert (p.null.mean, p.null.sd) == (p.null_mean, p.null_sd)
    assert p.null_mean != 0.0
    assert len(p.signal) == p.components == 2
    for array, name in ((p.weights, "weight"), (p.means, "mean"), (p.sds, "sd")):
        assert array.dtype == np.float64
        assert array.tolist() == [getattr(c, name) for c in p.signal]


def test_study_bic_counts_each_fit_once():
    # two long series fitted alone and three short ones pooled into one fit (each shorter than
    # the empirical null's 120 steps, together longer)
    parts = [hmm_z(m, seed=60 + i)[0] for i, m in enumerate([800, 700, 50, 50, 50])]
    lab = np.repeat(["a", "b", "s1", "s2", "s3"], [p.size for p in parts])
    r = quorvel.fit(np.concatenate(parts), series=lab, model="per-series")
    pooled = [f for f in r.fits if any(n.startswith("too short to fit alone") for n in f.notes)]
    assert [f.label for f in pooled] == ["s1", "s2", "s3"]
    assert len({f.bic for f in pooled}) == 1
    assert r.bic == r.fits[0].bic + r.fits[1].bic + pooled[0].bic
    shared = quorvel.fit(np.concatenate(parts), series=lab, model="shared")
    assert {f.bic for f in shared.fits} == {shared.bic}


def test_help_explains_every_field():
    for cls in (quorvel.FitResult, quorvel.SeriesFit, quorvel.Params, quorvel.Null,
                quorvel.Component, quorvel.PassResult):
        text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
        assert "__dataclass_fields__" not in text and "__weakref__" not in text
        for name in cls._names():
            # each field shown with its own line of explanation under it
            at = text.index(f"\n |  {name}\n")
            assert text[at:].split("\n")[2].strip(" |"), name
    assert "_index" not in pydoc.render_doc(quorvel.FitResult, renderer=pydoc.plaintext)


def test_results_pickle():
    df = study([300, 200], seed=9)
    r = quorvel.fit(df, series="chrom")
    back = pickle.loads(pickle.dumps(r))
    assert back.lfdr.tobytes() == r.lfdr.tobytes() and back.notes == r.notes
    assert back.fits[1].params.null.sd == r.fits[1].params.null.sd
    assert back.to_frame().equals(r.to_frame())

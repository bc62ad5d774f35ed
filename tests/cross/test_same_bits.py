"""The same two-series table through quorvel-lfdr, quorvel.fit and R's quorvel_fit: lfdr and
q-values must be the same doubles; and the same for the table's z-values given as p-values with
signs, or as effects with standard errors (the engine's conversion, so the same z-values too). quorvel.fit is the reference; the command line's shortest
round-trip output is parsed back, R prints each value with sprintf("%a").

Pieces come from the environment: the package from python/ (QUORVEL_LIBRARY and
QUORVEL_FIT_LIBRARY as for its own tests), the program from QUORVEL_LFDR, R's package from the
library QUORVEL_R_LIBRARY names, else installed from r/ into a temporary library. A missing
piece skips its comparison, visibly."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
import quorvel  # noqa: E402
from quorvel import _engine  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::quorvel.QuorvelWarning")


def table(seed=41):
    """Two series, interleaved in blocks, with a signal that comes in runs."""
    rng = np.random.default_rng(seed)
    parts, labels = [], []
    for name, n, mu in (("chrB", 900, 3.0), ("chrA", 700, 2.2)):
        state = (np.arange(n) // 25) % 6 == 0
        parts.append(rng.normal(size=n) + mu * state)
        labels.append(np.full(n, name, dtype=object))
    z = np.concatenate(parts)
    lab = np.concatenate(labels)
    # a few blocks of each, so that neither series is contiguous in the file
    order = np.concatenate([np.arange(0, 300), np.arange(900, 1200), np.arange(300, 900),
                            np.arange(1200, 1600)])
    return z[order], lab[order]


# Two configurations: the defaults, and the other model, null and component choice with the
# steps ordered by a position column.
CONFIGS = {
    "defaults": {},
    "per-series-theoretical-auto-position": {"model": "per-series", "null": "theoretical",
                                             "components": "auto", "position": True},
    # the chain along uneven positions (gaps from 1 to a few thousand, ties)
    "spacing-position": {"spacing": "position", "position": "uneven"},
}


@pytest.fixture(scope="module", params=list(CONFIGS))
def reference(request):
    try:
        _engine.engine()
    except _engine.LibraryNotFound as e:
        pytest.skip(f"no fit engine for the Python side: {e}".splitlines()[0])
    z, lab = table()
    cfg = dict(CONFIGS[request.param])
    pos = None
    kind = cfg.pop("position", False)
    if kind:
        # positions that reverse each block of 50 rows: not the input order
        pos = (np.arange(z.size) // 50) * 50 + 49 - np.arange(z.size) % 50
        pos = pos.astype(np.float64)
        if kind == "uneven":  # the same order, at uneven gaps
            base = np.cumsum(np.floor(np.random.default_rng(5).lognormal(5.0, 1.5, z.size)))
            pos = base[pos.astype(np.int64)]
    return z, lab, pos, cfg, quorvel.fit(z, series=lab, position=pos, **cfg)


def same_bits(got, want, what):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    assert got.shape == want.shape, f"{what}: {got.shape} values, expected {want.shape}"
    diff = np.nonzero(got.view(np.uint64) != want.view(np.uint64))[0]
    assert diff.size == 0, (f"{what}: {diff.size} values differ, first at row {diff[0]}: "
                            f"{got[diff[0]]!r} != {want[diff[0]]!r}")


def test_command_line(reference, tmp_path):
    exe = os.environ.get("QUORVEL_LFDR") or shutil.which("quorvel-lfdr")
    if not exe or not os.path.exists(exe):
        pytest.skip("no quorvel-lfdr (set QUORVEL_LFDR)")
    z, lab, pos, cfg, ref = reference
    usage = subprocess.run([exe, "--help"], capture_output=True, text=True).stdout
    if "--series" not in usage:
        pytest.skip("this quorvel-lfdr takes no series column (no --series option in --help)")
    csv = tmp_path / "table.csv"
    with open(csv, "w") as f:
        f.write("series,pos,z\n")
        for i, (s, v) in enumerate(zip(lab, z)):
            f.write(f"{s},{float(pos[i]) if pos is not None else float(i)!r},{float(v)!r}\n")
    args = [exe, "--series", "series", "--quiet"]
    if pos is not None:
        args += ["--position", "pos"]
    for name, value in cfg.items():
        args += [f"--{name}", str(value)]
    p = subprocess.run(args + [str(csv)], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    lines = [ln for ln in p.stdout.splitlines() if ln and not ln.startswith("#")]
    head = next((i for i, ln in enumerate(lines)
                 if {"lfdr", "qvalue"} <= set(ln.split(","))), None)
    assert head is not None, f"no header with lfdr and qvalue in the output:\n{p.stdout[:500]}"
    cols = lines[head].split(",")
    rows = [ln.split(",") for ln in lines[head + 1:]]
    assert len(rows) == z.size
    k = cols.index("z")
    same_bits([float(r[k]) for r in rows], z, "quorvel-lfdr z")  # rows in input order
    for name in ("lfdr", "qvalue"):
        k = cols.index(name)
        same_bits([float(r[k]) for r in rows], getattr(ref, name), f"quorvel-lfdr {name}")


def r_package():
    for d in [os.path.join(ROOT, "r")] + sorted(
            os.path.join(ROOT, "r", x) for x in os.listdir(os.path.join(ROOT, "r"))):
        if os.path.isfile(os.path.join(d, "DESCRIPTION")):
            return d
    return None


R_SNIPPET = r"""
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(quorvel, lib.loc = args[1]))
n <- as.integer(args[4])
z <- readBin(args[2], "double", n, size = 8, endian = "little")
lab <- readLines(args[3])
pos <- if (args[6] == "-") NULL else readBin(args[6], "double", n, size = 8, endian = "little")
# "-": R's own default for that argument
opts <- list(model = args[7], null = args[8],
             components = if (args[9] == "auto") "auto" else suppressWarnings(as.integer(args[9])),
             spacing = args[10])
opts <- opts[args[7:10] != "-"]
r <- do.call(quorvel_fit, c(list(z, series = lab, position = pos), opts))
s <- r
writeLines(c(sprintf("%a", s$lfdr), sprintf("%a", s$qvalue)), args[5])
"""


@pytest.fixture(scope="module")
def r_library(tmp_path_factory):
    if shutil.which("Rscript") is None or shutil.which("R") is None:
        pytest.skip("no R (Debian: r-base-core)")
    pkg = r_package()
    if pkg is None:
        pytest.skip("no R package in r/ (no DESCRIPTION)")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    installed = os.environ.get("QUORVEL_R_LIBRARY")
    if installed:
        # The suite's own install of the package from this tree (ctest's bindings.r.install).
        assert os.path.isfile(os.path.join(installed, "quorvel", "DESCRIPTION")), \
            f"QUORVEL_R_LIBRARY={installed} holds no installed quorvel package"
        return installed, env
    lib = tmp_path_factory.mktemp("rlib")
    # From a tarball, as the R package's own tests install it: R CMD INSTALL on r/ itself would
    # write its build files into the source tree, where other tests read it at the same time.
    work = tmp_path_factory.mktemp("rbuild")
    p = subprocess.run(["R", "CMD", "build", "--no-build-vignettes", "--no-manual", pkg],
                       capture_output=True, text=True, env=env, cwd=work)
    assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]
    tarball = next(work.glob("quorvel_*.tar.gz"))
    p = subprocess.run(["R", "CMD", "INSTALL", "--no-test-load", "-l", str(lib), str(tarball)],
                       capture_output=True, text=True, env=env, cwd=work)
    assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]
    return lib, env


def test_r(reference, r_library, tmp_path):
    lib, env = r_library
    z, lab, pos, cfg, ref = reference
    z.tofile(tmp_path / "z.bin")
    (tmp_path / "lab.txt").write_text("\n".join(lab) + "\n")
    if pos is not None:
        pos.tofile(tmp_path / "pos.bin")
    (tmp_path / "fit.R").write_text(R_SNIPPET)
    out = tmp_path / "out.txt"
    p = subprocess.run(["Rscript", str(tmp_path / "fit.R"), str(lib), str(tmp_path / "z.bin"),
                        str(tmp_path / "lab.txt"), str(z.size), str(out),
                        str(tmp_path / "pos.bin") if pos is not None else "-",
                        cfg.get("model", "-"), cfg.get("null", "-"),
                        str(cfg.get("components", "-")), cfg.get("spacing", "-")],
                       capture_output=True, text=True, env=env, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    values = [float.fromhex(v) for v in out.read_text().split()]
    assert len(values) == 2 * z.size
    same_bits(values[:z.size], ref.lfdr, "R lfdr")
    same_bits(values[z.size:], ref.qvalue, "R qvalue")


# Summary statistics of the table's z-values: (CLI options, keyword arguments of the fits).
SOURCES = {
    "p-sign": (["--p", "P", "--sign", "BETA"], ("p", "sign")),
    "p-or": (["--p", "P", "--or", "OR"], ("p", "odds_ratio")),
    "beta-se": (["--beta", "BETA", "--se", "SE"], ("beta", "se")),
    "or-se": (["--or", "OR", "--se", "SE"], ("odds_ratio", "se")),
}


@pytest.fixture(scope="module")
def statistics():
    try:
        _engine.engine()
    except _engine.LibraryNotFound as e:
        pytest.skip(f"no fit engine for the Python side: {e}".splitlines()[0])
    z, lab = table(seed=43)
    rng = np.random.default_rng(44)
    se = rng.uniform(0.02, 0.3, z.size)
    beta = z * se
    from math import erfc, sqrt
    columns = {"P": np.array([erfc(abs(v) / sqrt(2)) for v in z]), "BETA": beta, "SE": se,
               "OR": np.exp(beta)}
    return lab, columns


def converted(columns, source):
    """quorvel.fit's keyword arguments for a source, and the z-values quorvel converts."""
    names = {"p": "P", "sign": "BETA", "beta": "BETA", "se": "SE", "odds_ratio": "OR"}
    a, b = SOURCES[source][1]
    kw = {a: columns[names[a]], b: columns[names[b]]}
    if a == "p":
        z = quorvel.z_from_p(kw["p"], **{b: kw[b]})
    elif a == "beta":
        z = quorvel.z_from_beta(kw["beta"], kw["se"])
    else:
        z = quorvel.z_from_or(kw["odds_ratio"], kw["se"])
    return kw, z


@pytest.mark.parametrize("source", list(SOURCES))
def test_summary_statistics_command_line(statistics, source, tmp_path):
    exe = os.environ.get("QUORVEL_LFDR") or shutil.which("quorvel-lfdr")
    if not exe or not os.path.exists(exe):
        pytest.skip("no quorvel-lfdr (set QUORVEL_LFDR)")
    lab, columns = statistics
    kw, z = converted(columns, source)
    ref = quorvel.fit(series=lab, **kw)
    csv = tmp_path / "assoc.csv"
    with open(csv, "w") as f:
        f.write("series," + ",".join(columns) + "\n")
        for i, s in enumerate(lab):
            f.write(s + "," + ",".join(repr(float(c[i])) for c in columns.values()) + "\n")
    p = subprocess.run([exe, "--series", "series", "--quiet", *SOURCES[source][0], str(csv)],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    cols = lines[0].split(",")
    rows = [ln.split(",") for ln in lines[1:]]
    assert len(rows) == z.size
    same_bits([float(r[cols.index("z")]) for r in rows], z, f"quorvel-lfdr z from {source}")
    for name in ("lfdr", "qvalue"):
        same_bits([float(r[cols.index(name)]) for r in rows], getattr(ref, name),
                  f"quorvel-lfdr {name} from {source}")
    # and fit(z=...) of those z-values: the same fit
    same_bits(quorvel.fit(z, series=lab).lfdr, ref.lfdr, f"quorvel.fit of the z-values of {source}")


R_STATISTICS = r"""
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(quorvel, lib.loc = args[1]))
n <- as.integer(args[2])
a <- readBin(args[3], "double", n, size = 8, endian = "little")
b <- readBin(args[4], "double", n, size = 8, endian = "little")
lab <- readLines(args[5])
kw <- setNames(list(a, b), args[7:8])
z <- switch(paste(args[7:8], collapse = ","),
            "p,sign" = quorvel_z_from_p(a, sign = b), "p,odds_ratio" = quorvel_z_from_p(a, odds_ratio = b),
            "beta,se" = quorvel_z_from_beta(a, b), "odds_ratio,se" = quorvel_z_from_or(a, b))
r <- suppressWarnings(do.call(quorvel_fit, c(kw, list(series = lab))))
writeLines(c(sprintf("%a", z), sprintf("%a", r$lfdr), sprintf("%a", r$qvalue)), args[6])
"""


@pytest.mark.parametrize("source", list(SOURCES))
def test_summary_statistics_r(statistics, source, r_library, tmp_path):
    lib, env = r_library
    lab, columns = statistics
    kw, z = converted(columns, source)
    ref = quorvel.fit(series=lab, **kw)
    a, b = SOURCES[source][1]
    kw[a].astype(np.float64).tofile(tmp_path / "a.bin")
    np.asarray(kw[b], dtype=np.float64).tofile(tmp_path / "b.bin")
    (tmp_path / "lab.txt").write_text("\n".join(lab) + "\n")
    (tmp_path / "fit.R").write_text(R_STATISTICS)
    out = tmp_path / "out.txt"
    p = subprocess.run(["Rscript", str(tmp_path / "fit.R"), str(lib), str(z.size),
                        str(tmp_path / "a.bin"), str(tmp_path / "b.bin"), str(tmp_path / "lab.txt"),
                        str(out), a, b], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    values = [float.fromhex(v) for v in out.read_text().split()]
    n = z.size
    assert len(values) == 3 * n
    same_bits(values[:n], z, f"R z from {source}")
    same_bits(values[n:2 * n], ref.lfdr, f"R lfdr from {source}")
    same_bits(values[2 * n:], ref.qvalue, f"R qvalue from {source}")

#!/usr/bin/env python3
"""quorvel-lfdr end to end: tables of many series in and out (CSV, TSV, gzip), decisions and
q-values, determinism over thread counts, every bad-input case, and outputs that survive faults
and signals. Standard library only.

Run: QUORVEL_LFDR=path/to/quorvel-lfdr python3 tests/cli/test_cli.py
"""
import csv
import gzip
import io
import json
import math
import os
import pty
import random
import re
import resource
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zlib

EXE = os.environ.get("QUORVEL_LFDR", "quorvel-lfdr")
COMPUTED = ["index", "z", "lfdr", "reject", "qvalue"]


def run(*args, stdin=b"", cwd=None, **kw):
    """Runs the program; stdin is bytes (default: empty, not a terminal)."""
    return subprocess.run([EXE, *map(str, args)], input=stdin, capture_output=True, cwd=cwd,
                          timeout=300, **kw)


def study(series=3, steps=400, seed=1, interleave=True):
    """Rows (snp, chrom, pos, z): each series has runs of signal (mean 3) among N(0,1) nulls;
    positions are distinct and increasing within a series."""
    rng = random.Random(seed)
    per = []
    for s in range(series):
        rows, pos = [], 0
        for i in range(steps):
            pos += rng.randint(1, 1000)
            z = rng.gauss(0, 1) + (3.0 if (i // 25) % 8 == 0 else 0.0)
            rows.append((f"rs{s}_{i}", f"chr{s + 1}", pos, z))
        per.append(rows)
    if not interleave:
        return [r for rows in per for r in rows]
    out, idx = [], [0] * series
    while any(idx[s] < steps for s in range(series)):
        s = rng.randrange(series)
        if idx[s] < steps:
            out.append(per[s][idx[s]])
            idx[s] += 1
    return out


def genome(names, steps=100, seed=1, peak=4.0, every=5, start=1_000_000):
    """Rows (snp, chrom, pos, z) in shuffled order: series k has `steps` steps at positions
    from `start` on, gaps of 1000 to 20000; every `every`-th series a run of 15 steps of mean
    `peak` among N(0,1) nulls."""
    rng = random.Random(seed)
    rows = []
    for k, name in enumerate(names):
        pos = start
        for i in range(steps):
            pos += rng.randint(1000, 20000)
            z = rng.gauss(0, 1) + (peak if k % every == 0 and 40 <= i < 55 else 0.0)
            rows.append((f"rs{k}_{i}", name, pos, z))
    rng.shuffle(rows)
    return rows


HUMAN = [str(i) for i in range(1, 23)] + ["X", "Y", "MT"]
SVG = "{http://www.w3.org/2000/svg}"


def svg_root(path):
    return ET.parse(path).getroot()


def by_class(root, cls):
    return [e for e in root.iter() if e.get("class") == cls]


def all_text(root):
    return ["".join(t.itertext()) for t in root.iter(SVG + "text")]


def series_labels(root):
    """The study plot's series labels in drawing order: (full name, label, x)."""
    out = []
    for t in by_class(root, "series")[0].iter(SVG + "text"):
        title = t.find(SVG + "title")
        m = re.match(r"translate\(([-\d.]+),", t.get("transform", ""))
        out.append((title.text, title.tail, float(m.group(1)) if m else float(t.get("x"))))
    return out


def tick_value(text):
    """A tick label in position units ("250k", "1.5M") as a number."""
    unit = {"k": 1e3, "M": 1e6, "G": 1e9}.get(text[-1:], 1)
    return float(text[:-1] if unit != 1 else text) * unit


def table_text(rows, delim=",", header=("snp", "chrom", "pos", "z")):
    lines = [delim.join(header)] + [delim.join([a, b, str(p), repr(z)]) for a, b, p, z in rows]
    return "\n".join(lines) + "\n"


def bgzf_member(piece, extra=b"", size=None):
    """One blocked-gzip member: `piece` deflated raw, the 'BC' subfield (after `extra`
    subfields) holding the member's size less one (or `size`), the CRC32/ISIZE trailer."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    data = c.compress(piece) + c.flush()
    xlen = len(extra) + 6
    whole = 12 + xlen + len(data) + 8
    head = b"\x1f\x8b\x08\x04\0\0\0\0\0\xff" + struct.pack("<H", xlen) + extra + b"BC\x02\0"
    return head + struct.pack("<H", ((whole if size is None else size) - 1) & 0xFFFF) + data + \
        struct.pack("<II", zlib.crc32(piece), len(piece))


def bgzf(text, piece=65280, eof=True, **kw):
    """`text` as bgzip writes it: members of `piece` bytes of text, an empty member at the end."""
    return b"".join(bgzf_member(text[i:i + piece], **kw) for i in range(0, len(text), piece)) + \
        (bgzf_member(b"") if eof else b"")


def parse(text, delim=","):
    return list(csv.DictReader(io.StringIO(text), delimiter=delim))


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.d = self.tmp.name

    def path(self, name, data):
        p = os.path.join(self.d, name)
        with open(p, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return p

    def ok(self, *args, **kw):
        p = run(*args, **kw)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return p

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()

    def no_temporaries(self, folder=None):
        left = [n for n in os.listdir(folder or self.d) if n.startswith(".qv-")]
        self.assertEqual(left, [], "a temporary file was left")


class Example(Case):
    def test_bundled_example(self):
        p = self.ok("--example")
        lines = p.stdout.decode().splitlines()
        self.assertEqual(lines[0], "index,z,lfdr,reject,qvalue")
        self.assertEqual(len(lines), 3001)
        rows = parse(p.stdout.decode())
        self.assertEqual([r["index"] for r in rows[:3]], ["1", "2", "3"])
        err = p.stderr.decode()
        for word in ("EM iteration", "log-likelihood", "transitions", "rejected at q = 0.1",
                     "largest lfdr rejected", "realised FDP", "power"):
            self.assertIn(word, err)
        self.assertNotIn("lfdr threshold", err)
        for r in rows:
            self.assertTrue(0.0 <= float(r["lfdr"]) <= 1.0)
            # Shortest round-trip text: no shorter text reads back to the same double.
            for k in ("z", "lfdr", "qvalue"):
                self.assertLessEqual(len(r[k]), len(repr(float(r[k]))), r[k])

    def test_help_version_and_no_input(self):
        for flag in ("--help", "--version"):
            p = self.ok(flag)
            self.assertIn("quorvel-lfdr", p.stdout.decode())
        self.assertIn("LIS rule", self.ok("--help").stdout.decode())
        # No FILE with a terminal on standard input: a usage error that points to --example.
        master, slave = pty.openpty()
        try:
            p = subprocess.run([EXE], stdin=slave, capture_output=True, timeout=60)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(p.returncode, 2)
        self.assertIn("--example", p.stderr.decode())
        self.assertEqual(p.stdout, b"")


class Tables(Case):
    def setUp(self):
        super().setUp()
        self.rows = study()
        self.csv = self.path("study.csv", table_text(self.rows))

    def by_snp(self, text, delim=","):
        return {r["snp"]: r for r in parse(text, delim)}

    def test_values_copied_and_round_trip(self):
        p = self.ok(self.csv, "--series", "chrom", "--keep", "snp,pos")
        out = parse(p.stdout.decode())
        self.assertEqual(list(out[0].keys()), ["chrom", "snp", "pos"] + COMPUTED)
        self.assertEqual(len(out), len(self.rows))
        for i, (r, (snp, chrom, pos, z)) in enumerate(zip(out, self.rows)):
            self.assertEqual((r["snp"], r["chrom"], r["pos"], r["index"]), (snp, chrom, str(pos), str(i + 1)))
            self.assertEqual(r["z"], repr(z))  # shortest round trip: the input's own text
            for k in ("lfdr", "qvalue"):
                self.assertLessEqual(len(r[k]), len(repr(float(r[k]))), r[k])

    def test_reject_is_qvalue_at_most_q(self):
        for q in ("0.05", "0.1", "0.3"):
            p = self.ok(self.csv, "--series", "chrom", "--q", q)
            out = parse(p.stdout.decode())
            rejected = 0
            for r in out:
                self.assertEqual(r["reject"], "1" if float(r["qvalue"]) <= float(q) else "0")
                rejected += r["reject"] == "1"
            self.assertGreater(rejected, 0)
            # The study-wide LIS rule: the mean lfdr of the rejected steps is at most q.
            lf = sorted(float(r["lfdr"]) for r in out)
            self.assertLessEqual(sum(lf[:rejected]) / rejected, float(q) + 1e-12)
            self.assertIn(f"{rejected} of {len(out)}", p.stderr.decode())

    def test_interleaved_series_equal_grouped_and_position_orders(self):
        # Per-series fits: the shared model adds the series' statistics in the order of their
        # first appearance, which the shuffle changes (and with it the last bits).
        per = ("--model", "per-series")
        grouped = sorted(self.rows, key=lambda r: (r[1], r[2]))
        g = self.path("grouped.csv", table_text(grouped))
        a = self.by_snp(self.ok(self.csv, "--series", "chrom", "--keep", "snp", *per).stdout.decode())
        b = self.by_snp(self.ok(g, "--series", "chrom", "--keep", "snp", *per).stdout.decode())
        shuffled = list(self.rows)
        random.Random(5).shuffle(shuffled)
        s = self.path("shuffled.csv", table_text(shuffled))
        c = self.by_snp(self.ok(s, "--series", "chrom", "--position", "pos", "--keep", "snp", *per).stdout.decode())
        for snp in a:
            self.assertEqual((a[snp]["lfdr"], a[snp]["qvalue"]), (b[snp]["lfdr"], b[snp]["qvalue"]))
            self.assertEqual((a[snp]["lfdr"], a[snp]["qvalue"]), (c[snp]["lfdr"], c[snp]["qvalue"]))
        # Without --position the shuffled order is the series order: other results.
        d = self.by_snp(self.ok(s, "--series", "chrom", "--keep", "snp", *per).stdout.decode())
        self.assertNotEqual([a[k]["lfdr"] for k in a], [d[k]["lfdr"] for k in a])

    def test_integer_positions_beyond_doubles_are_ordered_exactly(self):
        # Positions 2^62 + pos: a double holds only every 1024th integer there, so as doubles
        # most would tie and keep file order. Read as integers, the shuffled file gives the
        # results of the same file with positions pos, on every reading path.
        small = list(self.rows)
        random.Random(7).shuffle(small)
        far = [(snp, chrom, (1 << 62) + pos, z) for snp, chrom, pos, z in small]
        want = self.by_snp(self.ok(self.path("small.csv", table_text(small)), "--series", "chrom", "--position",
                                   "pos", "--keep", "snp").stdout.decode())
        text = table_text(far)
        inputs = [self.path("far.csv", text), self.path("far.csv.gz", gzip.compress(text.encode()))]
        for path in inputs:
            for threads in ("1", "4"):
                with self.subTest(path=path, threads=threads):
                    got = self.by_snp(self.ok(path, "--series", "chrom", "--position", "pos", "--keep", "snp",
                                              "--threads", threads).stdout.decode())
                    for snp in want:
                        self.assertEqual([want[snp][k] for k in ("lfdr", "qvalue", "reject")],
                                         [got[snp][k] for k in ("lfdr", "qvalue", "reject")], snp)
        # Mixed with a position that is not an integer: doubles, accepted where no two integers
        # of one series collapse (here they are 2048 apart, two doubles apart).
        spaced = [(snp, chrom, (1 << 60) + 2048 * pos, z) for snp, chrom, pos, z in small]
        spaced[0] = spaced[0][:2] + ("1.5",) + spaced[0][3:]
        self.ok(self.path("mixed.csv", table_text(spaced)), "--series", "chrom", "--position", "pos")

    def test_one_step_series_join_the_fit(self):
        # Two one-step series beside the long ones: in the shared fit, and pooled under
        # per-series (too few even together: they take the shared fit of the whole study).
        rows = self.rows + [("lone1", "chrX", 5, 3.5), ("lone2", "chrY", 9, -0.5)]
        path = self.path("lone.csv", table_text(rows))
        pj, sj = os.path.join(self.d, "p.json"), os.path.join(self.d, "s.json")
        per = self.by_snp(self.ok(path, "--series", "chrom", "--position", "pos", "--keep", "snp",
                                  "--model", "per-series", "--params", pj).stdout.decode())
        sh = self.by_snp(self.ok(path, "--series", "chrom", "--position", "pos", "--keep", "snp",
                                 "--params", sj).stdout.decode())
        with open(pj) as f:
            jp = {s["label"]: s for s in json.load(f)["series"]}
        with open(sj) as f:
            js = {s["label"]: s for s in json.load(f)["series"]}
        for name, snp in (("chrX", "lone1"), ("chrY", "lone2")):
            self.assertEqual(jp[name]["steps"], 1)
            self.assertTrue(any("too short" in n for n in jp[name]["notes"]), jp[name]["notes"])
            self.assertEqual(jp[name]["params"], js["chr1"]["params"])
            self.assertEqual(per[snp]["lfdr"], sh[snp]["lfdr"])
        self.assertLess(float(sh["lone1"]["lfdr"]), float(sh["lone2"]["lfdr"]))

    def test_shared_model_and_params_json(self):
        pj = os.path.join(self.d, "p.json")
        sj = os.path.join(self.d, "s.json")
        per = self.ok(self.csv, "--series", "chrom", "--model", "per-series", "--params", pj)
        sh = self.ok(self.csv, "--series", "chrom", "--params", sj)
        with open(pj) as f:
            jp = json.load(f)
        with open(sj) as f:
            js = json.load(f)
        self.assertEqual([s["label"] for s in jp["series"]], ["chr1", "chr2", "chr3"])
        self.assertEqual(sum(s["steps"] for s in jp["series"]), len(self.rows))
        out = parse(per.stdout.decode())
        for s in jp["series"]:
            self.assertEqual(s["rejected"], sum(r["reject"] == "1" for r in out if r["chrom"] == s["label"]))
            self.assertIn("trans", s["params"])
            self.assertIsInstance(s["converged"], bool)
        self.assertEqual(jp["rejected"], sum(r["reject"] == "1" for r in out))
        self.assertNotEqual(jp["series"][0]["params"], jp["series"][1]["params"])
        self.assertEqual(js["series"][0]["params"], js["series"][1]["params"])
        self.assertEqual(js["options"]["model"], "shared")
        self.assertNotEqual(per.stdout, sh.stdout)

    def test_accelerate_on_and_off(self):
        # on (the default): a log-likelihood no lower than plain EM's beyond the tolerance; off:
        # plain EM, one E-step per EM iteration of each model fitted; both in the JSON
        got = {}
        for mode in ("off", "on"):
            pj = os.path.join(self.d, f"{mode}.json")
            self.ok(self.csv, "--series", "chrom", "--accelerate", mode, "--tol", "1e-10", "--params", pj)
            with open(pj) as f:
                got[mode] = json.load(f)
            self.assertEqual(got[mode]["options"]["accelerate"], mode == "on")
            for s in got[mode]["series"]:
                self.assertGreater(s["e_steps"], s["iterations"])
        self.assertGreaterEqual(got["on"]["loglik"], got["off"]["loglik"] - 1e-8 * abs(got["off"]["loglik"]))
        default = os.path.join(self.d, "default.json")
        self.ok(self.csv, "--series", "chrom", "--tol", "1e-10", "--params", default)
        with open(default) as f:
            self.assertEqual(json.load(f)["series"], got["on"]["series"])

    def test_params_json_vocabulary(self):
        f = self.csv
        for model in ("per-series", "shared"):
            with self.subTest(model):
                pj = os.path.join(self.d, f"{model}.json")
                out = parse(self.ok(f, "--series", "chrom", "--model", model, "--params", pj).stdout.decode())
                text = self.read(pj).decode()
                j = json.loads(text)
                fits = j["series"]
                self.assertEqual([s["label"] for s in fits], ["chr1", "chr2", "chr3"])
                for s in fits:
                    self.assertNotIn("name", s)
                    rej = [float(r["lfdr"]) for r in out if r["chrom"] == s["label"] and r["reject"] == "1"]
                    self.assertEqual(s["rejected"], len(rej))
                    self.assertEqual(s["largest_lfdr_rejected"], max(rej) if rej else None)
                    self.assertEqual(set(s["params"]["null"]), {"mean", "sd"} | set(s["params"]["null"]))
                self.assertEqual(j["largest_lfdr_rejected"],
                                 max(s["largest_lfdr_rejected"] for s in fits if s["rejected"]))
                self.assertEqual(j["iterations"], max(s["iterations"] for s in fits))
                self.assertIsInstance(j["iterations"], int)
                self.assertIs(j["converged"], all(s["converged"] for s in fits))
                # BIC: the shared fit's own (every series shows it), else the sum over the series.
                bics = [s["bic"] for s in fits]
                self.assertEqual(j["bic"], bics[0] if model == "shared" else sum(bics[1:], bics[0]))
                if model == "shared":
                    self.assertEqual(len(set(bics)), 1)
                self.assertEqual(j["notes"], [f"series {s['label']}: {n}" for s in fits for n in s["notes"]])
                # Nothing rejected: null, at both levels.
                self.ok(f, "--series", "chrom", "--model", model, "--q", "1e-300", "--params", pj)
                with open(pj) as fj:
                    none = json.load(fj)
                self.assertEqual(none["rejected"], 0)
                self.assertEqual([none["largest_lfdr_rejected"]] + [s["largest_lfdr_rejected"] for s in none["series"]],
                                 [None] * 4)
                # Doubles as the shortest text that reads back to them.
                for tok in re.findall(r"(?<![\w.\"-])-?\d+(?:\.\d+)?(?:e[-+]?\d+)?(?![\w.\"])", text):
                    self.assertLessEqual(len(tok), len(repr(float(tok))) if "." in tok or "e" in tok else len(tok), tok)

    def test_thread_counts_give_the_same_bytes(self):
        rows = study(series=6, steps=500, seed=7)
        p = self.path("six.csv", table_text(rows))
        for extra in ([], ["--model", "shared"], ["--components", "auto"]):
            outs = [self.ok(p, "--series", "chrom", "--keep", "snp", "--threads", t, *extra).stdout
                    for t in ("1", "4")]
            self.assertEqual(outs[0], outs[1], extra)

    def test_gzip_in_and_out_tab_and_stdin(self):
        plain = self.ok(self.csv, "--series", "chrom", "--keep", "snp").stdout
        gz = self.path("study.csv.gz", gzip.compress(table_text(self.rows).encode()))
        self.assertEqual(self.ok(gz, "--series", "chrom", "--keep", "snp").stdout, plain)
        # gzip on standard input, found by its magic bytes.
        self.assertEqual(self.ok("--series", "chrom", "--keep", "snp",
                                 stdin=gzip.compress(table_text(self.rows).encode())).stdout, plain)
        self.assertEqual(self.ok("-", "--series", "chrom", "--keep", "snp",
                                 stdin=table_text(self.rows).encode()).stdout, plain)
        # Two concatenated gzip members are one stream.
        text = table_text(self.rows).encode()
        cut = text.index(b"\n", len(text) // 2) + 1
        two = self.path("two.csv.gz", gzip.compress(text[:cut]) + gzip.compress(text[cut:]))
        self.assertEqual(self.ok(two, "--series", "chrom", "--keep", "snp").stdout, plain)
        # --output FILE.gz writes gzip holding the same bytes, for every thread count; the
        # extension in any case, as --plot's .svg.
        for t, ext in (("1", "gz"), ("3", "gz"), ("2", "GZ"), ("1", "Gz")):
            out = os.path.join(self.d, f"out{t}.csv.{ext}")
            self.ok(self.csv, "--series", "chrom", "--keep", "snp", "--output", out, "--threads", t)
            with gzip.open(out) as f:
                self.assertEqual(f.read(), plain)
        # Tab-separated in, tab-separated out.
        tsv = self.path("study.tsv", table_text(self.rows, "\t"))
        tab = self.ok(tsv, "--series", "chrom", "--keep", "snp").stdout
        self.assertEqual(tab, plain.replace(b",", b"\t"))
        self.assertEqual(self.ok(self.path("forced.txt", table_text(self.rows, "\t")), "--delimiter", "tab",
                                 "--series", "chrom", "--keep", "snp").stdout, tab)

    def test_keep_verbatim_and_requoted(self):
        rows = study(series=1, steps=300, seed=3)
        lines = ["id,note,z"] + [f'{i},"a, ""b"" {i}",{z!r}' for i, (_, _, _, z) in enumerate(rows)]
        p = self.path("q.csv", "\n".join(lines) + "\n")
        out = self.ok(p, "--keep", "note,id").stdout.decode()
        self.assertTrue(out.startswith("note,id,index,z,lfdr,reject,qvalue\n"))
        self.assertEqual(out.splitlines()[1].split(",")[0:2], ['"a', ' ""b"" 0"'])
        self.assertEqual(parse(out)[5]["note"], 'a, "b" 5')
        tsv = self.path("q.tsv", "\n".join(["id\tnote\tz"] + [f"{i}\tx,{i}\t{z!r}" for i, (_, _, _, z) in
                                                                enumerate(rows)]) + "\n")
        self.assertEqual(parse(self.ok(tsv, "--keep", "note").stdout.decode(), "\t")[2]["note"], "x,2")

    def test_missing_drop(self):
        rows = list(self.rows)
        text = ["snp,chrom,pos,z"]
        gone = {5, 17, 400}
        for i, (a, b, pos, z) in enumerate(rows):
            text.append(f"{a},{b},{pos}," + ("NA" if i == 5 else "" if i in gone else repr(z)))
        p = self.path("na.csv", "\n".join(text) + "\n")
        out = parse(self.ok(p, "--series", "chrom", "--keep", "snp", "--missing", "drop").stdout.decode())
        self.assertEqual(len(out), len(rows))
        for i in gone:
            self.assertEqual((out[i]["z"], out[i]["lfdr"], out[i]["reject"], out[i]["qvalue"]), ("", "", "", ""))
            self.assertEqual(out[i]["index"], str(i + 1))
        kept = [r for i, r in enumerate(rows) if i not in gone]
        ref = {r["snp"]: r for r in parse(self.ok(self.path("kept.csv", table_text(kept)), "--series", "chrom",
                                                   "--keep", "snp").stdout.decode())}
        for i, r in enumerate(out):
            if i not in gone:
                self.assertEqual((r["lfdr"], r["qvalue"], r["reject"]),
                                 (ref[r["snp"]]["lfdr"], ref[r["snp"]]["qvalue"], ref[r["snp"]]["reject"]))

    def test_line_endings_bom_and_headers(self):
        z = [v for _, _, _, v in study(series=1, steps=300, seed=11)]
        lf = "\n".join(repr(v) for v in z) + "\n"
        ref = self.ok(self.path("lf.txt", lf)).stdout
        for name, data in (("crlf.txt", lf.replace("\n", "\r\n")), ("cr.txt", lf.replace("\n", "\r")),
                           ("bom.txt", "\ufeff" + lf), ("noeol.txt", lf.rstrip("\n")),
                           ("comment.txt", "# made by hand\n\n" + lf)):
            p = self.ok(self.path(name, data))
            self.assertEqual(p.stdout, ref, name)
            self.assertIn("no header line", p.stderr.decode())
        # A header is a line of names only; the summary names the column it read.
        p = self.ok(self.path("named.csv", "score\n" + lf))
        self.assertEqual(p.stdout, ref)
        self.assertIn("column 'score'", p.stderr.decode())
        p = self.ok(self.path("bomhead.csv", "\ufeffid,z\n" + "".join(f"{i},{v!r}\n" for i, v in enumerate(z))))
        self.assertEqual(p.stdout, ref)
        self.assertIn("column 'z'", p.stderr.decode())
        # Names that start with a digit, a sign or a point are names beside one that is not a
        # number; --header yes takes a lone numeric-looking name, --header no reads a line of
        # one name as data (here an error).
        for header in ("-log10p,1000G_AF,.id,+strand,z", "z,-log10p", "1e5x,z"):
            with self.subTest(header):
                cols = header.split(",")
                rows = "".join(",".join(repr(v) if c == "z" else str(i) for c in cols) + "\n" for i, v in enumerate(z))
                p = self.ok(self.path("names.csv", header + "\n" + rows))
                out = parse(p.stdout.decode())
                self.assertEqual([r["z"] for r in out], [repr(v) for v in z])
                self.assertIn("column 'z'", p.stderr.decode())
        p = self.ok(self.path("lone.txt", "-log10p\n" + lf), "--header", "yes")
        self.assertEqual(p.stdout, ref)
        self.assertIn("column '-log10p'", p.stderr.decode())
        p = run(self.path("lone2.txt", "score\n" + lf), "--header", "no")
        self.assertEqual(p.returncode, 2)
        self.assertIn("lone2.txt:1: 'score' is not a number", p.stderr.decode())

    def test_below_the_double_range_reads_as_zero(self):
        # As Python, R and pandas read them: the nearest double, zero of the number's sign or a
        # subnormal; beyond the largest double is still refused.
        z = [v for _, _, _, v in study(series=1, steps=300, seed=12)]
        text = "z\n" + "".join(f"{v!r}\n" for v in z) + "1e-400\n-1e-400\n2.4703282292062328e-324\n"
        out = parse(self.ok(self.path("tiny.csv", text)).stdout.decode())
        self.assertEqual([r["z"] for r in out[-3:]], ["0", "-0", "5e-324"])

    def test_many_series_summary(self):
        # A line per series up to 30 (22 autosomes, X, Y and MT fit), in natural order whatever
        # the order of the rows (components 1, or 0 where the no-signal model won), then the totals; beyond 30 the totals alone, and where the rest
        # can be had.
        pj = os.path.join(self.d, "p.json")
        line = re.compile(r"^  (chr\d+) +(\d+) +(\d+) +(\d+), (?:not )?converged +[01] +(-?[\d.]+(?:e[-+]\d+)?)$", re.M)
        for series, params in ((22, False), (25, True), (30, False), (31, False), (31, True)):
            rows = study(series=series, steps=100, seed=4)
            random.Random(series).shuffle(rows)
            args = [self.path("many.csv", table_text(rows)), "--series", "chrom", "--components", "1",
                    "--model", "per-series"]
            err = self.ok(*args, *(["--params", pj] if params else [])).stderr.decode()
            listed = line.findall(err)
            self.assertIn(f"  fits: ", err)
            self.assertIn("over all series together", err)
            self.assertEqual("write them with --params" in err, series > 30 and not params, series)
            if series > 30:
                self.assertEqual(listed, [], series)
                continue
            self.assertEqual([l[0] for l in listed], [f"chr{i}" for i in range(1, series + 1)])
            self.assertTrue(all(l[1] == "100" for l in listed))
            if params:
                with open(pj) as f:
                    js = {s["label"]: s for s in json.load(f)["series"]}
                for name, _, rejected, iterations, loglik in listed:
                    self.assertEqual(int(rejected), js[name]["rejected"])
                    self.assertEqual(int(iterations), js[name]["iterations"])
                    self.assertEqual(loglik, format(js[name]["loglik"], ".10g"))


class Delimiters(Case):
    """Tables as association tools and spreadsheets write them: each delimiter found from the
    header line (or given), the same fit as the comma-separated table; the output's delimiter
    from --output's extension, else the input's; the hints of a forgotten --series and of a
    column name that differs from the header's only in case or blanks."""

    def setUp(self):
        super().setUp()
        self.rows = study(series=2, steps=300, seed=5)
        self.want = self.ok(self.path("study.csv", table_text(self.rows)), "--series", "chrom", "--keep", "snp",
                            "--quiet").stdout

    def aligned(self, header=("snp", "chrom", "pos", "z")):
        # Right-aligned columns as association tools print them: leading blanks, runs of
        # spaces (and tabs in the rows), blanks after the last field.
        lines = [" ".join(f"{h:>12}" for h in header)]
        for i, (a, b, p, z) in enumerate(self.rows):
            gap = "\t" if i % 7 == 0 else "  "
            lines.append(f"{a:>12}{gap}{b:>8} {p:>10}   {z!r:>24}" + ("  " if i % 3 == 0 else ""))
        return "\n".join(lines) + "\n"

    def test_each_delimiter_reads_as_the_csv(self):
        cases = [
            # (file, text, --delimiter or None, what the summary calls it)
            ("t.tsv", table_text(self.rows, "\t"), None, "tab-separated"),
            ("s.csv", table_text(self.rows, ";"), None, "semicolon-separated"),
            ("s2.txt", table_text(self.rows, ";"), "semicolon", "semicolon-separated"),
            ("w.txt", self.aligned(), None, "whitespace-aligned"),
            ("w2.txt", self.aligned(), "whitespace", "whitespace-aligned"),
            ("w3.txt.gz", gzip.compress(self.aligned().encode()), "auto", "whitespace-aligned"),
            ("c.txt", table_text(self.rows), "comma", "comma-separated"),
        ]
        for name, text, delim, called in cases:
            with self.subTest(name):
                f = self.path(name, text)
                opt = ["--delimiter", delim] if delim else []
                for t in ("1", "3"):
                    p = self.ok(f, *opt, "--series", "chrom", "--keep", "snp", "--output",
                                os.path.join(self.d, f"out{t}.csv"), "--threads", t)
                    self.assertEqual(self.read(os.path.join(self.d, f"out{t}.csv")), self.want)
                self.assertIn(called, p.stderr.decode())

    def test_output_delimiter(self):
        tab = self.want.replace(b",", b"\t")
        semi = self.want.replace(b",", b";")
        csv_in = self.path("in.csv", table_text(self.rows))
        ssv_in = self.path("in.ssv", table_text(self.rows, ";"))
        ws_in = self.path("in.txt", self.aligned())
        cases = [
            # (input, --output name or None for standard output, the bytes written)
            (csv_in, "o.tsv", tab), (csv_in, "o.TSV", tab), (csv_in, "o.tab", tab), (csv_in, "o.txt", self.want),
            (csv_in, "o.tsv.gz", tab), (csv_in, None, self.want),
            (ws_in, None, tab), (ws_in, "o2.txt", tab), (ws_in, "o.Csv.GZ", self.want),
            (ssv_in, None, semi), (ssv_in, "o3.tsv", tab), (ssv_in, "o.csv", self.want),
        ]
        for src, name, want in cases:
            with self.subTest(src=os.path.basename(src), output=name):
                args = [src, "--series", "chrom", "--keep", "snp", "--quiet"]
                if name is None:
                    self.assertEqual(self.ok(*args).stdout, want)
                    continue
                out = os.path.join(self.d, name)
                self.ok(*args, "--output", out)
                got = self.read(out)
                self.assertEqual(gzip.decompress(got) if name.lower().endswith(".gz") else got, want)

    def test_ambiguous_header_refused(self):
        for head, named in (("snp,chrom\tpos,z", "both tabs and commas"),
                            ("snp;chrom;pos,z", "both commas and semicolons"),
                            ("snp\tchrom;pos\tz", "both tabs and semicolons")):
            with self.subTest(head):
                f = self.path("amb.txt", "# made by hand\n" + head + "\n" + table_text(self.rows).split("\n", 1)[1])
                p = run(f, "--series", "chrom")
                self.assertEqual(p.returncode, 2)
                err = p.stderr.decode()
                self.assertIn(f"{f}:2: {named}, so which separates the fields is ambiguous; choose with "
                              "--delimiter tab, comma, semicolon or whitespace", err)
                self.assertEqual(p.stdout, b"")

    def test_chromosome_column_hinted_without_series(self):
        for name, hinted in (("chrom", True), ("CHR", True), ("Chromosome", True), ("chr", True),
                             ("chromosome_start", False), ("series", False)):
            with self.subTest(name):
                f = self.path("h.csv", table_text(self.rows, header=("snp", name, "pos", "z")))
                err = self.ok(f).stderr.decode()
                self.assertEqual(f"warning: the column '{name}' looks like a chromosome" in err, hinted, err)
                if hinted:
                    self.assertIn(f"--series '{name}' fits each of its values on its own", err)
                    self.assertNotIn("looks like a chromosome", self.ok(f, "--series", name).stderr.decode())
                    self.assertEqual(self.ok(f, "--quiet").stderr, b"")
        # A quoted #CHROM field (an unquoted '#' starts a comment line).
        f = self.path("v.csv", table_text(self.rows, header=('"#CHROM"', "snp", "pos", "z")))
        self.assertIn("the column '#CHROM' looks like a chromosome", self.ok(f).stderr.decode())

    def test_did_you_mean(self):
        cases = [
            # (header, options, the message's end)
            (("snp", "chrom", "pos", "Z"), [], "no column named 'z' (the header has 'snp', 'chrom', 'pos', 'Z'); "
             "did you mean --column 'Z'?"),
            (("snp", "chrom", "pos", "z "), [], "did you mean --column 'z '?"),
            (("snp", "chrom", "pos", "z"), ["--column", "Z"], "no column named 'Z' for --column (the header has "
             "'snp', 'chrom', 'pos', 'z'); did you mean 'z'?"),
            (("snp", "Chrom", "pos", "z"), ["--series", "chrom"], "no column named 'chrom' for --series (the header "
             "has 'snp', 'Chrom', 'pos', 'z'); did you mean 'Chrom'?"),
            (("snp", "chrom", " POS", "z"), ["--position", "pos"], "did you mean ' POS'?"),
            (("SNP", "chrom", "pos", "z"), ["--keep", "snp"], "did you mean 'SNP'?"),
        ]
        for header, opts, message in cases:
            with self.subTest(header=header, opts=opts):
                p = run(self.path("m.csv", table_text(self.rows, header=header)), *opts)
                self.assertEqual(p.returncode, 2)
                self.assertIn(message, p.stderr.decode())
        # Two fields as near as each other: no guess.
        p = run(self.path("m2.csv", table_text(self.rows, header=("Z", "z ", "pos", "q"))))
        self.assertEqual(p.returncode, 2)
        self.assertNotIn("did you mean", p.stderr.decode())
        self.assertIn("choose one with --column NAME", p.stderr.decode())


class Progress(Case):
    """The progress line: on standard error when it is a terminal and the run lasts (forced here
    by QUORVEL_LFDR_PROGRESS=DELAY,EVERY without a terminal), erased before the summary or an
    error, never with --quiet; the table the same with it or without."""

    def setUp(self):
        super().setUp()
        self.csv = self.path("s.csv", table_text(study(series=2, steps=300, seed=4)))

    def run_env(self, *args, env=None, stderr_pty=False):
        e = dict(os.environ)
        e.pop("QUORVEL_LFDR_PROGRESS", None)
        if env is not None:
            e["QUORVEL_LFDR_PROGRESS"] = env
        if not stderr_pty:
            return subprocess.run([EXE, *args], capture_output=True, env=e, timeout=120)
        master, slave = pty.openpty()
        try:
            p = subprocess.Popen([EXE, *args], stdout=subprocess.PIPE, stderr=slave, env=e)
            os.close(slave)
            slave = None
            err = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                err += chunk
            out = p.stdout.read()
            p.wait(timeout=120)
            p.stdout.close()
            return subprocess.CompletedProcess(p.args, p.returncode, out, err)
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)

    def test_shown_erased_and_never_quiet(self):
        want = self.ok(self.csv, "--series", "chrom", "--quiet").stdout
        p = self.run_env(self.csv, "--series", "chrom", env="0,0")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, want)
        err = p.stderr.decode()
        self.assertTrue(err.startswith("\rreading: "), err[:80])
        self.assertIn("\rfitting 600 rows: ", err)
        self.assertRegex(err, r"series done, EM iteration \d+")
        # Erased (spaces over its widest text) before the summary starts.
        lead, _, rest = err.partition("\rquorvel-lfdr: 600 rows from")
        widest = max(len(x) for x in lead.split("\r"))
        self.assertTrue(lead.endswith("\r" + " " * widest), lead[-80:])
        self.assertNotIn("\r", rest)
        cases = [
            # (arguments, QUORVEL_LFDR_PROGRESS, stderr a terminal)
            ([self.csv, "--series", "chrom", "--quiet"], "0,0", False),
            ([self.csv, "--series", "chrom"], None, False),       # a pipe
            ([self.csv, "--series", "chrom"], "x", False),        # not a delay: the defaults
            ([self.csv, "--series", "chrom"], None, True),        # a terminal, a run shorter than 2 s
            ([self.csv, "--series", "chrom", "--quiet"], None, True),
        ]
        for args, env, tty in cases:
            with self.subTest(args=args[1:], env=env, tty=tty):
                p = self.run_env(*args, env=env, stderr_pty=tty)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, want)
                self.assertNotIn(b"reading:", p.stderr)
                self.assertNotIn(b"fitting", p.stderr)
        # With --quiet on a terminal nothing at all.
        self.assertEqual(self.run_env(self.csv, "--quiet", env="0,0", stderr_pty=True).stderr, b"")

    def test_erased_before_an_error(self):
        bad = self.path("bad.csv", table_text(study(series=1, steps=300, seed=4)) + "rsX,chr1,5,abc\n")
        p = self.run_env(bad, env="0,0")
        self.assertEqual(p.returncode, 2)
        err = p.stderr.decode()
        lead, _, msg = err.rpartition("\r")
        self.assertTrue(lead.startswith("\rreading: "), err[:80])
        self.assertEqual(msg, f"quorvel-lfdr: {bad}:302: 'abc' is not a number (column 'z')\n")
        self.assertEqual(p.stdout, b"")


class Summary(Case):
    def test_shared_fit_log_likelihood(self):
        # Under the shared model the fit's log-likelihood is the sum over the series, not the
        # first series' own.
        pj = os.path.join(self.d, "p.json")
        p = self.path("s.csv", table_text(study(series=4, steps=300, seed=2)))
        err = self.ok(p, "--series", "chrom", "--model", "shared", "--params", pj).stderr.decode()
        with open(pj) as f:
            js = json.load(f)
        fit = re.search(r"^  fit: .*log-likelihood (\S+) \(the shared fit", err, re.M)
        self.assertIsNotNone(fit, err)
        self.assertEqual(fit.group(1), format(js["loglik"], ".10g"))
        self.assertNotEqual(fit.group(1), format(js["series"][0]["loglik"], ".10g"))
        rows = re.findall(r"^  (chr\d) +(\d+) +(\d+)$", err, re.M)
        self.assertEqual(rows, sorted((s["label"], str(s["steps"]), str(s["rejected"])) for s in js["series"]))

    def test_one_line_per_output_and_times(self):
        out, pj, svg = (os.path.join(self.d, n) for n in ("o.csv", "p.json", "p.svg"))
        for args in ([self.path("s.csv", table_text(study(series=3, steps=200))), "--series", "chrom"], ["--example"]):
            err = self.ok(*args, "--output", out, "--params", pj, "--plot", svg).stderr.decode()
            for f in (out, pj, svg):
                self.assertEqual(len([l for l in err.splitlines() if f in l]), 1, (f, err))
            self.assertNotIn("parameters in", err)
            self.assertNotIn("every series' parameters:", err)
            # Milliseconds below a second, seconds above, a few digits and no exponent.
            t = r"(?:< 0\.01 ms|\d+(?:\.\d+)? (?:ms|s))"
            self.assertRegex(err, rf"(?m)^  time: reading {t}, fit {t}, writing {t}$")
            for n in re.findall(r"(\d+(?:\.\d+)?) (?:ms|s)\b", err.split("  time:")[1]):
                self.assertLessEqual(len(n.replace(".", "").lstrip("0")), 3, n)


class Plot(Case):
    """The SVG by its structure: the text elements, the classes of the marks."""

    def plot(self, rows, *args):
        f = self.path("g.csv", table_text(rows))
        svg, pj = os.path.join(self.d, "g.svg"), os.path.join(self.d, "g.json")
        self.ok(f, "--plot", svg, "--params", pj, *args)
        with open(pj) as j:
            return svg_root(svg), json.load(j)

    def test_every_series_labelled_distinct_in_natural_order(self):
        words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
                 "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango",
                 "uniform", "victor", "whiskey", "xray"]
        studies = [
            ("long names", [f"Homo_sapiens.GRCh38.dna.chromosome.{c}" for c in HUMAN], HUMAN),
            ("chr", [f"chr{c}" for c in HUMAN[:-1]] + ["chrM"], HUMAN[:-1] + ["M"]),
            ("no shared part", [f"{w}_contig_{k * 37 % 100}_asm_{w[::-1]}" for k, w in enumerate(words)], None),
        ]
        for what, names, labels in studies:
            for position in (["--position", "pos"], []):
                root, _ = self.plot(genome(names, steps=60, seed=len(what)), "--series", "chrom",
                                    "--components", "1", *position)
                got = series_labels(root)
                # Every series, in natural order (the rows are shuffled), each with its whole name.
                self.assertEqual([g[0] for g in got], names, what)
                self.assertEqual(len({g[1] for g in got}), len(names), (what, got))
                if labels:
                    self.assertEqual([g[1] for g in got], labels, what)
                xs = [g[2] for g in got]
                self.assertEqual(xs, sorted(xs), what)
                self.assertTrue(all(b - a >= 10 for a, b in zip(xs, xs[1:])), (what, xs))
                text = all_text(root)
                self.assertFalse(any("next series" in t for t in text))

    def test_threshold_drawn_above_the_axis_with_its_value(self):
        for args in (["--series", "chrom", "--position", "pos"], ["--series", "chrom"]):
            root, js = self.plot(genome([f"chr{c}" for c in HUMAN], steps=80), "--components", "1", *args)
            value = format(js["largest_lfdr_rejected"], ".6g")
            self.assertIn(value, "".join(by_class(root, "threshold")[1].itertext()))
            line = by_class(root, "threshold")[0]
            frame = [r for r in root.iter(SVG + "rect") if r.get("fill") == "none"][0]
            bottom = float(frame.get("y")) + float(frame.get("height"))
            self.assertTrue(float(frame.get("y")) < float(line.get("y1")) < bottom - 20, (line.attrib, bottom))
        # One series: on the lfdr panel, the same value.
        svg, pj = os.path.join(self.d, "e.svg"), os.path.join(self.d, "e.json")
        self.ok("--example", "--plot", svg, "--params", pj)
        with open(pj) as f:
            value = format(json.load(f)["largest_lfdr_rejected"], ".6g")
        self.assertIn(value, "".join(by_class(svg_root(svg), "threshold")[1].itertext()))

    def test_capped_values_marked(self):
        names = [f"chr{i}" for i in range(1, 7)]
        for peak, capped in ((14.0, True), (3.5, False)):
            root, js = self.plot(genome(names, steps=120, peak=peak, every=3), "--series", "chrom",
                                 "--position", "pos", "--components", "1")
            self.assertGreater(js["rejected"], 0)
            marks = by_class(root, "capped")
            legend = " ".join("".join(e.itertext()) for e in by_class(root, "legend"))
            self.assertEqual(bool(marks), capped, peak)
            self.assertEqual("1e-16" in legend, capped, legend)
            if capped:
                self.assertTrue(any(p.get("d") for p in marks[0].iter(SVG + "path")))

    def test_rejected_drawn_in_the_legend_colour(self):
        root, js = self.plot(genome([f"chr{c}" for c in HUMAN], steps=80), "--series", "chrom",
                             "--position", "pos", "--components", "1")
        legend = list(by_class(root, "legend")[0])
        keys = {"".join(e.itertext()): legend[i - 1] for i, e in enumerate(legend) if e.tag == SVG + "text"}
        red = keys["rejected"].get("fill")
        marks = [p for p in root.iter(SVG + "path") if p.get("stroke") == red and p.get("stroke-linecap")]
        self.assertTrue(marks)
        # Few rejected steps: solid dots, as bright as the legend's box.
        self.assertTrue(all(p.get("stroke-opacity") in (None, "1") for p in marks))
        self.assertLess(js["rejected"], 3000)

    def test_x_axis_in_position_units(self):
        names = ["chr1", "chr2", "chr3"]
        rows = genome(names, steps=100, start=2_000_000)
        spans = {n: (min(r[2] for r in rows if r[1] == n), max(r[2] for r in rows if r[1] == n)) for n in names}
        root, _ = self.plot(rows, "--series", "chrom", "--position", "pos", "--components", "1")
        self.assertTrue(by_class(root, "xtitle")[0].text.startswith("position"))
        ticks = [tick_value(t.text) for t in by_class(root, "xtick")[0].iter(SVG + "text")]
        self.assertGreaterEqual(len(ticks), 3)
        for v in ticks:
            self.assertTrue(any(lo <= v <= hi for lo, hi in spans.values()), (v, spans))
        # By step without --position.
        root, _ = self.plot(rows, "--series", "chrom", "--components", "1")
        self.assertTrue(by_class(root, "xtitle")[0].text.startswith("step"))
        steps = [tick_value(t.text) for t in by_class(root, "xtick")[0].iter(SVG + "text")]
        self.assertTrue(steps and all(1 <= v <= 100 and v == int(v) for v in steps), steps)
        # One series: its panels along the series in position units too.
        one = [r for r in rows if r[1] == "chr2"]
        lo, hi = spans["chr2"]
        for position, title in ((["--position", "pos"], "position"), ([], "step")):
            root, _ = self.plot(one, "--components", "1", *position)
            self.assertEqual(by_class(root, "xtitle")[0].text, title)
            ticks = [tick_value(t.text) for t in by_class(root, "xtick")]
            self.assertTrue(ticks)
            if position:
                self.assertTrue(all(lo <= v <= hi for v in ticks), (ticks, lo, hi))
                self.assertTrue(any(t.text.endswith(("k", "M")) for t in by_class(root, "xtick")))
            else:
                self.assertTrue(all(1 <= v <= len(one) for v in ticks), ticks)


class BadInput(Case):
    """Each case: exit status 2, a message naming the file (and line) and what is wrong,
    nothing on standard output, an existing output untouched and no temporary file left."""

    def setUp(self):
        super().setUp()
        self.out = os.path.join(self.d, "result.csv")
        with open(self.out, "w") as f:
            f.write("precious\n")
        z = [v for _, _, _, v in study(series=1, steps=300, seed=2)]
        self.good = "\n".join(repr(v) for v in z) + "\n"
        self.study = table_text(study(series=2, steps=300, seed=2, interleave=False))

    def check(self, args, message, stdin=b"", code=2):
        p = run(*args, "--output", self.out, stdin=stdin)
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, code, err)
        self.assertIn(message, err)
        self.assertEqual(p.stdout, b"")
        with open(self.out) as f:
            self.assertEqual(f.read(), "precious\n")
        self.no_temporaries()
        return err

    def test_table_cases(self):
        d = self.d
        f = self.path
        good = self.good
        st = self.study
        zs = good.splitlines()
        trunc = gzip.compress(st.encode())
        cases = [
            ([f("a.txt", "1.5\nabc\n" + good)], f"{d}/a.txt:2: 'abc' is not a number"),
            ([f("b.txt", good + "inf\n")], f"{d}/b.txt:301: z must be finite, got 'inf'"),
            ([f("b2.txt", "1.5\nnan\n" + good)], f"{d}/b2.txt:2: z must be finite, got 'nan'"),
            ([f("hex.txt", good + "0x1p3\n")], f"{d}/hex.txt:301: '0x1p3' is not a number"),
            ([f("quote.txt", "1.5\n1\".\"5\n" + good)], f"{d}/quote.txt:2: a quote inside an unquoted field"),
            ([f("big.txt", "1.5\n1e400\n" + good)], f"{d}/big.txt:2: '1e400' is beyond the range"),
            ([f("c.txt", "")], f"{d}/c.txt: no values"),
            ([f("c2.txt", "z\n")], f"{d}/c2.txt: no values after the header line"),
            ([f("e.csv", "a,b\n1,2\n3,4\n")], f"{d}/e.csv:1: no column named 'z' (the header has 'a', 'b')"),
            (["--column", "x", f("f.csv", "z,y\n1,2\n")], f"{d}/f.csv:1: no column named 'x'"),
            ([f("g.csv", "z,y\n1,2\n3\n")], f"{d}/g.csv:3: 1 field, the header has 2"),
            ([f("na.csv", "z\n" + good + "NA\n")], f"{d}/na.csv:302: missing z-value (NA)"),
            ([f("empty.csv", "id,z\n1,0.5\n2,\n")], f"{d}/empty.csv:3: missing z-value (empty)"),
            ([f("dup.csv", "z,z\n1,2\n")], f"{d}/dup.csv:1: the header has 2 columns named 'z'"),
            ([f("dc.txt", "0,44655353632150807\n1,25\n")], "looks like a number with a decimal comma"),
            ([f("dc2.csv", "z\n0,5\n1,25\n")], f"{d}/dc2.csv:2: 2 fields, the header has 1; '0,5' looks like"),
            ([f("dot.txt", "1.2.3\n" + good)], f"{d}/dot.txt:1: '1.2.3' is not a number"),
            # The first line's guess, named where it led astray.
            ([f("hg.csv", "chr1,2.5\n3,4\n")], f"{d}/hg.csv:1: no column named 'z' (the header has 'chr1', '2.5'); "
             "choose one with --column NAME (line 1 was taken for the header as its field 'chr1' is not a number; "
             "--header no reads it as data)"),
            ([f("hd.csv", "1.5,2.5\n3,4\n")], f"{d}/hd.csv:1: 2 fields and no header line naming the columns (every "
             "field of line 1 reads as a value, so it was taken for data; --header yes reads it as the header)"),
            ([f("h1.txt", "-log10p\n" + good)], f"{d}/h1.txt:1: '-log10p' is not a number (the z-value) (line 1 was "
             "taken for data as it starts like a number; --header yes reads it as the header)"),
            (["--header", "no", f("hn.csv", "id,z\n1,2\n")], f"{d}/hn.csv:1: 2 fields and no header line naming the "
             "columns\n"),
            ([f("tab.txt", "1.5\t2.5\n" + good)], f"{d}/tab.txt:1: 2 fields and no header line"),
            ([f("nul.txt", "1.5\n2\x00.5\n" + good)], f"{d}/nul.txt:2: a NUL byte"),
            ([f("esc.txt", "1.5\n\x1b[31mred\n")], f"{d}/esc.txt:2: a control byte (0x1b)"),
            ([f("open.csv", 'id,z\n1,"0.5\n')], "a quoted field is never closed"),
            ([os.path.join(d, "missing.txt")], f"{d}/missing.txt: cannot open: No such file or directory"),
            ([d], f"{d}: cannot read: is a directory"),
            # Table columns.
            ([f("s1.csv", st), "--series", "chromosome"], f"{d}/s1.csv:1: no column named 'chromosome' for --series"),
            ([f("s2.csv", st), "--position", "bp"], f"{d}/s2.csv:1: no column named 'bp' for --position"),
            ([f("s3.csv", st), "--keep", "snp,rsid"], f"{d}/s3.csv:1: no column named 'rsid' for --keep"),
            ([f("s4.csv", st.replace(",chr1,", ",,", 1)), "--series", "chrom"],
             f"{d}/s4.csv:2: empty series field (column 'chrom')"),
            ([f("s5.csv", st.replace("\nrs0_3,chr1,", "\nrs0_3,chr1,x", 1)), "--series", "chrom", "--position", "pos"],
             f"{d}/s5.csv:5: the position"),
            ([f("s6.txt", good), "--series", "chrom"], "--series 'chrom' needs a header line"),
            # Integer positions: beyond 64 bits, and integers a double cannot tell apart.
            ([f("p1.csv", "pos,z\n1,0.5\n99999999999999999999,0.25\n"), "--position", "pos"],
             f"{d}/p1.csv:3: the position '99999999999999999999' is an integer beyond the 64-bit range"),
            ([f("p2.csv", "pos,z\n1,0.5\n-9223372036854775808,0.25\n"), "--position", "pos"],
             f"{d}/p2.csv:3: the position '-9223372036854775808' is an integer beyond the 64-bit range"),
            ([f("p3.csv", "pos,z\n" + "".join(f"{(1 << 62) + k},{v}\n" for k, v in enumerate(zs[:200])) +
                "2.5,0.1\n"), "--position", "pos"],
             f"{d}/p3.csv:2 and line 3: the positions 4611686018427387904 and 4611686018427387905 are the same "
             "double: the position column is read as doubles (line 202 is not an integer)"),
            # gzip.
            ([f("t.csv.gz", trunc[: len(trunc) // 2]), "--series", "chrom"], f"{d}/t.csv.gz: truncated gzip stream"),
            ([f("t2.csv.gz", trunc[:-4] + b"\0\0\0\0"), "--series", "chrom"], f"{d}/t2.csv.gz: corrupt gzip stream"),
            ([f("t3.csv.gz", trunc[:20] + bytes(200) + trunc[220:]), "--series", "chrom"], f"{d}/t3.csv.gz: corrupt gzip"),
            # The engine's refusals, placed on their line.
            ([f("huge.txt", good + "1e155\n" + good)], f"{d}/huge.txt:301: z-value is 1e+155, beyond the bound 1e100 on |z|"),
            ([f("short.csv", "z\n" + "\n".join(zs[:30]) + "\n")], f"{d}/short.csv"),
            ([f("flat.csv", "z\n" + "1.25\n" * 1000)], f"{d}/flat.csv"),
        ]
        for args, message in cases:
            with self.subTest(args=args[:1]):
                self.check(args, message)

    def test_hints_name_only_what_they_fit(self):
        # The decimal-comma hint for a whole pair of fields only, not a trailing comma.
        for text, hinted in (("id,z\n1,0.5\n51,1.5,\n", False), ("id,z\n1,0.5\n2,0,5\n", True),
                             ("id,z\n1,0.5\n51,1.5,7\n", False)):
            with self.subTest(text):
                err = self.check([self.path("dc.csv", text)], f"{self.d}/dc.csv:3: 3 fields, the header has 2")
                self.assertEqual("decimal comma" in err, hinted, err)

    def test_short_series_named(self):
        rows = study(series=1, steps=20, seed=2)
        err = self.check([self.path("tiny.csv", table_text(rows)), "--series", "chrom"], "tiny.csv")
        self.assertIn("chr1", err)

    def test_messages_are_cut_and_escaped(self):
        err = self.check([self.path("long.txt", "1.5\n" + "x" * 10_000_000 + "\n")], "long.txt:2:")
        self.assertLess(len(err), 1000)
        err = self.check([self.path("esc2.csv", "id,z\n1,\x1b[2J\n")], "esc2.csv:2")
        self.assertNotIn("\x1b", err)
        self.assertIn("\\x1b", err)

    def test_option_cases(self):
        f = self.path("ok.txt", self.good)
        cases = [
            (["--bogus", f], "unknown option '--bogus'"),
            (["-x", f], "unknown option '-x'"),
            (["--quiet=no", f], "--quiet takes no value"),
            (["--example=1"], "--example takes no value"),
            (["--q", "1.5", f], "--q must lie in (0, 1), got '1.5'"),
            (["--q", "0", f], "--q must lie in (0, 1)"),
            (["--q", "abc", f], "--q needs a finite decimal number, got 'abc'"),
            (["--q", "0x1p-3", f], "--q needs a finite decimal number"),
            (["--q", '"0.1"', f], "--q needs a finite decimal number"),
            (["--q", "nan", f], "--q needs a finite decimal number"),
            (["--tol", "5", f], "--tol must lie in (0, 0.01]"),
            (["--components", "0", f], "--components must be a whole number from 1 to 10, got '0'"),
            (["--components", "2147483647", f], "--components must be a whole number from 1 to 10"),
            (["--components", "99999999999999999999", f], "--components must be a whole number from 1 to 10"),
            (["--components", "2.5", f], "--components needs a whole number"),
            (["--threads", "-1", f], "--threads must be a whole number from 0 to 1024, got '-1'"),
            (["--max-iter", "x", f], "--max-iter needs a whole number, got 'x'"),
            (["--null", "other", f], "--null is 'theoretical' or 'empirical'"),
            (["--model", "joint", f], "--model is 'per-series' or 'shared'"),
            (["--accelerate", "yes", f], "--accelerate is 'on' or 'off', not 'yes'"),
            (["--missing", "skip", f], "--missing is 'error' or 'drop'"),
            (["--delimiter", ";", f], "--delimiter is 'auto', 'comma', 'tab', 'semicolon' or 'whitespace', not ';'"),
            (["--header", "maybe", f], "--header is 'yes', 'no' or 'auto', not 'maybe'"),
            (["--keep", "index", f], "--keep 'index': the output computes"),
            (["--keep", "snp,qvalue", f], "--keep 'qvalue'"),
            (["--keep", "a,,b", f], "--keep needs comma-separated column names"),
            (["--keep", "a,a", f], "--keep names 'a' twice"),
            (["--plot", "x.png", f], "--plot writes SVG"),
            (["--plot", "", f], "--plot needs a file name, got an empty one"),
            (["--params", "--quiet", f], "--params needs a file name, got '--quiet'"),
            (["--column", "", f], "--column needs a column name"),
            ([f, f], "more than one input file"),
            (["--example", f], "--example runs on the bundled series"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check(args, message)
        # Empty and option-looking names for --output itself.
        for value, message in (("", "--output needs a file name, got an empty one"),
                               ("--quiet", "--output needs a file name, got '--quiet'")):
            p = run(f, "--output", value)
            self.assertEqual(p.returncode, 2)
            self.assertIn(message, p.stderr.decode())
            self.assertEqual(p.stdout, b"")
        p = run(f, "--q")
        self.assertEqual(p.returncode, 2)
        self.assertIn("--q needs a value", p.stderr.decode())
        p = run(f"--output=", f)
        self.assertEqual(p.returncode, 2)
        self.assertFalse(os.path.exists(os.path.join(self.d, "--quiet")))

    def test_tiny_q_is_a_number(self):
        f = self.path("ok.txt", self.good)
        p = self.ok(f, "--q", "1e-320", "--quiet")
        self.assertTrue(all(r["reject"] == "0" for r in parse(p.stdout.decode())))
        # Spaces around a value are trimmed alike on both sides.
        self.assertEqual(self.ok(f, "--q", " 0.2 ").stdout, self.ok(f, "--q", "0.2").stdout)
        spaced = self.path("sp.csv", "id,z\n" + "".join(f"{i}, {v} \n" for i, v in enumerate(self.good.split())))
        plain = self.path("pl.csv", "id,z\n" + "".join(f"{i},{v}\n" for i, v in enumerate(self.good.split())))
        self.assertEqual(self.ok(spaced).stdout, self.ok(plain).stdout)

    def test_stdin_errors_name_stdin(self):
        self.check(["-"], "<stdin>:3: 'x' is not a number", stdin=b"1\n2\nx\n")
        self.check([], "<stdin>: no values", stdin=b"")
        self.check([], "<stdin>: truncated gzip", stdin=gzip.compress(self.good.encode())[:100])


class Faults(Case):
    """Outputs: devices and FIFOs written in place, symlinks followed, modes and hard links
    kept, the same file twice refused, nothing committed unless everything is, write errors
    reported with exit 1, and signals that leave no temporary file."""

    def setUp(self):
        super().setUp()
        z = [v for _, _, _, v in study(series=1, steps=400, seed=8)]
        self.input = self.path("in.txt", "\n".join(repr(v) for v in z) + "\n")
        self.expected = self.ok(self.input).stdout

    def test_full_disk_and_closed_stdout(self):
        with open("/dev/full", "wb") as full:
            p = subprocess.run([EXE, "--quiet", self.input], stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn("No space left on device", p.stderr.decode())
        p = self.run_shell(f"exec >&-; exec '{EXE}' --quiet '{self.input}'")
        self.assertEqual(p.returncode, 1)
        self.assertIn("standard output", p.stderr.decode())
        p = run(self.input, "--output", "/dev/full")
        self.assertEqual(p.returncode, 1)
        self.assertIn("/dev/full: No space left on device", p.stderr.decode())

    def run_shell(self, script):
        return subprocess.run(["sh", "-c", script], capture_output=True, timeout=60)

    def test_symlink_device_fifo_mode_and_hard_link(self):
        real = self.path("real.csv", "old\n")
        link = os.path.join(self.d, "link.csv")
        os.symlink("real.csv", link)
        self.ok(self.input, "--output", link)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(self.read(real), self.expected)
        # A dangling symlink: the file is made where it points.
        os.symlink("sub/new.csv", os.path.join(self.d, "dangling.csv"))
        os.mkdir(os.path.join(self.d, "sub"))
        self.ok(self.input, "--output", os.path.join(self.d, "dangling.csv"))
        self.assertEqual(self.read(os.path.join(self.d, "sub", "new.csv")), self.expected)
        # Mode 600 and a hard link kept.
        secret = self.path("secret.csv", "old\n")
        os.chmod(secret, 0o600)
        twin = os.path.join(self.d, "twin.csv")
        os.link(secret, twin)
        self.ok(self.input, "--output", secret)
        st = os.stat(secret)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(st.st_nlink, 2)
        self.assertEqual(self.read(twin), self.expected)
        # A FIFO is written to, not replaced.
        fifo = os.path.join(self.d, "fifo")
        os.mkfifo(fifo)
        proc = subprocess.Popen([EXE, "--quiet", self.input, "--output", fifo])
        with open(fifo, "rb") as f:
            got = f.read()
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(got, self.expected)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        # A character device of our own (the null device), when we may make one.
        dev = os.path.join(self.d, "null")
        try:
            os.mknod(dev, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            dev = None
        if dev:
            self.ok(self.input, "--output", dev, "--params", os.path.join(self.d, "p.json"))
            self.assertTrue(stat.S_ISCHR(os.lstat(dev).st_mode))
        self.ok(self.input, "--output", "/dev/stdout", "--quiet")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.no_temporaries()

    def test_long_name_and_output_to_stdout_dash(self):
        name = "n" * 250 + ".csv"
        self.ok(self.input, "--output", os.path.join(self.d, name))
        self.assertEqual(self.read(os.path.join(self.d, name)), self.expected)
        p = self.ok(self.input, "--output", "-", cwd=self.d)
        self.assertEqual(p.stdout, self.expected)
        self.assertFalse(os.path.exists(os.path.join(self.d, "-")))
        # --output /dev/stdout writes to the descriptor as the shell opened it (here appending).
        log = self.path("log.csv", "first\n")
        p = self.run_shell(f"exec '{EXE}' --quiet '{self.input}' --output /dev/stdout >> '{log}'")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.read(log), b"first\n" + self.expected)

    def test_nothing_committed_unless_everything_is(self):
        svg = os.path.join(self.d, "p.svg")
        adir = os.path.join(self.d, "adir")
        os.mkdir(adir)
        p = run(self.input, "--plot", svg, "--output", adir)
        self.assertEqual(p.returncode, 1)
        self.assertIn("is a directory", p.stderr.decode())
        self.assertFalse(os.path.exists(svg))
        p = run(self.input, "--plot", svg, "--output", os.path.join(self.d, "nodir", "x.csv"))
        self.assertEqual(p.returncode, 1)
        self.assertFalse(os.path.exists(svg))
        # A plot that cannot be written keeps an existing output as it was.
        out = self.path("keep.csv", "precious\n")
        p = run(self.input, "--plot", os.path.join(self.d, "nodir", "p.svg"), "--output", out)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(self.read(out), b"precious\n")
        # The same file twice, also through a symlink or a hard link.
        both = self.path("both.svg", "old\n")
        os.symlink("both.svg", os.path.join(self.d, "alias.svg"))
        os.link(both, os.path.join(self.d, "hard.svg"))
        for other in ("both.svg", "alias.svg", "hard.svg"):
            p = run(self.input, "--output", both, "--plot", os.path.join(self.d, other))
            self.assertEqual(p.returncode, 2, other)
            self.assertIn("name the same file", p.stderr.decode())
            self.assertEqual(self.read(both), b"old\n")
        p = run(self.input, "--params", os.path.join(self.d, "new.json"), "--output", os.path.join(self.d, "new.json"))
        self.assertEqual(p.returncode, 2)
        self.no_temporaries()

    def test_input_named_as_an_output(self):
        """An output that names the input (directly, through a symlink or a hard link, or the
        file behind standard input or output) is refused like two outputs naming one file:
        exit 2 before anything is read or written."""
        text = self.read(self.input)
        d = self.d
        inp = os.path.join(d, "victim.csv")
        json_old = os.path.join(d, "keep.json")

        def fixture():  # the input under three more names, and an output to keep
            for n in ("victim.csv", "alias.csv", "hard.csv", "hard.svg"):
                if os.path.lexists(os.path.join(d, n)):
                    os.unlink(os.path.join(d, n))
            self.path("victim.csv", text)
            os.symlink("victim.csv", os.path.join(d, "alias.csv"))
            os.link(inp, os.path.join(d, "hard.csv"))
            os.link(inp, os.path.join(d, "hard.svg"))
            self.path("keep.json", "old\n")

        cases = [  # (arguments, what the message names)
            ([inp, "--params", inp, "--output", "/dev/null"], "--params"),
            ([inp, "--output", inp], "--output"),
            ([inp, "--output", f"{d}/alias.csv", "--params", json_old], "--output"),
            ([f"{d}/alias.csv", "--output", inp], "--output"),
            ([inp, "--params", f"{d}/hard.csv", "--plot", f"{d}/new.svg"], "--params"),
            ([inp, "--plot", f"{d}/hard.svg", "--params", json_old], "--plot"),
            ([f"{d}/./victim.csv", "--output", f"{d}/sub/../victim.csv"], "--output"),
        ]
        os.mkdir(os.path.join(d, "sub"))
        for args, what in cases:
            with self.subTest(args=args):
                fixture()
                p = run(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(f"{what} would overwrite the input file", p.stderr.decode())
                self.assertEqual(self.read(inp), text)
                self.assertEqual(self.read(json_old), b"old\n")
                self.assertFalse(os.path.exists(f"{d}/new.svg"))
        # Standard input or output behind the same file (`< victim.csv`, `>> victim.csv`).
        for script in (f"exec '{EXE}' --output '{inp}' < '{inp}'",
                       f"exec '{EXE}' - --output '{d}/hard.csv' < '{inp}'",
                       f"exec '{EXE}' '{inp}' >> '{inp}'"):
            with self.subTest(script=script):
                fixture()
                p = self.run_shell(script)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("would overwrite the input file", p.stderr.decode())
                self.assertEqual(self.read(inp), text)
        # A file of the same contents elsewhere is another file.
        fixture()
        twin = self.path("copy.csv", text)
        self.ok(inp, "--output", twin)
        self.no_temporaries()

    def big_input(self):
        rng = random.Random(9)
        big = os.path.join(self.d, "big.csv")
        with open(big, "w") as f:
            f.write("snp,chrom,z\n")
            for i in range(600_000):
                z = rng.gauss(0, 1) + (3 if (i // 40) % 10 == 0 else 0)
                f.write(f"rs{i},chr{i % 4},{z!r}\n")
        return big

    def interrupt(self, big, sig, preexec=None):
        out = self.path("result.csv", "precious\n")
        proc = subprocess.Popen([EXE, big, "--series", "chrom", "--keep", "snp", "--output", out,
                                 "--params", os.path.join(self.d, "p.json"), "--threads", "2"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        # Wait until a temporary file exists: the signal then comes in the middle of writing.
        deadline = time.time() + 120
        while time.time() < deadline and proc.poll() is None:
            if any(n.startswith(".qv-") for n in os.listdir(self.d)):
                break
            time.sleep(0.002)
        self.assertIsNone(proc.poll(), "the run ended before it could be interrupted")
        proc.send_signal(sig)
        proc.communicate(timeout=120)
        return proc, out

    def test_signals_leave_no_temporary(self):
        big = self.big_input()
        for sig in (signal.SIGTERM, signal.SIGQUIT, signal.SIGINT):
            with self.subTest(sig=sig):
                proc, out = self.interrupt(big, sig)
                self.assertEqual(proc.returncode, -sig)
                self.assertEqual(self.read(out), b"precious\n")
                self.assertFalse(os.path.exists(os.path.join(self.d, "p.json")))
                self.no_temporaries()
        # An ignored signal stays ignored (nohup): the run goes on and completes.
        ignore = lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)
        proc, out = self.interrupt(big, signal.SIGHUP, ignore)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(self.read(out).startswith(b"chrom,snp,index,z,lfdr,reject,qvalue\n"))
        self.no_temporaries()

    def test_file_size_limit(self):
        out = self.path("result.csv", "precious\n")
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        p = subprocess.run([EXE, self.input, "--output", out], capture_output=True, preexec_fn=limit, timeout=60)
        self.assertEqual(p.returncode, -signal.SIGXFSZ)
        self.assertEqual(self.read(out), b"precious\n")
        self.no_temporaries()
        # With SIGXFSZ ignored the write fails instead: exit 1 with the reason.
        both = lambda: (limit(), signal.signal(signal.SIGXFSZ, signal.SIG_IGN))
        p = subprocess.run([EXE, self.input, "--output", out], capture_output=True, preexec_fn=both, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn("File too large", p.stderr.decode())
        self.assertEqual(self.read(out), b"precious\n")
        self.no_temporaries()


INJECT = os.environ.get("QUORVEL_FAULT_INJECT")


class Commit(Case):
    """The outputs put in place: a signal or a failure at any point of the commit leaves every
    output as it was, or the message says exactly which one is new and where the earlier
    contents are. tests/cli/fault_inject.c, preloaded, makes the chosen call fail or sends the
    signal at an exact byte or call of the unchanged program."""

    OLD = b"precious\n" * 20000  # 180 kB, more than the new table

    def setUp(self):
        super().setUp()
        if not INJECT:
            self.skipTest("QUORVEL_FAULT_INJECT names no fault library (ctest sets it)")
        z = [v for _, _, _, v in study(series=1, steps=2000, seed=4)]
        self.input = self.path("in.txt", "\n".join(repr(v) for v in z) + "\n")
        self.table = self.ok(self.input).stdout
        self.assertGreater(len(self.table), 100000)
        self.out = self.path("out.csv", self.OLD)
        self.json = self.path("p.json", "old parameters\n")
        self.svg = os.path.join(self.d, "p.svg")

    def faulty(self, *faults):
        env = dict(os.environ, LD_PRELOAD=INJECT, QUORVEL_FAULTS=";".join(faults))
        return run(self.input, "--output", self.out, "--params", self.json, "--plot", self.svg, "--quiet", env=env)

    def reset(self):
        for f in (self.out, self.json, self.svg):
            if os.path.exists(f):
                os.unlink(f)
        self.path("out.csv", self.OLD)
        self.path("p.json", "old parameters\n")

    def check_outputs(self, replaced, kept=None):
        """The outputs named in `replaced` ("out.csv", "p.json", "p.svg") hold the new results,
        the others their earlier contents; no temporary is left but `kept`."""
        new = "out.csv" in replaced
        self.assertEqual(self.read(self.out) == self.table, new)
        self.assertEqual(self.read(self.out) == self.OLD, not new and not kept)
        self.assertEqual(self.read(self.json).startswith(b"{"), "p.json" in replaced)
        if "p.json" not in replaced:
            self.assertEqual(self.read(self.json), b"old parameters\n")
        self.assertEqual(os.path.exists(self.svg), "p.svg" in replaced)
        left = [n for n in os.listdir(self.d) if n.startswith(".qv-")]
        self.assertEqual(left, [os.path.basename(kept)] if kept else [], "temporary files left")

    def test_in_place_copy_interrupted_or_failing(self):
        # A target with two links is rewritten in place; its earlier contents must come back
        # whatever stops the copy half-way.
        twin = os.path.join(self.d, "twin.csv")
        os.link(self.out, twin)
        at = 50000
        cases = [  # (fault, exit status, message)
            (f"write:{self.out}:{at}:SIGINT", -signal.SIGINT, ""),
            (f"write:{self.out}:{at}:SIGTERM", -signal.SIGTERM, ""),
            (f"write:{self.out}:0:SIGHUP", -signal.SIGHUP, ""),
            (f"write:{self.out}:{at}:EIO", 1, f"cannot write {self.out}: Input/output error"),
            (f"write:{self.out}:{at}:ENOSPC", 1, f"cannot write {self.out}: No space left on device"),
        ]
        for fault, code, message in cases:
            with self.subTest(fault=fault):
                p = self.faulty(fault)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, code, err)
                self.assertIn(message, err)
                if code == 1:
                    self.assertIn("every output is as it was", err)
                self.check_outputs(())
                self.assertTrue(os.path.samefile(self.out, twin))
        # Writes into the target that keep failing: it cannot be put back either, and its
        # earlier contents stay in the file that the message names.
        p = self.faulty(f"write:{self.out}:{at}:EIO:always")
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 1, err)
        found = re.search(r"its earlier contents are in (/[^;\s]+)", err)
        self.assertIsNotNone(found, err)
        self.assertEqual(self.read(found.group(1)), self.OLD)
        self.assertNotEqual(self.read(self.out), self.table)
        self.assertEqual(self.read(self.json), b"old parameters\n")
        self.assertFalse(os.path.exists(self.svg))
        os.unlink(found.group(1))
        self.no_temporaries()
        # Without faults both names show the new table.
        self.assertEqual(self.faulty().returncode, 0)
        self.assertEqual(self.read(twin), self.table)
        self.assertTrue(os.path.samefile(self.out, twin))

    def test_signal_or_failure_between_renames(self):
        o, j, s = "out.csv", "p.json", "p.svg"
        cases = [  # (faults, exit status, message, the outputs new afterwards)
            ([f"rename:{o}:1:SIGINT"], -signal.SIGINT, "", ()),
            ([f"rename:{j}:1:SIGQUIT"], -signal.SIGQUIT, "", ()),
            ([f"rename:{s}:1:SIGTERM"], -signal.SIGTERM, "", ()),
            ([f"rename:{j}:1:EIO"], 1, f"cannot write {self.json}: Input/output error", ()),
            ([f"rename:{s}:1:ENOSPC"], 1, f"cannot write {self.svg}: No space left on device", ()),
            # No second link to keep the earlier out.csv by (a file system without hard links):
            # out.csv is replaced last, after everything that can be taken back...
            ([f"link:{o}:1:EPERM", f"rename:{j}:1:EIO"], 1, "every output is as it was", ()),
            # ... and once it is, the run is complete: a signal then changes nothing.
            ([f"link:{o}:1:EPERM", f"rename:{o}:1:SIGINT"], 0, "", (o, j, s)),
            # Neither out.csv nor p.json can be taken back: the second failing leaves the
            # first replaced, and the message says so.
            ([f"link:{o}:1:EPERM", f"link:{j}:1:EPERM", f"rename:{j}:1:EIO"], 1,
             f"{self.out} holds the new results; every other output is as it was", (o,)),
            # The new p.svg (there was none) cannot be removed again after out.csv failed.
            ([f"link:{o}:1:EPERM", f"rename:{o}:1:EIO", f"unlink:{s}:1:EIO"], 1,
             f"{self.svg} could not be removed (Input/output error): it holds the new results; "
             "every other output is as it was", (s,)),
        ]
        for faults, code, message, replaced in cases:
            with self.subTest(faults=faults):
                self.reset()
                p = self.faulty(*faults)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, code, err)
                self.assertIn(message, err)
                if code == 1 and not replaced:
                    self.assertIn("every output is as it was", err)
                self.check_outputs(replaced)
        # The rename that would put out.csv back fails too: its earlier contents stay under the
        # name that the message gives.
        self.reset()
        p = self.faulty(f"rename:{j}:1:EIO", f"rename:{o}:2:EIO")
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 1, err)
        found = re.search(r"its earlier contents are in (/[^;\s]+)", err)
        self.assertIsNotNone(found, err)
        self.assertEqual(self.read(found.group(1)), self.OLD)
        self.check_outputs((o,), kept=found.group(1))


class Permissions(Case):
    """Outputs that the commit could not write are refused before anything is read, as an
    unprivileged user (root passes every permission check, so as root the program runs as
    nobody): a writable target in a folder without write permission, read-only targets with
    one link or two, another user's file in a sticky folder, a write-only file that must be
    rewritten in place. The input has a bad line 3: a check made only after reading would show
    as that input error (exit 2)."""

    def setUp(self):
        super().setUp()
        if os.environ.get("QUORVEL_PERMISSIONS_SEPARATE"):
            self.skipTest("run on its own by the test app.cli.permissions")
        self.root = os.geteuid() == 0
        os.chmod(self.d, 0o755)
        self.exe = EXE
        if self.root and not self.runs():
            self.copy_program()
        if not self.runs():
            reason = "an unprivileged user cannot run " + EXE
            print("skipped: " + reason)
            self.skipTest(reason)

    def as_user(self, *args):
        cmd = [self.exe, *map(str, args)]
        env = dict(os.environ)
        if self.root:
            cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *cmd]
        if self.exe != EXE:
            env["LD_LIBRARY_PATH"] = os.path.dirname(self.exe)
        return subprocess.run(cmd, capture_output=True, timeout=120, cwd=self.d, env=env)

    def runs(self):
        try:
            return self.as_user("--version").returncode == 0
        except OSError:
            return False

    def copy_program(self):
        """The program and the libraries it takes from the build tree, into a folder of the
        scratch folder (the build tree may be one that nobody can enter)."""
        import shutil
        bin_dir = os.path.join(self.d, "bin")
        os.mkdir(bin_dir)
        libs = subprocess.run(["ldd", EXE], capture_output=True, text=True).stdout
        for line in libs.splitlines():
            parts = line.split("=>")
            path = parts[1].split()[0] if len(parts) == 2 and parts[1].split() else ""
            if path.startswith("/") and not path.startswith(("/lib", "/usr/")):
                shutil.copy(path, bin_dir)
        self.exe = shutil.copy(EXE, bin_dir)
        for n in os.listdir(bin_dir):
            os.chmod(os.path.join(bin_dir, n), 0o755)

    def own(self, path, mode):
        """`path` owned by the user that runs the program, with `mode`."""
        if self.root:
            os.chown(path, 65534, 65534)
        os.chmod(path, mode)

    def test_unwritable_outputs_refused_before_reading(self):
        d = self.d
        bad = self.path("bad.csv", "z\n1.5\nx\n")
        good = self.path("good.csv", "".join(f"{v!r}\n" for _, _, _, v in study(series=1, steps=300)))
        os.chmod(bad, 0o644)
        os.chmod(good, 0o644)
        for sub in ("w", "ro"):
            os.mkdir(os.path.join(d, sub))
        for name in ("w/ro1.csv", "w/ro2.csv", "w/wo.csv", "w/ok.csv", "ro/out.csv", "ro/old.json"):
            self.path(name, "earlier\n")
        os.link(f"{d}/w/ro2.csv", f"{d}/w/ro2-twin.csv")
        os.link(f"{d}/w/wo.csv", f"{d}/w/wo-twin.csv")
        for name, mode in (("w/ro1.csv", 0o444), ("w/ro2.csv", 0o444), ("w/wo.csv", 0o200),
                           ("w/ok.csv", 0o644), ("ro/out.csv", 0o644), ("ro/old.json", 0o644)):
            self.own(f"{d}/{name}", mode)
        self.own(f"{d}/w", 0o755)
        self.own(f"{d}/ro", 0o555)
        self.addCleanup(os.chmod, f"{d}/ro", 0o755)
        cases = [  # (options, the file refused, the reason)
            (["--output", "ro/out.csv"], "ro/out.csv", "folder ro: Permission denied"),
            (["--output", "w/ok.csv", "--params", "ro/old.json"], "ro/old.json", "folder ro: Permission denied"),
            (["--output", "ro/new.csv"], "ro/new.csv", "folder ro: Permission denied"),
            (["--output", "w/ro1.csv"], "w/ro1.csv", "Permission denied (the file is read-only)"),
            (["--plot", "w/new.svg", "--output", "w/ro2.csv"], "w/ro2.csv", "Permission denied (the file is read-only)"),
            (["--output", "w/wo.csv"], "w/wo.csv", "Permission denied (it has several links"),
        ]
        if self.root:
            # Another user's file in a sticky folder (as /tmp): writable, but only its owner
            # may replace it.
            os.mkdir(f"{d}/sticky")
            os.chmod(f"{d}/sticky", 0o1777)
            theirs = self.path("sticky/theirs.csv", "earlier\n")
            os.chmod(theirs, 0o666)
            cases.append((["--output", "sticky/theirs.csv"], "sticky/theirs.csv", "only its owner may replace it"))
        else:
            print("note: the sticky-folder case needs root, to make another user's file")
        for args, target, reason in cases:
            with self.subTest(args=args):
                p = self.as_user(bad, *args)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 1, err)
                self.assertIn(f"cannot write {target}: {reason}", err)
                self.assertEqual(p.stdout, b"")
                for name in ("w/ro1.csv", "w/ro2.csv", "w/ok.csv", "ro/out.csv", "ro/old.json"):
                    self.assertEqual(self.read(f"{d}/{name}"), b"earlier\n", name)
                self.assertFalse(os.path.exists(f"{d}/w/new.svg"))
                self.no_temporaries(f"{d}/w")
        # What can be written is: a file of one's own in a folder of one's own.
        p = self.as_user(good, "--output", "w/ok.csv", "--params", "w/p.json")
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertTrue(self.read(f"{d}/w/ok.csv").startswith(b"index,z,lfdr,reject,qvalue\n"))
        self.no_temporaries(f"{d}/w")


class ParallelReading(Case):
    """A regular file's text is read in pieces, one per thread, cut at line starts. Tables of a
    few MB (past the size below which one thread reads): the same bytes out for every thread
    count, from plain, gzip (one member, many, uneven) and standard input; the first bad line in
    file order reported on its own line wherever the cuts fall; gzip faults named."""

    THREADS = ("1", "2", "3", "8")

    def setUp(self):
        super().setUp()
        rows = study(series=5, steps=12000, seed=11)
        lines = ["snp,chrom,pos,z"]
        for i, (a, b, pos, z) in enumerate(rows):
            # Comment and blank lines now and then: line numbers are not row numbers.
            if i % 997 == 500:
                lines.append("# a comment, with a comma")
            if i % 1499 == 700:
                lines.append("")
            lines.append(f"{a},{b},{pos},{z!r}")
        self.lines = lines
        self.text = ("\n".join(lines) + "\n").encode()
        self.assertGreater(len(self.text), 2 << 20)

    def outputs(self, args, stdin=b"", threads=THREADS):
        # One EM iteration: the output still depends on every value read, and the reader's work
        # is what these tests compare, not the fit's.
        return [self.ok(*args, "--series", "chrom", "--keep", "snp", "--threads", t, "--max-iter", "1",
                        stdin=stdin).stdout
                for t in threads]

    def test_same_bytes_for_every_thread_count(self):
        text = self.text
        want = self.outputs([self.path("plain.csv", text)], threads=("1",))[0]
        cut1, cut2 = text.index(b"\n", len(text) * 9 // 10) + 1, len(text) // 3 + 7  # the 2nd mid-line
        variants = {
            "plain": self.path("plain.csv", text),
            "crlf": self.path("crlf.csv", text.replace(b"\n", b"\r\n")),
            "gzip": self.path("one.csv.gz", gzip.compress(text)),
            # Members of uneven sizes, one cut in the middle of a line: the text is their join.
            "members": self.path("three.csv.gz", gzip.compress(text[:cut2]) + gzip.compress(text[cut2:cut1]) +
                                 gzip.compress(text[cut1:])),
            "small members": self.path("many.csv.gz", b"".join(gzip.compress(text[i:i + 65536])
                                                               for i in range(0, len(text), 65536))),
            # Blocked gzip, inflated on the threads; and files that only look like it, whose
            # members are inflated one after another.
            "bgzf": self.path("b.csv.gz", bgzf(text)),
            "bgzf, small blocks, no end block": self.path("b2.csv.gz", bgzf(text, piece=3000, eof=False)),
            "bgzf, another subfield first": self.path("b3.csv.gz", bgzf(text, extra=b"XY\x03\0abc")),
            "bgzf-like, sizes that do not chain": self.path("b4.csv.gz", bgzf(text, size=1000)),
            "bgzf-like, members over 64 KiB": self.path("b5.csv.gz", bgzf(text, piece=1 << 20)),
            "bgzf-like, then a plain member": self.path("b6.csv.gz", bgzf(text[:cut2], eof=False) +
                                                        gzip.compress(text[cut2:])),
        }
        for name, p in variants.items():
            with self.subTest(name):
                for out in self.outputs([p]):
                    self.assertEqual(out, want)
        # Standard input (the streaming reader), plain and gzip.
        self.assertEqual(self.outputs([], stdin=gzip.compress(text), threads=("1", "8")), [want, want])
        self.assertEqual(self.outputs(["-"], stdin=text, threads=("8",)), [want])

    def test_bgzf_faults_as_the_serial_reader(self):
        # A member that chains but does not inflate to its trailer: the same message on every
        # thread count as the streaming reader gives, exit 2, nothing written.
        blocks = [bgzf_member(self.text[i:i + 65280]) for i in range(0, len(self.text), 65280)]
        mid = len(blocks) // 2
        m = blocks[mid]

        def spoil(k, at, byte=None):
            b = bytearray(blocks[k])
            b[at] = b[at] ^ 0x55 if byte is None else byte
            return b"".join(blocks[:k] + [bytes(b)] + blocks[k + 1:]) + bgzf_member(b"")

        cases = {
            "crc": (spoil(mid, len(m) - 8), "corrupt gzip stream"),
            "isize": (spoil(mid, len(m) - 4), "corrupt gzip stream"),
            "deflate data": (spoil(mid, 40), "corrupt gzip stream"),
            "last member's crc": (spoil(len(blocks) - 1, len(blocks[-1]) - 7), "corrupt gzip stream"),
            "cut inside a member": (b"".join(blocks)[:-100], "truncated gzip stream"),
            "garbage after the end block": (b"".join(blocks) + bgzf_member(b"") + b"junk", "corrupt gzip stream"),
        }
        for name, (data, message) in cases.items():
            p = self.path("bad.csv.gz", data)
            want = None
            for t in ("1", "2", "8"):
                with self.subTest(name, threads=t):
                    r = run(p, "--series", "chrom", "--threads", t)
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stdout, b"")
                    err = r.stderr.decode()
                    self.assertIn(f"{p}: {message}", err)
                    want = want or err
                    self.assertEqual(err, want)

    def test_quoted_fields_across_lines(self):
        # Every identifier quoted and holding a line end: wherever a cut falls, inside a quoted
        # field or between records, the table reads as on one thread.
        body = [l if i == 0 or not l.startswith("rs") else '"' + l.replace(",", '\n",', 1)
                for i, l in enumerate(self.lines)]
        p = self.path("q.csv", "\n".join(body) + "\n")
        outs = self.outputs([p])
        self.assertIn(b'"rs0_0\n"', outs[0])
        for out in outs[1:]:
            self.assertEqual(out, outs[0])
        # A few quoted fields, one of them just before a cut of every thread count.
        n = len(self.text)
        sparse = list(self.lines)
        for t in (2, 3, 8):
            line = self.text[:self.text.index(b"\n", n // t) + 1].count(b"\n") - 1
            while not sparse[line].startswith("rs"):
                line -= 1
            sparse[line] = '"' + sparse[line].replace(",", '\n",', 1)
        p = self.path("sparse.csv", "\n".join(sparse) + "\n")
        outs = self.outputs([p])
        for out in outs[1:]:
            self.assertEqual(out, outs[0])

    def cut_lines(self, threads):
        """The line numbers that start a piece for `threads` threads (as the reader cuts)."""
        text, at = self.text, self.text.index(b"\n") + 1
        starts = []
        for k in range(1, threads):
            c = self.text.index(b"\n", at + int((len(text) - at) * k / threads)) + 1
            starts.append(text[:c].count(b"\n") + 1)
        return starts

    def bad(self, name, changes):
        """The table with lines (1-based) replaced; returns its path."""
        lines = list(self.lines)
        for line, new in changes.items():
            lines[line - 1] = new
        return self.path(name, "\n".join(lines) + "\n")

    def data_line(self, line, back=False):
        while not self.lines[line - 1].startswith("rs"):
            line += -1 if back else 1
        return line

    def test_first_bad_line_near_every_cut(self):
        d = self.d
        cases = []
        for t in (2, 3, 8):
            for start in self.cut_lines(t):
                # The last record of a piece and the first of the next.
                for line in (self.data_line(start - 1, back=True), self.data_line(start)):
                    a, b, pos, _ = self.lines[line - 1].split(",")
                    cases.append((f"bad{line}.csv", {line: f"{a},{b},{pos},abc"}, f"{d}/bad{line}.csv:{line}: 'abc' is not a number"))
        # Two bad lines in different pieces: the earlier one is named.
        s8 = self.cut_lines(8)
        early, late = self.data_line(s8[2] + 5), self.data_line(s8[5] + 5)
        cases.append(("two.csv", {late: "rs,chr1,5,abc", early: "rs,chr1,5,1e400"},
                      f"{d}/two.csv:{early}: '1e400' is beyond the range"))
        # Errors of other kinds in a late piece: a short line, an empty series, a quote never
        # closed (in the last piece, and one opened in an early piece that runs to the end).
        cases += [
            ("short.csv", {late: "rs,chr1,5"}, f"{d}/short.csv:{late}: 3 fields, the header has 4"),
            ("series.csv", {late: "rs,,5,1.0"}, f"{d}/series.csv:{late}: empty series field"),
            ("open.csv", {len(self.lines) - 3: 'rs,chr1,5,"1.0'}, f"{d}/open.csv:{len(self.lines) - 3}: a quoted field is never closed"),
            ("open2.csv", {early: 'rs,"chr1,5,1.0'}, f"{d}/open2.csv:{early}: a quoted field is never closed"),
        ]
        for name, changes, message in cases:
            p = self.bad(name, changes)
            for t in self.THREADS:
                with self.subTest(name, threads=t):
                    r = run(p, "--series", "chrom", "--threads", t)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(message, r.stderr.decode())
                    self.assertEqual(r.stdout, b"")
        # The engine's refusal of a z-value is placed on its line, found through the joined
        # pieces' line counts.
        huge = self.data_line(s8[6] + 3)
        a, b, pos, _ = self.lines[huge - 1].split(",")
        p = self.bad("huge.csv", {huge: f"{a},{b},{pos},1e155"})
        for t in self.THREADS:
            r = run(p, "--series", "chrom", "--threads", t)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(f"{d}/huge.csv:{huge}:", r.stderr.decode())

    def test_same_first_error_on_every_path(self):
        # A record over 256 MB (refused by one reading and once taken by the reading in
        # pieces), a gzip header with a wrong CRC of its own (once taken by the whole-member
        # inflater, which does not check it): the same refusal for every thread count, plain
        # or gzip, from a file or standard input.
        d = self.d
        head = self.text[: self.text.index(b"\n", 1000) + 1]
        line = head.count(b"\n") + 1
        long = head + b"rs" + b"x" * (257 << 20) + b",chr1,5,1.0\n" + self.text[len(head):]
        c = zlib.compressobj(1, zlib.DEFLATED, 31)
        long_gz = c.compress(long) + c.flush()
        del long
        member = gzip.compress(self.text, mtime=0)
        hdr = b"\x1f\x8b\x08\x0a\0\0\0\0\0\x03table.csv\0"
        crc = zlib.crc32(hdr) & 0xFFFF
        hcrc = hdr + struct.pack("<H", crc ^ 0x0100) + member[10:]
        good_hcrc = hdr + struct.pack("<H", crc) + member[10:]
        cases = [
            ("long.csv.gz", long_gz, f"{d}/long.csv.gz:{line}: a record longer than 256 MB"),
            ("hcrc.csv.gz", hcrc, f"{d}/hcrc.csv.gz: corrupt gzip stream (header crc mismatch)"),
            ("hcrc2.csv.gz", member + hcrc, f"{d}/hcrc2.csv.gz: corrupt gzip stream (header crc"),
        ]
        for name, data, message in cases:
            p = self.path(name, data)
            for t in ("1", "2", "8"):
                for stdin in (False, True):
                    with self.subTest(name, threads=t, stdin=stdin):
                        r = run(*(["-"] if stdin else [p]), "--series", "chrom", "--threads", t,
                                stdin=data if stdin else b"")
                        self.assertEqual(r.returncode, 2, r.stderr)
                        err = r.stderr.decode()
                        self.assertIn(message.replace(p, "<stdin>") if stdin else message, err)
                        self.assertEqual(r.stdout, b"")
        want = self.outputs([self.path("plain.csv", self.text)], threads=("1",))[0]
        self.assertEqual(self.outputs([self.path("good.csv.gz", good_hcrc)], threads=("1", "8")), [want, want])

    def test_first_lines_checked_before_the_bulk(self):
        # A gzip of 3 GB of NUL bytes (48 members of 64 MB: 13 MB) whose line 3 is the first of
        # them, and a sparse 40 GB file whose line 2 is bad: the error of that line on every
        # thread count, read within 1 GB of address space (the text is never held whole, and
        # what its size suggests to reserve is a hint only).
        d = self.d
        c = zlib.compressobj(1, zlib.DEFLATED, 31)
        zeros = c.compress(bytes(64 << 20)) + c.flush()
        c = zlib.compressobj(1, zlib.DEFLATED, 31)
        bomb = self.path("bomb.gz", c.compress(b"z\n1.5\n") + c.flush() + zeros * 48)
        sparse = os.path.join(d, "sparse.csv")
        with open(sparse, "wb") as f:
            f.write(b"z\nabc\n")
            f.truncate(40 << 30)

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

        for p, message in ((bomb, f"{bomb}:3: a NUL byte in the line"), (sparse, f"{sparse}:2: 'abc' is not a number")):
            for t in ("1", "2", "8"):
                with self.subTest(p, threads=t):
                    r = subprocess.run([EXE, p, "--threads", t], capture_output=True, timeout=300, preexec_fn=limit)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(message, r.stderr.decode())

    def test_gzip_faults_named(self):
        d = self.d
        gz = gzip.compress(self.text)
        cases = [
            ("trunc.csv.gz", gz[: len(gz) * 2 // 3], "truncated gzip stream"),
            ("crc.csv.gz", gz[:-8] + bytes(4) + gz[-4:], "corrupt gzip stream"),
            ("isize.csv.gz", gz[:-4] + b"\x01\0\0\0", "corrupt gzip stream"),
            ("tail.csv.gz", gz + b"trailing bytes", "corrupt gzip stream (data after the end"),
            ("cut.csv.gz", gz + gz[:30], "truncated gzip stream"),
        ]
        for name, data, message in cases:
            p = self.path(name, data)
            for t in ("1", "8"):
                with self.subTest(name, threads=t):
                    r = run(p, "--series", "chrom", "--threads", t)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(f"{d}/{name}: {message}", r.stderr.decode())
                    self.assertEqual(r.stdout, b"")


def summary_statistics(series=2, steps=400, seed=7):
    """Rows of an association table for the rows of study(): snp, chrom, pos, z, and z as a
    two-sided p-value P with the effect BETA = z * SE, its odds ratio OR = exp(BETA) and the
    sign DIR as '+' or '-'. |z| >= 0.01, where the p-value still fixes z to 1e-13 (near p = 1 a
    p-value's last bit is a larger share of z)."""
    rng = random.Random(seed)
    out = []
    for snp, chrom, pos, z in study(series=series, steps=steps, seed=seed):
        if abs(z) < 0.01:
            z = math.copysign(0.01 + abs(z), z)
        se = rng.uniform(0.01, 0.3)
        beta = z * se
        out.append({"snp": snp, "chrom": chrom, "pos": str(pos), "z": repr(z),
                    "P": repr(math.erfc(abs(z) / math.sqrt(2))), "BETA": repr(beta), "SE": repr(se),
                    "OR": repr(math.exp(beta)), "DIR": "+" if z > 0 else "-"})
    return out


def dict_table(rows, cols=("snp", "chrom", "pos", "z", "P", "BETA", "SE", "OR", "DIR")):
    return "\n".join([",".join(cols)] + [",".join(r[c] for c in cols) for r in rows]) + "\n"


class SummaryStatistics(Case):
    """z-values from p-values with signs (--p with --sign or --or) and from effects with their
    standard errors (--beta or --or with --se): the z-values and the fit of the z column back,
    the far tail, every refusal on its line, and the warning for p-values given as z-values."""

    SOURCES = [("--p", "P", "--sign", "BETA"), ("--p", "P", "--sign", "DIR"), ("--p", "P", "--or", "OR"),
               ("--beta", "BETA", "--se", "SE"), ("--or", "OR", "--se", "SE")]

    def setUp(self):
        super().setUp()
        self.rows = summary_statistics()
        self.csv = self.path("assoc.csv", dict_table(self.rows))

    def close(self, got, want, tol, what):
        for i, (g, w) in enumerate(zip(got, want)):
            self.assertLessEqual(abs(g - w), tol * abs(w), f"{what}, row {i + 1}: {g!r} against {w!r}")

    def test_z_and_fit_of_the_z_column_back(self):
        # plain EM: the fit moves as smoothly as its z-values (extrapolated steps magnify their
        # last-bit differences to about 1e-10 of the lfdr)
        common = ["--series", "chrom", "--position", "pos", "--keep", "snp", "--accelerate", "off"]
        ref = parse(self.ok(self.csv, *common).stdout.decode())
        for a, x, b, y in self.SOURCES:
            with self.subTest(source=(a, x, b, y)):
                p = self.ok(self.csv, *common, a, x, b, y)
                out = parse(p.stdout.decode())
                self.assertEqual([r["snp"] for r in out], [r["snp"] for r in ref])
                self.close([float(r["z"]) for r in out], [float(r["z"]) for r in ref], 1e-12, "z")
                self.close([float(r["lfdr"]) for r in out], [float(r["lfdr"]) for r in ref], 1e-12, "lfdr")
                self.assertEqual([r["reject"] for r in out], [r["reject"] for r in ref])
                self.assertIn(f"'{x}'", p.stderr.decode().splitlines()[0])
                self.assertIn(f"'{y}'", p.stderr.decode().splitlines()[0])
                # The signs of a +/- column and of an effect are the same signs: the same bits.
                if y == "DIR":
                    self.assertEqual(p.stdout, self.ok(self.csv, *common, "--p", "P", "--sign", "BETA").stdout)

    def test_far_tail_and_p_of_one(self):
        # |z| of p = 5e-324 (the smallest subnormal), 1e-320 and 1e-300, exactly (mpmath,
        # 300 bits), and p = 1: z = +0 whatever the sign.
        tail = [("5e-324", "-1", -38.48540833556734), ("1e-320", "2", 38.28722116682778),
                ("1e-300", "-0.5", -37.06578788077213), ("1", "-1", 0.0), ("1", "0", 0.0)]
        rows = [r for r in self.rows if r["chrom"] == "chr1"]
        text = "P,BETA\n" + "".join(f"{r['P']},{r['BETA']}\n" for r in rows[:300]) + \
            "".join(f"{p},{b}\n" for p, b, _ in tail)
        out = parse(self.ok(self.path("tail.csv", text), "--p", "P", "--sign", "BETA").stdout.decode())
        got = [float(r["z"]) for r in out[300:]]
        self.close(got, [z for _, _, z in tail], 1e-14, "tail z")
        self.assertEqual([r["z"] for r in out[-2:]], ["0", "0"])

    def test_missing_drop(self):
        rows = [dict(r) for r in self.rows]
        gone = {3: ("P", "NA"), 40: ("BETA", ""), 41: ("P", ""), 77: ("BETA", "NA")}
        for i, (col, v) in gone.items():
            rows[i][col] = v
        common = ["--series", "chrom", "--keep", "snp", "--missing", "drop", "--accelerate", "off"]
        p = self.ok(self.path("na.csv", dict_table(rows)), *common, "--p", "P", "--sign", "BETA")
        out = parse(p.stdout.decode())
        self.assertIn("4 rows have an empty or NA value in a column of its z-value", p.stderr.decode())
        for i in gone:
            self.assertEqual([out[i][k] for k in COMPUTED[1:]], ["", "", "", ""])
        # The fit of the z column with the same rows missing.
        for i in gone:
            rows[i]["z"] = "NA"
        ref = parse(self.ok(self.path("naz.csv", dict_table(rows)), *common).stdout.decode())
        keep = [i for i in range(len(rows)) if i not in gone]
        self.close([float(out[i]["lfdr"]) for i in keep], [float(ref[i]["lfdr"]) for i in keep], 1e-12, "lfdr")
        # Without --missing drop, the first missing value is refused on its line.
        self.check_refused(dict_table(rows), ["--p", "P", "--sign", "BETA"], ":5: missing p-value (NA) in column 'P'")
        # A refusal after rows left out is named by its own line.
        rows[100]["P"] = "1.5"
        self.check_refused(dict_table(rows), ["--p", "P", "--sign", "BETA", "--missing", "drop"],
                           ":102: p-value is 1.5: p-values lie in (0, 1]")

    def check_refused(self, text, args, message):
        f = self.path("bad.csv", text)
        out = os.path.join(self.d, "out.csv")
        p = run(f, *args, "--output", out)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 2, err)
        self.assertIn(f + message, err)
        self.assertFalse(os.path.exists(out))
        self.no_temporaries()

    def test_refusals_on_their_line(self):
        head = "P,BETA,SE,OR,DIR\n"
        good = "".join(f"{r['P']},{r['BETA']},{r['SE']},{r['OR']},{r['DIR']}\n" for r in self.rows[:200])
        pb, bs, ors, pd = ["--p", "P", "--sign", "BETA"], ["--beta", "BETA", "--se", "SE"], \
            ["--or", "OR", "--se", "SE"], ["--p", "P", "--sign", "DIR"]
        cases = [
            (pb, "1.5,0.2,0.1,1.2,+\n", ":202: p-value is 1.5: p-values lie in (0, 1]"),
            (pb, "-0.01,0.2,0.1,1.2,+\n", ":202: p-value is -0.01: p-values lie in (0, 1]"),
            (pb, "0,0.2,0.1,1.2,+\n", ":202: p-value is 0: p-values lie in (0, 1], and one that underflowed"),
            (pb, "inf,0.2,0.1,1.2,+\n", ":202: p-value must be finite, got 'inf'"),
            (pb, "x,0.2,0.1,1.2,+\n", ":202: 'x' is not a number (column 'P')"),
            (pb, "0.03,0,0.1,1.2,+\n", ":202: sign is 0 while the p-value is 0.03 < 1: the sign of the z-value is unknown"),
            (pb, "0.03,-0.000,0.1,1.2,+\n", ":202: sign is -0 while the p-value is 0.03 < 1"),
            (pb, "0.03,,0.1,1.2,+\n", ":202: missing sign (empty) in column 'BETA'; --missing drop leaves"),
            (pb, "0.03,nan,0.1,1.2,+\n", ":202: sign must be finite, got 'nan'"),
            (pd, "0.03,0.2,0.1,1.2,up\n", ":202: 'up' is not a number, '+' or '-' (column 'DIR')"),
            (["--p", "P", "--or", "OR"], "0.03,0.2,0.1,1,+\n", ":202: odds ratio is 1 while the p-value is 0.03 < 1"),
            (["--p", "P", "--or", "OR"], "0.03,0.2,0.1,-2,+\n", ":202: odds ratio is -2: a ratio must be positive"),
            (bs, "0.03,0.2,0,1.2,+\n", ":202: se is 0: a standard error must be positive and finite"),
            (bs, "0.03,0.2,-0.1,1.2,+\n", ":202: se is -0.1: a standard error must be positive and finite"),
            (bs, "0.03,1e300,1e-300,1.2,+\n", ":202: z-value = beta / se is inf, beyond the bound 1e100 on |z|"),
            (bs, "0.03,0.2,NA,1.2,+\n", ":202: missing se (NA) in column 'SE'"),
            (ors, "0.03,0.2,0.1,0,+\n", ":202: odds ratio is 0: a ratio must be positive (its log is the effect)"),
            (["--p", "PVAL", "--sign", "BETA"], "", ":1: no column named 'PVAL' for --p (the header has"),
            (["--p", "P", "--sign", "B"], "", ":1: no column named 'B' for --sign"),
            (["--p", "P", "--sign", "P"], "", ":1: --p and --sign name the same column 'P'"),
            (["--p", "P", "--sign", "BETA", "--series", "P"], "", ":1: --series names the --p column 'P'"),
            (["--beta", "BETA", "--se", "SE", "--position", "BETA"], "", ":1: --position names the --beta column"),
        ]
        for args, line, message in cases:
            with self.subTest(args=args, line=line):
                self.check_refused(head + good + line + good, args, message)
        # Without a header the columns cannot be named.
        self.check_refused("0.5,1\n0.2,-1\n", pb, ":1: --p 'P' needs a header line naming the columns")

    def test_option_cases(self):
        f = self.csv
        cases = [
            (["--p", "P"], "--p needs the sign of each z: --sign COL"),
            (["--sign", "BETA"], "--sign gives the signs of p-values: it needs --p COL"),
            (["--beta", "BETA"], "--beta needs --se COL, the standard error of each beta"),
            (["--or", "OR"], "--or needs --se COL, the standard error of each log(OR) (or --p COL for p-values)"),
            (["--se", "SE"], "--se needs the effect it is the standard error of: --beta COL or --or COL"),
            (["--p", "P", "--se", "SE"], "--p goes with --sign (or --or), and --se with --beta (or --or)"),
            (["--p", "P", "--beta", "BETA"], "--p goes with --sign (or --or)"),
            (["--beta", "BETA", "--or", "OR", "--se", "SE"], "--beta and --or both name the effect"),
            (["--p", "P", "--sign", "BETA", "--or", "OR"], "--p takes its signs from --sign or from --or, not both"),
            (["--column", "z", "--p", "P", "--sign", "BETA"], "--column names the z-values themselves"),
            (["--p", "", "--sign", "BETA"], "--p needs a column name, got an empty one"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = run(f, *args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr.decode())
                self.assertEqual(p.stdout, b"")
        p = run("--example", "--p", "P", "--sign", "BETA")
        self.assertEqual(p.returncode, 2)
        self.assertIn("--example has no columns", p.stderr.decode())
        self.assertIn("--p COL --sign COL", self.ok("--help").stdout.decode())

    def test_read_on_threads(self):
        # Over 1 MB: read in pieces on the threads, the second column parsed on the threads too.
        rows = summary_statistics(series=3, steps=9000, seed=3)
        text = dict_table(rows)
        self.assertGreater(len(text), 1 << 20)
        f = self.path("big.csv", text)
        args = ["--p", "P", "--sign", "DIR", "--series", "chrom", "--max-iter", "20", "--quiet"]
        self.assertEqual(self.ok(f, *args, "--threads", "1").stdout, self.ok(f, *args, "--threads", "8").stdout)
        rows[25000]["DIR"] = "?"
        rows[26000]["P"] = "2"
        bad = self.path("bigbad.csv", dict_table(rows))
        for t in ("1", "8"):
            p = run(bad, *args, "--threads", t)
            self.assertEqual(p.returncode, 2)
            self.assertIn(f"{bad}:25002: '?' is not a number, '+' or '-' (column 'DIR')", p.stderr.decode())
        rows[25000]["DIR"] = "+"
        bad = self.path("bigbad2.csv", dict_table(rows))
        for t in ("1", "8"):
            p = run(bad, *args, "--threads", t)
            self.assertIn(f"{bad}:26002: p-value is 2: p-values lie in (0, 1]", p.stderr.decode())

    def test_p_values_given_as_z_values_are_questioned(self):
        warning = "every z-value lies in [0, 1]: are these p-values? Give them with --p COLUMN --sign COLUMN"
        as_z = self.ok(self.csv, "--column", "P")
        self.assertIn(warning, as_z.stderr.decode())
        self.assertIn("--beta COLUMN --se COLUMN", as_z.stderr.decode())
        # Not for real z-values, nor once converted, nor with --quiet (no summary at all).
        for args in (["--column", "z"], ["--p", "P", "--sign", "BETA"], ["--column", "P", "--quiet"]):
            self.assertNotIn("are these p-values", self.ok(self.csv, *args).stderr.decode())
        one_above = self.path("above.csv", "P\n" + "".join(r["P"] + "\n" for r in self.rows[:300]) + "1.5\n")
        self.assertNotIn("are these p-values", self.ok(one_above).stderr.decode())


if __name__ == "__main__":
    unittest.main()

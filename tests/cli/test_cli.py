#!/usr/bin/env python3
"""quorvel-lfdr end to end: the bundled example, inputs and outputs, every bad-input case, and
an existing output file surviving failed and interrupted runs. Standard library only.

Run: QUORVEL_LFDR=path/to/quorvel-lfdr python3 tests/cli/test_cli.py
"""
import os
import random
import signal
import subprocess
import tempfile
import time
import unittest

EXE = os.environ.get("QUORVEL_LFDR", "quorvel-lfdr")


def run(*args, stdin=None, cwd=None):
    return subprocess.run([EXE, *args], input=stdin, capture_output=True, text=True, cwd=cwd,
                          timeout=300)


class Example(unittest.TestCase):
    def test_bundled_example(self):
        p = run()
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertEqual(lines[0], "index,z,lfdr,reject")
        self.assertEqual(len(lines), 3001)
        first = lines[1].split(",")
        self.assertEqual(first[0], "1")
        self.assertIn(first[3], ("0", "1"))
        lfdr = [float(l.split(",")[2]) for l in lines[1:]]
        self.assertTrue(all(0.0 <= v <= 1.0 for v in lfdr))
        for word in ("EM iterations", "log-likelihood", "transitions", "rejections at q = 0.1",
                     "lfdr threshold", "realised FDP", "power"):
            self.assertIn(word, p.stderr)

    def test_values_are_printed_in_round_trip_precision(self):
        p = run()
        for line in p.stdout.splitlines()[1:200]:
            for text in line.split(",")[1:3]:
                self.assertEqual(f"{float(text):.17g}", text)

    def test_help_and_version(self):
        for flag in ("--help", "--version"):
            p = run(flag)
            self.assertEqual(p.returncode, 0)
            self.assertIn("quorvel-lfdr", p.stdout)


class Inputs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        rng = random.Random(3)
        self.z = [rng.gauss(0, 1) + (3 if (i // 20) % 10 == 0 else 0) for i in range(600)]

    def path(self, name, text):
        p = os.path.join(self.dir.name, name)
        with open(p, "w") as f:
            f.write(text)
        return p

    def test_text_csv_and_stdin_agree(self):
        plain = self.path("z.txt", "\n".join(repr(v) for v in self.z) + "\n")
        csv = self.path("z.csv", "id,z,other\n" + "".join(f"{i},{v!r},x\n" for i, v in enumerate(self.z)))
        named = self.path("named.csv", "score\n" + "".join(f"{v!r}\n" for v in self.z))
        a = run(plain)
        b = run(csv)
        c = run("-", stdin="\n".join(repr(v) for v in self.z))
        d = run(named)
        e = run("--column", "z", csv)
        for p in (a, b, c, d, e):
            self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(a.stdout, b.stdout)
        self.assertEqual(a.stdout, c.stdout)
        self.assertEqual(a.stdout, d.stdout)
        self.assertEqual(a.stdout, e.stdout)

    def test_output_and_plot_files(self):
        plain = self.path("z.txt", "\n".join(repr(v) for v in self.z))
        out = os.path.join(self.dir.name, "out.csv")
        svg = os.path.join(self.dir.name, "plot.svg")
        p = run(plain, "--output", out, "--plot", svg, "--null", "empirical", "--components", "1", "--q", "0.05")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "")
        with open(out) as f:
            self.assertEqual(f.read(), run(plain, "--null", "empirical", "--components", "1", "--q", "0.05").stdout)
        with open(svg) as f:
            text = f.read()
        self.assertTrue(text.startswith("<svg"))
        self.assertIn("</svg>", text)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["out.csv", "plot.svg", "z.txt"])


class BadInput(unittest.TestCase):
    """Each case: exit status 2, a message naming the file (and line) and what is wrong,
    nothing on standard output, and no output file created or changed."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.out = os.path.join(self.dir.name, "result.csv")
        with open(self.out, "w") as f:
            f.write("precious\n")

    def file(self, name, text):
        p = os.path.join(self.dir.name, name)
        with open(p, "w") as f:
            f.write(text)
        return p

    def check(self, args, message, stdin=None):
        p = run(*args, "--output", self.out, stdin=stdin)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn(message, p.stderr)
        self.assertEqual(p.stdout, "")
        with open(self.out) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertFalse([n for n in os.listdir(self.dir.name) if ".tmp." in n], "a temporary file was left")

    def test_cases(self):
        d = self.dir.name
        cases = [
            ([self.file("a.txt", "1.5\nabc\n2\n")], f"{d}/a.txt:2: 'abc' is not a number"),
            ([self.file("b.txt", "1.5\n2\ninf\n")], f"{d}/b.txt:3: z must be finite, got 'inf'"),
            ([self.file("b2.txt", "1.5\nnan\n")], f"{d}/b2.txt:2: z must be finite, got 'nan'"),
            ([self.file("c.txt", "")], f"{d}/c.txt: no values; the series needs at least 2"),
            ([self.file("d.txt", "0.7\n")], f"{d}/d.txt: only one value; the series needs at least 2"),
            ([self.file("e.csv", "a,b\n1,2\n3,4\n")], f"{d}/e.csv:1: no column named 'z' (the header has 'a', 'b')"),
            (["--column", "x", self.file("f.csv", "z,y\n1,2\n3,4\n")], f"{d}/f.csv:1: no column named 'x'"),
            ([self.file("g.csv", "z,y\n1,2\n3\n")], f"{d}/g.csv:3: 1 fields, the header has 2"),
            ([self.file("h.csv", "z\n1\n\"x\"\n")], f"{d}/h.csv:3: 'x' is not a number"),
            ([os.path.join(d, "missing.txt")], f"{d}/missing.txt: cannot open: No such file or directory"),
            ([d], f"{d}: cannot read: is a directory"),
            (["--bogus"], "unknown option '--bogus'"),
            (["-x"], "unknown option '-x'"),
            (["--q", "1.5"], "--q must lie in (0, 1), got 1.5"),
            (["--q", "0"], "--q must lie in (0, 1), got 0"),
            (["--q", "abc"], "--q needs a number, got 'abc'"),
            (["--components", "0"], "--components needs L >= 1, got 0"),
            (["--null", "other"], "--null is 'theoretical' or 'empirical'"),
            (["--max-iter", "x"], "--max-iter needs a whole number, got 'x'"),
            (["a.txt", "b.txt"], "more than one input file"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check(args, message)

    def test_stdin_errors_name_stdin(self):
        self.check(["-"], "<stdin>:3: 'x' is not a number", stdin="1\n2\nx\n")
        self.check(["-"], "<stdin>: no values", stdin="")


class Interrupted(unittest.TestCase):
    def test_signal_leaves_the_existing_file(self):
        with tempfile.TemporaryDirectory() as d:
            big = os.path.join(d, "big.txt")
            rng = random.Random(9)
            with open(big, "w") as f:
                f.write("\n".join(f"{rng.gauss(0, 1):.6f}" for _ in range(1_000_000)))
            out = os.path.join(d, "result.csv")
            with open(out, "w") as f:
                f.write("precious\n")
            p = subprocess.Popen([EXE, big, "--output", out, "--tol", "1e-15", "--max-iter", "100000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(1.5)
            self.assertIsNone(p.poll(), "the run ended before it could be interrupted")
            p.send_signal(signal.SIGTERM)
            p.communicate(timeout=60)
            self.assertEqual(p.returncode, -signal.SIGTERM)
            with open(out) as f:
                self.assertEqual(f.read(), "precious\n")
            self.assertEqual(sorted(os.listdir(d)), ["big.txt", "result.csv"])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Cost of numbering series labels given as an object array (strings, as pandas' read_csv
gives a chrom column's .values): quorvel's labels (pd.factorize) against a plain Python dict
loop (the way they were numbered before), the same codes checked, interleaved in one process;
medians of the repetitions. No library is loaded: the numbering is the package's own.

Run: /usr/bin/python3 bench/python_labels.py [n] [series] [repetitions]"""
import math
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "python"))
from quorvel._convert import labels  # noqa: E402


def dict_loop(a):
    """The former numbering, as it was: each label checked for a missing value, then looked up."""
    seen = {}
    codes = np.empty(a.size, dtype=np.int64)
    for i, v in enumerate(a.tolist()):
        if v is None or (isinstance(v, float) and math.isnan(v)) or \
                type(v).__name__ in ("NAType", "NaTType"):
            raise ValueError(f"series[{i}]: a missing label")
        try:
            codes[i] = seen.setdefault(v, len(seen))
        except TypeError:
            raise ValueError(f"series[{i}]: label {v!r} cannot be used as a key") from None
    return codes.astype(np.int32), list(seen)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    series = int(sys.argv[2]) if len(sys.argv) > 2 else 22
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    rng = np.random.default_rng(1)
    names = np.array([f"chr{i + 1}" for i in range(series)], dtype=object)
    lab = names[np.sort(rng.integers(0, series, n))]
    lab = lab[rng.permutation(n)]  # a table in random row order
    want = dict_loop(lab)
    got = labels(lab, "series", n)
    assert np.array_equal(got[0], want[0]) and got[1] == want[1]
    times = {"dict loop": [], "labels": []}
    for _ in range(reps):
        for name, fn in (("dict loop", dict_loop), ("labels", lambda a: labels(a, "series", n))):
            t = time.perf_counter()
            fn(lab)
            times[name].append(time.perf_counter() - t)
    loop, new = statistics.median(times["dict loop"]), statistics.median(times["labels"])
    print(f"{n} object labels, {series} series, median of {reps}: dict loop {loop * 1e3:.1f} ms, "
          f"labels (pd.factorize) {new * 1e3:.1f} ms, ratio {loop / new:.1f}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Cost of quorvel.forward_backward per step against the raw cost of the same pass: the four
routines called through ctypes on freshly allocated arrays, the per-step transitions built with
np.tile. The transitions given four ways: the 2x2 matrix P itself, np.broadcast_to(P, (n-1, 2,
2)) (stride 0), a contiguous (n-1, 2, 2) array and a strided one. All run side by side,
interleaved, in one process; medians of the repetitions.

Run: QUORVEL_LIBRARY=build/libquorvel.so.1 QUORVEL_FIT_LIBRARY=build/engine/libquorvel_fit.so.1 \
     /usr/bin/python3 bench/python_pass.py [n] [repetitions]
(or without the variables, with the package installed by pip)."""
import ctypes
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "python"))
if os.environ.get("QUORVEL_BENCH_INSTALLED"):
    sys.path.pop(0)
import quorvel  # noqa: E402
from quorvel import _engine  # noqa: E402

P = _engine.c_double_p


def raw_pass(lib, f0, f1, m, init):
    """The floor: the host's first row, then the four routines, nothing checked."""
    n = f0.size
    N = ctypes.c_int(n)
    trans = np.tile(m.reshape(-1, order="F"), n - 1)
    alpha = np.empty((n, 2), order="F")
    beta = np.empty((n, 2), order="F")
    scale = np.empty(n)
    lfdr = np.empty(n)
    gamma = np.empty((n, 2), order="F")
    xi = np.empty((n - 1, 2, 2))
    u0, u1 = init[0] * f0[0], init[1] * f1[0]
    scale[0] = 1.0 / (u0 + u1)
    alpha[0, 0], alpha[0, 1] = u0 * scale[0], u1 * scale[0]
    p = [a.ctypes.data_as(P) for a in (alpha, beta, scale, lfdr, gamma, xi, trans, f0, f1)]
    lib.calAlpha(p[0], p[2], p[6], p[7], p[8], ctypes.byref(N))
    beta[-1] = 1.0
    lib.calBeta(p[1], p[2], p[6], p[7], p[8], ctypes.byref(N))
    lib.calLfdr(p[0], p[1], p[3], ctypes.byref(N))
    lib.calGamma(p[0], p[1], p[6], p[7], p[8], p[4], p[5], ctypes.byref(N))
    return lfdr


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    rng = np.random.default_rng(1)
    z = rng.normal(size=n) + 2.5 * (rng.random(n) < 0.2)
    f0 = np.exp(-0.5 * z * z) / np.sqrt(2 * np.pi)
    f1 = np.exp(-0.5 * (z - 2.5) ** 2) / np.sqrt(2 * np.pi)
    m = np.array([[0.95, 0.05], [0.2, 0.8]])
    per_step = np.ascontiguousarray(np.broadcast_to(m, (n - 1, 2, 2)))
    init = np.array([0.8, 0.2])
    lib = _engine.core()

    broadcast = np.broadcast_to(m, (n - 1, 2, 2))   # stride 0 along the moves
    strided = np.empty((n - 1, 2, 2, 2))[:, :, :, 0]   # every other double: not contiguous
    strided[...] = per_step
    cases = {
        "raw: four routines, np.tile": lambda: raw_pass(lib, f0, f1, m, init),
        "forward_backward, P itself (2x2)": lambda: quorvel.forward_backward(f0, f1, m, init),
        "forward_backward, np.broadcast_to(P)": lambda: quorvel.forward_backward(f0, f1, broadcast,
                                                                                 init),
        "forward_backward, contiguous (n-1,2,2)": lambda: quorvel.forward_backward(f0, f1, per_step,
                                                                                   init),
        "forward_backward, strided (n-1,2,2)": lambda: quorvel.forward_backward(f0, f1, strided,
                                                                                init),
    }
    a = raw_pass(lib, f0, f1, m, init)
    for trans in (m, broadcast, per_step, strided):
        b = quorvel.forward_backward(f0, f1, trans, init).lfdr
        assert a.tobytes() == b.tobytes(), "forward_backward and the raw pass differ"
    times = {k: [] for k in cases}
    for _ in range(2):  # warm up
        for f in cases.values():
            f()
    for r in range(reps):
        keys = list(cases) if r % 2 == 0 else list(cases)[::-1]
        for k in keys:
            t0 = time.perf_counter_ns()
            cases[k]()
            times[k].append(time.perf_counter_ns() - t0)
    med = {k: statistics.median(v) / n for k, v in times.items()}
    base = med["raw: four routines, np.tile"]
    print(f"n = {n}, {reps} interleaved repetitions, median ns/step")
    for k, v in med.items():
        print(f"  {k:42s} {v:8.2f} ns/step  {v / base:5.2f}x raw")


if __name__ == "__main__":
    main()

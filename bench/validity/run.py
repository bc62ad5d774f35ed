#!/usr/bin/python3
"""The validity harness: simulated studies with known truth, each method's false discovery
proportion, probability of any rejection on null data, power and notes over many replicates;
a markdown table on standard output and every replicate's figures in JSON.

    /usr/bin/python3 bench/validity/run.py [--quick] [--scenarios a,b] [--replicates N]
        [--jobs N] [--methods a,b] [--method NAME=JSON] [--q 0.1,0.05] [--build [LABEL=]DIR]
        [--compare OLD.json] [--out results.json] [--markdown table.md]

The engine is the one QUORVEL_LIBRARY and QUORVEL_FIT_LIBRARY name (and the package the one on
PYTHONPATH, else this tree's python/), or each --build DIR (DIR/libquorvel.so.1,
DIR/engine/libquorvel_fit.so.1 and the python/ of the tree DIR was configured from): two
--build options give a before/after comparison on the same data.
"""
import argparse
import datetime
import gzip
import json
import math
import os
import subprocess
import sys
import tempfile
import time
import zlib
from concurrent.futures import ProcessPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
import multiprocessing as mp

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import methods as M          # noqa: E402
import scenarios as SC       # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")

# ---------------------------------------------------------------------------------------------
# Worker side: one process per job, one engine thread each.

_quorvel = None
_marker = None
_load_error = None


def _init_worker(pydir, marker_dir):
    global _quorvel, _marker, _load_error
    _marker = os.path.join(marker_dir, str(os.getpid()))
    if pydir:
        sys.path.insert(0, pydir)
    try:
        import quorvel
        _quorvel = quorvel
    except Exception as e:  # reported by _probe; an exception of the package's own could not
        _load_error = f"{type(e).__name__}: {e}"  # be unpickled by the parent


def _probe():
    """Where the package and its libraries come from, or why they do not load."""
    import inspect
    q = _quorvel
    try:
        if q is None:
            raise RuntimeError(_load_error)
        return {"package": os.path.dirname(q.__file__), "version": getattr(q, "__version__", "?"),
                "library": q.library_path(), "engine": q.engine_path(),
                "fit_signature": str(inspect.signature(q.fit))}
    except Exception as e:
        return {"load_error": f"{type(e).__name__}: {e}"}


def _task(scenario, r, methods, custom, qs, detail, skip):
    sc = SC.BY_NAME[scenario]
    try:
        study = sc.make(SC.rng_for(scenario, r))
        arrays = study.arrays()
    except Exception as e:
        return scenario, r, {m: {"status": "error", "message": f"simulating the study: "
                                 f"{type(e).__name__}: {e}"} for m in methods}
    out = {}
    for m in methods:
        if m in skip:
            out[m] = {"status": "error", "message": "the worker process died (a crash in the "
                      "engine or the package) while this method ran"}
            continue
        with open(_marker, "w") as f:
            f.write(m)
        out[m] = M.run_method(_quorvel, m, custom, study, arrays, qs, detail, sc.oracle)
    os.unlink(_marker)
    return scenario, r, out


# ---------------------------------------------------------------------------------------------
# Parent side.


def _pool(jobs, pydir, marker_dir):
    return ProcessPoolExecutor(jobs, mp_context=mp.get_context("spawn"),
                               initializer=_init_worker, initargs=(pydir, marker_dir))


def run_build(build, tasks, jobs, qs, custom, details, progress):
    """Runs every (scenario, replicate, methods) task under one build; a task whose worker dies
    is retried, and after two deaths run alone so that the method that crashed is named and
    reported as an error for that replicate."""
    for k in THREAD_VARS:
        os.environ[k] = "1"
    for k in ("QUORVEL_LIBRARY", "QUORVEL_FIT_LIBRARY"):
        if build.get(k):
            os.environ[k] = build[k]
        elif k in os.environ and build.get("from_env") is False:
            del os.environ[k]
    results, deaths, skips = {}, {}, {}
    marker_dir = tempfile.mkdtemp(prefix="qv-validity-")
    pending = list(tasks)
    started = time.time()
    done_per = {}
    total_per = {}
    for sc, r, _ in tasks:
        total_per[sc] = total_per.get(sc, 0) + 1
    info = None
    while pending:
        isolate = [t for t in pending if deaths.get(t[:2], 0) >= 2]
        batch = [t for t in pending if deaths.get(t[:2], 0) < 2]
        broken = False
        if batch:
            with _pool(jobs, build["python"], marker_dir) as ex:
                if info is None:
                    info = ex.submit(_probe).result()
                    if "load_error" in info:
                        sys.exit(f"run.py: {build['label']}: the package or its libraries did not "
                                 f"load: {info['load_error']}\n(set QUORVEL_LIBRARY and "
                                 "QUORVEL_FIT_LIBRARY, or give --build DIR)")
                futs = {ex.submit(_task, sc, r, ms, custom, qs, r < details,
                                  skips.get((sc, r), ())): (sc, r, ms) for sc, r, ms in batch}
                for f in as_completed(futs):
                    t = futs[f]
                    try:
                        sc, r, out = f.result()
                    except BrokenProcessPool:
                        broken = True
                        deaths[t[:2]] = deaths.get(t[:2], 0) + 1
                        continue
                    except Exception as e:
                        sc, r = t[:2]
                        out = {m: {"status": "error", "message": f"the task failed: "
                                   f"{type(e).__name__}: {e}"} for m in t[2]}
                    results[(sc, r)] = out
                    done_per[sc] = done_per.get(sc, 0) + 1
                    if done_per[sc] == total_per[sc]:
                        progress(f"{build['label']}: {sc} done "
                                 f"({time.time() - started:.0f} s)")
        for sc, r, ms in isolate:
            # Alone in a pool of one: the marker file names the method it was running.
            for name in os.listdir(marker_dir):
                os.unlink(os.path.join(marker_dir, name))
            with _pool(1, build["python"], marker_dir) as ex:
                try:
                    _, _, out = ex.submit(_task, sc, r, ms, custom, qs, r < details,
                                          skips.get((sc, r), ())).result()
                    results[(sc, r)] = out
                    continue
                except BrokenProcessPool:
                    pass
            marks = os.listdir(marker_dir)
            crashed = open(os.path.join(marker_dir, marks[0])).read() if marks else ms[0]
            skips[(sc, r)] = tuple(skips.get((sc, r), ())) + (crashed,)
            progress(f"{build['label']}: {sc} replicate {r}: the worker died in {crashed}")
        pending = [t for t in pending if t[:2] not in results]
        if not broken and not isolate and pending:
            raise RuntimeError("tasks left without a result")
    return results, info


def _se_mean(x):
    x = np.asarray(x, float)
    return (float(x.std(ddof=1) / math.sqrt(x.size)) if x.size > 1 else float("nan"))


def summarise(reps, qs, pure_null):
    """reps: the per-replicate records of one method in one scenario, in replicate order."""
    ok = [x for x in reps if x["status"] == "ok"]
    s = {"replicates": len(reps), "ok": len(ok),
         "errors": [{"replicate": i, "message": x["message"]} for i, x in enumerate(reps)
                    if x["status"] == "error"],
         "na": next((x["message"] for x in reps if x["status"] == "n/a"), None)}
    if not ok:
        return s
    s["per_q"] = []
    for j, q in enumerate(qs):
        o = [x["per_q"][j] for x in ok]
        fdp = [y["fdp"] for y in o]
        d = {"q": q, "fdp": float(np.mean(fdp)), "fdp_se": _se_mean(fdp),
             "rejections": float(np.mean([y["R"] for y in o]))}
        if pure_null:
            anyr = [float(y["R"] > 0) for y in o]
        elif o[0]["R_free"] is not None:
            anyr = [float(y["R_free"] > 0) for y in o]
            d["rejections_free"] = float(np.mean([y["R_free"] for y in o]))
        else:
            anyr = None
        if anyr is not None:
            d["any"] = float(np.mean(anyr))
            d["any_se"] = _se_mean(anyr)
        pw = [y["power"] for y in o if y["power"] is not None]
        if pw:
            d["power"], d["power_se"] = float(np.mean(pw)), _se_mean(pw)
        ml = [y["max_lfdr_rejected"] for y in o if y.get("max_lfdr_rejected") is not None]
        if ml:
            d["max_lfdr_rejected_median"] = float(np.median(ml))
        s["per_q"].append(d)
    notes, warned = {}, {}
    for x in ok:
        # (by kind: a note whose text carries figures counts once per replicate)
        kinds = {}
        for text, count in x["notes"].items():
            kinds[short_note(text)] = kinds.get(short_note(text), 0) + count
        for kind, count in kinds.items():
            a = notes.setdefault(kind, [0, 0])
            a[0] += 1
            a[1] += count
        for text in x["warnings"]:
            warned[text] = warned.get(text, 0) + 1
    s["notes"] = {t: {"share": a[0] / len(ok), "series_per_replicate": a[1] / len(ok)}
                  for t, a in sorted(notes.items())}
    s["warnings"] = {t: c / len(ok) for t, c in sorted(warned.items())}
    s["any_warning"] = sum(1 for x in ok if x["warnings"]) / len(ok)
    s["seconds"] = float(np.mean([x["seconds"] for x in ok]))
    return s


def compact(reps, qs):
    """Every replicate's figures as arrays (the JSON's bulk), details of the first ones kept."""
    out = {"status": [x["status"] for x in reps]}
    ok = [x for x in reps if x["status"] == "ok"]
    if len(ok) == len(reps):
        out["status"] = "ok"
    for j, q in enumerate(qs):
        out[f"q={q:g}"] = {k: [x["per_q"][j].get(k) if x["status"] == "ok" else None for x in reps]
                           for k in ("R", "V", "S", "R_free", "max_lfdr_rejected")}
    out["notes"] = [x.get("notes") for x in reps]
    out["warnings"] = [x.get("warnings") for x in reps]
    out["seconds"] = [x.get("seconds") for x in reps]
    out["details"] = {i: x["series"] for i, x in enumerate(reps) if "series" in x}
    return out


# ---------------------------------------------------------------------------------------------
# Tables.

SHORT_NOTES = [("EM stopped at max_iter", "max_iter"), ("initial probability", "init-bound"),
               ("variance is on its floor", "var-floor"), ("sd is on its floor", "sd-floor"),
               ("almost never persists", "degenerate"),
               ("lost all its mass", "collapsed"), ("too short to fit alone", "pooled"),
               ("every step of the series is rejected", "all-rejected"),
               ("no evidence of signal", "no-signal"), ("null is not N(0, 1)", "null-not-N(0,1)"),
               ("do not look N(0, 1)", "theoretical-doubtful"),
               ("estimated null is on its bound", "null-bound"), ("took the centre of the null", "signal-at-centre"),
               ("fit far better than one", "more-components")]


def short_note(text):
    for key, name in SHORT_NOTES:
        if key in text:
            return name
    return text if len(text) <= 40 else text[:37] + "..."


def pm(x, se, digits=3):
    if x is None:
        return "—"
    if se is None or not math.isfinite(se):
        return f"{x:.{digits}f}"
    return f"{x:.{digits}f} ± {se:.{digits}f}"


def verdict(d, q, pure_null):
    """Is the FDR promise kept within two standard errors?"""
    if pure_null:
        x, se = d["any"], d["any_se"]
    else:
        x, se = d["fdp"], d["fdp_se"]
    if not math.isfinite(se):
        se = 0.0
    return "ok" if x <= q + 2 * se else "**over**"


def table(summaries, scen_list, qi, q):
    lines = [f"| scenario | method | reps | mean FDP ± se | P(any rejection) ± se | power ± se "
             f"| rejections | FDR ≤ q | warned | notes (share of replicates) |",
             "|---|---|---:|---:|---:|---:|---:|:-:|---:|---|"]
    footnotes = []
    for sc in scen_list:
        for m, s in summaries[sc.name].items():
            label = m if not (m == "oracle" and sc.oracle == "marginal") else "oracle (marginal)"
            if "per_q" not in s:
                why = "n/a" if s["na"] else f"error in all {s['replicates']}"
                lines.append(f"| {sc.name} | {label} | {s['replicates']} | {why} | | | | | | "
                             f"{(s['na'] or s['errors'][0]['message'])[:80]} |")
                continue
            d = s["per_q"][qi]
            fdp = pm(d["fdp"], d["fdp_se"])
            if d["fdp_se"] > 0.005 and not sc.pure_null:
                fdp += " †"
            anyr = pm(d["any"], d["any_se"]) if sc.pure_null else "—"
            if sc.pure_null and d["any_se"] > 0.005:
                anyr += " †"
            power = pm(d.get("power"), d.get("power_se")) if "power" in d else "—"
            rej = f"{d['rejections']:.1f}"
            if "rejections_free" in d:
                rej += f" ({d['rejections_free']:.1f} on null series)"
            notes = ", ".join(f"{short_note(t)} {v['share']:.0%}" for t, v in s["notes"].items())
            reps = f"{s['ok']}" + (f" ({len(s['errors'])} errors)" if s["errors"] else "")
            if s["errors"]:
                footnotes.append(f"- {sc.name} / {m}: {len(s['errors'])} replicates failed, e.g. "
                                 f"replicate {s['errors'][0]['replicate']}: "
                                 f"{s['errors'][0]['message']}")
            ver = verdict(d, q, sc.pure_null) if m != "oracle" or sc.oracle == "exact" \
                else verdict(d, q, sc.pure_null) + "*"
            lines.append(f"| {sc.name} | {label} | {reps} | {fdp} | {anyr} | {power} | {rej} | "
                         f"{ver} | {s['any_warning']:.0%} | {notes} |")
    return lines, footnotes


def compare_table(a, b, la, lb, scen_list, qs, qi):
    """Paired differences (same data, replicate by replicate) of FDP and power, b - a."""
    lines = [f"| scenario | method | FDP {la} | FDP {lb} | difference ± paired se | power {la} "
             f"| power {lb} | difference ± paired se |", "|---|---|---:|---:|---:|---:|---:|---:|"]
    key = f"q={qs[qi]:g}"
    for sc in scen_list:
        for m in a.get(sc.name, {}):
            if m not in b.get(sc.name, {}):
                continue
            ra, rb = a[sc.name][m], b[sc.name][m]
            if key not in ra or key not in rb:
                continue
            n = min(len(ra[key]["R"]), len(rb[key]["R"]))
            row = [sc.name, m]
            for what in ("fdp", "power"):
                va, vb, dd = [], [], []
                for i in range(n):
                    x = [r[key] for r in (ra, rb)]
                    if any(v["R"][i] is None for v in x):
                        continue
                    if what == "fdp":
                        p = [v["V"][i] / v["R"][i] if v["R"][i] else 0.0 for v in x]
                    else:
                        if not x[0]["S"][i]:
                            continue
                        p = [(v["R"][i] - v["V"][i]) / v["S"][i] for v in x]
                    va.append(p[0])
                    vb.append(p[1])
                    dd.append(p[1] - p[0])
                if not dd:
                    row += ["—", "—", "—"]
                    continue
                row += [f"{np.mean(va):.3f}", f"{np.mean(vb):.3f}",
                        pm(float(np.mean(dd)), _se_mean(dd))]
            lines.append("| " + " | ".join(row) + " |")
    return lines


# ---------------------------------------------------------------------------------------------


def git(path, *args):
    try:
        return subprocess.run(["git", "-C", path, *args], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def source_of(path):
    """The source tree a build directory (or a library inside one) was configured from."""
    d = os.path.abspath(path if os.path.isdir(path) else os.path.dirname(path))
    while d != "/":
        cache = os.path.join(d, "CMakeCache.txt")
        if os.path.exists(cache):
            for line in open(cache, errors="replace"):
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return line.split("=", 1)[1].strip()
        d = os.path.dirname(d)
    return None


def provenance(src):
    if not src:
        return {}
    status = git(src, "status", "--porcelain", "--untracked-files=no")
    return {"source": src, "commit": git(src, "rev-parse", "HEAD"),
            "dirty": bool(status) if status is not None else None}


def builds_from(args):
    if not args.build:
        lib, eng = os.environ.get("QUORVEL_LIBRARY"), os.environ.get("QUORVEL_FIT_LIBRARY")
        pydir = args.python or (None if os.environ.get("PYTHONPATH")
                                else os.path.join(REPO, "python"))
        b = {"label": "engine", "QUORVEL_LIBRARY": lib, "QUORVEL_FIT_LIBRARY": eng,
             "python": pydir, "from_env": True}
        b.update(provenance(source_of(eng or lib) if (eng or lib) else None))
        return [b]
    out = []
    for arg in args.build:
        label, _, d = arg.rpartition("=")
        d = os.path.abspath(d)
        src = source_of(d)
        label = label or os.path.basename(os.path.dirname(d) if src else d)
        b = {"label": label, "QUORVEL_LIBRARY": os.path.join(d, "libquorvel.so.1"),
             "QUORVEL_FIT_LIBRARY": os.path.join(d, "engine", "libquorvel_fit.so.1"),
             "python": args.python or (os.path.join(src, "python") if src else None),
             "from_env": False}
        for k in ("QUORVEL_LIBRARY", "QUORVEL_FIT_LIBRARY"):
            if not os.path.exists(b[k]):
                sys.exit(f"run.py: --build {arg}: {b[k]} does not exist (build it first)")
        b.update(provenance(src))
        out.append(b)
    if len({b["label"] for b in out}) < len(out):
        sys.exit("run.py: two --build options with one label; name them LABEL=DIR")
    return out


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true",
                   help="a few replicates of every scenario: a smoke run of a few minutes")
    p.add_argument("--scenarios", help="comma-separated names (default: all; --list shows them)")
    p.add_argument("--replicates", type=int, help="replicates of every scenario")
    p.add_argument("--jobs", type=int, default=max(1, min(12, (os.cpu_count() or 2) - 2)),
                   help="worker processes (default: cores - 2, at most 12)")
    p.add_argument("--methods", help="comma-separated methods run on every chosen scenario "
                   "instead of each scenario's own list (oracle only where the law is known)")
    p.add_argument("--method", action="append", default=[], metavar="NAME=JSON",
                   help="add a method: quorvel.fit keyword arguments as a JSON object, e.g. "
                        "'ar={\"null\": \"ar1\"}' (options the package lacks give n/a)")
    p.add_argument("--q", default="0.1", help="FDR levels, comma-separated; the first is the "
                   "table's (default 0.1)")
    p.add_argument("--build", action="append", metavar="[LABEL=]DIR",
                   help="a CMake build directory to judge (repeat for a comparison)")
    p.add_argument("--python", help="the package directory (default: the build's tree's "
                   "python/, else PYTHONPATH, else this tree's)")
    p.add_argument("--compare", metavar="OLD.json",
                   help="also print paired differences against an earlier run's JSON")
    p.add_argument("--details", type=int, default=1,
                   help="replicates per scenario whose per-series fits go into the JSON")
    p.add_argument("--out", help="JSON of every replicate (.json or .json.gz)")
    p.add_argument("--markdown", help="write the tables to this file too")
    p.add_argument("--list", action="store_true", help="list scenarios and methods, and exit")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    custom = {}
    for arg in args.method:
        name, sep, js = arg.partition("=")
        try:
            kw = json.loads(js)
        except json.JSONDecodeError as e:
            sys.exit(f"run.py: --method {arg}: not a JSON object ({e})")
        if not sep or not name or not isinstance(kw, dict):
            sys.exit(f"run.py: --method {arg}: expected NAME={{\"option\": value, ...}}")
        if name in M.BUILTIN:
            sys.exit(f"run.py: --method {name}: the name is taken by a built-in method")
        custom[name] = kw
    if args.list:
        for sc in SC.SCENARIOS:
            print(f"{sc.name:18s} {sc.replicates:5d} reps  {sc.title}\n{'':25s}methods: "
                  f"{', '.join(sc.methods)}")
        for name in list(M.QUORVEL) + list(M.BUILTIN):
            print(f"method {name:18s} {M.describe(name, custom)}")
        return 0
    qs = [float(x) for x in args.q.split(",")]
    if any(not 0 < q < 1 for q in qs):
        sys.exit("run.py: --q: levels must lie in (0, 1)")
    if args.scenarios:
        names = args.scenarios.split(",")
        bad = [n for n in names if n not in SC.BY_NAME]
        if bad:
            sys.exit(f"run.py: unknown scenario {', '.join(bad)}; known: "
                     f"{', '.join(SC.BY_NAME)}")
        scen_list = [SC.BY_NAME[n] for n in names]
    else:
        scen_list = list(SC.SCENARIOS)
    if args.methods:
        chosen = args.methods.split(",")
        bad = [m for m in chosen if m not in M.QUORVEL and m not in M.BUILTIN and m not in custom]
        if bad:
            sys.exit(f"run.py: unknown method {', '.join(bad)}; known: "
                     f"{', '.join(list(M.QUORVEL) + list(M.BUILTIN) + list(custom))}")
    plan = {}
    for sc in scen_list:
        ms = list(chosen) if args.methods else list(sc.methods)
        if sc.oracle is None and "oracle" in ms and not args.methods:
            ms.remove("oracle")
        ms += [m for m in custom if m not in ms]
        reps = args.replicates or (sc.quick if args.quick else sc.replicates)
        plan[sc.name] = (ms, reps)
    # The costliest scenarios first, so that the pool ends evenly.
    cost, digest = {}, {}
    for sc in scen_list:
        z0 = sc.make(SC.rng_for(sc.name, 0)).arrays()[0]
        cost[sc.name] = z0.size * len(plan[sc.name][0])
        digest[sc.name] = f"{zlib.crc32(z0.tobytes()):08x}"   # replicate 0's z-values
    tasks = sorted(((sc.name, r, plan[sc.name][0]) for sc in scen_list
                    for r in range(plan[sc.name][1])), key=lambda t: (-cost[t[0]], t[1]))
    builds = builds_from(args)

    def progress(msg):
        print(msg, file=sys.stderr, flush=True)

    t0 = time.time()
    out = {"command": " ".join([os.path.relpath(os.path.abspath(sys.argv[0]), REPO)]
                               + (argv if argv is not None else sys.argv[1:])),
           "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
           "harness": provenance(REPO), "q": qs, "jobs": args.jobs, "seed": SC.SEED,
           "scenarios": {sc.name: {"title": sc.title, "about": sc.about,
                                   "pure_null": sc.pure_null, "oracle": sc.oracle,
                                   "replicates": plan[sc.name][1],
                                   "data_digest": digest[sc.name],
                                   "methods": {m: M.describe(m, custom) if (m in M.QUORVEL or
                                               m in M.BUILTIN or m in custom) else m
                                               for m in plan[sc.name][0]}}
                         for sc in scen_list},
           "builds": [], "summary": {}, "replicates": {}}
    for b in builds:
        tb = time.time()
        res, info = run_build(b, tasks, args.jobs, qs, custom, args.details, progress)
        b = dict(b, **(info or {}), seconds=round(time.time() - tb, 1))
        out["builds"].append({k: v for k, v in b.items() if k != "from_env"})
        summ, reps = {}, {}
        for sc in scen_list:
            ms, n = plan[sc.name]
            summ[sc.name], reps[sc.name] = {}, {}
            for m in ms:
                recs = [res[(sc.name, r)][m] for r in range(n)]
                summ[sc.name][m] = summarise(recs, qs, sc.pure_null)
                reps[sc.name][m] = compact(recs, qs)
        out["summary"][b["label"]] = summ
        out["replicates"][b["label"]] = reps
    out["seconds"] = round(time.time() - t0, 1)

    md = [f"Validity harness: `{out['command']}`, {out['date']}, {out['seconds']:.0f} s on "
          f"{args.jobs} processes."]
    for b in out["builds"]:
        md.append(f"Engine `{b['label']}`: {b.get('engine')} (package {b.get('package')}); "
                  f"source {b.get('source')} at commit {b.get('commit')}"
                  f"{' with uncommitted changes' if b.get('dirty') else ''}.")
    for qi, q in enumerate(qs):
        for b in out["builds"]:
            lines, foot = table(out["summary"][b["label"]], scen_list, qi, q)
            md += ["", f"### {b['label']}, q = {q:g}", ""] + lines
            if foot:
                md += [""] + foot
    md += ["", "FDR ≤ q: mean FDP (on pure-null data P(any rejection)) at most q + 2 se; "
           "`*` on an oracle that is not the exact law. † marks a standard error above 0.005. "
           "P(any rejection): the share of pure-null studies with a rejection (their FDR). "
           "Rejections: the mean per study, and on the series without signal."]
    if len(out["builds"]) == 2:
        la, lb = (b["label"] for b in out["builds"])
        md += ["", f"### {lb} against {la} (paired by replicate), q = {qs[0]:g}", ""]
        md += compare_table(out["replicates"][la], out["replicates"][lb], la, lb, scen_list,
                            qs, 0)
    if args.compare:
        opener = gzip.open if args.compare.endswith(".gz") else open
        with opener(args.compare, "rt") as f:
            old = json.load(f)
        ol = old["builds"][0]["label"]
        known = [sc.name for sc in scen_list if sc.name in old["scenarios"]]
        changed = [n for n in known if old["scenarios"][n].get("data_digest") != digest[n]]
        if changed:
            md += ["", f"**The simulated data of {', '.join(changed)} differ from (or cannot "
                   f"be checked against) {args.compare}'s**: those differences are not paired."]
        for b in out["builds"]:
            md += ["", f"### {b['label']} against {args.compare} ({ol}), paired by replicate, "
                   f"q = {qs[0]:g}", ""]
            md += compare_table(old["replicates"][ol], out["replicates"][b["label"]],
                                "before", "now", scen_list, qs, 0)
    text = "\n".join(md) + "\n"
    sys.stdout.write(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    if args.out:
        opener = gzip.open if args.out.endswith(".gz") else open
        with opener(args.out, "wt") as f:
            json.dump(out, f, allow_nan=True)
    failed = any(s["errors"] for bs in out["summary"].values() for sc in bs.values()
                 for s in sc.values())
    return 3 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Prints the fitted parameters that a validity run kept (its --details replicates), one line a
series: what the fit made of each series, beside its truth (signal steps, rejections, false ones).

    /usr/bin/python3 bench/validity/fits.py results.json.gz [--scenarios a,b] [--methods a,b]
        [--series chr21,chr1] [--build LABEL]
"""
import argparse
import gzip
import json
import sys


def fmt_params(p):
    if not isinstance(p, dict):
        return str(p)
    t = p.get("trans")
    comps = " + ".join(f"{w:.2f} N({m:.2f}, {s:.2f}^2)"
                       for w, m, s in zip(p.get("weights", []), p.get("means", []),
                                          p.get("sds", [])))
    out = [f"null N({p.get('null_mean', 0):.2f}, {p.get('null_sd', 1):.2f}^2)",
           f"signal {comps}"]
    if t:
        out.append(f"0->1 {t[0][1]:.4f} 1->0 {t[1][0]:.4f}")
    extra = {k: v for k, v in p.items()
             if k not in ("init", "trans", "null_mean", "null_sd", "weights", "means", "sds")}
    if extra:
        out.append(json.dumps(extra))
    return ", ".join(out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("results")
    ap.add_argument("--scenarios")
    ap.add_argument("--methods")
    ap.add_argument("--series", help="only these series labels")
    ap.add_argument("--build", help="the build's label (default: the first)")
    a = ap.parse_args(argv)
    opener = gzip.open if a.results.endswith(".gz") else open
    with opener(a.results, "rt") as f:
        res = json.load(f)
    label = a.build or res["builds"][0]["label"]
    reps = res["replicates"][label]
    scen = a.scenarios.split(",") if a.scenarios else list(reps)
    only = set(a.series.split(",")) if a.series else None
    for sc in scen:
        for m, r in reps.get(sc, {}).items():
            if a.methods and m not in a.methods.split(","):
                continue
            for i, series in sorted(r["details"].items(), key=lambda x: int(x[0])):
                print(f"## {sc} / {m} / replicate {i}")
                for d in series:
                    if only and d["label"] not in only:
                        continue
                    head = (f"{d['label']:>8s} n={d['steps']:5d} signal={d['signals']:4d} "
                            f"rejected={d['rejected']:4d} false={d['false']:4d} "
                            f"lfdr min {d['lfdr_min']:.3g} median {d['lfdr_median']:.3g}")
                    if "params" in d:
                        head += (f" | {fmt_params(d['params'])} | {d['iterations']} it"
                                 f"{'' if d['converged'] else ' (not converged)'}")
                        if d["notes"]:
                            head += " | " + "; ".join(d["notes"])
                    print(head)
    return 0


if __name__ == "__main__":
    sys.exit(main())

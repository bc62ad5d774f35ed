"""What quorvel.fit returns: FitResult (the study), SeriesFit (one series' share of the fit),
Params with Null and Component (fitted parameters), and their pandas views (to_frame,
series_table). The names are those of the program's JSON and of R."""
import math

import numpy as np

from ._record import Record


class Null(Record):
    """The null distribution of the z-values. Under the theoretical null N(0, 1): mean 0, sd 1,
    steps independent (df and rho None). Under the empirical null, estimated: a Student t with
    df degrees of freedom whose centre follows the previous z-value of the series: a null step
    entered from the null has the density t_df(z_t; mean + rho (z_(t-1) - mean), sd sqrt(1 -
    rho^2)); the first step of a series, and a null step entered from the signal, t_df(z_t;
    mean, sd)."""
    # Each field is read from the engine's quorvel_params field "null_<name>".
    __slots__ = {
        "mean": "centre of the null distribution",
        "sd": "scale of the null distribution (its sd when normal)",
        "df": "degrees of freedom of the estimated t null, 2 .. 1000 (None: the normal null)",
        "rho": "lag-1 dependence of the estimated null on the previous z-value (None: the "
               "normal null, independent steps)",
    }

    @classmethod
    def from_engine(cls, p):
        t = p.null_df > 0
        return cls(mean=p.null_mean, sd=p.null_sd, df=p.null_df if t else None,
                   rho=p.null_rho if t else None)

    @classmethod
    def from_check(cls, f):
        """The estimated null of the theoretical null's check (quorvel_series_fit.null_check)."""
        m, sd, df, rho = f.null_check[:]
        return cls(mean=m, sd=sd, df=df, rho=rho)


class Component(Record):
    """One normal component of the signal distribution: weight * N(mean, sd^2)."""
    __slots__ = {
        "weight": "its share of the signal distribution (the weights sum to 1)",
        "mean": "mean of the component",
        "sd": "standard deviation of the component",
    }


class Params(Record):
    """One fitted parameter set of the two-state model (state 0 null, state 1 signal).

    The array views weights, means and sds (the signal's components field by field),
    null_mean and null_sd are kept for callers of earlier versions."""
    __slots__ = {
        "init": "(2,) array: the probabilities of starting in the null and the signal state",
        "trans": "(2, 2) array: trans[j, k] the probability of moving from state j to state k "
                 "(row: from; 0 null, 1 signal)",
        "null": "Null: the null distribution (mean, sd)",
        "signal": "list of Component (weight, mean, sd): the signal distribution, a normal "
                  "mixture; empty for a fit without signal",
        "rates": "(2,) array with spacing='position': the chain's rates per position unit, "
                 "null -> signal and signal -> null (trans is then the move over the median "
                 "gap); None with spacing='steps' or without signal",
    }

    @classmethod
    def from_engine(cls, p):
        """From the engine's quorvel_params (a ctypes structure of quorvel._engine)."""
        L = p.components
        return cls(init=np.array(p.init[:]), trans=np.array([p.trans[0][:], p.trans[1][:]]),
                   null=Null.from_engine(p),
                   signal=[Component(weight=p.weight[k], mean=p.mean[k], sd=p.sd[k])
                           for k in range(L)],
                   rates=np.array(p.rate[:]) if L > 0 and p.rate[0] > 0 else None)

    @property
    def mean_runs(self):
        """(2,) array with spacing='position': the mean lengths of the null and the signal runs
        in position units, 1 / rates; None otherwise."""
        return None if self.rates is None else 1.0 / self.rates

    @property
    def components(self):
        """The number of signal components, len(signal)."""
        return len(self.signal)

    @property
    def weights(self):
        """(L,) array of the components' weights."""
        return np.array([c.weight for c in self.signal], dtype=np.float64)

    @property
    def means(self):
        """(L,) array of the components' means."""
        return np.array([c.mean for c in self.signal], dtype=np.float64)

    @property
    def sds(self):
        """(L,) array of the components' standard deviations."""
        return np.array([c.sd for c in self.signal], dtype=np.float64)

    @property
    def null_mean(self):
        """null.mean."""
        return self.null.mean

    @property
    def null_sd(self):
        """null.sd."""
        return self.null.sd

    def flat(self, components=None):
        """The parameters as one flat dict (the columns of FitResult.series_table): init_null,
        init_signal, trans_null_null, trans_null_signal, trans_signal_null, trans_signal_signal
        (from, to), null_<field>, components, then weight_k, mean_k, sd_k for k = 1 .. L
        (components: pad to that many, with NaN)."""
        out = {"init_null": self.init[0], "init_signal": self.init[1]}
        states = ("null", "signal")
        for j in range(2):
            for k in range(2):
                out[f"trans_{states[j]}_{states[k]}"] = self.trans[j, k]
        out.update({"null_" + name: math.nan if getattr(self.null, name) is None
                    else getattr(self.null, name) for name in Null._names()})
        if self.rates is not None:
            out["rate_null_signal"], out["rate_signal_null"] = self.rates
        out["components"] = len(self.signal)
        for k in range(max(len(self.signal), components or 0)):
            c = self.signal[k] if k < len(self.signal) else None
            for name in Component._names():
                out[f"{name}_{k + 1}"] = getattr(c, name) if c is not None else math.nan
        return out


class SeriesFit(Record):
    """One series' share of the fit: its parameters and the fit (its own, or the shared or
    pooled one) that it belongs to."""
    __slots__ = {
        "label": "the series' label (None for the one series of a fit without labels)",
        "steps": "the number of steps fitted",
        "rejected": "the number of its steps rejected (study-wide decisions at level q)",
        "largest_lfdr_rejected": "the largest lfdr among its rejected steps (NaN when none)",
        "params": "Params: the fitted parameters it takes",
        "loglik": "its own log-likelihood under params (its contribution to the study's)",
        "bic": "the BIC of the fit it belongs to: its own fit, the pool of short series, or "
               "under the shared model the shared fit (the same for every series)",
        "iterations": "EM iterations of the fit it belongs to",
        "e_steps": "E-steps (passes over the data) of the fit it belongs to, over every model "
                   "it tried",
        "converged": "whether that fit converged (False: it stopped at max_iter)",
        "notes": "list of str: the engine's notes on its fit (no convergence, no evidence of "
                 "signal, a null that is not N(0, 1), a parameter on its bound, pooled with "
                 "other short series, ...)",
        "no_signal_bic": "the BIC of the no-signal model (every step null) fitted to the same "
                         "steps; equal to bic when it won (params.signal is then empty)",
        "null_check": "under the theoretical null: the Null that the same model refitted with "
                      "the empirical null estimates (the check behind the note that the "
                      "z-values do not look N(0, 1)); None under the empirical null",
        "null_check_bic": "under the theoretical null: the BIC of that refit (the note is made "
                          "when it is below bic and null_check differs materially from "
                          "N(0, 1)); None under the empirical null",
    }


class FitResult(Record):
    """The result of quorvel.fit: per step (in input order) lfdr, qvalue and reject; the study's
    totals; and per series (in series order: the order of first appearance of each label) the
    labels, parameters and fits. to_frame() gives the steps as a DataFrame with the input's
    index, series_table() the series."""
    __slots__ = {
        "lfdr": "(n,) array: the local false discovery rate of every step, input order (NaN for "
                "rows left out by missing='drop')",
        "qvalue": "(n,) array: the q-value of every step, study-wide (NaN for rows left out)",
        "reject": "(n,) bool array: the decisions, qvalue <= q (False for rows left out)",
        "rejected": "int: the number of steps rejected",
        "largest_lfdr_rejected": "the largest lfdr among the rejected steps (NaN when none)",
        "loglik": "the fit's log-likelihood, summed over series in series order",
        "bic": "the fit's BIC: under the shared model the one fit's; per series the sum over "
               "the fits (each series fitted alone, and the fit of the short series once)",
        "iterations": "int: the most EM iterations of any fit (each series' own are in fits)",
        "e_steps": "int: the most E-steps (passes over the data) of any fit",
        "converged": "bool: every fit converged",
        "notes": "list of str: every note of every series, as 'series LABEL: text' (the text "
                 "alone for a fit without labels)",
        "series": "list: the series' labels in series order ([None] without labels)",
        "fits": "list of SeriesFit, in series order",
        "params": "list of Params, in series order (fits[s].params)",
        "_index": "",
        "_series_column": "",
    }

    def __repr__(self):
        return (f"FitResult(steps={self.lfdr.size}, series={len(self.series)}, "
                f"rejected={self.rejected}, loglik={self.loglik!r}, bic={self.bic!r}, "
                f"iterations={self.iterations}, e_steps={self.e_steps}, "
                f"converged={self.converged})")

    def to_frame(self):
        """The steps as a pandas DataFrame with the input's index (the DataFrame's, or that of
        the pandas Series given as z; else 0 .. n-1): the series column first when the labels
        were given as a column or a pandas Series (under its name), then lfdr, qvalue and
        reject. A series column named lfdr, qvalue or reject is refused (ValueError)."""
        import pandas as pd
        index = self._index if self._index is not None else pd.RangeIndex(self.lfdr.size)
        columns = {}
        if self._series_column is not None:
            name, values = self._series_column
            if isinstance(name, str) and name in ("lfdr", "qvalue", "reject"):
                raise ValueError(f"to_frame: the series column is named {name!r}, as one of the "
                                 "result's columns (lfdr, qvalue, reject); rename it before "
                                 "fitting (df.rename(columns=...))")
            columns[name] = values.array if hasattr(values, "array") else values
        columns.update(lfdr=self.lfdr, qvalue=self.qvalue, reject=self.reject)
        return pd.DataFrame(columns, index=index, copy=False)

    def series_table(self):
        """The series as a pandas DataFrame, one row per series in series order: label, steps,
        rejected, largest_lfdr_rejected, the parameters flattened (Params.flat: init_null,
        init_signal, trans_<from>_<to>, null_mean, null_sd, components, weight_k, mean_k,
        sd_k for k = 1 .. the most components of any series, NaN beyond a series' own), loglik,
        bic, iterations, e_steps, converged and notes (joined with '; ')."""
        import pandas as pd
        most = max((len(f.params.signal) for f in self.fits), default=0)
        rows = []
        for f in self.fits:
            row = {"label": f.label, "steps": f.steps, "rejected": f.rejected,
                   "largest_lfdr_rejected": f.largest_lfdr_rejected}
            row.update(f.params.flat(most))
            row.update(loglik=f.loglik, bic=f.bic, iterations=f.iterations,
                       e_steps=f.e_steps, converged=f.converged, notes="; ".join(f.notes))
            rows.append(row)
        return pd.DataFrame(rows, columns=list(rows[0]) if rows else None)


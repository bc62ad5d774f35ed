% quorvel_fit.Rd: help page of the whole fit (EM, lfdr, q-values, LIS decisions).
\name{quorvel_fit}
\alias{quorvel_fit}
\alias{quorvel}
\title{Local False Discovery Rates of z-Values Along Series}
\description{
  Fits a two-state hidden Markov model to z-values along one or many series by EM: state
  \dQuote{null} has an estimated density (a Student t whose centre follows the previous
  z-value) or N(0, 1), state \dQuote{signal} a mixture of normals, or no signal at all when
  the no-signal model has the lower BIC. Gives the local false discovery rate (lfdr) of every step, its q-value
  and the discoveries of the LIS procedure at level \code{q}, taken over all steps of all series
  together, so that the FDR is controlled study-wide.
}
\usage{
quorvel_fit(z = NULL, series = NULL, position = NULL, null = "empirical", components = 2,
            model = "shared", q = 0.1, threads = NULL, tol = 1e-8, max_iter = 500,
            p = NULL, sign = NULL, beta = NULL, se = NULL, odds_ratio = NULL,
            data = NULL, missing = "error", progress = interactive(), accelerate = TRUE,
            spacing = "steps")
}
\arguments{
  \item{z}{a numeric vector of z-values, all finite. If every value lies in [0, 1] a warning
    asks whether they are p-values, which go in \code{p} with \code{sign}.}
  \item{p, sign, beta, se, odds_ratio}{instead of \code{z}, summary statistics that are
    converted to z-values as \code{\link{quorvel_z_from_p}}, \code{\link{quorvel_z_from_beta}}
    and \code{\link{quorvel_z_from_or}} convert them: two-sided p-values \code{p} with
    \code{sign} (an effect whose sign is that of z: beta, log odds ratio, +1/-1) or with
    \code{odds_ratio}; or an effect \code{beta} with its standard error \code{se}; or
    \code{odds_ratio} with \code{se}, the standard error of its log. Exactly one of these pairs,
    or \code{z}.}
  \item{series}{\code{NULL} (one series) or a vector of labels of any atomic type (character,
    factor, numbers), one per z-value, no \code{NA}: each distinct label is one series.
    Series are numbered in order of first appearance, which is the order of every sum over
    series; rows of different series may be interleaved. Results are named by the labels as
    \code{as.character} writes them, except that numbers it writes alike (0.3 and 0.1 + 0.2)
    get the digits that tell them apart (\code{"0.3"}, \code{"0.30000000000000004"}).}
  \item{position}{\code{NULL} or a numeric vector, one finite value per z-value: within a
    series the steps are ordered by position (ties keep input order); without it they are
    taken in input order. Results are always in input order. A double tells integers apart
    only up to 2^53: larger integer positions (nanosecond timestamps) are given as
    \code{bit64::integer64} (package \pkg{bit64}, when installed) or as character strings of
    integers, which are ordered exactly as 64-bit integers. Doubles at or beyond 2^53 that
    are equal within a series are refused, as they may stand for distinct integers.}
  \item{null}{\code{"empirical"} (the default: a location-scale Student t with df degrees of
    freedom, 2 to 1000, whose centre given the previous z-value of the series is
    mean + rho (z[t-1] - mean) with scale sd sqrt(1 - rho^2) where the step before is null,
    and mean with scale sd where it is signal or there is none; all four estimated) or
    \code{"theoretical"} (N(0, 1), steps independent given the states; the fit is then
    checked against the empirical null, and a warning says when the z-values contradict
    N(0, 1)).}
  \item{components}{the number of normal components of the signal density, 1 to 10, or
    \code{"auto"} (also 0) to choose 1 to 5 by BIC (per series under the per-series model).
    The no-signal model competes with them by BIC in every fit: when it wins, every lfdr is
    1, nothing is rejected and a warning says so. Each component's sd is at least half the
    null's.}
  \item{model}{\code{"shared"} (the default): one set of parameters for all series (a
    one-step series adds its one z-value under the initial distribution);
    \code{"per-series"}: each series its own parameters (series too short to be fitted alone,
    down to a single step, are fitted together, and the fit carries a note).}
  \item{q}{the FDR level of the decisions, in (0, 1).}
  \item{threads}{\code{NULL} or 0 (the cores this process may use) or the number of worker
    threads, 1 to 1024; the results are the same bits for every number.}
  \item{tol}{EM stops when the log-likelihood changes by at most \code{tol}, relatively; in
    (0, 0.01].}
  \item{max_iter}{at most this many EM iterations per fit, 1 to 1000000.}
  \item{data}{\code{NULL}, or a data frame (or a list of columns): then \code{z},
    \code{series}, \code{position}, \code{p}, \code{sign}, \code{beta}, \code{se} and
    \code{odds_ratio} are the names of its columns (one string each), e.g.
    \code{quorvel_fit(data = df, z = "z", series = "chrom", position = "pos")}. The fit is the
    one of the columns given as vectors, bit for bit; \code{as.data.frame} of it has the
    data's row names.}
  \item{missing}{\code{"error"} (the default): an \code{NA} (or \code{NaN}) among the values
    the z-values are made of (\code{z}, or \code{p}, \code{sign}, \code{beta}, \code{se},
    \code{odds_ratio}) is an error naming the first. \code{"drop"}: those rows are left out
    of the fit, as \code{quorvel-lfdr --missing drop} leaves them out (the same bits); their
    \code{lfdr} and \code{qvalue} are \code{NA} and \code{reject} is \code{FALSE}, their
    \code{position} may be \code{NA}, and a series left without rows is no series of the fit.
    (Not \code{na.action}: the results always have one element per input row, as
    \code{na.exclude} would give them, and the word is the one of every front end.)}
  \item{progress}{\code{TRUE} (the default in an interactive session) draws a
    \code{\link[utils]{txtProgressBar}} once a fit has run for a second: the series fitted
    (per-series model) or the EM iterations of at most \code{max_iter} (shared model), as the
    engine reports them. A fit of one series shows none. Interrupts work as without it.}
  \item{accelerate}{\code{TRUE} (the default): EM accelerated by extrapolation, its accepted
    points monotone (a third of plain EM's E-steps where plain EM crawls, some four fifths
    where it converges in a few dozen); \code{FALSE}: plain EM, one EM step per iteration.}
  \item{spacing}{\code{"steps"} (the default: one chance of switching state per step) or
    \code{"position"} (needs \code{position}): the hidden state follows a continuous-time
    chain along the positions, so that neighbours far apart depend less; each series'
    \code{params} then hold \code{rates} (per position unit, null to signal and back) and
    \code{mean_runs} (the mean null and signal run lengths in position units), and
    \code{trans} is the move over the median gap.}
}
\details{
  The arguments are converted before the fit, each with an error naming it (and the first
  offending element): \code{z} and \code{position} must be double or integer vectors (logical,
  complex, character, factors and classed objects such as dates are refused; \code{position}
  may also be character strings of integers or \code{bit64::integer64}) of one length;
  \code{series} a vector of that length without \code{NA}; \code{null} and \code{model} one
  of their words, the other options one number each. The engine then checks the values, with
  its messages: the options against its ranges (the ones above, which every front end
  enforces alike), \code{z} finite with |z| <= 1e100, \code{position} finite, and every series
  long enough and with spread to identify the model. Every error is a condition of class
  \code{quorvel_error} with fields \code{code} (\code{"input"}, \code{"model"},
  \code{"numeric"} or \code{"memory"}), \code{index} (the 1-based offending step, or
  \code{NA}) and \code{series} (its label, or \code{NULL}); engine errors carry the engine's
  message.

  The arithmetic is the engine's, in its fixed order: on the same input and options the lfdr
  and q-values are the same doubles, bit for bit, as those of the command-line program
  \code{quorvel-lfdr} and of the Python package, on every machine and for every thread count.
  An interrupt (Ctrl-C, a front end's stop button) stops a running fit within a fraction of a
  second: the engine asks R for interrupts while it runs and stops its threads, and
  \code{quorvel_fit} signals R's \code{interrupt} condition, returning nothing.
}
\value{
  An object of class \code{quorvel_fit}: a list whose fields are named as the same things are
  in the JSON of \code{quorvel-lfdr --params} and in Python's \code{FitResult}, with methods \code{print} (a few
  lines), \code{summary} (the series table), \code{as.data.frame} (one row per step),
  \code{coef} (the parameters) and \code{plot}; see \code{\link{quorvel_fit-methods}}.
  \item{lfdr, qvalue, reject}{per step, in input order: the lfdr, the q-value and the
    decision (logical, \code{qvalue <= q}); \code{NA}, \code{NA} and \code{FALSE} for rows
    left out by \code{missing = "drop"}.}
  \item{rejected}{the number of rejected steps (an integer).}
  \item{largest_lfdr_rejected}{the largest lfdr among the rejected steps (\code{NA} when
    none).}
  \item{loglik}{the log-likelihood of the fit, summed over the series in series order (under
    the shared model, the shared fit's).}
  \item{bic}{the fit's BIC: under the shared model the one fit's, under the per-series model
    the sum over its fits, each once (a pool of short series is one fit).}
  \item{iterations}{the most EM iterations of any fit (an integer; each series' are in the
    series table).}
  \item{e_steps}{the most E-steps (passes over the data) of any fit, over every model it
    tried (each series' are in the series table).}
  \item{converged}{\code{TRUE} when every fit converged.}
  \item{notes}{the engine's notes on the fits, a character vector of
    \dQuote{series LABEL: text}.}
  \item{series}{a data frame, one row per series in series order: \code{label},
    \code{steps}, \code{rejected} (integer), \code{largest_lfdr_rejected}, \code{components},
    \code{iterations}, \code{e_steps} and \code{converged} of the fit it belongs to, \code{loglik} (the
    series' own contribution), \code{bic} (of the fit the series belongs to: under the shared
    model every series shows the shared fit's BIC; a pooled short series the pool's) and
    \code{notes} (joined by \dQuote{; }, \code{""} if none).}
  \item{params}{per series (named by label), a list of \code{init} (the initial probabilities
    of null and signal), \code{trans} (2x2 transition matrix, rows the state moved from),
    \code{null} (\code{c(mean = , sd = )}, and \code{df} and \code{rho} under the empirical
    null), \code{components}, \code{signal} (a data frame of the components' \code{weight},
    \code{mean} and \code{sd}) and \code{notes} (a character vector); with
    \code{spacing = "position"} also \code{rates} and \code{mean_runs}. Under the shared model
    every series has the same parameters.}
  \item{options}{the model, null, components, q, tol, max_iter and accelerate of the fit.}
  \item{z, position, step_series, dropped, row_names}{what the methods draw and label: the
    z-values fitted (\code{NA} where left out), the positions, the series of every step (a
    factor of the labels in series order), the rows left out, the data's row names.}
  The series data frame also holds \code{no_signal_bic} (the BIC of the no-signal model on the
  same steps) and, under the theoretical null, the empirical null's check
  (\code{null_check_mean}, \code{_sd}, \code{_df}, \code{_rho} and \code{null_check_bic};
  \code{NA} otherwise).
  A warning lists the series whose notes question the fit (no convergence, no evidence of
  signal, a null that is not N(0, 1), z-values that contradict the theoretical null, a
  degenerate chain, a lost component, a parameter on its bound, every step rejected); an initial probability on
  its bound and a pooled short series are noted in the data only.
}
\seealso{\code{\link{quorvel_fit-methods}}, \code{\link{quorvel_forward_backward}},
  \code{\link{quorvel_lis}}}
\examples{
set.seed(3)
z <- c(rnorm(300), rnorm(60, 3), rnorm(300))
fit <- quorvel_fit(z, threads = 1)
fit
head(as.data.frame(fit))
fit$params[[1]]$trans
fit$rejected

# two series, interleaved, from a data frame
df <- data.frame(chrom = rep(c("chr1", "chr2"), each = length(z)), pos = seq_len(2 * length(z)),
                 z = c(z, rev(z)))
df$z[c(5, 400)] <- NA
two <- quorvel_fit(data = df, z = "z", series = "chrom", position = "pos", missing = "drop",
                   threads = 1)
summary(two)
coef(two)

# from p-values and the signs of the effects
pz <- quorvel_fit(p = 2 * pnorm(-abs(z)), sign = z, threads = 1)
pz$rejected
}

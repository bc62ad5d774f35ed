% quorvel_fit-methods.Rd: help page of the methods of a fit (print, summary, as.data.frame, coef, plot).
\name{quorvel_fit-methods}
\alias{quorvel_fit-methods}
\alias{print.quorvel_fit}
\alias{summary.quorvel_fit}
\alias{print.summary.quorvel_fit}
\alias{as.data.frame.quorvel_fit}
\alias{coef.quorvel_fit}
\alias{plot.quorvel_fit}
\title{Methods of a quorvel_fit: Print, Summary, Data Frame, Parameters, Plots}
\description{
  What \code{\link{quorvel_fit}} returned, shown: \code{print} in a few lines, \code{summary}
  as the table of the series, \code{as.data.frame} one row per step, \code{coef} the fitted
  parameters, \code{plot} the study plot and the histogram of the z-values with the fitted
  densities.
}
\usage{
\method{print}{quorvel_fit}(x, digits = 4, ...)
\method{summary}{quorvel_fit}(object, ...)
\method{print}{summary.quorvel_fit}(x, digits = 4, ...)
\method{as.data.frame}{quorvel_fit}(x, row.names = NULL, optional = FALSE, ...)
\method{coef}{quorvel_fit}(object, series = NULL, ...)
\method{plot}{quorvel_fit}(x, which = c(1L, 2L), y = c("lfdr", "z"), cap = 16,
     ask = prod(graphics::par("mfcol")) < length(which) && grDevices::dev.interactive(), ...)
}
\arguments{
  \item{x, object}{a \code{quorvel_fit} (for \code{print.summary.quorvel_fit}, its summary).}
  \item{digits}{significant digits of the numbers printed.}
  \item{row.names}{\code{NULL} (the row names of \code{quorvel_fit}'s \code{data}, else
    1, 2, ...) or the row names to give.}
  \item{optional}{passed to \code{\link{as.data.frame}}.}
  \item{series}{\code{NULL} (every series) or one series label: its parameters as a named
    vector.}
  \item{which}{1: the study plot; 2: the histogram; both by default (with \code{ask} a new
    page is asked for between them).}
  \item{y}{what the study plot draws along the steps: \code{"lfdr"} (as -log10 lfdr) or
    \code{"z"}.}
  \item{cap}{values beyond it (-log10 lfdr above \code{cap}, lfdr 0 among them, or |z|) are
    drawn at \code{cap} as triangles.}
  \item{ask}{whether to ask before each new page.}
  \item{...}{for \code{print.summary.quorvel_fit}, passed to \code{print.data.frame}; for
    \code{plot}, graphical parameters passed to \code{plot}; otherwise unused.}
}
\details{
  \code{print} gives the number of series and steps (and of rows left out by
  \code{missing = "drop"}), the rejections at \code{q} with the largest lfdr rejected, the
  model with its components, log-likelihood, BIC and iterations, the null (its fitted mean and
  sd, their range over the series), and the first notes; never the per-step values.

  \code{summary} returns an object of class \code{summary.quorvel_fit}: the series table
  \code{series} (as \code{fit$series}: label, steps, rejected, largest lfdr rejected,
  components, iterations, converged, log-likelihood, BIC, notes) and the study's totals; its
  \code{print} method prints the totals and the table.

  \code{as.data.frame} gives one row per input row, in input order: \code{series} (the
  label, as text; only when the fit had series), \code{lfdr}, \code{qvalue} and
  \code{reject}, so that \code{cbind(data, as.data.frame(fit))} lines up with the data.

  \code{coef} gives, for one series, a named vector \code{init.null}, \code{init.signal},
  \code{trans.null.null}, \code{trans.null.signal}, \code{trans.signal.null},
  \code{trans.signal.signal}, the null's fields \code{null.mean}, \code{null.sd}, then
  \code{weight1}, \code{mean1}, \code{sd1}, \code{weight2}, ... of the signal's components;
  for a fit of several series (and no \code{series} given) a matrix of those columns with one
  row per series, named by label, \code{NA} beyond a series' components.

  \code{plot}, in base graphics. The study plot: every step's -log10 lfdr (or z) along the
  series, laid side by side in series order, each over an equal width, its steps by position
  (or in input order), labelled below; rejected steps in red, the others in two greys by
  series; with \code{y = "lfdr"} a dashed line at the largest lfdr rejected, labelled with
  its value and \code{q}. The histogram: the z-values with the fitted null and signal
  densities and their sum, each series' densities weighted by its share of the steps and by
  its mean lfdr (the expected share of its null steps).
}
\value{
  \code{print} and \code{plot}: \code{x}, invisibly. \code{summary}: a
  \code{summary.quorvel_fit}. \code{as.data.frame}: a data frame. \code{coef}: a named numeric
  vector or a matrix.
}
\seealso{\code{\link{quorvel_fit}}}
\examples{
set.seed(3)
z <- c(rnorm(300), rnorm(60, 3), rnorm(300), rnorm(200), rnorm(40, -3), rnorm(200))
fit <- quorvel_fit(z, series = rep(c("chr1", "chr2"), c(660, 440)), threads = 1)
fit
summary(fit)
head(as.data.frame(fit))
coef(fit)
coef(fit, series = "chr2")
plot(fit, which = 1)
plot(fit, which = 2)
}

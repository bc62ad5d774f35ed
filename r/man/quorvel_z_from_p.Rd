% quorvel_z_from_p.Rd: help page of the z-values from p-values, effects and standard errors.
\name{quorvel_z_from_p}
\alias{quorvel_z_from_p}
\alias{quorvel_z_from_beta}
\alias{quorvel_z_from_or}
\title{z-Values from p-Values, Effects and Standard Errors}
\description{
  The z-values that \code{\link{quorvel_fit}} takes, from the summary statistics association
  tables give: a two-sided p-value with the sign of the effect, an effect over its standard
  error, or an odds ratio over the standard error of its log.
}
\usage{
quorvel_z_from_p(p, sign = NULL, odds_ratio = NULL)
quorvel_z_from_beta(beta, se)
quorvel_z_from_or(odds_ratio, se)
}
\arguments{
  \item{p}{two-sided p-values, each in (0, 1].}
  \item{sign}{an effect whose sign is that of each z: a regression coefficient, a log odds
    ratio, a z-value, or +1 and -1. Give either \code{sign} or \code{odds_ratio}.}
  \item{odds_ratio}{odds (or risk, hazard) ratios, each finite and > 0: with \code{p}, the side
    of 1 gives the sign; with \code{se}, z = log(odds_ratio) / se.}
  \item{beta}{effects on an additive scale, each finite.}
  \item{se}{their standard errors (of log(odds_ratio) for a ratio), each finite and > 0.}
}
\details{
  \code{quorvel_z_from_p} gives z = s * qnorm(p / 2, lower.tail = FALSE), s = +1 or -1 the sign
  of the effect, computed by the engine without cancellation from p itself (Wichura's
  algorithm AS 241 with the engine's own logarithm), within a few units in the last place of the
  exact quantile for every p down to the smallest positive double (p = 5e-324 gives |z| =
  38.485); p = 1 gives z = 0. \code{quorvel_z_from_beta} is one division, beta / se;
  \code{quorvel_z_from_or} log(odds_ratio) / se. The arithmetic is the engine's, the same bits
  as the command-line program's \code{--p} with \code{--sign} (or \code{--or}), \code{--beta}
  with \code{--se} and \code{--or} with \code{--se}, and the Python package's
  \code{quorvel.z_from_p}, \code{z_from_beta} and \code{z_from_or}.

  The two arguments are numeric vectors of one length (one of length 1 is recycled). The engine
  refuses, as an error of class \code{quorvel_error} naming the first offending element: a
  p-value that is \code{NA} or outside (0, 1] (a p-value of 0 has underflowed and lost its z: use
  the effect and its standard error), an effect that is not finite, a ratio that is not > 0, a
  standard error that is not finite and > 0, |z| beyond 1e100, and an effect of exactly 0 (a
  ratio of exactly 1) with p < 1, whose z has no known sign.
}
\value{A numeric vector of z-values, with the names of the first argument.}
\seealso{\code{\link{quorvel_fit}}, which takes these arguments in place of \code{z}.}
\examples{
quorvel_z_from_p(c(0.05, 1e-300, 1), sign = c(-0.2, 1.3, 0.4))
quorvel_z_from_p(0.01, odds_ratio = 0.8)
quorvel_z_from_beta(c(0.12, -0.05), c(0.03, 0.02))
quorvel_z_from_or(c(1.25, 0.9), c(0.05, 0.04))
}

% quorvel_lis.Rd: help page of the LIS decisions.
\name{quorvel_lis}
\alias{quorvel_lis}
\title{Discoveries of the LIS Procedure}
\description{
  Rejects the steps with the smallest local false discovery rates, as many as keep their mean
  at or below \code{q}.
}
\usage{
quorvel_lis(lfdr, q)
}
\arguments{
  \item{lfdr}{a numeric vector of local false discovery rates, each in [0, 1] (NA and NaN are
    refused).}
  \item{q}{the FDR level, one number in (0, 1) (the engine checks both arguments).}
}
\details{
  The decisions are the engine's: the q-value of a step is the running mean of the sorted lfdr
  made non-decreasing from the top (tied lfdr share one q-value), and a step is rejected when
  its q-value is at most \code{q}, exactly as in \code{\link{quorvel_fit}}.
}
\value{A logical vector, \code{TRUE} for the rejected steps.}
\seealso{\code{\link{quorvel_fit}}, which gives q-values too.}
\examples{
quorvel_lis(c(0.5, 0.01, 0.2, 0.02, 0.9, 0.15), q = 0.1)
}

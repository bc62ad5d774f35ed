% quorvel_forward_backward.Rd: help page of the complete forward-backward pass.
\name{quorvel_forward_backward}
\alias{quorvel_forward_backward}
\title{Complete Forward-Backward Pass of a Two-State Hidden Markov Chain}
\description{
  Runs the scaled forward and backward recursions, the local false discovery rate of every
  step and the posterior probabilities of every state and pair of states, for given densities,
  transition probabilities and initial probabilities.
}
\usage{
quorvel_forward_backward(f0, f1, trans, init)
}
\arguments{
  \item{f0, f1}{numeric vectors of equal length n (1 to 2^31 - 1): the density of each step's
    observation under state 1 (null) and state 2 (signal).}
  \item{trans}{a 2x2 matrix (the same for every move) or a 2x2x(n-1) array;
    \code{trans[j, k, t]} is the probability of moving from state j at step t to state k at
    step t + 1.}
  \item{init}{the two initial state probabilities.}
}
\details{
  Converted before the pass, each with an error that names the argument: \code{f0},
  \code{f1}, \code{init} and \code{trans} must be double or integer (logical, complex,
  character, factors and classed objects such as dates are refused); \code{f0} and \code{f1}
  plain vectors of one length n >= 1, \code{trans} of the shape above, \code{init} two values.
  The engine then checks the values, with its messages (which count steps, moves and states
  from 0; the error's \code{index} and the message's \dQuote{element} are in R's numbering):
  every density finite and >= 0 (\code{NA}, \code{NaN} and \code{Inf} are refused, as in the
  Python package); every value of \code{trans} in [0, 1] and every row (the probabilities of
  leaving one state at one step) summing to 1 within 1e-9; \code{init} in [0, 1], summing to
  1 within 1e-9. After the pass, a step that no state can produce (its forward sum is zero, so
  that every later value would be NaN) is an error too, and so is any other value that is not
  finite (finite densities too extreme for double arithmetic can underflow a quotient to NaN or
  overflow a backward value): a result holds finite values only.

  The arithmetic is the library's, in its fixed order: the results are the same bits as those
  of the Python package and of the C library on every machine.
}
\value{
  A list: \code{alpha} and \code{beta} (n x 2 matrices of the scaled forward and backward
  values), \code{scale} (n scale factors), \code{lfdr} (n local false discovery rates),
  \code{gamma} ((n-1) x 2 posterior state probabilities of steps 1 to n-1), \code{xi} (a 2x2x(n-1)
  array of pair probabilities in the layout of \code{trans}) and \code{loglik} (the
  log-likelihood of the series).
}
\seealso{\code{\link{quorvel_fit}}, \code{\link{quorvel_lis}}}
\examples{
f0 <- c(.4, .3, .05, .1); f1 <- c(.1, .2, .35, .3)
res <- quorvel_forward_backward(f0, f1, matrix(c(.9, .2, .1, .8), 2), init = c(.5, .5))
res$lfdr
res$loglik
}

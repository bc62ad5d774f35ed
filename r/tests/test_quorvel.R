# Tests of the installed R package: the pass against a plain R pass in the library's own rounding
# order (bit for bit), the fit, the refusal cases and the LIS decisions. Run by R CMD check, and
# by ctest (bindings.r) against a package installed into a temporary library.
library(quorvel)

passed <- 0L
failed <- 0L
check <- function(name, ok) {
  if (isTRUE(ok)) {
    passed <<- passed + 1L
  } else {
    failed <<- failed + 1L
    cat("FAILED:", name, "\n")
  }
}
same_bits <- function(x, y) identical(x, y, num.eq = FALSE)

# The textbook pass written out in plain R, each operation in the order the library documents
# (include/quorvel.h): R rounds every +, * and / on its own, so the bits must agree exactly.
plain_pass <- function(f0, f1, tr, init) {
  n <- length(f0)
  T <- function(t, j, k) tr[4 * (t - 1) + j + 2 * k + 1]  # move t -> t + 1, t = 1 .. n-1
  a0 <- a1 <- b0 <- b1 <- scale <- numeric(n)
  u0 <- init[1] * f0[1]
  u1 <- init[2] * f1[1]
  scale[1] <- 1 / (u0 + u1)
  a0[1] <- u0 * scale[1]
  a1[1] <- u1 * scale[1]
  for (t in seq_len(n - 1) + 1) {
    p <- a0[t - 1]
    q <- a1[t - 1]
    v0 <- (T(t - 1, 0, 0) * p + q * T(t - 1, 1, 0)) * f0[t]
    v1 <- (p * T(t - 1, 0, 1) + q * T(t - 1, 1, 1)) * f1[t]
    m <- 1 / (v1 + v0)
    scale[t] <- m
    a0[t] <- m * v0
    a1[t] <- v1 * m
  }
  b0[n] <- b1[n] <- 1
  for (t in rev(seq_len(n - 1))) {
    b0[t] <- (T(t, 0, 0) * f0[t + 1] * b0[t + 1] + T(t, 0, 1) * f1[t + 1] * b1[t + 1]) * scale[t]
    b1[t] <- (T(t, 1, 0) * f0[t + 1] * b0[t + 1] + T(t, 1, 1) * f1[t + 1] * b1[t + 1]) * scale[t]
  }
  x <- a0 * b0
  y <- a1 * b1
  lfdr <- x / (y + x)
  gamma <- matrix(0, max(n - 1, 0), 2)
  xi <- numeric(4 * (n - 1))
  for (t in seq_len(n - 1)) {
    e <- c(1 * f0[t + 1] + 0 * f1[t + 1], 0 * f0[t + 1] + 1 * f1[t + 1])
    a <- c(a0[t], a1[t])
    b <- c(b0[t + 1], b1[t + 1])
    w <- numeric(4)
    for (j in 0:1) for (k in 0:1) w[j + 2 * k + 1] <- a[j + 1] * T(t, j, k) * e[k + 1] * b[k + 1]
    S <- 0 + w[1] + w[3] + w[2] + w[4]  # w(0,0) + w(0,1) + w(1,0) + w(1,1)
    xi[4 * (t - 1) + 1:4] <- w / S
    gamma[t, ] <- c((0 + xi[4 * (t - 1) + 1]) + xi[4 * (t - 1) + 3],
                    (0 + xi[4 * (t - 1) + 2]) + xi[4 * (t - 1) + 4])
  }
  ll <- 0
  for (t in seq_len(n)) ll <- ll + log(scale[t])
  list(alpha = cbind(a0, a1, deparse.level = 0), beta = cbind(b0, b1, deparse.level = 0),
       scale = scale, lfdr = lfdr, gamma = gamma, xi = array(xi, c(2, 2, n - 1)), loglik = -ll)
}

# A series laced with the values the pass must take: zero, -0 and subnormal densities (of one
# state at a time, so that every step stays possible), huge densities, transitions of exactly
# 0 and 1, and long stretches of plain simulated data in between.
laced <- function(n, seed) {
  set.seed(seed)
  z <- rnorm(n) + 2.5 * (runif(n) < 0.2)
  f0 <- dnorm(z)
  f1 <- dnorm(z, 2.5)
  p01 <- 0.02 + 0.1 * runif(n - 1)
  p10 <- 0.1 + 0.3 * runif(n - 1)
  at <- sample(2:(n - 1), 40)
  f0[at[1:8]] <- 0
  f1[at[9:16]] <- -0
  f0[at[17:24]] <- 5e-324 * (1:8)
  f1[at[25:32]] <- 2.2e-308 / (1:8)
  f0[at[33:36]] <- 1e300
  f1[at[37:40]] <- 1e300
  p01[at[1:4]] <- 0  # a state-0 step stays in state 0 ...
  p10[at[9:12]] <- 1 # ... a step in state 1 surely leaves it
  tr <- array(0, c(2, 2, n - 1))
  tr[1, 1, ] <- 1 - p01
  tr[1, 2, ] <- p01
  tr[2, 1, ] <- p10
  tr[2, 2, ] <- 1 - p10
  list(f0 = f0, f1 = f1, trans = tr)
}

for (case in list(list(n = 3000, seed = 1), list(n = 200, seed = 2))) {
  s <- laced(case$n, case$seed)
  r <- quorvel_forward_backward(s$f0, s$f1, s$trans, c(0.8, 0.2))
  p <- plain_pass(s$f0, s$f1, as.double(s$trans), c(0.8, 0.2))
  for (part in names(p))
    check(sprintf("pass n=%d: %s bit for bit with the plain pass", case$n, part),
          same_bits(as.vector(r[[part]]), as.vector(p[[part]])))
}
check("shapes", identical(dim(r$alpha), c(200L, 2L)) && identical(dim(r$gamma), c(199L, 2L)) &&
        identical(dim(r$xi), c(2L, 2L, 199L)))

# trans[j, k, t] from j to k: state 1 stays with 0.9, state 2 moves to state 1 with 0.2.
m <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
one <- quorvel_forward_backward(c(1, 1), c(1, 1), m, c(1, 0))
check("asymmetric matrix layout", identical(one$alpha[2, ], c(0.9, 0.1)))
s <- laced(50, 3)
hom <- quorvel_forward_backward(s$f0, s$f1, m, c(0.5, 0.5))
arr <- quorvel_forward_backward(s$f0, s$f1, array(m, c(2, 2, 49)), c(0.5, 0.5))
check("one matrix gives the bits of the array that repeats it", same_bits(hom, arr))
check("integer densities", same_bits(quorvel_forward_backward(1:3, 3:1, m, c(0.5, 0.5)),
                                     quorvel_forward_backward(c(1, 2, 3), c(3, 2, 1), m, c(0.5, 0.5))))
single <- quorvel_forward_backward(0.3, 0.1, m, c(0.5, 0.5))
check("one step", same_bits(single, plain_pass(0.3, 0.1, numeric(0), c(0.5, 0.5))) && nrow(single$gamma) == 0L &&
        identical(dim(single$xi), c(2L, 2L, 0L)))

# Refusals: each call must fail with a quorvel_error whose message matches.
tr3 <- array(m, c(2, 2, 3))
tr3_bad <- tr3
tr3_bad[2, , 2] <- c(0.3, 0.8)
refusals <- list(
  list("lengths", quote(quorvel_forward_backward(1:4, 1:5, m, c(.5, .5))), "differ in length"),
  list("empty", quote(quorvel_forward_backward(numeric(0), numeric(0), m, c(.5, .5))), "at least one"),
  list("trans shape", quote(quorvel_forward_backward(1:4, 1:4, array(.5, c(2, 2, 5)), c(.5, .5))), "2x2x3 array"),
  list("trans vector", quote(quorvel_forward_backward(1:4, 1:4, rep(.5, 12), c(.5, .5))), "vector of length 12"),
  list("trans row sums to 1.1", quote(quorvel_forward_backward(1:4, 1:4, matrix(c(.9, .2, .2, .8), 2), c(.5, .5))),
       "row 1 of trans sums to 1.1"),
  list("trans row of one move", quote(quorvel_forward_backward(1:4, 1:4, tr3_bad, c(.5, .5))),
       "row 2 of trans\\[, , 2\\] sums to 1.1"),
  list("trans negative", quote(quorvel_forward_backward(1:4, 1:4, matrix(c(.9, .2, -.1, .8), 2), c(.5, .5))),
       "trans\\[1, 2\\] is -0.1"),
  list("trans NaN", quote(quorvel_forward_backward(1:4, 1:4, matrix(c(NaN, .2, .1, .8), 2), c(.5, .5))),
       "trans\\[1, 1\\] is NaN"),
  list("trans logical", quote(quorvel_forward_backward(1:2, 1:2, matrix(TRUE, 2, 2), c(.5, .5))), "trans must be numeric"),
  list("negative density", quote(quorvel_forward_backward(c(.3, -.1, .2), c(.1, .2, .3), m, c(.5, .5))),
       "f0\\[2\\] is -0.1: densities must be finite and >= 0"),
  list("NaN density", quote(quorvel_forward_backward(c(.3, .1, .2), c(.1, NaN, .3), m, c(.5, .5))), "f1\\[2\\] is NaN"),
  list("NA density", quote(quorvel_forward_backward(c(.3, NA, .2), c(.1, .2, .3), m, c(.5, .5))), "f0\\[2\\] is NA"),
  list("Inf density", quote(quorvel_forward_backward(c(.3, .1, .2), c(.1, .2, Inf), m, c(.5, .5))), "f1\\[3\\] is Inf"),
  list("f0 logical", quote(quorvel_forward_backward(c(TRUE, FALSE), 1:2, m, c(.5, .5))), "f0 must be a numeric vector, not a logical"),
  list("f0 character", quote(quorvel_forward_backward(c("a", "b"), 1:2, m, c(.5, .5))), "f0 must be a numeric vector"),
  list("f0 factor", quote(quorvel_forward_backward(factor(1:2), 1:2, m, c(.5, .5))), "f0 must be a numeric vector, not a factor"),
  list("f0 complex", quote(quorvel_forward_backward(c(1i, 1), 1:2, m, c(.5, .5))), "f0 must be a numeric vector, not a complex"),
  list("f1 matrix", quote(quorvel_forward_backward(1:4, matrix(1:4, 2), m, c(.5, .5))), "f1 must be a vector"),
  list("init length", quote(quorvel_forward_backward(1:4, 1:4, m, 1)), "two probabilities"),
  list("init sum", quote(quorvel_forward_backward(1:4, 1:4, m, c(.5, .6))), "init sums to 1.1"),
  list("init negative", quote(quorvel_forward_backward(1:4, 1:4, m, c(1.5, -.5))), "init\\[1\\] is 1.5"),
  list("init logical", quote(quorvel_forward_backward(1:4, 1:4, m, c(TRUE, FALSE))), "init must be a numeric vector, not a logical"),
  list("impossible step", quote(quorvel_forward_backward(c(.3, 0, .2), c(.1, 0, .3), m, c(.5, .5))),
       "probability zero at step 2"),
  list("impossible by transitions", quote(quorvel_forward_backward(c(.3, 0, .2), c(0, .2, .3), diag(2), c(1, 0))),
       "probability zero at step 2"),
  list("lis q zero", quote(quorvel_lis(c(.1, .2), 0)), "q must be one number in \\(0, 1\\)"),
  list("lis q vector", quote(quorvel_lis(c(.1, .2), c(.1, .2))), "q must be one number"),
  list("lis NaN", quote(quorvel_lis(c(.1, NaN), .1)), "lfdr\\[2\\] is NaN"),
  list("lis above 1", quote(quorvel_lis(c(.1, 1.5), .1)), "lfdr\\[2\\] is 1.5"),
  list("lis logical", quote(quorvel_lis(c(TRUE, FALSE), .1)), "lfdr must be a numeric vector")
)
within_tol <- quorvel_forward_backward(1:4, 1:4, matrix(c(.9, .2, .1 + 5e-10, .8), 2), c(.5, .5 + 5e-10))
check("sums within the rounding tolerance are accepted", is.list(within_tol))
for (case in refusals) {
  e <- tryCatch({ eval(case[[2]]); NULL }, error = function(e) e)
  ok <- inherits(e, "quorvel_error") && grepl(case[[3]], conditionMessage(e))
  check(paste("refused:", case[[1]]), ok)
  if (!ok) cat("  got:", if (is.null(e)) "no error" else conditionMessage(e), "\n")
  # The error is reported against the user's call, not an internal helper.
  if (inherits(e, "error"))
    check(paste("reported against the call:", case[[1]]),
          identical(conditionCall(e)[[1]], case[[2]][[1]]))
}

lf <- c(0.5, 0.01, 0.2, 0.02, 0.9, 0.15)
check("lis", identical(quorvel_lis(lf, 0.1), c(FALSE, TRUE, TRUE, TRUE, FALSE, TRUE)))
check("lis none", !any(quorvel_lis(lf, 0.005)))

cat(sprintf("%d passed, %d failed\n", passed, failed))
if (failed > 0L) quit(status = 1L)

# Tests of the R binding: agreement with an independent pure-R pass, the layout of trans,
# validation messages and the LIS decisions. Run: Rscript r/tests/test_quorvel.R
args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", args[grep("^--file=", args)])))
source(file.path(here, "..", "quorvel.R"))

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
expect_error <- function(name, expr, pattern) {
  msg <- tryCatch({ expr; NULL }, error = function(e) conditionMessage(e))
  check(name, !is.null(msg) && grepl(pattern, msg))
  if (!is.null(msg) && !grepl(pattern, msg)) cat("  message was:", msg, "\n")
}

simulate <- function(n, seed) {
  set.seed(seed)
  z <- rnorm(n) + 2.5 * (runif(n) < 0.2)
  p01 <- 0.02 + 0.1 * runif(n - 1)
  p10 <- 0.1 + 0.3 * runif(n - 1)
  tr <- array(0, c(2, 2, n - 1))
  tr[1, 1, ] <- 1 - p01
  tr[1, 2, ] <- p01
  tr[2, 1, ] <- p10
  tr[2, 2, ] <- 1 - p10
  list(f0 = dnorm(z), f1 = dnorm(z, 2.5), trans = tr)
}

# Textbook scaled forward-backward in plain R.
plain_pass <- function(f0, f1, tr, init) {
  n <- length(f0)
  f <- cbind(f0, f1)
  a <- matrix(0, n, 2)
  cs <- numeric(n)
  a[1, ] <- init * f[1, ]
  cs[1] <- sum(a[1, ])
  a[1, ] <- a[1, ] / cs[1]
  for (t in 2:n) {
    a[t, ] <- (a[t - 1, ] %*% tr[, , t - 1]) * f[t, ]
    cs[t] <- sum(a[t, ])
    a[t, ] <- a[t, ] / cs[t]
  }
  b <- matrix(1, n, 2)
  for (t in (n - 1):1) b[t, ] <- (tr[, , t] %*% (f[t + 1, ] * b[t + 1, ])) / cs[t + 1]
  g <- a * b
  g <- g / rowSums(g)
  list(gamma = g, loglik = sum(log(cs)))
}

rel <- function(x, y) max(abs(x - y) / pmax(abs(y), 1e-300))

s <- simulate(3000, 1)
r <- quorvel_forward_backward(s$f0, s$f1, s$trans, c(0.8, 0.2))
p <- plain_pass(s$f0, s$f1, s$trans, c(0.8, 0.2))
check("lfdr agrees with a plain pass", rel(r$lfdr, p$gamma[, 1]) < 1e-10)
check("gamma agrees with a plain pass", rel(r$gamma, p$gamma[-3000, ]) < 1e-10)
check("loglik agrees with a plain pass", abs(r$loglik - p$loglik) < 1e-10 * abs(p$loglik))
check("xi sums to 1", max(abs(apply(r$xi, 3, sum) - 1)) < 1e-14)
check("shapes", identical(dim(r$alpha), c(3000L, 2L)) && identical(dim(r$xi), c(2L, 2L, 2999L)))

# trans[j, k, t] from j to k: state 0 stays with 0.9, state 1 moves to 0 with 0.2.
m <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
one <- quorvel_forward_backward(c(1, 1), c(1, 1), m, c(1, 0))
check("asymmetric matrix layout", identical(one$alpha[2, ], c(0.9, 0.1)))
hom <- quorvel_forward_backward(s$f0[1:50], s$f1[1:50], m, c(0.5, 0.5))
arr <- quorvel_forward_backward(s$f0[1:50], s$f1[1:50], array(m, c(2, 2, 49)), c(0.5, 0.5))
check("homogeneous shorthand gives the same bits", identical(hom, arr))

nanr <- quorvel_forward_backward(c(0.3, NaN, 0.2), c(0.1, 0.2, Inf), m, c(0.5, 0.5))
check("NaN and Inf pass through", all(is.nan(nanr$lfdr)))

expect_error("lengths", quorvel_forward_backward(1:4, 1:5, m, c(0.5, 0.5)), "differ in length")
expect_error("empty", quorvel_forward_backward(numeric(0), numeric(0), m, c(0.5, 0.5)), "at least one")
expect_error("trans shape", quorvel_forward_backward(1:4, 1:4, array(0.5, c(2, 2, 5)), c(0.5, 0.5)), "2x2x3 array")
expect_error("trans vector", quorvel_forward_backward(1:4, 1:4, rep(0.5, 12), c(0.5, 0.5)), "vector of length 12")
expect_error("init length", quorvel_forward_backward(1:4, 1:4, m, 1), "two probabilities")
expect_error("non-numeric", quorvel_forward_backward(c("a", "b"), 1:2, m, c(0.5, 0.5)), "f0 must be numeric")
expect_error("matrix f1", quorvel_forward_backward(1:4, matrix(1:4, 2), m, c(0.5, 0.5)), "f1 must be a vector")
expect_error("q range", quorvel_lis(c(0.1, 0.2), 0), "q must be")
expect_error("lis NaN", quorvel_lis(c(0.1, NaN), 0.1), "NaN")

# A library that cannot be loaded: a clear error that names the path.
rscript <- file.path(R.home("bin"), "Rscript")
code <- sprintf("source('%s'); quorvel_forward_backward(1, 1, diag(2), c(1, 0))",
                file.path(here, "..", "quorvel.R"))
out <- suppressWarnings(system2(rscript, c("-e", shQuote(code)), stdout = TRUE, stderr = TRUE,
                                env = "QUORVEL_LIBRARY=/nowhere/libquorvel.so"))
check("missing library", any(grepl("cannot load the Quorvel library '/nowhere/libquorvel.so'", out)) &&
        !is.null(attr(out, "status")))

lf <- c(0.5, 0.01, 0.2, 0.02, 0.9, 0.15)
check("lis", identical(quorvel_lis(lf, 0.1), c(FALSE, TRUE, TRUE, TRUE, FALSE, TRUE)))
check("lis none", !any(quorvel_lis(lf, 0.005)))

cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed == 0L) 0L else 1L)

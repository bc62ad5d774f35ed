# Tests of the installed R package: the pass against a plain R pass in the library's own rounding
# order (bit for bit), the fit, the refusal cases and the LIS decisions. Run by R CMD check, and
# by ctest (bindings.r) against a package installed into a temporary library.
source("helpers.R")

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
  # the values are the engine's to check (quorvel_pass_check), with its messages (steps, moves
  # and states counted from 0) and the element in R's numbering
  list("trans row sums to 1.1", quote(quorvel_forward_backward(1:4, 1:4, matrix(c(.9, .2, .2, .8), 2), c(.5, .5))),
       "^the probabilities of moving from state 0 sum to 1.1: they must sum to 1 \\(within 1e-9\\) \\(element 1 in R's numbering\\)$"),
  list("trans row of one move", quote(quorvel_forward_backward(1:4, 1:4, tr3_bad, c(.5, .5))),
       "from state 1 at move 1 sum to 1.1: .*\\(element 6 in R's numbering\\)"),
  list("trans negative", quote(quorvel_forward_backward(1:4, 1:4, matrix(c(.9, .2, -.1, .8), 2), c(.5, .5))),
       "from state 0 to state 1 is -0.1: transition probabilities must lie in \\[0, 1\\] \\(element 3 in"),
  list("trans NaN", quote(quorvel_forward_backward(1:4, 1:4, matrix(c(NaN, .2, .1, .8), 2), c(.5, .5))),
       "from state 0 to state 0 is NaN"),
  list("trans logical", quote(quorvel_forward_backward(1:2, 1:2, matrix(TRUE, 2, 2), c(.5, .5))), "trans must be numeric"),
  list("negative density", quote(quorvel_forward_backward(c(.3, -.1, .2), c(.1, .2, .3), m, c(.5, .5))),
       "^f0 of step 1 is -0.1: densities must be finite and >= 0 \\(element 2 in R's numbering\\)$"),
  list("NaN density", quote(quorvel_forward_backward(c(.3, .1, .2), c(.1, NaN, .3), m, c(.5, .5))),
       "f1 of step 1 is NaN: densities must be finite"),
  list("NA density", quote(quorvel_forward_backward(c(.3, NA, .2), c(.1, .2, .3), m, c(.5, .5))),
       "f0 of step 1 is NaN: densities must be finite"),
  list("Inf density", quote(quorvel_forward_backward(c(.3, .1, .2), c(.1, .2, Inf), m, c(.5, .5))),
       "f1 of step 2 is inf: densities must be finite"),
  list("f0 logical", quote(quorvel_forward_backward(c(TRUE, FALSE), 1:2, m, c(.5, .5))), "f0 must be a numeric vector, not a logical"),
  list("f0 character", quote(quorvel_forward_backward(c("a", "b"), 1:2, m, c(.5, .5))), "f0 must be a numeric vector"),
  list("f0 factor", quote(quorvel_forward_backward(factor(1:2), 1:2, m, c(.5, .5))), "f0 must be a numeric vector, not a factor"),
  list("f0 date", quote(quorvel_forward_backward(Sys.Date() + 0:1, 1:2, m, c(.5, .5))), "f0 must be a numeric vector, not an object of class Date"),
  list("f0 complex", quote(quorvel_forward_backward(c(1i, 1), 1:2, m, c(.5, .5))), "f0 must be a numeric vector, not a complex"),
  list("f1 matrix", quote(quorvel_forward_backward(1:4, matrix(1:4, 2), m, c(.5, .5))), "f1 must be a vector"),
  list("init length", quote(quorvel_forward_backward(1:4, 1:4, m, 1)), "two probabilities"),
  list("init sum", quote(quorvel_forward_backward(1:4, 1:4, m, c(.5, .6))),
       "^the initial probabilities sum to 1.1: they must sum to 1 \\(within 1e-9\\)$"),
  list("init negative", quote(quorvel_forward_backward(1:4, 1:4, m, c(1.5, -.5))),
       "the initial probability of state 0 is 1.5: initial probabilities must lie in \\[0, 1\\] \\(element 1 in"),
  list("init logical", quote(quorvel_forward_backward(1:4, 1:4, m, c(TRUE, FALSE))), "init must be a numeric vector, not a logical"),
  list("impossible step", quote(quorvel_forward_backward(c(.3, 0, .2), c(.1, 0, .3), m, c(.5, .5))),
       "probability zero at step 1 .*\\(element 2 in R's numbering\\)"),
  list("impossible by transitions", quote(quorvel_forward_backward(c(.3, 0, .2), c(0, .2, .3), diag(2), c(1, 0))),
       "probability zero at step 1 "),
  # Finite densities too extreme for double arithmetic: the library's IEEE results would hold
  # NaN or Inf; the binding reports them instead.
  list("pass gives NaN", quote(quorvel_forward_backward(c(1.7e308, 0), c(1.7e308, 1e-200), matrix(.5, 2, 2), c(.5, .5))),
       "the pass gave NaN in lfdr at step 0: the densities are too extreme"),
  list("pass overflows", quote(quorvel_forward_backward(c(1e300, 1e200, 1.7e308), c(1, 1e-200, 1.7e308),
                                                        array(c(.5, 1, .5, 0, .5, 0, .5, 1), c(2, 2, 2)), c(.5, .5))),
       "the pass gave inf in beta at step 0, state 1: "),
  list("lis q zero", quote(quorvel_lis(c(.1, .2), 0)), "^q must lie in \\(0, 1\\), got 0$"),
  list("lis q vector", quote(quorvel_lis(c(.1, .2), c(.1, .2))), "q must be one number, not a double vector"),
  list("lis NaN", quote(quorvel_lis(c(.1, NaN), .1)), "^lfdr 1 is NaN, not in \\[0, 1\\] \\(element 2 in R's numbering\\)$"),
  list("lis above 1", quote(quorvel_lis(c(.1, 1.5), .1)), "lfdr 1 is 1.5, not in"),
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

# ---- quorvel_fit ----
# The tests of the fit's mechanics below were written for per-series fits under N(0, 1) (R's
# dnorm gives the null's density; a series must equal its own fit): they ask for them. The
# defaults (the shared model, the estimated null) are tested after them.
fit_old <- function(..., null = "theoretical", model = "per-series") quorvel_fit(..., null = null, model = model)
z <- stretches(800, 11)
fit <- quiet(fit_old(z, threads = 2))
st <- as.data.frame(fit)
check("fit: steps data frame in input order", is.data.frame(st) &&
        identical(names(st), c("lfdr", "qvalue", "reject")) && nrow(st) == 800L)
check("fit: lfdr in [0, 1], finite q-values", all(st$lfdr >= 0 & st$lfdr <= 1) && all(is.finite(st$qvalue)))
check("fit: reject is qvalue <= q", identical(st$reject, st$qvalue <= 0.1) && fit$rejected == sum(st$reject))
check("fit: finds the signal", sum(st$reject) > 20 && mean(z[st$reject]) > 2)
check("fit: LIS of its lfdr gives its decisions", identical(quorvel_lis(st$lfdr, 0.1), st$reject))

# The lfdr must be the posterior under the returned parameters: densities from R's dnorm and a
# plain pass agree with it to rounding (not to the bit: the engine has its own exponential).
pr <- fit$params[[1]]
f0 <- dnorm(z, pr$null[["mean"]], pr$null[["sd"]])
f1 <- Reduce(`+`, Map(function(w, m, s) w * dnorm(z, m, s), pr$signal$weight, pr$signal$mean, pr$signal$sd))
pp <- plain_pass(f0, f1, rep(as.double(pr$trans), 799), unname(pr$init))
check("fit: lfdr is the posterior under the returned parameters", max(abs(pp$lfdr - st$lfdr)) < 1e-9)
check("fit: loglik is that of the returned parameters",
      abs(pp$loglik - fit$loglik) < 1e-9 * abs(fit$loglik))
check("fit: parameters are probabilities", abs(sum(pr$init) - 1) < 1e-12 &&
        all(abs(rowSums(pr$trans) - 1) < 1e-12) && abs(sum(pr$signal$weight) - 1) < 1e-12)
check("fit: theoretical null", identical(unname(pr$null), c(0, 1)))
check("fit: one series named 1", identical(names(fit$params), "1") && identical(fit$series$steps, 800L) &&
        isTRUE(fit$converged) && fit$iterations >= 1L && is.integer(fit$iterations))
check("fit: threads give the same bits", same_bits(quiet(fit_old(z, threads = 1)), fit) &&
        same_bits(quiet(fit_old(z, threads = 5)), fit))

# A two-series table, rows interleaved. Per series, each series' lfdr is that of fitting it
# alone; the decisions are taken over both together.
za <- stretches(600, 21)
zb <- stretches(500, 22, mu = -2.5)
lab <- c(rep("chrB", 3), sample(rep(c("chrA", "chrB"), c(600, 497))))
zz <- numeric(1100)
zz[lab == "chrA"] <- za
zz[lab == "chrB"] <- zb
two <- quiet(fit_old(zz, series = lab, threads = 2))
alone_a <- quiet(fit_old(za, threads = 2))
alone_b <- quiet(fit_old(zb, threads = 2))
check("two series: numbered in order of first appearance", identical(names(two$params), c("chrB", "chrA")) &&
        identical(two$series$label, c("chrB", "chrA")) && identical(two$series$steps, c(500L, 600L)))
check("two series: each series' lfdr is that of its own fit",
      same_bits(two$lfdr[lab == "chrA"], alone_a$lfdr) &&
        same_bits(two$lfdr[lab == "chrB"], alone_b$lfdr))
check("two series: parameters of its own fit", same_bits(two$params$chrA, alone_a$params[[1]]))
check("two series: one study-wide decision", identical(two$reject, quorvel_lis(two$lfdr, 0.1)))
check("two series: loglik summed over series", abs(two$loglik - sum(two$series$loglik)) < 1e-9 * abs(two$loglik))
codes <- match(lab, unique(lab))
check("two series: labels of any type, the same bits",
      same_bits(quiet(fit_old(zz, series = factor(lab, levels = c("chrA", "chrB")), threads = 2))$lfdr, two$lfdr) &&
        same_bits(quiet(fit_old(zz, series = codes * 10, threads = 2))$lfdr, two$lfdr))
# Numeric labels that differ below R's 15 printed digits are distinct series with distinct names.
near <- c(0.3, 0.1 + 0.2)[1 + (lab == "chrA")]
named <- quiet(fit_old(zz, series = near, threads = 2))
check("numeric labels alike to 15 digits keep distinct names",
      identical(names(named$params), c("0.3", "0.30000000000000004")) &&
        identical(named$series$label, names(named$params)) &&
        same_bits(named$params[["0.30000000000000004"]], two$params$chrA) &&
        same_bits(as.data.frame(named)[-1], as.data.frame(two)[-1]))
plain <- quiet(fit_old(zz, series = c(1.5, 2)[1 + (lab == "chrA")], threads = 2))
check("other numeric labels as R prints them", identical(names(plain$params), c("1.5", "2")))
shared <- quiet(fit_old(zz, series = lab, model = "shared", threads = 2))
check("shared model: one parameter set", same_bits(shared$params$chrA, shared$params$chrB) &&
        !same_bits(shared$lfdr, two$lfdr))

# position orders the steps within a series: a shuffled series with its positions gives the
# lfdr of the ordered one, returned in the shuffled order.
perm <- sample(800)
shuffled <- quiet(fit_old(z[perm], position = perm, threads = 2))
check("position: steps ordered by position, results in input order",
      same_bits(shuffled$lfdr, st$lfdr[perm]))
# Positions 2^62 + k (with ties), where a double holds only every 1024th integer: as character
# and as bit64::integer64 they are ordered exactly, with the bits of positions k as doubles;
# shuffled, the fit of the sorted study.
steps_of <- function(f) f[c("lfdr", "qvalue", "reject")]
k <- sample(0:600, length(zz), replace = TRUE)
want <- quiet(fit_old(zz, series = lab, position = k, threads = 2))
far <- sprintf("46116860184273%05d", 87904L + k)  # 2^62 = 4611686018427387904
check("character positions beyond 2^53: the bits of the small ones",
      same_bits(steps_of(quiet(fit_old(zz, series = lab, position = far, threads = 2))), steps_of(want)))
if (requireNamespace("bit64", quietly = TRUE)) {
  check("bit64::integer64 positions beyond 2^53: the bits of the small ones",
        same_bits(steps_of(quiet(fit_old(zz, series = lab, position = bit64::as.integer64(far), threads = 2))),
                  steps_of(want)))
  e <- tryCatch(fit_old(zz, position = bit64::as.integer64(c(far[-1], NA))), error = function(e) e)
  check("bit64::integer64 NA refused", inherits(e, "quorvel_error") &&
          grepl(paste0("position\\[", length(zz), "\\] is NA"), conditionMessage(e)))
} else {
  cat("skipped: bit64::integer64 positions (Debian: r-cran-bit64)\n")
}
# spacing = "position": the chain along the positions, its rates and mean runs in the params;
# the same gaps as 64-bit integers near 2^62 (as character) give the same bits; no positions is
# the engine's refusal.
gaps <- ceiling(1000 * exp(rnorm(length(zz))))
at <- cumsum(gaps)
sp <- quiet(quorvel_fit(zz, position = at, spacing = "position", threads = 2))
r <- sp$params[[1]]$rates
check("spacing = \"position\": rates and mean runs", length(r) == 2L && all(r > 0) &&
        same_bits(sp$params[[1]]$mean_runs, c(null = 1 / r[[1]], signal = 1 / r[[2]])) &&
        identical(sp$options$spacing, "position"))
check("spacing by steps: no rates", is.null(quiet(quorvel_fit(zz, position = at))$params[[1]]$rates))
far_at <- sprintf("46116860%011.0f", 18427387904 + at)
check("spacing = \"position\" with integer positions beyond 2^53: the bits of the small ones",
      same_bits(steps_of(quiet(quorvel_fit(zz, position = far_at, spacing = "position", threads = 2))),
                steps_of(sp)))
e <- tryCatch(quorvel_fit(zz, spacing = "position"), error = function(e) e)
check("spacing = \"position\" without positions refused",
      inherits(e, "quorvel_error") && grepl("needs the positions", conditionMessage(e)))
e <- tryCatch(quorvel_fit(zz, position = at, spacing = "gaps"), error = function(e) e)
check("spacing must be one of its words", inherits(e, "error") && grepl("spacing", conditionMessage(e)))
distinct <- sprintf("4611686018427%06d", sample(length(zz)))
by <- order(lab, distinct)
sorted <- quiet(fit_old(zz[by], series = lab[by], threads = 2))
far_shuffled <- quiet(fit_old(zz, series = lab, position = distinct, threads = 2))
check("character positions shuffled: the decisions of the sorted study",
      identical(far_shuffled$reject[by], sorted$reject) && same_bits(far_shuffled$lfdr[by], sorted$lfdr))
# Integer positions through data = and missing = "drop": the rows with NA z are cut from the
# positions too (a cut row's position may be anything), giving the bits of the kept rows fitted
# alone; a bad position of a kept row is named by its row in the input.
gap <- c(3L, 50L, 401L)
holed <- replace(zz, gap, NA)
kept <- quiet(fit_old(zz[-gap], series = lab[-gap], position = far[-gap], threads = 2))
df <- data.frame(z = holed, chrom = lab, pos = replace(far, gap[1], NA), stringsAsFactors = FALSE)
dropped <- quiet(fit_old(data = df, z = "z", series = "chrom", position = "pos", missing = "drop", threads = 2))
check("character positions with data = and missing = \"drop\": the kept rows' fit",
      same_bits(dropped$lfdr[-gap], kept$lfdr) && all(is.na(dropped$lfdr[gap])) &&
        identical(dropped$reject[-gap], kept$reject))
if (requireNamespace("bit64", quietly = TRUE)) {
  df$pos <- bit64::as.integer64(far)
  check("bit64::integer64 positions with data = and missing = \"drop\": the kept rows' fit",
        same_bits(quiet(fit_old(data = df, z = "z", series = "chrom", position = "pos", missing = "drop",
                                    threads = 2))$lfdr[-gap], kept$lfdr))
}
e <- tryCatch(fit_old(holed, series = lab, position = replace(far, 60, "6e18"), missing = "drop"),
              error = function(e) e)
check("character position of a kept row refused by its input row",
      inherits(e, "quorvel_error") && grepl("position[60] is \"6e18\"", conditionMessage(e), fixed = TRUE))
e <- tryCatch(fit_old(holed, position = replace(rep(2^60, length(zz)), 1, 1), missing = "drop"),
              error = function(e) e)
check("equal doubles beyond 2^53 named by their input rows",
      inherits(e, "quorvel_error") && grepl("position[2] and position[4]", conditionMessage(e), fixed = TRUE))

# One-step series join the fit: their emission under the shared fit's start distribution; under
# per-series, pooled (too few even together: the shared fit of the whole study).
lone <- c(zz, 3.5, -0.5)
lone_lab <- c(lab, "lone1", "lone2")
sh1 <- quiet(fit_old(lone, series = lone_lab, model = "shared", threads = 2))
per1 <- quiet(fit_old(lone, series = lone_lab, threads = 2))
p1 <- sh1$params$lone1
dens <- function(x) c(dnorm(x, p1$null[["mean"]], p1$null[["sd"]]), sum(p1$signal$weight * dnorm(x, p1$signal$mean, p1$signal$sd)))
a <- p1$init * dens(3.5)
n1 <- length(lone)
check("one-step series: shared fit, its lfdr from the start distribution",
      all(sh1$series$steps[3:4] == 1) && abs(sh1$lfdr[n1 - 1] - a[[1]] / sum(a)) < 1e-12)
check("one-step series: per-series, pooled",
      all(per1$series$steps[3:4] == 1) &&
        all(vapply(per1$params[c("lone1", "lone2")], function(p) any(grepl("too short", p$notes)), TRUE)) &&
        same_bits(per1$lfdr[n1 - 0:1], sh1$lfdr[n1 - 0:1]))

emp <- quiet(fit_old(z, null = "empirical", components = 1, threads = 2))
check("empirical null, one component", identical(names(emp$params[[1]]$null), c("mean", "sd", "df", "rho")) &&
        nrow(emp$params[[1]]$signal) == 1L && !identical(unname(emp$params[[1]]$null[1:2]), c(0, 1)))
auto <- quiet(fit_old(z, components = "auto", threads = 2))
check("components auto: chosen by BIC in 1 .. 5", auto$series$components %in% 1:5 &&
        nrow(auto$params[[1]]$signal) == auto$series$components)
w <- NULL
short <- withCallingHandlers(fit_old(z, max_iter = 2, threads = 2),
                             warning = function(x) { w <<- conditionMessage(x); invokeRestart("muffleWarning") })
check("stopped at max_iter: not converged, noted and warned", !short$converged &&
        short$iterations == 2L && length(short$params[[1]]$notes) > 0L && startsWith(short$notes[1], "series 1: ") && !is.null(w) && grepl("series 1", w))

# The model's warnings under the defaults: pure N(0, 1) noise has no signal (every lfdr 1,
# nothing rejected); a shifted, wider null contradicts the theoretical null; the default's
# estimated null names how it differs from N(0, 1).
set.seed(31)
noise <- rnorm(2000)
wider <- 0.3 + 1.25 * stretches(2000, 32)
for (case in list(list("no signal", quote(quorvel_fit(noise)), "no evidence of signal"),
                  list("theoretical null doubtful", quote(quorvel_fit(wider, null = "theoretical")),
                       "do not look N\\(0, 1\\).*--null empirical"),
                  list("null not N(0, 1)", quote(quorvel_fit(wider)), "the null is not N\\(0, 1\\): centre 0\\.[23].*scale 1\\.2"))) {
  w <- character(0)
  r <- withCallingHandlers(eval(case[[2]]),
                           warning = function(x) { w <<- c(w, conditionMessage(x)); invokeRestart("muffleWarning") })
  check(paste("warned:", case[[1]]), any(grepl(case[[3]], w)) && any(grepl(case[[3]], r$params[[1]]$notes)))
  if (!any(grepl(case[[3]], w))) cat("  got:", w, "\n")
}
nosig <- quiet(quorvel_fit(noise))
check("no signal: every lfdr 1, no components", all(nosig$lfdr == 1) && nosig$rejected == 0 &&
        nosig$series$components == 0L && nrow(nosig$params[[1]]$signal) == 0L &&
        nosig$series$bic == nosig$series$no_signal_bic && identical(names(nosig$params[[1]]$null), c("mean", "sd", "df", "rho")))
th <- quiet(quorvel_fit(noise, null = "theoretical"))
check("theoretical null: null c(mean, sd), its check beside it", identical(th$params[[1]]$null, c(mean = 0, sd = 1)) &&
        is.finite(th$series$null_check_bic) && is.na(nosig$series$null_check_bic))

fit_refusals <- list(
  list("z logical", quote(quorvel_fit(c(TRUE, FALSE))), "z must be a numeric vector, not a logical"),
  list("z character", quote(quorvel_fit(c("1", "2"))), "z must be a numeric vector"),
  list("z NA", quote(quorvel_fit(c(z[1:10], NA, z[12:800]))), "^z\\[11\\] is NA: missing = \"drop\" leaves the rows with NA out of the fit$"),
  list("z Inf", quote(quorvel_fit(c(z[1:10], -Inf))), "z-value 10 is -inf"),
  list("z empty", quote(quorvel_fit(numeric(0))), "z holds no values"),
  list("series length", quote(quorvel_fit(z, series = 1:3)), "series has 3 labels for 800 z-values"),
  list("series NA", quote(quorvel_fit(z, series = c(NA, rep("a", 799)))), "series\\[1\\] is NA"),
  list("series list", quote(quorvel_fit(z, series = as.list(1:800))), "series must be a vector of labels"),
  list("position length", quote(quorvel_fit(z, position = 1:5)), "position has 5 values"),
  list("position NaN", quote(quorvel_fit(z, position = c(1:799, NaN))), "position 799 is NaN, not a finite number \\(element 800"),
  list("position character", quote(quorvel_fit(z, position = c("1.5", 2:800))),
       'position\\[1\\] is "1.5", not an integer: positions given as character are integers'),
  list("position character NA", quote(quorvel_fit(z, position = c(1:799, NA_character_))), "position\\[800\\] is NA"),
  list("position character beyond 64 bits", quote(quorvel_fit(z, position = c(1:799, "9223372036854775808"))),
       "position\\[800\\] is 9223372036854775808, beyond the 64-bit integers"),
  list("position list", quote(quorvel_fit(z, position = as.list(1:800))), "position must be a numeric vector"),
  # doubles beyond 2^53 that are equal: perhaps distinct integers, which the fit cannot order
  list("positions beyond 2^53 alike", quote(quorvel_fit(z, position = 2^62 + 1:800)),
       "^position\\[1\\] and position\\[2\\] are both 4611686018427387904: positions beyond 2\\^53 cannot be told apart as doubles; give them as character or bit64::integer64"),
  list("null", quote(quorvel_fit(z, null = "estimated")), 'null must be "empirical" or "theoretical", not "estimated"'),
  list("model", quote(quorvel_fit(z, model = "pooled")), 'model must be "shared" or "per-series"'),
  # the options' ranges and messages are the engine's (0: automatic components, all cores)
  list("components -1", quote(quorvel_fit(z, components = -1)), "^components must be 1 \\.\\. 10 or 0 \\(automatic\\), got -1$"),
  list("components 11", quote(quorvel_fit(z, components = 11)), "got 11$"),
  list("components 2.5", quote(quorvel_fit(z, components = 2.5)), "got 2.5$"),
  list("components word", quote(quorvel_fit(z, components = "two")), 'components must be "auto" or a number, not "two"'),
  list("components TRUE", quote(quorvel_fit(z, components = TRUE)), "components must be one number, not a logical"),
  list("q", quote(quorvel_fit(z, q = 1.5)), "^q must lie in \\(0, 1\\), got 1.5$"),
  list("q NA", quote(quorvel_fit(z, q = NA_real_)), "^q must lie in \\(0, 1\\), got NaN$"),
  list("threads 1025", quote(quorvel_fit(z, threads = 1025)), "^threads must be 1 \\.\\. 1024 or 0 \\(all cores\\), got 1025$"),
  list("threads 4096", quote(quorvel_fit(z, threads = 4096)), "got 4096$"),
  list("threads vector", quote(quorvel_fit(z, threads = 1:2)), "threads must be one number, not an integer vector"),
  list("tol", quote(quorvel_fit(z, tol = -1)), "^tol must lie in \\(0, 0.01\\], got -1$"),
  list("tol 0.5", quote(quorvel_fit(z, tol = 0.5)), "tol must lie in \\(0, 0.01\\], got 0.5$"),
  list("max_iter", quote(quorvel_fit(z, max_iter = 0)), "^max_iter must lie in 1 \\.\\. 1000000, got 0$"),
  list("max_iter 1e6 + 1", quote(quorvel_fit(z, max_iter = 1e6 + 1)), "got 1000001$")
)
for (case in fit_refusals) {
  e <- tryCatch({ eval(case[[2]]); NULL }, error = function(e) e)
  ok <- inherits(e, "quorvel_error") && grepl(case[[3]], conditionMessage(e))
  check(paste("fit refused:", case[[1]]), ok)
  if (!ok) cat("  got:", if (is.null(e)) "no error" else conditionMessage(e), "\n")
}
# The options' ranges are the engine's (quorvel_option_bounds): just inside both ends of each
# range accepted, just outside refused with the engine's range in the message.
bounds <- quorvel:::.options()
for (name in c("components", "q", "tol", "max_iter", "threads")) {
  b <- as.list(as.data.frame(bounds, stringsAsFactors = FALSE)[bounds$name == name, ])
  ends <- list(list(at = b$min, open = b$min_open, out = -1), list(at = b$max, open = b$max_open, out = 1))
  for (e in ends) {
    inside <- if (!e$open) e$at else if (b$whole) e$at - e$out else e$at - e$out * 2^-52 * max(abs(e$at), 2^-1022)
    outside <- if (b$whole) inside + e$out else if (e$open) e$at else e$at + e$out * 2^-52 * max(abs(e$at), 2^-1022)
    ok <- tryCatch({ quorvel:::.option(name, inside); TRUE }, error = function(x) FALSE)
    check(sprintf("%s: %.17g inside the engine's range", name, inside), ok)
    e2 <- tryCatch({ quorvel:::.option(name, outside); NULL }, error = function(x) x)
    check(sprintf("%s: %.17g outside the engine's range", name, outside),
          inherits(e2, "quorvel_error") && grepl(paste0(name, " must "), conditionMessage(e2), fixed = TRUE) &&
            grepl(paste0(b$range, ", got "), conditionMessage(e2), fixed = TRUE))
  }
}

# Refused by the engine: its message, its code and the 1-based step, as an R condition.
e <- tryCatch(quorvel_fit(c(z[1:99], 1e200, z[101:800])), error = function(e) e)
check("engine refusal: huge z", inherits(e, "quorvel_error") && identical(e$code, "input") &&
        identical(e$index, 100) && nzchar(conditionMessage(e)) && identical(conditionCall(e)[[1]], as.name("quorvel_fit")))
if (!inherits(e, "quorvel_error") || !identical(e$index, 100)) print(e)
e <- tryCatch(quorvel_fit(c(0.1, 0.2, 0.3)), error = function(e) e)
check("engine refusal: too few steps", inherits(e, "quorvel_error") && e$code %in% c("input", "model") &&
        nzchar(conditionMessage(e)))
if (!inherits(e, "quorvel_error")) print(e)
e <- tryCatch(fit_old(c(za, rep(0.5, 200)), series = rep(c("a", "b"), c(600, 200))), error = function(e) e)
check("engine refusal: a series without spread, named by its label", inherits(e, "quorvel_error") &&
        identical(e$series, "b") && grepl('series "b"', conditionMessage(e)))
if (!inherits(e, "quorvel_error")) print(e)

# A series too short to be fitted alone is pooled: noted in the data, no warning for it.
w <- NULL
pooled <- withCallingHandlers(fit_old(c(za, zb[1:30]), series = rep(c("long", "short"), c(600, 30)), threads = 2),
                              warning = function(x) { w <<- conditionMessage(x); invokeRestart("muffleWarning") })
check("short series pooled and noted", any(grepl("short|pool", pooled$params[["short"]]$notes)) && !any(grepl("short|pool", pooled$params[["long"]]$notes)))
check("no warning for a pooled series", is.null(w) || !grepl("too short to fit alone", w))

# An interrupt (Ctrl-C: SIGINT) during a long fit stops it within a generous deadline (the
# engine stops within a fraction of a second) with R's interrupt condition: an R process runs a
# fit that would take minutes, and is sent SIGINT once the fit has started.
if (.Platform$OS.type == "unix") {
  dir <- tempfile("interrupt")
  dir.create(dir)
  started <- file.path(dir, "started")
  ended <- file.path(dir, "ended")
  writeLines(c(
    "library(quorvel)",
    "set.seed(1)",
    "z <- rnorm(2e6) + 3 * (runif(2e6) < 0.1)",
    "series <- rep(1:8, each = 2.5e5)",
    # each file written whole under another name, then renamed: never seen half-written
    sprintf("cat(Sys.getpid(), file = '%s.part'); invisible(file.rename('%s.part', '%s'))", started, started, started),
    "r <- tryCatch(quorvel_fit(z, series = series, tol = 1e-300, max_iter = 1e6, threads = 3),",
    "              interrupt = function(e) 'interrupted')",
    sprintf("cat(if (identical(r, 'interrupted')) 'interrupted' else 'finished', file = '%s.part')", ended),
    sprintf("invisible(file.rename('%s.part', '%s'))", ended, ended)),
    file.path(dir, "fit.R"))
  system2(file.path(R.home("bin"), "Rscript"), file.path(dir, "fit.R"), wait = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  t0 <- Sys.time()
  while (!file.exists(started) && Sys.time() - t0 < 60) Sys.sleep(0.02)
  pid <- as.integer(readLines(started, warn = FALSE))
  Sys.sleep(1) # well into the fit
  check("interrupt: the fit is still running", !file.exists(ended))
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  while (!file.exists(ended) && Sys.time() - sent < 30) Sys.sleep(0.01)
  elapsed <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  how <- if (file.exists(ended)) readLines(ended, warn = FALSE) else "still running"
  check("interrupt: an interrupt condition from quorvel_fit", identical(how, "interrupted"))
  check("interrupt: within 2 s of SIGINT", elapsed < 2)
  if (!identical(how, "interrupted") || elapsed >= 2) cat("  got:", how, "after", elapsed, "s\n")
  if (!file.exists(ended)) tools::pskill(pid, tools::SIGKILL)
}

lf <- c(0.5, 0.01, 0.2, 0.02, 0.9, 0.15)
check("lis", identical(quorvel_lis(lf, 0.1), c(FALSE, TRUE, TRUE, TRUE, FALSE, TRUE)))
check("lis none", !any(quorvel_lis(lf, 0.005)))

finish()

# Tests of the installed R package's z-values from summary statistics: quorvel_z_from_p against
# R's own qnorm, z -> p -> z, the fit of p-values and of effects against the fit of their z-values,
# the refusals with their elements, and the warning for p-values given as z-values. Run by
# R CMD check, and by ctest (bindings.r).
source("helpers.R")
rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
refused <- function(expr, message) {
  e <- tryCatch({ expr; NULL }, quorvel_error = function(e) e)
  !is.null(e) && grepl(message, conditionMessage(e), fixed = TRUE)
}

set.seed(5)
p <- c(10^-runif(500, 0, 300), runif(200), 5e-324, 1e-320, 1)
z <- quorvel_z_from_p(p, sign = 1)
check("z_from_p: qnorm's upper quantile of p / 2", rel(z[p >= 1e-300], qnorm(p[p >= 1e-300] / 2, lower.tail = FALSE)) < 1e-13)
check("z_from_p: the far tail", abs(z[length(p) - 2L] - 38.48540833556734) < 1e-13 &&
        abs(z[length(p) - 1L] - 38.28722116682778) < 1e-13)
check("z_from_p: p = 1 is +0", identical(quorvel_z_from_p(1, -3), 0) && 1 / quorvel_z_from_p(1, -3) > 0)
check("z_from_p: signs of an effect and of a ratio",
      identical(quorvel_z_from_p(c(0.05, 0.05), c(-2, 2)), c(-1, 1) * quorvel_z_from_p(0.05, 1)) &&
        identical(quorvel_z_from_p(c(0.05, 0.05), odds_ratio = c(0.8, 1.25)), c(-1, 1) * quorvel_z_from_p(0.05, 1)))
check("z_from_p: names kept", identical(names(quorvel_z_from_p(c(a = 0.5, b = 0.1), 1)), c("a", "b")))

zz <- runif(1000, 0.01, 37) * sample(c(-1, 1), 1000, replace = TRUE)
check("z -> p -> z", rel(quorvel_z_from_p(2 * pnorm(-abs(zz)), zz), zz) < 1e-12)
se <- runif(1000, 0.01, 2)
check("z_from_beta: beta / se", identical(quorvel_z_from_beta(zz * se, se), zz * se / se))
check("z_from_or: log(OR) / se", rel(quorvel_z_from_or(exp(zz * se / 40), se / 40), zz) < 1e-12)

# The fit of p-values with signs, and of effects, against the fit of the z-values.
stretch <- rep(c(rep(0, 120), rep(3, 30)), 8)
zf <- rnorm(length(stretch)) + stretch
zf <- ifelse(abs(zf) < 0.01, sign(zf) * 0.01 + (zf == 0) * 0.01, zf)
sef <- runif(length(zf), 0.02, 0.3)
pf <- 2 * pnorm(-abs(zf))
# (plain EM: the fit moves as smoothly as its z-values; extrapolated steps magnify their last-bit
# differences to about 1e-10 of the lfdr)
ref <- suppressWarnings(quorvel_fit(zf, threads = 1, accelerate = FALSE))
for (args in list(list(p = pf, sign = zf * sef), list(p = pf, odds_ratio = exp(zf * sef)),
                  list(beta = zf * sef, se = sef), list(odds_ratio = exp(zf * sef), se = sef))) {
  r <- suppressWarnings(do.call(quorvel_fit, c(args, threads = 1, accelerate = FALSE)))
  check(paste("fit from", paste(names(args), collapse = " and ")),
        rel(r$lfdr, ref$lfdr) < 1e-12 && identical(r$reject, ref$reject))
}
a <- suppressWarnings(quorvel_fit(p = pf, sign = zf, threads = 1))
b <- suppressWarnings(quorvel_fit(quorvel_z_from_p(pf, zf), threads = 1))
check("fit(p, sign) is the fit of z_from_p's z-values", identical(a, b))

check("refused: p outside (0, 1]", refused(quorvel_z_from_p(c(0.5, 2), 1), "p-value 1 is 2: p-values lie in (0, 1] (element 2 in R's numbering)"))
check("refused: p of 0", refused(quorvel_z_from_p(0, 1), "p-value 0 is 0: p-values lie in (0, 1], and one that underflowed"))
check("refused: NA p", refused(quorvel_z_from_p(c(0.1, NA), 1), "p-value 1 is NaN"))
check("refused: sign 0", refused(quorvel_z_from_p(c(0.5, 0.03), c(1, 0)), "sign 1 is 0 while the p-value is 0.03 < 1"))
check("refused: NA sign", refused(quorvel_z_from_p(0.5, NA_real_), "sign 0 is NaN"))
check("refused: ratio of 0", refused(quorvel_z_from_p(0.5, odds_ratio = 0), "odds ratio 0 is 0: a ratio must be positive"))
check("refused: both signs", refused(quorvel_z_from_p(0.5, 1, odds_ratio = 2), "give the signs as sign"))
check("refused: no sign", refused(quorvel_z_from_p(0.5), "give the signs as sign"))
check("refused: lengths", refused(quorvel_z_from_p(c(0.1, 0.2, 0.3), c(1, 1)), "p has 3 values and sign 2"))
check("refused: character", refused(quorvel_z_from_p("0.1", 1), "p must be a numeric vector"))
check("refused: se of 0", refused(quorvel_z_from_beta(c(1, 2), c(1, 0)), "se 1 is 0: a standard error must be positive and finite"))
check("refused: infinite beta", refused(quorvel_z_from_beta(Inf, 1), "beta 0 is inf: an effect must be a finite number"))
check("refused: z beyond 1e100", refused(quorvel_z_from_beta(1e300, 1e-300), "z-value 0 = beta / se is inf, beyond the bound"))
check("refused: negative odds ratio", refused(quorvel_z_from_or(-1, 1), "odds ratio 0 is -1: a ratio must be positive"))
check("refused: fit with two sources", refused(quorvel_fit(p = pf, beta = zf), "give the z-values as z, or p with sign"))
check("refused: fit with none", refused(quorvel_fit(), "(got none of them)"))
check("refused: fit names the element", refused(quorvel_fit(beta = c(zf[-1], Inf), se = sef),
                                               "beta 1199 is inf: an effect must be a finite number (element 1200"))

warned <- function(expr) {
  w <- character(0)
  withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  any(grepl("every z-value lies in [0, 1]: are these p-values?", w, fixed = TRUE))
}
check("p-values given as z-values are questioned", warned(quorvel_fit(pf, threads = 1)))
check("z-values are not", !warned(quorvel_fit(zf, threads = 1)) && !warned(quorvel_fit(p = pf, sign = zf, threads = 1)))

finish()

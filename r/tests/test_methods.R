# Tests of the quorvel_fit object: its methods on a two-series fit, the data = form, missing =
# "drop" against quorvel-lfdr --missing drop (its text read back; the program is found through
# QUORVEL_CLI, which ctest sets, and the comparison is skipped without it) and the progress
# callback.
source("helpers.R")

# Two series, rows interleaved, positions shuffled within them.
set.seed(5)
lab <- c("chr2", sample(rep(c("chr2", "chr1"), c(699, 500))))
z <- numeric(1200)
z[lab == "chr2"] <- stretches(700, 31)
z[lab == "chr1"] <- stretches(500, 32, mu = -3)
pos <- numeric(1200)
pos[lab == "chr2"] <- sample(700) * 10
pos[lab == "chr1"] <- sample(500) * 10
# the per-series model with the theoretical null, whose fields these checks name (the defaults are
# the shared model and the estimated null; their fields are checked in test_quorvel.R)
fit <- quiet(quorvel_fit(z, series = lab, position = pos, model = "per-series", null = "theoretical", threads = 2))

# ---- the fields ----
s <- fit$series
check("class", inherits(fit, "quorvel_fit"))
check("series table: one row per series in order of first appearance, the shared column names",
      identical(s$label, c("chr2", "chr1")) &&
        identical(names(s), c("label", "steps", "rejected", "largest_lfdr_rejected", "components",
                              "iterations", "e_steps", "converged", "loglik", "bic", "no_signal_bic",
                              "null_check_mean", "null_check_sd", "null_check_df", "null_check_rho",
                              "null_check_bic", "notes")) &&
        identical(s$steps, c(700L, 500L)))
per <- lapply(s$label, function(l) fit$lfdr[lab == l & fit$reject])
check("rejections per series: integers counted over the series' steps",
      is.integer(s$rejected) && identical(s$rejected, lengths(per)) && sum(s$rejected) == fit$rejected)
check("largest lfdr rejected per series and over all",
      identical(s$largest_lfdr_rejected, vapply(per, max, 0)) &&
        identical(fit$largest_lfdr_rejected, max(fit$lfdr[fit$reject])))
check("study fields: integer rejected, iterations and E-steps, one converged, the per-series BICs summed",
      is.integer(fit$rejected) && length(fit$rejected) == 1L && identical(fit$iterations, max(s$iterations)) &&
        is.integer(s$e_steps) && all(s$e_steps > s$iterations) && identical(fit$e_steps, max(s$e_steps)) &&
        identical(fit$converged, all(s$converged)) && identical(fit$bic, s$bic[1] + s$bic[2]))
p1 <- fit$params$chr1
check("params: null = c(mean, sd), signal a data frame of weight, mean, sd, components, notes",
      identical(names(p1$null), c("mean", "sd")) && is.data.frame(p1$signal) &&
        identical(names(p1$signal), c("weight", "mean", "sd")) && identical(p1$components, nrow(p1$signal)) &&
        is.character(p1$notes) && identical(names(p1$init), c("null", "signal")))
check("notes: a character vector, each 'series LABEL: text', the table's joined by '; '",
      is.character(fit$notes) &&
        identical(fit$notes, unlist(lapply(s$label, function(l)
          if (length(fit$params[[l]]$notes)) paste0("series ", l, ": ", fit$params[[l]]$notes)))) &&
        identical(s$notes, vapply(fit$params, function(p) paste(p$notes, collapse = "; "), "", USE.NAMES = FALSE)))
sh <- quiet(quorvel_fit(z, series = lab, position = pos, model = "shared", null = "theoretical", threads = 2))
check("shared model: the fit's BIC is the one fit's, which every series shows",
      identical(sh$bic, sh$series$bic[1]) && identical(sh$series$bic[1], sh$series$bic[2]))
none <- quiet(quorvel_fit(z, series = lab, q = 1e-300, threads = 2))
check("nothing rejected: NA largest lfdr rejected, zero per series",
      identical(none$rejected, 0L) && identical(none$largest_lfdr_rejected, NA_real_) &&
        identical(none$series$rejected, c(0L, 0L)) && all(is.na(none$series$largest_lfdr_rejected)))

# ---- the methods ----
out <- capture.output(print(fit))
check("print: a few lines, naming the series count, the rejections and the model",
      length(out) <= 8L && any(grepl("^quorvel fit: 2 series, 1200 steps", out)) &&
        any(grepl(paste0("^rejected: ", fit$rejected, " at q = 0.1"), out)) &&
        any(grepl("per-series", out)) && any(grepl("^null: theoretical", out)))
invisible(capture.output(v <- withVisible(print(fit))))
check("print's value", !v$visible && identical(v$value, fit))
emp <- quiet(quorvel_fit(z, series = lab, null = "empirical", components = "auto", threads = 2))
out <- capture.output(print(emp))
check("print: the empirical null's fitted range, automatic components",
      any(grepl("^null: empirical, mean .* sd ", out)) && any(grepl("chosen by BIC", out)))
sm <- summary(fit)
out <- capture.output(print(sm))
check("summary: its own class, the series table, printed with every label",
      inherits(sm, "summary.quorvel_fit") && identical(sm$series, fit$series) &&
        any(grepl("^ *label +steps +rejected", out)) && sum(grepl("^ *chr[12] ", out)) == 2L)

df <- as.data.frame(fit)
check("as.data.frame: one row per step in input order, the series label first",
      identical(names(df), c("series", "lfdr", "qvalue", "reject")) && nrow(df) == 1200L &&
        identical(df$series, lab) && same_bits(df$lfdr, fit$lfdr) && same_bits(df$qvalue, fit$qvalue) &&
        identical(df$reject, fit$reject))
check("as.data.frame: without series, no series column",
      identical(names(as.data.frame(quiet(quorvel_fit(z[1:500], threads = 2)))), c("lfdr", "qvalue", "reject")))

cf <- coef(fit)
want_cols <- c("init.null", "init.signal", "trans.null.null", "trans.null.signal", "trans.signal.null",
               "trans.signal.signal", "null.mean", "null.sd", "weight1", "mean1", "sd1", "weight2", "mean2", "sd2")
check("coef: a matrix with one row per series, named columns",
      is.matrix(cf) && identical(rownames(cf), c("chr2", "chr1")) && identical(colnames(cf), want_cols))
check("coef: the parameters' values",
      same_bits(unname(cf["chr1", ]), unname(c(p1$init, p1$trans[1, ], p1$trans[2, ], p1$null,
                                               t(as.matrix(p1$signal))))))
check("coef of one series: a named vector", same_bits(coef(fit, series = "chr1"), cf["chr1", ]))
one <- quiet(quorvel_fit(z[lab == "chr1"], null = "theoretical", components = 1, threads = 2))
check("coef of a one-series fit: a named vector", is.null(dim(coef(one))) &&
        identical(names(coef(one)), want_cols[1:11]))
auto_cf <- coef(emp)
check("coef with components differing by series: NA beyond a series' components",
      identical(ncol(auto_cf), 10L + 3L * max(emp$series$components)) &&
        all(rowSums(!is.na(auto_cf)) == 10L + 3L * emp$series$components))
e <- tryCatch(coef(fit, series = "chr3"), error = function(e) e)
check("coef of a series not in the fit: an error", inherits(e, "error") && grepl("one label of the fit", conditionMessage(e)))

png_file <- tempfile(fileext = ".png")
plots <- list(list(which = 1, y = "lfdr"), list(which = 1, y = "z"), list(which = 2, y = "lfdr"),
              list(which = 1:2, y = "lfdr"))
for (pl in plots) {
  grDevices::png(png_file, 800, 500)
  r <- tryCatch({ plot(fit, which = pl$which, y = pl$y); TRUE }, error = function(e) conditionMessage(e))
  invisible(grDevices::dev.off())
  check(paste0("plot which = ", paste(pl$which, collapse = ","), ", y = ", pl$y), isTRUE(r) && file.size(png_file) > 1000)
  if (!isTRUE(r)) cat("  got:", r, "\n")
}
grDevices::png(png_file, 800, 500)
r <- tryCatch({ plot(one); plot(none, which = 1); TRUE }, error = function(e) conditionMessage(e))
invisible(grDevices::dev.off())
check("plot: one series without positions, and a fit without rejections", isTRUE(r))
check("plot: which outside 1:2 refused", inherits(tryCatch(plot(fit, which = 3), error = function(e) e), "error"))

# ---- data = column names: the vector form's bits ----
tab <- data.frame(chrom = lab, pos = pos, z = z, beta = z * 0.05, se = 0.05,
                  p = 2 * pnorm(-abs(z)), stringsAsFactors = FALSE)
strip <- function(f) unclass(f)[setdiff(names(unclass(f)), "row_names")]
forms <- list(
  list("z", quote(quorvel_fit(data = tab, z = "z", series = "chrom", position = "pos", threads = 2)),
       quote(quorvel_fit(z, series = lab, position = pos, threads = 2))),
  list("beta/se", quote(quorvel_fit(data = tab, beta = "beta", se = "se", series = "chrom", threads = 2)),
       quote(quorvel_fit(beta = tab$beta, se = tab$se, series = lab, threads = 2))),
  list("p/sign", quote(quorvel_fit(data = tab, p = "p", sign = "beta", series = "chrom", position = "pos", threads = 2)),
       quote(quorvel_fit(p = tab$p, sign = tab$beta, series = lab, position = pos, threads = 2))))
for (f in forms) {
  a <- quiet(eval(f[[2]]))
  b <- quiet(eval(f[[3]]))
  check(paste("data = form gives the vector form's bits:", f[[1]]), same_bits(strip(a), strip(b)))
}
check("as.data.frame of a data = fit: automatic row names stay automatic",
      identical(.row_names_info(as.data.frame(quiet(quorvel_fit(data = tab, z = "z", threads = 2)))), -nrow(tab)))
rownames(tab) <- paste0("snp", seq_len(nrow(tab)))
check("as.data.frame of a data = fit keeps the data's row names",
      identical(rownames(as.data.frame(quiet(quorvel_fit(data = tab, z = "z", threads = 2)))), rownames(tab)))
data_refusals <- list(
  list("no such column", quote(quorvel_fit(data = tab, z = "zz")), '^data has no column "zz" \\(for z\\); its columns: "chrom"'),
  list("case differs", quote(quorvel_fit(data = tab, z = "Z")), 'data has no column "Z" \\(for z\\): did you mean "z"\\?$'),
  list("a vector with data", quote(quorvel_fit(data = tab, z = z)), "with data, z must be the name of a column of data, not a double vector"),
  list("data not a table", quote(quorvel_fit(data = 1:3, z = "z")), "data must be a data frame"),
  list("missing word", quote(quorvel_fit(z, missing = "omit")), 'missing must be "error" or "drop", not "omit"'),
  list("progress", quote(quorvel_fit(z, progress = NA)), "progress must be TRUE or FALSE"))
for (case in data_refusals) {
  e <- tryCatch({ eval(case[[2]]); NULL }, error = function(e) e)
  ok <- inherits(e, "quorvel_error") && grepl(case[[3]], conditionMessage(e))
  check(paste("refused:", case[[1]]), ok)
  if (!ok) cat("  got:", if (is.null(e)) "no error" else conditionMessage(e), "\n")
}

# ---- missing = "drop" ----
# NA z-values (a whole series of them: "chrM", and the first row of chr1, so that chr2 comes
# first among the rows kept while chr1 keeps its place), NaN, and NA in the second column of
# p/sign; the positions of dropped rows may be NA too.
dt <- data.frame(chrom = c("chr1", "chrM", lab, "chrM"), pos = c(5, NA, pos, 7), z = c(NA, NA, z, NA),
                 stringsAsFactors = FALSE)
dt$z[c(10, 400, 401)] <- c(NA, NaN, NA)
dt$beta <- dt$z * 0.05
dt$beta[c(20, 700)] <- NA
dt$p <- 2 * pnorm(-abs(dt$z))
drop_z <- quiet(quorvel_fit(data = dt, z = "z", series = "chrom", position = "pos", missing = "drop", threads = 2))
gone <- is.na(dt$z)
check("drop: rows with NA or NaN z left out, NA lfdr and q-value, not rejected, listed",
      identical(drop_z$dropped, which(gone)) && all(is.na(drop_z$lfdr[gone]) & is.na(drop_z$qvalue[gone])) &&
        !any(drop_z$reject[gone]) && all(!is.na(drop_z$lfdr[!gone])))
kept <- quiet(quorvel_fit(dt$z[!gone], series = dt$chrom[!gone], position = dt$pos[!gone], threads = 2))
check("drop: a series left without rows is no series of the fit; the others keep their order",
      identical(drop_z$series$label, c("chr1", "chr2")) &&
        identical(drop_z$series$steps, tabulate(match(dt$chrom[!gone], c("chr1", "chr2")))))
check("drop: the other rows' lfdr and q-values are those of a fit of them alone",
      same_bits(drop_z$lfdr[!gone], kept$lfdr) && same_bits(drop_z$qvalue[!gone], kept$qvalue))
check("drop: as.data.frame keeps every row and its label", nrow(as.data.frame(drop_z)) == nrow(dt) &&
        identical(as.data.frame(drop_z)$series, dt$chrom))
out <- capture.output(print(drop_z))
check("drop: print says how many rows were left out", any(grepl(paste0(nrow(dt), " steps \\(", sum(gone), " left out: missing\\)"), out)))
e <- tryCatch(quorvel_fit(data = dt, p = "p", sign = "beta", series = "chrom"), error = function(e) e)
check("missing = \"error\": the first NA named, with the way out", inherits(e, "quorvel_error") &&
        identical(e$index, 1L) && grepl('^p\\[1\\] is NA: missing = "drop"', conditionMessage(e)))
dpos <- dt
dpos$pos[50] <- NA
e <- tryCatch(quorvel_fit(data = dpos, z = "z", series = "chrom", position = "pos", missing = "drop"),
              error = function(e) e)
check("drop: an NA position of a kept row is refused, named in the user's rows",
      inherits(e, "quorvel_error") && identical(e$index, 50) && grepl("element 50 in R's numbering", conditionMessage(e)))
e <- tryCatch(quorvel_fit(z = c(NA_real_, NA_real_), missing = "drop"), error = function(e) e)
check("drop: every z-value missing", inherits(e, "quorvel_error") && grepl("every z-value is missing", conditionMessage(e)))

# Against quorvel-lfdr --missing drop: the same rows left out, the other rows' values.
cli <- Sys.getenv("QUORVEL_CLI")
if (nzchar(cli) && file.exists(cli)) {
  dir <- tempfile("drop")
  dir.create(dir)
  csv <- file.path(dir, "table.csv")
  txt <- function(v) ifelse(is.na(v), "NA", sprintf("%.17g", v)) # (NaN too: R's missing value)
  out_tab <- data.frame(chrom = dt$chrom, pos = ifelse(is.na(dt$pos), "", sprintf("%.17g", dt$pos)),
                        z = txt(dt$z), beta = txt(dt$beta), p = txt(dt$p))
  write.csv(out_tab, csv, row.names = FALSE, quote = FALSE)
  cases <- list(
    list("z, per-series", c("--column", "z"), list(z = "z"), "per-series"),
    list("z, shared", c("--column", "z"), list(z = "z"), "shared"),
    list("p and sign, per-series", c("--p", "p", "--sign", "beta"), list(p = "p", sign = "beta"), "per-series"))
  for (cs in cases) {
    res <- file.path(dir, "out.csv")
    st <- system2(cli, c(cs[[2]], "--series", "chrom", "--position", "pos", "--missing", "drop", "--model", cs[[4]],
                         "--threads", "2", "--quiet", "--output", res, csv), stdout = TRUE, stderr = TRUE)
    if (!file.exists(res)) {
      check(paste("CLI ran:", cs[[1]]), FALSE)
      cat(st, sep = "\n")
      next
    }
    c1 <- read.csv(res, colClasses = "character")
    # The program writes the shortest text that reads back to its double; R's own reading of
    # decimals (as.numeric) is not correctly rounded and may land one ulp away from it
    # (0.3646817519583542 reads as 0x1.756f22186fbbep-2, C's strtod 0x1.756f22186fbbfp-2), so
    # the texts' values agree with R's to that ulp. tests/cross compares every bit through %a.
    same_read <- function(x, y) identical(is.na(x), is.na(y)) &&
      all(x == y | abs(x - y) <= 2^(floor(log2(abs(y))) - 52), na.rm = TRUE)
    r <- quiet(do.call(quorvel_fit, c(list(data = dt), cs[[3]], list(series = "chrom", position = "pos",
                                                                      missing = "drop", model = cs[[4]], threads = 2))))
    cv <- list(lfdr = as.numeric(c1$lfdr), qvalue = as.numeric(c1$qvalue))
    check(paste("missing = \"drop\" gives quorvel-lfdr --missing drop's rows and bits:", cs[[1]]),
          nrow(c1) == nrow(dt) && same_read(cv$lfdr, r$lfdr) && same_read(cv$qvalue, r$qvalue) &&
            identical(c1$reject == "1", r$reject))
    if (nrow(c1) == nrow(dt) && !same_read(cv$lfdr, r$lfdr))
      cat("  ", sum(xor(is.na(cv$lfdr), is.na(r$lfdr))), "rows dropped differently,",
          sum(cv$lfdr != r$lfdr, na.rm = TRUE), "lfdr differ\n")
  }
} else {
  cat("skipped: the comparison with quorvel-lfdr --missing drop needs QUORVEL_CLI\n")
}

# ---- progress ----
# The engine calls the R function on R's thread: per series under the per-series model, ending
# with every series done; per EM iteration under the shared model (its candidates one after the
# other: the null-only one first), ending at the fit's iterations. Under plain EM, where every
# iteration is one E-step, so that the shared fit's calls count them one by one.
fit_call <- function(model, progress) {
  codes <- match(lab, unique(lab)) - 1L
  quorvel:::.engine(.Call(quorvel:::C_fit, z, codes, pos, as.integer(c(0, 2, model == "shared", 500, 2, 0, 0, 0)),
                          c(0.1, 1e-8), progress), unique(lab))
}
plain <- list("per-series" = quiet(quorvel_fit(z, series = lab, position = pos, model = "per-series",
                                               null = "theoretical", threads = 2, accelerate = FALSE)),
              shared = quiet(quorvel_fit(z, series = lab, position = pos, model = "shared", null = "theoretical",
                                         threads = 2, accelerate = FALSE)))
for (model in c("per-series", "shared")) {
  calls <- list()
  r <- fit_call(model, function(done, total, iteration, loglik) calls[[length(calls) + 1L]] <<- c(done, total, iteration))
  m <- do.call(rbind, calls)
  ok <- !is.null(m) && all(m[, 2] == 2) && same_bits(r$lfdr, plain[[model]]$lfdr)
  if (model == "per-series") ok <- ok && identical(m[nrow(m), 1:2], c(2, 2))
  else ok <- ok && all(m[, 3] >= 0 & m[, 3] <= plain$shared$iterations) && m[nrow(m), 3] == plain$shared$iterations
  check(paste("progress callback,", model), ok)
}
# An error (as an interrupt) in the progress function stops the fit (R prints the error it
# caught: "from the bar"): R's interrupt condition,
# and the next fit runs as ever.
got <- tryCatch(suppressMessages(fit_call("shared", function(...) stop("from the bar"))),
                interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
check("a jump out of the progress function stops the fit as an interrupt", identical(got, "interrupted"))
check("and the next fit runs", same_bits(quiet(quorvel_fit(z, series = lab, position = pos, model = "per-series",
                                                        null = "theoretical", threads = 2))$lfdr, fit$lfdr))
bar <- quorvel:::.progress_bar("per-series", 500, delay = 0)
out <- capture.output({ bar$update(1, 4, 10, 0); bar$update(4, 4, 0, 0); bar$close(finished = TRUE) })
check("the bar: drawn with txtProgressBar, to 100%", any(grepl("100%", out)) && any(grepl("25%", out)))
bar <- quorvel:::.progress_bar("per-series", 500, delay = 3600)
out <- capture.output({ bar$update(1, 4, 10, 0); bar$close() })
check("the bar: nothing drawn before its delay", length(out) == 0L || all(!nzchar(out)))
check("progress = TRUE gives the same bits", same_bits(
  quiet(quorvel_fit(z, series = lab, position = pos, model = "per-series", null = "theoretical", threads = 2,
                    progress = TRUE))$lfdr, fit$lfdr))

finish()

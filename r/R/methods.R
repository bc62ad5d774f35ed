# Methods of class quorvel_fit: print, summary, as.data.frame, coef and plot. They present what
# quorvel_fit returned and compute nothing of the fit.

print.quorvel_fit <- function(x, digits = 4, ...) {
  s <- x$series
  o <- x$options
  fmt <- function(v) format(v, digits = digits)
  steps <- length(x$lfdr)
  cat("quorvel fit: ", nrow(s), " series, ", steps, " steps",
      if (length(x$dropped)) paste0(" (", length(x$dropped), " left out: missing)"), "\n", sep = "")
  cat("rejected: ", x$rejected, " at q = ", fmt(o$q),
      if (!is.na(x$largest_lfdr_rejected)) paste0(" (largest lfdr rejected ", .short(x$largest_lfdr_rejected), ")"),
      "\n", sep = "")
  comps <- unique(s$components)
  cat("model: ", o$model, ", signal of ",
      if (length(comps) == 1L) comps else paste(range(comps), collapse = " to "),
      if (identical(comps, 1L)) " component" else " components",
      if (identical(o$components, "auto")) " (chosen by BIC)", "; log-likelihood ", fmt(x$loglik),
      ", BIC ", fmt(x$bic), ", ", x$iterations, " iterations (", x$e_steps, " E-steps)",
      if (!x$converged) " (not every fit converged)", "\n", sep = "")
  if (o$null == "theoretical") {
    cat("null: theoretical, N(0, 1)\n")
  } else {
    nulls <- do.call(rbind, lapply(x$params, `[[`, "null"))
    each <- vapply(colnames(nulls), function(k) {
      v <- unique(nulls[, k])
      paste(k, if (length(v) == 1L) fmt(v) else paste(vapply(range(v), fmt, ""), collapse = " to "))
    }, "")
    cat("null: empirical, ", paste(each, collapse = ", "), "\n", sep = "")
  }
  if (length(x$notes)) {
    shown <- utils::head(x$notes, 3L)
    cat("notes: ", paste(shown, collapse = "\n       "),
        if (length(x$notes) > 3L) paste0("\n       and ", length(x$notes) - 3L, " more (x$notes)"), "\n", sep = "")
  }
  invisible(x)
}

summary.quorvel_fit <- function(object, ...) {
  structure(list(series = object$series, steps = length(object$lfdr), dropped = length(object$dropped),
                 rejected = object$rejected, largest_lfdr_rejected = object$largest_lfdr_rejected,
                 loglik = object$loglik, bic = object$bic, options = object$options),
            class = "summary.quorvel_fit")
}

print.summary.quorvel_fit <- function(x, digits = 4, ...) {
  o <- x$options
  cat("quorvel fit, ", o$model, " model, ", o$null, " null, q = ", format(o$q, digits = digits), ": ",
      x$rejected, " of ", x$steps, " steps rejected",
      if (x$dropped) paste0(" (", x$dropped, " left out: missing)"), "\n", sep = "")
  cat("log-likelihood ", format(x$loglik, digits = digits), ", BIC ", format(x$bic, digits = digits),
      if (o$model == "shared") " (of the one shared fit, which every series shows)", "\n\n", sep = "")
  print(x$series, digits = digits, row.names = FALSE, ...)
  invisible(x)
}

as.data.frame.quorvel_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- list()
  if (!is.null(x$step_series)) out$series <- as.character(x$step_series)
  out$lfdr <- x$lfdr
  out$qvalue <- x$qvalue
  out$reject <- x$reject
  rn <- if (!is.null(row.names)) row.names else if (!is.null(x$row_names)) x$row_names else NULL
  as.data.frame(out, row.names = rn, optional = optional, stringsAsFactors = FALSE)
}

coef.quorvel_fit <- function(object, series = NULL, ...) {
  p <- object$params
  L <- max(vapply(p, `[[`, 0L, "components"))
  one <- function(s) {
    v <- c(init = s$init, trans = c(null = s$trans["null", ], signal = s$trans["signal", ]), null = s$null)
    sig <- rep(NA_real_, 3L * L)
    k <- nrow(s$signal)
    if (k) sig[seq_len(3L * k)] <- t(as.matrix(s$signal))
    c(v, stats::setNames(sig, paste0(c("weight", "mean", "sd"), rep(seq_len(L), each = 3L))))
  }
  if (!is.null(series)) {
    if (length(series) != 1L || !(as.character(series) %in% names(p)))
      stop("series must be one label of the fit (", paste0('"', utils::head(names(p), 5L), '"', collapse = ", "),
           if (length(p) > 5L) ", ...", ")", call. = FALSE)
    return(one(p[[as.character(series)]]))
  }
  if (length(p) == 1L) return(one(p[[1L]]))
  m <- do.call(rbind, lapply(p, one))
  rownames(m) <- names(p)
  m
}

plot.quorvel_fit <- function(x, which = c(1L, 2L), y = c("lfdr", "z"), cap = 16,
                             ask = prod(graphics::par("mfcol")) < length(which) && grDevices::dev.interactive(),
                             ...) {
  y <- match.arg(y)
  if (!all(which %in% 1:2)) stop("which must be 1 (the study plot), 2 (the histogram) or both", call. = FALSE)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  if (1L %in% which) .study_plot(x, y, cap, ...)
  if (2L %in% which) .density_plot(x, ...)
  invisible(x)
}

# -log10 lfdr (or z) of every step along the series, laid side by side in series order: within
# a series by position (or step), each series over an equal width; rejected steps in red, the
# decision threshold (the largest lfdr rejected) dashed, values beyond cap drawn on it as
# triangles.
.study_plot <- function(x, y, cap, ...) {
  fitted <- !is.na(x$lfdr)
  code <- if (is.null(x$step_series)) rep(1L, length(x$lfdr)) else as.integer(x$step_series)
  labels <- if (is.null(x$step_series)) x$series$label else levels(x$step_series)
  code <- code[fitted]
  shown <- sort(unique(code))
  where <- if (is.null(x$position)) seq_along(x$lfdr) else x$position
  # integer positions given as text or bit64::integer64: doubles are exact enough to draw
  if (is.character(where) || inherits(where, "integer64")) where <- as.double(where)
  where <- where[fitted]
  # each series on [k - 1, k] by its own range of positions
  lo <- tapply(where, code, min)
  hi <- tapply(where, code, max)
  slot <- match(code, shown)
  key <- as.character(code)
  span <- pmax(hi[key] - lo[key], 0)
  at <- slot - 1 + ifelse(span > 0, (where - lo[key]) / span * 0.96 + 0.02, 0.5)
  v <- if (y == "lfdr") -log10(x$lfdr[fitted]) else x$z[fitted]
  capped <- abs(v) > cap
  v[capped] <- sign(v[capped]) * cap
  rej <- x$reject[fitted]
  ylab <- if (y == "lfdr") expression(-log[10] ~ lfdr) else "z"
  grey <- c("grey35", "grey65")[(slot - 1L) %% 2L + 1L]
  graphics::plot(at, v, type = "n", xaxt = "n", xlab = if (length(shown) > 1L) "series" else
                 if (is.null(x$position)) "step" else "position", ylab = ylab,
                 ylim = range(c(0, v)), xlim = c(0, length(shown)), ...)
  graphics::points(at[!rej], v[!rej], pch = ifelse(capped[!rej], 17, 20), cex = 0.5, col = grey[!rej])
  graphics::points(at[rej], v[rej], pch = ifelse(capped[rej], 17, 20), cex = 0.6, col = "red")
  if (length(shown) > 1L) {
    graphics::axis(1, at = seq_along(shown) - 0.5, labels = labels[shown], tick = FALSE,
                   las = if (length(shown) > 8L) 2 else 1, cex.axis = if (length(shown) > 24L) 0.6 else 0.8)
    graphics::abline(v = seq_len(length(shown) - 1L), col = "grey90")
  } else {
    graphics::axis(1, at = c(0.02, 0.98), labels = format(c(lo, hi)))
  }
  legend <- c(paste0("rejected (", x$rejected, ")"), "not rejected")
  col <- c("red", "grey50")
  lty <- c(0, 0)
  pch <- c(20, 20)
  if (y == "lfdr" && !is.na(x$largest_lfdr_rejected)) {
    t <- min(-log10(x$largest_lfdr_rejected), cap)
    graphics::abline(h = t, lty = 2, col = "red")
    legend <- c(legend, paste0("largest lfdr rejected ", .short(x$largest_lfdr_rejected),
                               " (q = ", format(x$options$q), ")"))
    col <- c(col, "red"); lty <- c(lty, 2); pch <- c(pch, NA)
  }
  if (any(capped)) {
    legend <- c(legend, paste0("beyond ", cap, ", drawn at ", cap))
    col <- c(col, "black"); lty <- c(lty, 0); pch <- c(pch, 17)
  }
  graphics::legend("topright", legend = legend, col = col, lty = lty, pch = pch, bg = "white", cex = 0.8)
}

# Histogram of the z-values with the fitted densities: each series' null and signal densities
# weighted by its steps and by its mean lfdr (the expected share of null steps), summed over
# the series.
.density_plot <- function(x, ...) {
  fitted <- !is.na(x$lfdr)
  z <- x$z[fitted]
  code <- if (is.null(x$step_series)) rep(1L, length(z)) else as.integer(x$step_series)[fitted]
  code <- match(code, sort(unique(code)))
  h <- graphics::hist(z, breaks = min(100L, max(20L, ceiling(sqrt(length(z))))), plot = FALSE)
  grid <- seq(min(h$breaks), max(h$breaks), length.out = 512L)
  f0 <- f1 <- numeric(length(grid))
  null_share <- tapply(x$lfdr[fitted], code, mean)
  steps <- tabulate(code)
  for (s in seq_along(x$params)) {
    p <- x$params[[s]]
    w <- steps[s] / length(z)
    f0 <- f0 + w * null_share[s] * stats::dnorm(grid, p$null[["mean"]], p$null[["sd"]])
    for (l in seq_len(nrow(p$signal)))
      f1 <- f1 + w * (1 - null_share[s]) * p$signal$weight[l] *
        stats::dnorm(grid, p$signal$mean[l], p$signal$sd[l])
  }
  graphics::plot(h, freq = FALSE, col = "grey85", border = "grey60", main = "", xlab = "z",
                 ylim = c(0, max(h$density, f0 + f1)), ...)
  graphics::lines(grid, f0, col = "blue", lwd = 2)
  graphics::lines(grid, f1, col = "red", lwd = 2)
  graphics::lines(grid, f0 + f1, lty = 2)
  graphics::legend("topright", legend = c("null", "signal", "both"), col = c("blue", "red", "black"),
                   lty = c(1, 1, 2), lwd = c(2, 2, 1), bg = "white", cex = 0.8)
}

# A probability with 3 significant digits, or up to 6 where 3 would round it to 1.
.short <- function(p) {
  for (d in 3:6) if ((text <- format(p, digits = d)) != "1" || p == 1) break
  text
}

# The package's R functions: argument checks, then one .Call into the compiled code. The compiled
# routines check nothing, so everything they are given has been checked here first.

# Rounding slack of sums of probabilities: |sum - 1| <= .quorvel_tol. Wide enough for
# probabilities written out with ten digits, far too narrow for a real mistake.
.quorvel_tol <- 1e-9

# Errors of the package: class quorvel_error, reported against the user's call of the
# package's function (not against the helper that found the fault).
.stop <- function(..., code = "input", index = NA_real_, series = NULL) {
  # the innermost call of a quorvel_* function, as the user wrote it (also as quorvel::...)
  top <- NULL
  for (cl in rev(sys.calls())) {
    f <- cl[[1L]]
    nm <- if (is.name(f)) as.character(f) else if (is.call(f) && length(f) == 3L) as.character(f[[3L]]) else ""
    if (length(nm) == 1L && startsWith(nm, "quorvel_")) {
      top <- cl
      break
    }
  }
  stop(structure(class = c("quorvel_error", "error", "condition"),
                 list(message = paste0(...), call = top, code = code, index = index,
                      series = series)))
}

# A plain numeric vector: integer or double, no dim beyond one, no logical, complex, character
# or factor (as.double would turn TRUE into 1 and a factor into its codes without a word).
.numeric_vector <- function(x, name) {
  if (!(is.double(x) || is.integer(x)) || (is.object(x) && !is.numeric(x)))
    .stop(name, " must be a numeric vector, not ", .describe(x))
  d <- dim(x)
  if (!is.null(d) && length(d) > 1L) .stop(name, " must be a vector, not a ",
                                            paste(d, collapse = "x"), " array")
  as.double(x)
}

.describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.object(x)) return(paste0("an object of class ", class(x)[1L]))
  paste0("a ", typeof(x), " ", if (is.null(dim(x))) "vector" else "array")
}

# The first offending element, 1-based.
.first <- function(bad) which(bad)[1L]

# The first element, 1-based, that is NaN, infinite or outside [lo, hi]; 0 if none (one pass
# in compiled code).
.first_outside <- function(x, lo, hi) .Call(C_first_outside, x, as.double(lo), as.double(hi))

# Densities: finite and >= 0 (a negative density has no meaning and the pass would turn it
# into an lfdr outside [0, 1]; NaN and Inf would make NaN results).
.check_density <- function(f, name) {
  i <- .first_outside(f, 0, Inf)
  if (i > 0) .stop(name, "[", i, "] is ", format(f[i]), ": densities must be finite and >= 0")
}

# trans: one 2x2 matrix, or a 2x2x(n-1) array, with trans[j, k, t] the probability of moving
# from state j at step t to state k at step t + 1. R stores arrays column by column, so element
# [j, k, t] sits at offset (j-1) + 2(k-1) + 4(t-1): exactly the library's block layout, and
# the array is passed as it is (a single matrix is repeated by the compiled code).
.check_trans <- function(trans, n) {
  if (!(is.double(trans) || is.integer(trans)))
    .stop("trans must be numeric, not ", .describe(trans))
  d <- dim(trans)
  ok <- identical(as.integer(d), c(2L, 2L)) ||
    length(d) == 3L && identical(as.integer(d), c(2L, 2L, as.integer(n - 1)))
  if (!ok)
    .stop("trans must be a 2x2 matrix or a 2x2x", n - 1, " array for ", n, " steps, not ",
          if (is.null(d)) paste("a vector of length", length(trans))
          else paste(d, collapse = "x"))
  # (as.double would copy a double array only to drop its dim; the compiled code ignores it)
  tr <- if (is.double(trans)) trans else as.double(trans)
  i <- .first_outside(tr, 0, 1) - 1
  if (i >= 0)
    .stop("trans", .trans_index(i %% 2, (i %/% 2) %% 2, i %/% 4, length(d)), " is ",
          format(tr[i + 1]), ": transition probabilities must lie in [0, 1]")
  bad <- .Call(C_first_bad_row, tr, .quorvel_tol)
  if (bad[1L] > 0) {
    t <- bad[1L]
    j <- bad[2L]
    s <- tr[4 * (t - 1) + j] + tr[4 * (t - 1) + j + 2]
    .stop("row ", j, " of trans", if (length(d) == 3L) paste0("[, , ", t, "]"),
          " sums to ", format(s, digits = 15), ": the probabilities of leaving state ",
          j, " must sum to 1 (within ", .quorvel_tol, ")")
  }
  tr
}

.trans_index <- function(j, k, t, rank)
  if (rank == 3L) sprintf("[%d, %d, %.0f]", j + 1, k + 1, t + 1) else
    sprintf("[%d, %d]", j + 1, k + 1)

.check_init <- function(init) {
  init <- .numeric_vector(init, "init")
  if (length(init) != 2L) .stop("init must hold two probabilities, not ", length(init))
  i <- .first_outside(init, 0, 1)
  if (i > 0) .stop("init[", i, "] is ", format(init[i]), ": initial probabilities must lie in [0, 1]")
  if (abs(init[1L] + init[2L] - 1) > .quorvel_tol)
    .stop("init sums to ", format(init[1L] + init[2L], digits = 15),
          ": the initial probabilities must sum to 1 (within ", .quorvel_tol, ")")
  init
}

quorvel_forward_backward <- function(f0, f1, trans, init) {
  f0 <- .numeric_vector(f0, "f0")
  f1 <- .numeric_vector(f1, "f1")
  n <- length(f0)
  if (length(f1) != n) .stop("f0 and f1 differ in length (", n, " and ", length(f1), ")")
  if (n < 1) .stop("the series needs at least one step")
  if (n > .Machine$integer.max) .stop("the series has more than 2^31 - 1 steps")
  .check_density(f0, "f0")
  .check_density(f1, "f1")
  tr <- .check_trans(trans, n)
  init <- .check_init(init)
  r <- .engine(.Call(C_pass, f0, f1, tr, init))
  # Every value finite and >= 0 still allows a step that no state can produce (both densities
  # zero there, or transitions that forbid the states that could): the forward sum is then 0
  # and everything after it NaN. That is no result.
  i <- .first_outside(r$scale, -Inf, Inf)
  if (i > 0)
    .stop("the series has probability zero at step ", i, " (the densities of the ",
          "states that can be reached there are zero, or underflow)")
  # Extreme densities can still underflow both terms of a later quotient (NaN) or overflow a
  # backward value (Inf): a non-finite result is reported, never returned.
  for (part in c("alpha", "beta", "lfdr", "gamma", "xi")) {
    i <- .first_outside(r[[part]], 0, Inf) # (rounding may put a probability an ulp above 1)
    if (i > 0)
      .stop("the pass gave ", format(r[[part]][i]), " in ", part, " (element ", i, "): the ",
            "densities are too extreme for double arithmetic there (products underflow or ",
            "overflow); rescale them (any common factor per step leaves the posteriors unchanged)")
  }
  if (!is.finite(r$loglik)) .stop("the pass gave a log-likelihood of ", format(r$loglik))
  r
}

# Discoveries of the LIS procedure at level q, from the engine's decisions: the q-value of a
# step is the running mean of the sorted lfdr made non-decreasing from the top (tied lfdr share
# one), and a step is rejected when its q-value is <= q. A logical vector.
quorvel_lis <- function(lfdr, q) {
  lfdr <- .numeric_vector(lfdr, "lfdr")
  .check_q(q)
  i <- .first_outside(lfdr, 0, 1)
  if (i > 0) .stop("lfdr[", i, "] is ", format(lfdr[i]), ": local fdr values must lie in [0, 1]")
  .engine(.Call(C_decide, lfdr, as.double(q)))$reject
}

# An engine error handed back by the compiled code becomes an R condition of class
# quorvel_error, with the engine's message, its code and the 1-based index of the offending
# element (NA when none).
.engine <- function(r, labels = NULL) {
  if (is.null(r[["error_code"]])) return(r)
  codes <- c("input", "model", "numeric", "memory")
  # The engine counts elements and series from 0 in its messages; R users count elements from
  # 1 and know their series by label.
  series <- if (!is.na(r$series) && !is.null(labels)) labels[r$series] else NULL
  where <- c(if (!is.na(r$index)) paste0("element ", r$index, " in R's numbering"),
             if (!is.null(series)) paste0('series "', series, '"'))
  msg <- if (length(where)) paste0(r$message, " (", paste(where, collapse = ", "), ")") else r$message
  .stop(msg, code = if (r$error_code %in% 1:4) codes[r$error_code] else "unknown",
        index = r$index, series = series)
}

.check_q <- function(q) {
  if (!(is.double(q) || is.integer(q)) || length(q) != 1L || !is.finite(q) || q <= 0 || q >= 1)
    .stop("q must be one number in (0, 1), not ",
          if (length(q) == 1L && (is.double(q) || is.integer(q))) format(q) else .describe(q))
}

.one_string <- function(x, name, choices) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !(x %in% choices))
    .stop(name, " must be ", paste0('"', choices, '"', collapse = " or "), ", not ",
          if (is.character(x) && length(x) == 1L) paste0('"', x, '"') else .describe(x))
  x
}

.whole_number <- function(x, name, lo, hi) {
  ok <- (is.double(x) || is.integer(x)) && length(x) == 1L && is.finite(x) && x == round(x) &&
    x >= lo && x <= hi
  if (!ok) .stop(name, " must be a whole number from ", lo, " to ", hi, ", not ",
                 if ((is.double(x) || is.integer(x)) && length(x) == 1L) format(x) else .describe(x))
  as.integer(x)
}

quorvel_fit <- function(z, series = NULL, position = NULL, null = "theoretical", components = 2,
                        model = "per-series", q = 0.1, threads = NULL, tol = 1e-8,
                        max_iter = 500) {
  z <- .numeric_vector(z, "z")
  n <- length(z)
  if (n < 1L) .stop("z holds no values")
  i <- .first_outside(z, -Inf, Inf)
  if (i > 0) .stop("z[", i, "] is ", format(z[i]), ": every z-value must be a finite number", index = i)
  codes <- NULL
  labels <- "1"
  if (!is.null(series)) {
    if (!is.atomic(series) || (!is.null(dim(series)) && length(dim(series)) > 1L))
      .stop("series must be a vector of labels, one per z-value, not ", .describe(series))
    if (length(series) != n)
      .stop("series has ", length(series), " labels for ", n, " z-values")
    bad <- is.na(series)
    if (any(bad)) .stop("series[", .first(bad), "] is NA: every step needs a series label",
                        index = .first(bad))
    first <- unique(series)
    # Series are numbered in order of first appearance, as in every front end.
    codes <- match(series, first) - 1L
    labels <- as.character(first)
  }
  if (!is.null(position)) {
    position <- .numeric_vector(position, "position")
    if (length(position) != n)
      .stop("position has ", length(position), " values for ", n, " z-values")
    i <- .first_outside(position, -Inf, Inf)
    if (i > 0) .stop("position[", i, "] is ", format(position[i]), ": positions must be finite numbers",
                     index = i)
  }
  null <- .one_string(null, "null", c("theoretical", "empirical"))
  model <- .one_string(model, "model", c("per-series", "shared"))
  if (is.character(components) && length(components) == 1L && identical(components, "auto")) {
    ncomp <- 0L
  } else if (is.character(components)) {
    .stop('components must be "auto" or a whole number from 1 to 10, not ',
          if (length(components) == 1L) paste0('"', components, '"') else .describe(components))
  } else {
    ncomp <- .whole_number(components, "components", 1, 10)
  }
  .check_q(q)
  nthreads <- if (is.null(threads)) 0L else .whole_number(threads, "threads", 1, 4096)
  if (!(is.double(tol) || is.integer(tol)) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    .stop("tol must be one positive number, not ",
          if (length(tol) == 1L && is.numeric(tol)) format(tol) else .describe(tol))
  max_iter <- .whole_number(max_iter, "max_iter", 1, .Machine$integer.max)

  ints <- c(if (null == "empirical") 1L else 0L, ncomp, if (model == "shared") 1L else 0L,
            max_iter, nthreads)
  r <- .engine(.Call(C_fit, z, codes, position, ints, as.double(c(q, tol))), labels)
  .fit_result(r, labels)
}

.fit_result <- function(r, labels) {
  S <- length(labels)
  par <- r$params
  info <- r$info
  texts <- .Call(C_note_texts)
  notes <- vapply(info[, 4L], function(bits) {
    on <- bitwAnd(bits, bitwShiftL(1L, seq_along(texts) - 1L)) != 0L
    paste(texts[on], collapse = "; ")
  }, "")
  states <- c("null", "signal")
  params <- lapply(seq_len(S), function(s) {
    L <- info[s, 1L]
    list(init = c(null = par[s, 1L], signal = par[s, 2L]),
         trans = matrix(par[s, 3:6], 2L, 2L, byrow = TRUE,
                        dimnames = list(from = states, to = states)),
         null = c(mean = par[s, 7L], sd = par[s, 8L]),
         signal = data.frame(weight = par[s, 11L + seq_len(L)],
                             mean = par[s, 21L + seq_len(L)],
                             sd = par[s, 31L + seq_len(L)]))
  })
  names(params) <- labels
  iterations <- info[, 2L]
  converged <- info[, 3L] != 0L
  names(iterations) <- names(converged) <- names(notes) <- labels
  # Warned about: the notes that question the fit (no convergence, a degenerate chain, a lost
  # component, a variance on its floor, every step rejected). A start probability on its bound
  # and a pooled short series are everyday facts and stay in the data only.
  serious <- bitwAnd(info[, 4L], bitwNot(bitwOr(2L, 32L))) != 0L
  warned <- vapply(info[, 4L], function(bits) {
    on <- bitwAnd(bits, bitwShiftL(1L, seq_along(texts) - 1L)) != 0L & !(seq_along(texts) %in% c(2L, 6L))
    paste(texts[on], collapse = "; ")
  }, "")
  noted <- which(serious)
  if (length(noted)) {
    shown <- noted[seq_len(min(5L, length(noted)))]
    warning(paste0("notes on the fit: ",
                   paste0("series ", labels[shown], ": ", warned[shown], collapse = "; "),
                   if (length(noted) > 5L) paste0("; and ", length(noted) - 5L, " more series")),
            call. = FALSE)
  }
  list(steps = data.frame(lfdr = r$lfdr, qvalue = r$qvalue, reject = r$reject),
       params = params,
       series = data.frame(series = labels, steps = par[, 11L], components = info[, 1L],
                           loglik = par[, 9L], bic = par[, 10L], iterations = info[, 2L],
                           converged = info[, 3L] != 0L, notes = unname(notes)),
       loglik = r$loglik,
       iterations = iterations,
       converged = converged,
       notes = notes,
       rejected = r$rejected)
}

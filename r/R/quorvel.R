# The package's R functions: argument conversions, then one .Call into the compiled code, where
# the engine checks the values (its option ranges, its checks of a pass's inputs) and words the
# errors. The compiled routines check nothing else.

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
  paste0(if (typeof(x) %in% c("integer", "expression")) "an " else "a ", typeof(x), " ",
         if (is.null(dim(x))) "vector" else "array")
}

# The first offending element, 1-based.
.first <- function(bad) which(bad)[1L]

# trans: one 2x2 matrix, or a 2x2x(n-1) array, with trans[j, k, t] the probability of moving
# from state j at step t to state k at step t + 1. R stores arrays column by column, so element
# [j, k, t] sits at offset (j-1) + 2(k-1) + 4(t-1): exactly the library's block layout, and
# the array is passed as it is (a single matrix is repeated by the compiled code). Its values
# are the engine's to check.
.trans <- function(trans, n) {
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
  if (is.double(trans)) trans else as.double(trans)
}

# Densities and probabilities are checked by the engine (quorvel_pass_check: densities finite
# and >= 0, transitions and initial probabilities in [0, 1] with rows summing to 1 within 1e-9),
# and so is the result (quorvel_pass_checked: a step no state can produce, or densities too
# extreme for double arithmetic, is an error naming the step, never a NaN returned).
quorvel_forward_backward <- function(f0, f1, trans, init) {
  f0 <- .numeric_vector(f0, "f0")
  f1 <- .numeric_vector(f1, "f1")
  n <- length(f0)
  if (length(f1) != n) .stop("f0 and f1 differ in length (", n, " and ", length(f1), ")")
  if (n < 1) .stop("the series needs at least one step")
  if (n > .Machine$integer.max) .stop("the series has more than 2^31 - 1 steps")
  tr <- .trans(trans, n)
  init <- .numeric_vector(init, "init")
  if (length(init) != 2L) .stop("init must hold two probabilities, not ", length(init))
  .engine(.Call(C_pass, f0, f1, tr, init))
}

# Discoveries of the LIS procedure at level q, from the engine's decisions: the q-value of a
# step is the running mean of the sorted lfdr made non-decreasing from the top (tied lfdr share
# one), and a step is rejected when its q-value is <= q. A logical vector. The engine checks q
# and that every lfdr lies in [0, 1].
quorvel_lis <- function(lfdr, q) {
  lfdr <- .numeric_vector(lfdr, "lfdr")
  q <- .option("q", q)
  .engine(.Call(C_decide, lfdr, q))$reject
}

# An engine error handed back by the compiled code becomes an R condition of class
# quorvel_error, with the engine's message, its code and the 1-based index of the offending
# element (NA when none).
.engine <- function(r, labels = NULL) {
  if (is.null(r[["error_code"]])) return(r)
  if (r$error_code == 5L) .interrupt() # QUORVEL_E_CANCELLED: the user interrupted the fit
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

# The user's interrupt, which the compiled code took from R to stop the engine, signalled again
# as R signals it: an "interrupt" condition for the handlers (tryCatch(interrupt = ...)), then,
# when none takes it, back to the top level (in Rscript: the script halts).
.interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list()))
  invokeRestart("abort")
}

.one_string <- function(x, name, choices) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !(x %in% choices))
    .stop(name, " must be ", paste0('"', choices, '"', collapse = " or "), ", not ",
          if (is.character(x) && length(x) == 1L) paste0('"', x, '"') else .describe(x))
  x
}

# The engine's options (QUORVEL_OPTION_*, numbered from 0) and their ranges
# (quorvel_option_bounds), read once.
.options <- local({
  bounds <- NULL
  function() {
    if (is.null(bounds)) bounds <<- .Call(C_option_bounds)
    bounds
  }
})

# One option given as a number, checked by the engine against its range (its message, e.g.
# "tol must lie in (0, 0.01], got 0.5"); returned as a double.
.option <- function(name, x) {
  if (!(is.double(x) || is.integer(x)) || is.object(x) || length(x) != 1L)
    .stop(name, " must be one number, not ",
          if (length(x) == 1L && is.numeric(x)) format(x) else .describe(x))
  x <- as.double(x)
  .engine(.Call(C_option_check, match(name, .options()$name) - 1L, x))
  x
}

quorvel_fit <- function(z = NULL, series = NULL, position = NULL, null = "empirical", components = 2,
                        model = "shared", q = 0.1, threads = NULL, tol = 1e-8,
                        max_iter = 500, p = NULL, sign = NULL, beta = NULL, se = NULL,
                        odds_ratio = NULL, accelerate = TRUE) {
  z <- .fit_z(z, p, sign, beta, se, odds_ratio) # z itself, or from summary statistics (R/convert.R)
  n <- length(z)
  if (n < 1L) .stop("z holds no values")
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
    labels <- .labels(first)
  }
  if (!is.null(position)) {
    position <- .numeric_vector(position, "position")
    if (length(position) != n)
      .stop("position has ", length(position), " values for ", n, " z-values")
  }
  null <- .one_string(null, "null", c("empirical", "theoretical"))
  model <- .one_string(model, "model", c("shared", "per-series"))
  if (is.character(components)) {
    if (!identical(components, "auto"))
      .stop('components must be "auto" or a number, not ',
            if (length(components) == 1L) paste0('"', components, '"') else .describe(components))
    components <- 0L  # the engine's automatic choice
  }
  ncomp <- .option("components", components)
  q <- .option("q", q)
  tol <- .option("tol", tol)
  max_iter <- .option("max_iter", max_iter)
  nthreads <- if (is.null(threads)) 0 else .option("threads", threads)
  if (!is.logical(accelerate) || length(accelerate) != 1L || is.na(accelerate))
    .stop("accelerate must be TRUE or FALSE, not ", .describe(accelerate))

  ints <- as.integer(c(if (null == "empirical") 1L else 0L, ncomp, if (model == "shared") 1L else 0L,
                       max_iter, nthreads, if (accelerate) 1L else 0L))
  r <- .engine(.Call(C_fit, z, codes, position, ints, c(q, tol)), labels)
  .fit_result(r, labels)
}

# Series labels as text, one per distinct label, distinct when the labels are: as.character,
# except that numbers it writes alike (it keeps 15 significant digits: 0.3 and 0.1 + 0.2) are
# written with the fewest digits that read back as the same double ("0.3",
# "0.30000000000000004"), which tell every double apart.
.labels <- function(first) {
  labels <- as.character(first)
  if (is.double(first) && anyDuplicated(labels)) {
    for (i in which(labels %in% labels[duplicated(labels)])) {
      for (digits in 15:17) {
        text <- sprintf("%.*g", digits, first[i])
        if (as.double(text) == first[i]) break
      }
      labels[i] <- text
    }
  }
  labels
}

.fit_result <- function(r, labels) {
  S <- length(labels)
  par <- r$params
  info <- r$info
  # The engine's texts of each series' notes, with their figures (quorvel_note_describe).
  notes <- r$notes
  states <- c("null", "signal")
  params <- lapply(seq_len(S), function(s) {
    L <- info[s, 1L]
    list(init = c(null = par[s, 1L], signal = par[s, 2L]),
         trans = matrix(par[s, 3:6], 2L, 2L, byrow = TRUE,
                        dimnames = list(from = states, to = states)),
         null = if (par[s, 42L] > 0) c(mean = par[s, 7L], sd = par[s, 8L], df = par[s, 42L], rho = par[s, 43L])
                else c(mean = par[s, 7L], sd = par[s, 8L]),
         signal = data.frame(weight = par[s, 11L + seq_len(L)],
                             mean = par[s, 21L + seq_len(L)],
                             sd = par[s, 31L + seq_len(L)]))
  })
  names(params) <- labels
  iterations <- info[, 2L]
  converged <- info[, 3L] != 0L
  names(iterations) <- names(converged) <- names(notes) <- labels
  # Warned about: the notes that question the fit, as the engine says (QUORVEL_NOTES_WARNED: no
  # convergence, no evidence of signal, a null that is not N(0, 1), a degenerate chain, a lost
  # component, a parameter on its bound, every step rejected, ...). The others (a start
  # probability on its bound, a pooled short series) are everyday facts and stay in the data
  # only.
  warned <- r$warned
  noted <- which(nzchar(warned))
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
                           loglik = par[, 9L], bic = par[, 10L], no_signal_bic = par[, 44L],
                           iterations = info[, 2L], e_steps = par[, 50L],
                           converged = info[, 3L] != 0L,
                           null_check_mean = par[, 45L], null_check_sd = par[, 46L],
                           null_check_df = par[, 47L], null_check_rho = par[, 48L],
                           null_check_bic = par[, 49L], notes = unname(notes)),
       loglik = r$loglik,
       iterations = iterations,
       converged = converged,
       notes = notes,
       rejected = r$rejected)
}

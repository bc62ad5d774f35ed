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
# element (NA when none). rows: the input rows the engine was given (NULL: all), so that the
# element named is the user's.
.engine <- function(r, labels = NULL, rows = NULL) {
  if (is.null(r[["error_code"]])) return(r)
  if (!is.null(rows) && !is.na(r$index)) r$index <- as.double(rows[r$index])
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
                        odds_ratio = NULL, data = NULL, missing = "error", progress = interactive(),
                        accelerate = TRUE, spacing = "steps") {
  given <- list(z = z, series = series, position = position, p = p, sign = sign, beta = beta,
                se = se, odds_ratio = odds_ratio)
  given <- given[!vapply(given, is.null, TRUE)]
  row_names <- NULL
  if (!is.null(data)) {
    given <- .columns(data, given)
    # a data frame's own row names (not the automatic 1, 2, ...), for as.data.frame of the fit
    if (is.data.frame(data) && .row_names_info(data) > 0L) row_names <- row.names(data)
  }
  missing <- .one_string(missing, "missing", c("error", "drop"))
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress))
    .stop("progress must be TRUE or FALSE, not ", .describe(progress))
  inputs <- intersect(names(given), c("z", "p", "sign", "beta", "se", "odds_ratio"))
  n <- if (length(inputs)) max(lengths(given[inputs])) else 0L
  # NA (or NaN) among the values the z-values are made of: an error naming the first, or with
  # missing = "drop" those rows are left out of the fit, as quorvel-lfdr's --missing drop
  # leaves them out.
  na <- rep(FALSE, n)
  for (k in inputs) {
    v <- given[[k]]
    if (length(v) == n && (is.double(v) || is.integer(v)) && !is.object(v)) {
      miss <- is.na(v)
      if (missing == "error" && any(miss)) {
        i <- .first(miss)
        .stop(k, "[", i, "] is ", if (is.nan(v[i])) "NaN" else "NA",
              ': missing = "drop" leaves the rows with NA out of the fit', index = i)
      }
      na <- na | miss
    }
  }
  rows <- NULL
  if (any(na)) {
    rows <- which(!na)
    if (!length(rows)) .stop("every z-value is missing (NA): nothing to fit")
    for (k in inputs) if (length(given[[k]]) == n) given[[k]] <- given[[k]][rows]
  }
  z <- .fit_z(given[["z"]], given[["p"]], given[["sign"]], given[["beta"]], given[["se"]], given[["odds_ratio"]], rows)
  if (is.null(rows)) n <- length(z)
  if (n < 1L) .stop("z holds no values")
  series <- given[["series"]]
  position <- given[["position"]]
  fitted <- if (is.null(rows)) seq_len(n) else rows
  codes <- NULL
  labels <- "1"
  step_series <- NULL
  if (!is.null(series)) {
    if (!is.atomic(series) || (!is.null(dim(series)) && length(dim(series)) > 1L))
      .stop("series must be a vector of labels, one per z-value, not ", .describe(series))
    if (length(series) != n)
      .stop("series has ", length(series), " labels for ", n, " z-values")
    bad <- is.na(series)
    if (any(bad)) .stop("series[", .first(bad), "] is NA: every step needs a series label",
                        index = .first(bad))
    first <- unique(series)
    # Series are numbered in order of first appearance, as in every front end; with rows left
    # out, a series left without rows is no series of the fit, the others keep their order.
    all_codes <- match(series, first)
    all_labels <- .labels(first)
    step_series <- structure(all_codes, levels = all_labels, class = "factor")
    codes <- all_codes[fitted]
    used <- tabulate(codes, length(first)) > 0L
    if (!all(used)) codes <- cumsum(used)[codes]
    codes <- codes - 1L
    labels <- all_labels[used]
  }
  # the positions of the rows fitted, as the engine takes them
  at <- NULL
  whole <- FALSE
  if (!is.null(position)) {
    at <- .position(position, codes, fitted, n)
    whole <- !is.double(at) || isTRUE(attr(at, "int64"))
  }
  null <- .one_string(null, "null", c("empirical", "theoretical"))
  model <- .one_string(model, "model", c("shared", "per-series"))
  spacing <- .one_string(spacing, "spacing", c("steps", "position"))
  ncomp <- components
  if (is.character(components)) {
    if (!identical(components, "auto"))
      .stop('components must be "auto" or a number, not ',
            if (length(components) == 1L) paste0('"', components, '"') else .describe(components))
    ncomp <- 0L  # the engine's automatic choice
  }
  ncomp <- .option("components", ncomp)
  q <- .option("q", q)
  tol <- .option("tol", tol)
  max_iter <- .option("max_iter", max_iter)
  nthreads <- if (is.null(threads)) 0 else .option("threads", threads)
  if (!is.logical(accelerate) || length(accelerate) != 1L || is.na(accelerate))
    .stop("accelerate must be TRUE or FALSE, not ", .describe(accelerate))

  ints <- as.integer(c(if (null == "empirical") 1L else 0L, ncomp, if (model == "shared") 1L else 0L,
                       max_iter, nthreads, whole, if (accelerate) 1L else 0L,
                       if (spacing == "position") 1L else 0L))
  bar <- if (progress) .progress_bar(model, max_iter) else NULL
  if (!is.null(bar)) on.exit(bar$close(), add = TRUE)
  r <- .engine(.Call(C_fit, z, codes, at, ints, c(q, tol), bar$update), labels, rows)
  if (!is.null(bar)) bar$close(finished = TRUE)
  fit <- .fit_result(r, labels, n, rows)
  fit$options <- list(model = model, null = null,
                      components = if (ncomp == 0) "auto" else as.integer(ncomp), q = q, tol = tol,
                      max_iter = as.integer(max_iter), accelerate = accelerate)
  if (spacing == "position") fit$options$spacing <- spacing
  fit$z <- if (is.null(rows)) z else replace(rep(NA_real_, n), rows, z)
  fit$position <- position
  fit$step_series <- step_series
  fit$dropped <- if (is.null(rows)) integer(0) else which(na)
  fit$row_names <- row_names
  structure(fit, class = "quorvel_fit")
}

# data = a data frame (or a list) and the arguments naming its columns: the columns.
.columns <- function(data, given) {
  if (!is.list(data) || is.null(names(data)))
    .stop("data must be a data frame (or a list of columns), not ", .describe(data))
  for (k in names(given)) {
    col <- given[[k]]
    if (!is.character(col) || length(col) != 1L || is.na(col))
      .stop("with data, ", k, " must be the name of a column of data, not ", .describe(col))
    if (!(col %in% names(data))) {
      near <- names(data)[tolower(gsub("[[:space:]]", "", names(data))) ==
                            tolower(gsub("[[:space:]]", "", col))]
      .stop('data has no column "', col, '" (for ', k, ")",
            if (length(near)) paste0(': did you mean "', near[1L], '"?')
            else paste0("; its columns: ", paste0('"', utils::head(names(data), 12L), '"', collapse = ", "),
                        if (length(data) > 12L) ", ..."))
    }
    given[k] <- list(data[[col]])
  }
  given
}

# Positions as the engine orders them. A double holds every integer only up to 2^53, so that
# larger integers (nanosecond timestamps) are taken exactly, as 64-bit integers, when given as
# bit64::integer64 (a double vector holding the integers' bits, passed as it is, marked by the
# attribute "int64") or as character strings of integers (converted by the compiled code). Plain
# numbers are doubles, as ever; two equal doubles at or beyond 2^53 in one series are refused,
# since they may stand for distinct integers that the fit would order by input order.
.position <- function(position, codes, fitted, n) {
  .length <- function(k) if (k != n) .stop("position has ", k, " values for ", n, " z-values")
  if (inherits(position, "integer64")) {
    .length(length(position))
    # (bit64's is.na: NA is the bits of -2^63, no NA as a double)
    na <- which(is.na(position)[fitted])
    pos <- unclass(position)[fitted]
    if (length(na)) .stop("position[", fitted[na[1L]], "] is NA: every step needs a position",
                          index = fitted[na[1L]])
    attributes(pos) <- list(int64 = TRUE)
    return(pos)
  }
  if (is.character(position) && !is.object(position)) {
    if (!is.null(dim(position)) && length(dim(position)) > 1L)
      .stop("position must be a vector, not a ", paste(dim(position), collapse = "x"), " array")
    .length(length(position))
    position <- position[fitted]
    bad <- which(is.na(position) | !grepl("^[ \t]*[+-]?[0-9]+[ \t]*$", position))
    if (length(bad))
      .stop("position[", fitted[bad[1L]], "] is ", if (is.na(position[bad[1L]])) "NA" else
            paste0('"', position[bad[1L]], '"'), ", not an integer: positions given as character ",
            "are integers written in digits", index = fitted[bad[1L]])
    text <- trimws(position)
    digits <- sub("^0+(?=[0-9])", "", sub("^[+-]", "", text), perl = TRUE)
    limit <- ifelse(startsWith(text, "-"), "9223372036854775808", "9223372036854775807")
    # (equal lengths of digits only: the comparison is numeric in every collation)
    over <- which(nchar(digits) > 19L | (nchar(digits) == 19L & digits > limit))
    if (length(over))
      .stop("position[", fitted[over[1L]], "] is ", text[over[1L]], ", beyond the 64-bit integers ",
            "(-2^63 .. 2^63 - 1)", index = fitted[over[1L]])
    return(as.vector(text))
  }
  position <- .numeric_vector(position, "position")
  .length(length(position))
  position <- position[fitted]
  far <- which(abs(position) >= 2^53)
  if (length(far) > 1L) {
    key <- sprintf("%.17g", position[far])
    if (!is.null(codes)) key <- paste(codes[far], key)
    twice <- which(duplicated(key))
    if (length(twice)) {
      j <- far[twice[1L]]
      i <- far[match(key[twice[1L]], key)]
      .stop("position[", fitted[i], "] and position[", fitted[j], "] are both ",
            sprintf("%.0f", position[j]),
            ": positions beyond 2^53 cannot be told apart as doubles; give them as character ",
            "or bit64::integer64", index = fitted[j])
    }
  }
  position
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

# The fit as R returns it, named as the JSON of quorvel-lfdr --params and Python's FitResult
# name the same things. n: the input's rows; rows: those fitted (NULL: all), the others get NA
# lfdr and q-value and are not rejected.
.fit_result <- function(r, labels, n, rows) {
  S <- length(labels)
  par <- r$params
  info <- r$info
  # The engine's texts of each series' notes, with their figures (quorvel_note_describe).
  notes <- r$notes
  joined <- vapply(notes, paste, "", collapse = "; ")
  null_cols <- grep("^null[.]", colnames(par), value = TRUE)
  # the normal null has mean and sd; the estimated t null (df > 0) also df and rho
  null_of <- function(s) {
    v <- stats::setNames(par[s, null_cols], sub("^null[.]", "", null_cols))
    if (v[["df"]] > 0) v else v[c("mean", "sd")]
  }
  comp <- function(kind, s) {
    L <- info[s, "components"]  # 0: the no-signal model
    if (L > 0L) par[s, paste0(kind, seq_len(L))] else numeric(0)
  }
  states <- c("null", "signal")
  params <- lapply(seq_len(S), function(s) {
    p <- list(init = c(null = par[[s, "init.null"]], signal = par[[s, "init.signal"]]),
         trans = matrix(par[s, c("trans.null.null", "trans.null.signal", "trans.signal.null",
                                 "trans.signal.signal")], 2L, 2L, byrow = TRUE,
                        dimnames = list(from = states, to = states)),
         null = null_of(s),
         components = info[[s, "components"]],
         signal = data.frame(weight = unname(comp("weight", s)), mean = unname(comp("mean", s)),
                             sd = unname(comp("sd", s))),
         notes = notes[[s]])
    # spacing = "position": the chain's rates per position unit and its mean run lengths
    if (!is.na(par[[s, "rate.null.signal"]])) {
      p$rates <- c(null_to_signal = par[[s, "rate.null.signal"]], signal_to_null = par[[s, "rate.signal.null"]])
      p$mean_runs <- c(null = 1 / p$rates[[1]], signal = 1 / p$rates[[2]])
    }
    p
  })
  names(params) <- labels
  # Warned about: the notes that question the fit, as the engine says (QUORVEL_NOTES_WARNED: no
  # convergence, no evidence of signal, a null that is not N(0, 1), a degenerate chain, a lost
  # component, a parameter on its bound, every step rejected, ...). The others (a start
  # probability on its bound, a pooled short series) are everyday facts and stay in the data
  # only.
  warned <- vapply(r$warned, paste, "", collapse = "; ")
  noted <- which(nzchar(warned))
  if (length(noted)) {
    shown <- noted[seq_len(min(5L, length(noted)))]
    warning(paste0("notes on the fit: ",
                   paste0("series ", labels[shown], ": ", warned[shown], collapse = "; "),
                   if (length(noted) > 5L) paste0("; and ", length(noted) - 5L, " more series")),
            call. = FALSE)
  }
  steps <- function(v, none) if (is.null(rows)) v else replace(rep(none, n), rows, v)
  largest <- par[, "largest_lfdr_rejected"]
  list(lfdr = steps(r$lfdr, NA_real_),
       qvalue = steps(r$qvalue, NA_real_),
       reject = steps(r$reject, FALSE),
       rejected = r$rejected,
       largest_lfdr_rejected = if (any(!is.na(largest))) max(largest, na.rm = TRUE) else NA_real_,
       loglik = r$loglik,
       bic = r$bic,
       iterations = max(info[, "iterations"]),
       e_steps = as.integer(max(par[, "e_steps"])),
       converged = all(info[, "converged"] != 0L),
       notes = unlist(lapply(seq_len(S), function(s)
         if (length(notes[[s]])) paste0("series ", labels[s], ": ", notes[[s]])), use.names = FALSE) %||% character(0),
       series = data.frame(label = labels, steps = as.integer(par[, "steps"]), rejected = info[, "rejected"],
                           largest_lfdr_rejected = largest, components = info[, "components"],
                           iterations = info[, "iterations"], e_steps = as.integer(par[, "e_steps"]),
                           converged = info[, "converged"] != 0L,
                           loglik = par[, "loglik"], bic = par[, "bic"],
                           no_signal_bic = par[, "no_signal_bic"],
                           null_check_mean = par[, "null_check.mean"], null_check_sd = par[, "null_check.sd"],
                           null_check_df = par[, "null_check.df"], null_check_rho = par[, "null_check.rho"],
                           null_check_bic = par[, "null_check.bic"], notes = unname(joined),
                           row.names = NULL),
       params = params)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The bar of a fit's progress, drawn with txtProgressBar once the fit has run for a second
# (shorter fits draw nothing): the series fitted of all (per-series model), or the EM
# iterations of at most max_iter (a shared fit, which ends when EM converges). The engine
# calls update(done, total, iteration, loglik) on R's thread.
.progress_bar <- function(model, max_iter, delay = 1) {
  started <- proc.time()[["elapsed"]]
  bar <- NULL
  list(update = function(done, total, iteration, loglik) {
         if (is.null(bar)) {
           if (proc.time()[["elapsed"]] - started < delay) return(invisible())
           if (model == "per-series" && total <= 1) return(invisible()) # one series: no steps to show
           bar <<- utils::txtProgressBar(min = 0, max = if (model == "shared") max_iter else total,
                                         style = 3)
         }
         utils::setTxtProgressBar(bar, if (model == "shared") iteration else done)
         invisible()
       },
       close = function(finished = FALSE) {
         if (!is.null(bar)) {
           if (finished) utils::setTxtProgressBar(bar, if (model == "shared") max_iter else bar$getVal())
           close(bar)
           bar <<- NULL
         }
       })
}

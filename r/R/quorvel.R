# The package's R functions: argument checks, then one .Call into the compiled code. The compiled
# routines check nothing, so everything they are given has been checked here first.

# Rounding slack of sums of probabilities: |sum - 1| <= .quorvel_tol. Wide enough for
# probabilities written out with ten digits, far too narrow for a real mistake.
.quorvel_tol <- 1e-9

# Errors of the package: class quorvel_error, reported against the user's call of the
# package's function (not against the helper that found the fault).
.stop <- function(..., code = "input", index = NA_real_, series = NULL) {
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
  paste0("a ", typeof(x), " ", if (is.null(dim(x))) "vector" else "array")
}

# The first offending element, 1-based, in words.
.first <- function(bad) which(bad)[1L]

# Densities: finite and >= 0 (a negative density has no meaning and the pass would turn it
# into an lfdr outside [0, 1]; NaN and Inf would make NaN results).
.check_density <- function(f, name) {
  bad <- !is.finite(f) | f < 0
  if (any(bad)) {
    i <- .first(bad)
    .stop(name, "[", i, "] is ", format(f[i]), ": densities must be finite and >= 0")
  }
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
  tr <- as.double(trans)
  bad <- !is.finite(tr) | tr < 0 | tr > 1
  if (any(bad)) {
    i <- .first(bad) - 1L
    .stop("trans", .trans_index(i %% 2L, (i %/% 2L) %% 2L, i %/% 4L, length(d)), " is ",
          format(tr[i + 1L]), ": transition probabilities must lie in [0, 1]")
  }
  m <- length(tr) %/% 4L
  for (j in 0:1) {
    s <- tr[4L * (seq_len(m) - 1L) + j + 1L] + tr[4L * (seq_len(m) - 1L) + j + 3L]
    bad <- abs(s - 1) > .quorvel_tol
    if (any(bad)) {
      t <- .first(bad)
      .stop("row ", j + 1L, " of trans", if (length(d) == 3L) paste0("[, , ", t, "]"),
            " sums to ", format(s[t], digits = 15), ": the probabilities of leaving state ",
            j + 1L, " must sum to 1 (within ", .quorvel_tol, ")")
    }
  }
  tr
}

.trans_index <- function(j, k, t, rank)
  if (rank == 3L) sprintf("[%d, %d, %d]", j + 1L, k + 1L, t + 1L) else
    sprintf("[%d, %d]", j + 1L, k + 1L)

.check_init <- function(init) {
  init <- .numeric_vector(init, "init")
  if (length(init) != 2L) .stop("init must hold two probabilities, not ", length(init))
  bad <- !is.finite(init) | init < 0 | init > 1
  if (any(bad)) {
    i <- .first(bad)
    .stop("init[", i, "] is ", format(init[i]), ": initial probabilities must lie in [0, 1]")
  }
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
  r <- .Call(C_pass, f0, f1, tr, init)
  names(r) <- c("alpha", "beta", "scale", "lfdr", "gamma", "xi", "loglik")
  # Every value finite and >= 0 still allows a step that no state can produce (both densities
  # zero there, or transitions that forbid the states that could): the forward sum is then 0
  # and everything after it NaN. That is no result.
  bad <- !is.finite(r$scale)
  if (any(bad))
    .stop("the series has probability zero at step ", .first(bad), " (the densities of the ",
          "states that can be reached there are zero, or underflow)")
  gamma <- matrix(r$gamma, n, 2L)
  r$gamma <- gamma[seq_len(n - 1L), , drop = FALSE]
  r$xi <- array(r$xi, c(2L, 2L, n - 1L))
  r
}

# Discoveries of the LIS procedure at level q: sort the lfdr ascending and reject the k
# smallest, k the largest index whose running mean is <= q. A logical vector.
quorvel_lis <- function(lfdr, q) {
  lfdr <- .numeric_vector(lfdr, "lfdr")
  .check_q(q)
  bad <- is.na(lfdr) | lfdr < 0 | lfdr > 1
  if (any(bad)) {
    i <- .first(bad)
    .stop("lfdr[", i, "] is ", format(lfdr[i]), ": local fdr values must lie in [0, 1]")
  }
  o <- order(lfdr, method = "radix")
  # Running sums in plain double additions, as the other bindings form them (cumsum would
  # accumulate in long double and could decide a tie differently).
  running <- Reduce(`+`, lfdr[o], accumulate = TRUE) / seq_along(o)
  k <- max(c(0L, which(running <= q)))
  out <- logical(length(lfdr))
  out[o[seq_len(k)]] <- TRUE
  out
}

.check_q <- function(q) {
  if (!(is.double(q) || is.integer(q)) || length(q) != 1L || !is.finite(q) || q <= 0 || q >= 1)
    .stop("q must be one number in (0, 1), not ",
          if (length(q) == 1L && (is.double(q) || is.integer(q))) format(q) else .describe(q))
}

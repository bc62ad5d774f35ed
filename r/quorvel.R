# Quorvel from R: a complete two-state forward-backward pass and the LIS decisions, over .C.
# Source this file; the library is found from QUORVEL_LIBRARY (a path) or else by its
# installed name. Every argument is checked here, because the library checks nothing.

quorvel_library <- function() {
  path <- Sys.getenv("QUORVEL_LIBRARY", "")
  if (!nzchar(path)) {
    path <- if (.Platform$OS.type == "windows") "Quorvel.dll" else "libquorvel.so.1"
  }
  loaded <- getLoadedDLLs()
  for (d in loaded) if (identical(d[["path"]], path)) return(invisible(path))
  tryCatch(dyn.load(path),
           error = function(e) stop("cannot load the Quorvel library '", path, "': ",
                                    conditionMessage(e), call. = FALSE))
  invisible(path)
}

.quorvel_vector <- function(x, name) {
  if (!is.numeric(x) && !is.logical(x)) stop(name, " must be numeric", call. = FALSE)
  if (!is.null(dim(x)) && length(dim(x)) > 1) stop(name, " must be a vector", call. = FALSE)
  as.double(x)
}

# trans: one 2x2 matrix, or a 2x2x(n-1) array, with trans[j, k, t] the probability of moving
# from state j at step t to state k at step t + 1. R stores arrays column by column, so element
# [j, k, t] sits at offset (j-1) + 2(k-1) + 4(t-1): exactly the library's block layout, and
# the array is passed as it is.
.quorvel_trans <- function(trans, n) {
  if (!is.numeric(trans)) stop("trans must be numeric", call. = FALSE)
  d <- dim(trans)
  if (identical(as.integer(d), c(2L, 2L))) return(rep(as.double(trans), n - 1))
  if (length(d) == 3 && identical(as.integer(d), c(2L, 2L, as.integer(n - 1))))
    return(as.double(trans))
  stop("trans must be a 2x2 matrix or a 2x2x", n - 1, " array for ", n, " steps, not ",
       if (is.null(d)) paste("a vector of length", length(trans)) else paste(d, collapse = "x"),
       call. = FALSE)
}

quorvel_forward_backward <- function(f0, f1, trans, init) {
  f0 <- .quorvel_vector(f0, "f0")
  f1 <- .quorvel_vector(f1, "f1")
  n <- length(f0)
  if (length(f1) != n) stop("f0 and f1 differ in length (", n, " and ", length(f1), ")",
                            call. = FALSE)
  if (n < 1) stop("the series needs at least one step", call. = FALSE)
  if (n > .Machine$integer.max) stop("the series has more than 2^31 - 1 steps", call. = FALSE)
  init <- .quorvel_vector(init, "init")
  if (length(init) != 2) stop("init must hold two probabilities, not ", length(init),
                              call. = FALSE)
  tr <- .quorvel_trans(trans, n)
  quorvel_library()
  ni <- as.integer(n)
  # The host's part of the pass, in the same order as every binding: the same bits.
  u0 <- init[1] * f0[1]
  u1 <- init[2] * f1[1]
  s0 <- 1 / (u0 + u1)
  alpha <- double(2 * n)
  alpha[1] <- u0 * s0
  alpha[n + 1] <- u1 * s0
  scale <- double(n)
  scale[1] <- s0
  fw <- .C("calAlpha", alpha = alpha, scale = scale, tr, f0, f1, ni, NAOK = TRUE)
  beta <- double(2 * n)
  beta[n] <- 1
  beta[2 * n] <- 1
  bw <- .C("calBeta", beta = beta, fw$scale, tr, f0, f1, ni, NAOK = TRUE)
  lf <- .C("calLfdr", fw$alpha, bw$beta, lfdr = double(n), ni, NAOK = TRUE)
  po <- .C("calGamma", fw$alpha, bw$beta, tr, f0, f1, gamma = double(2 * n),
           xi = double(4 * max(n - 1, 0)), ni, NAOK = TRUE)
  gamma <- matrix(po$gamma, n, 2)
  list(alpha = matrix(fw$alpha, n, 2),
       beta = matrix(bw$beta, n, 2),
       scale = fw$scale,
       lfdr = lf$lfdr,
       gamma = gamma[seq_len(n - 1), , drop = FALSE],
       xi = array(po$xi, c(2, 2, n - 1)),
       # each factor's log added in step order (sum() would accumulate in long double), as
       # the Python binding does: the same bits
       loglik = -Reduce(`+`, log(fw$scale)))
}

# Discoveries of the LIS procedure at level q: sort the lfdr ascending and reject the k
# smallest, k the largest index whose running mean is <= q. A logical vector.
quorvel_lis <- function(lfdr, q) {
  lfdr <- .quorvel_vector(lfdr, "lfdr")
  if (!is.numeric(q) || length(q) != 1 || is.na(q) || q <= 0 || q >= 1)
    stop("q must be one number in (0, 1)", call. = FALSE)
  if (anyNA(lfdr)) stop("lfdr holds NA or NaN; the procedure needs every step's value",
                        call. = FALSE)
  o <- order(lfdr, method = "radix")
  # Running sums in plain double additions, as the other bindings form them (cumsum would
  # accumulate in long double and could decide a tie differently).
  running <- Reduce(`+`, lfdr[o], accumulate = TRUE) / seq_along(o)
  k <- max(c(0L, which(running <= q)))
  out <- logical(length(lfdr))
  out[o[seq_len(k)]] <- TRUE
  out
}

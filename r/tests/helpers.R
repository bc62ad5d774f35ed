# helpers.R: what every test file of the installed package starts with (each sources it from the
# tests folder, where R CMD check and ctest's bindings.r run them): the package, the pass and
# fail counts with check(), the bitwise comparison, and finish(), which ends a file with its
# counts and a non-zero status if any check failed. Run on its own it defines them and checks
# nothing.
library(quorvel)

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
same_bits <- function(x, y) identical(x, y, num.eq = FALSE)
quiet <- function(expr) suppressWarnings(expr)

# A series with stretches of signal: the setting the model is for.
stretches <- function(n, seed, mu = 3) {
  set.seed(seed)
  state <- numeric(n)
  for (t in seq_len(n)[-1]) state[t] <- if (state[t - 1] == 0) runif(1) < 0.02 else runif(1) < 0.85
  rnorm(n) + mu * state
}

finish <- function() {
  cat(sprintf("%d passed, %d failed\n", passed, failed))
  if (failed > 0L) quit(status = 1L)
}

# z-values from summary statistics: two-sided p-values with the sign of an effect, effects over
# their standard errors, odds ratios over the standard errors of their logs. The engine converts
# (src/convert_r.c), with the same bits as quorvel-lfdr's --p/--sign, --beta/--se, --or/--se and
# Python's quorvel.z_from_p, z_from_beta, z_from_or, and checks the values, naming the element.

# Two numeric vectors of one length; one of length 1 is recycled.
.z_pair <- function(a, b, name_a, name_b) {
  a <- .numeric_vector(a, name_a)
  b <- .numeric_vector(b, name_b)
  if (length(a) != length(b)) {
    if (length(b) == 1L) b <- rep(b, length(a))
    else if (length(a) == 1L) a <- rep(a, length(b))
    else .stop(name_a, " has ", length(a), " values and ", name_b, " ", length(b),
               ": give one value for each (or one for all)")
  }
  list(a, b)
}

# which: 0 effect / se, 1 p-value and sign; scale: 0 an effect (its sign), 1 a ratio (its log).
# rows: the input rows the values come from (NULL: all), for the element an error names.
.z_convert <- function(a, b, names, which, scale, rows = NULL) {
  v <- .z_pair(a, b, names[1L], names[2L])
  z <- .engine(.Call(C_z_convert, v[[1L]], v[[2L]], as.integer(which), as.integer(scale)), rows = rows)$z
  if (!is.null(names(a)) && length(a) == length(z)) names(z) <- names(a)
  z
}

quorvel_z_from_p <- function(p, sign = NULL, odds_ratio = NULL) {
  if (is.null(sign) == is.null(odds_ratio))
    .stop("give the signs as sign (an effect such as beta, or +1/-1) or as odds_ratio, one of the two")
  if (!is.null(sign)) .z_convert(p, sign, c("p", "sign"), 1L, 0L)
  else .z_convert(p, odds_ratio, c("p", "odds_ratio"), 1L, 1L)
}

quorvel_z_from_beta <- function(beta, se) .z_convert(beta, se, c("beta", "se"), 0L, 0L)

quorvel_z_from_or <- function(odds_ratio, se) .z_convert(odds_ratio, se, c("odds_ratio", "se"), 0L, 1L)

# quorvel_fit's z-values: z itself, or converted from exactly one of (p, sign), (p, odds_ratio),
# (beta, se), (odds_ratio, se). A z whose every value lies in [0, 1] is warned about. rows: the
# input rows the values come from (NULL: all).
.fit_z <- function(z, p, sign, beta, se, odds_ratio, rows = NULL) {
  given <- c(z = !is.null(z), p = !is.null(p), sign = !is.null(sign), beta = !is.null(beta),
             se = !is.null(se), odds_ratio = !is.null(odds_ratio))
  set <- paste(names(given)[given], collapse = ",")
  out <- switch(set,
                "z" = .numeric_vector(z, "z"),
                "p,sign" = .z_convert(p, sign, c("p", "sign"), 1L, 0L, rows),
                "p,odds_ratio" = .z_convert(p, odds_ratio, c("p", "odds_ratio"), 1L, 1L, rows),
                "beta,se" = .z_convert(beta, se, c("beta", "se"), 0L, 0L, rows),
                "se,odds_ratio" = .z_convert(odds_ratio, se, c("odds_ratio", "se"), 0L, 1L, rows),
                .stop("give the z-values as z, or p with sign (or odds_ratio), or beta with se, or ",
                      "odds_ratio with se (got ", if (nzchar(set)) gsub(",", ", ", set) else "none of them", ")"))
  if (set == "z" && length(out) > 0L && .Call(C_z_look_like_p, out))
    warning("every z-value lies in [0, 1]: are these p-values? Give them as p with sign (an ",
            "effect such as beta, or +1/-1), or effects as beta with se", call. = FALSE)
  out
}

# Agreement of the fast 256-bit references (bench/reference-mpfr.R) with the
# slow ones of the test helpers (repeated square roots, Denman-Beavers) on a
# few 3 x 3 pairs, far and nearby: relative differences, all in 256 bits.
# Where the two differ beyond 1e-60, the residuals of both logarithms of A
# and of B, and a third Bures-Wasserstein reference, show which one is off. Eigenvalues span
# [cond^-1/2, cond^1/2], as in bench/accuracy-metrics.R, so that A + 1e-10 E
# still differs from A once stored.
#   Rscript bench/reference-mpfr-check.R
source("tests/testthat/helper-matrices.R")
source("tests/testthat/helper-reference.R")
source("bench/reference-mpfr.R")
slow_distances <- function(s, l) {
  ms <- mp_matrix(s)
  ml <- mp_matrix(l)
  inv_root <- mp_inverse(mp_sqrtm(ms))$inverse
  airm <- sqrt(sum(mp_logm(inv_root %*% ml %*% inv_root)^2))
  le <- sqrt(sum((mp_logm(ml) - mp_logm(ms))^2))
  chol_s <- mp_chol_lower(ms)
  inv_c <- mp_inverse(chol_s)$inverse
  map <- t(inv_c) %*% mp_sqrtm(t(chol_s) %*% ml %*% chol_s) %*% inv_c
  log_map <- map - mp_identity(nrow(s))
  bw <- sqrt(mp_trace(log_map %*% ms %*% log_map))
  kl <- mp_chol_lower(ml)
  lc2 <- 0
  for (j in seq_len(nrow(s))) {
    lc2 <- lc2 + (log(kl[j, j]) - log(chol_s[j, j]))^2
    if (j < nrow(s)) {
      lc2 <- lc2 + sum((kl[(j + 1):nrow(s), j] - chol_s[(j + 1):nrow(s), j])^2)
    }
  }
  list(
    affine_invariant = airm, log_euclidean = le, bures_wasserstein = bw,
    log_cholesky = sqrt(lc2)
  )
}
# Bures-Wasserstein without the cancellation of the trace form, from the fast
# square root: d^2 = tr(V A V), V = T - I, T = C^-T (C^T B C)^1/2 C^-1 for
# A = C C^T. It tells which reference is off where the two above disagree.
bw_by_map <- function(s, l) {
  n <- nrow(s)
  a <- mpf_matrix(s)
  ch <- mpf_chol(a, n)
  cht <- mpf_transpose(ch, n)
  root <- mpf_sqrtm(mpf_multiply(mpf_multiply(cht, mpf_matrix(l), n), ch, n), n)
  id <- Rmpfr::mpfr(as.vector(diag(n)), mpf_bits)
  inv_c <- mpf_forward_solve(ch, id, n)
  map <- mpf_multiply(mpf_multiply(mpf_transpose(inv_c, n), root, n), inv_c, n)
  v <- map - id
  sqrt(mpf_trace(mpf_multiply(mpf_multiply(v, a, n), v, n), n))
}
# |L^-1 (exp(log X) - X) L^-T|_F for X = L L^T: the error of a logarithm
# relative to X in every direction, small eigenvalues included.
residual <- function(x) {
  n <- nrow(x)
  xm <- mpf_matrix(x)
  ch <- mpf_chol(xm, n)
  back <- function(log_x) {
    r <- mpf_spectral(mpf_eigen(as.vector(log_x), n), exp, n) - xm
    y <- mpf_forward_solve(ch, mpf_transpose(mpf_forward_solve(ch, r, n), n), n)
    as.numeric(sqrt(sum(y^2)))
  }
  c(slow = back(mp_logm(mp_matrix(x))), fast = back(mpf_logm(xm, n)))
}
set.seed(19)
for (cond in c(1e4, 1e10)) {
  s <- random_spd(3, cond, scale = 1 / sqrt(cond))
  e <- random_sym(3)
  pairs <- list(
    far = random_spd(3, cond, scale = 1 / sqrt(cond)),
    near = s + 1e-10 * e / norm(e, "F")
  )
  res <- residual(s)
  cat(sprintf(
    "cond %.0e A    |L^-1 (exp(log A) - A) L^-T|: slow %.1e, fast %.1e\n", cond,
    res[["slow"]], res[["fast"]]
  ))
  ps <- mpf_prepare(s)
  for (kind in names(pairs)) {
    fast <- mpf_distances(ps, pairs[[kind]])
    slow <- slow_distances(s, pairs[[kind]])
    for (metric in names(fast)) {
      cat(sprintf(
        "cond %.0e %-4s %-18s d = %.6e  relative difference %.1e\n", cond, kind,
        metric, as.numeric(fast[[metric]]),
        as.numeric(abs(fast[[metric]] - slow[[metric]]) / slow[[metric]])
      ))
    }
    by_map <- bw_by_map(s, pairs[[kind]])
    cat(sprintf(
      "cond %.0e %-4s bures_wasserstein by the map: vs fast %.1e, vs slow %.1e\n",
      cond, kind, as.numeric(abs(by_map / fast$bures_wasserstein - 1)),
      as.numeric(abs(by_map / slow$bures_wasserstein - 1))
    ))
    res <- residual(pairs[[kind]])
    cat(sprintf(
      "cond %.0e %-4s |L^-1 (exp(log B) - B) L^-T|: slow %.1e, fast %.1e\n", cond,
      kind, res[["slow"]], res[["fast"]]
    ))
  }
}

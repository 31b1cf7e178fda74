# Relative errors of the distances and logarithms against a 256-bit
# reference, for random pairs of given condition (eigenvalues log-uniform,
# Haar eigenvectors), far apart and nearby (A, A + 1e-10 E).
#   R_LIBS=lib Rscript bench/accuracy-exact.R [sizes] [pairs]
library(velmora)
source("tests/testthat/helper-matrices.R")
source("tests/testthat/helper-reference.R")
args <- commandArgs(TRUE)
sizes <- if (length(args) > 0) as.integer(strsplit(args[1], ",")[[1]]) else c(3, 5)
pairs <- if (length(args) > 1) as.integer(args[2]) else 5
rand_spd <- function(n, cond) {
  q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  d <- cond^sample(c(-0.5, 0.5, runif(n - 2, -0.5, 0.5)))
  s <- q %*% (d * t(q))
  s[upper.tri(s)] <- t(s)[upper.tri(s)]
  s
}
rel <- function(x, y) sqrt(sum((x - y)^2)) / sqrt(sum(y^2))
set.seed(912)
rows <- list()
for (n in sizes) for (cond in 10^c(2, 4, 6, 8, 10, 12)) { # nolint: cyclocomp_linter.
  err <- matrix(NA, pairs, 4)
  fails <- 0
  for (k in seq_len(pairs)) {
    s <- rand_spd(n, cond)
    l <- rand_spd(n, cond)
    repeat {
      e <- symmetrise(matrix(rnorm(n * n), n))
      near <- s + 1e-10 * e / norm(e, "F")
      if (!inherits(try(chol(near), silent = TRUE), "try-error")) break
    }
    for (case in 1:2) {
      other <- if (case == 1) l else near
      ref <- bw_reference(s, other)
      d <- try(spd_dist(s, other, "bures_wasserstein"), silent = TRUE)
      v <- try(spd_log(s, other, "bures_wasserstein"), silent = TRUE)
      if (inherits(d, "try-error") || inherits(v, "try-error")) {
        fails <- fails + 1
        next
      }
      err[k, case] <- abs(d - ref$distance) / ref$distance
      err[k, case + 2] <- rel(v, ref$log)
    }
  }
  rows[[length(rows) + 1]] <- data.frame(
    n = n, cond = cond, far_dist = max(err[, 1], na.rm = TRUE),
    near_dist = max(err[, 2], na.rm = TRUE), far_log = max(err[, 3], na.rm = TRUE),
    near_log = max(err[, 4], na.rm = TRUE), failures = fails
  )
}
print(do.call(rbind, rows), digits = 2)

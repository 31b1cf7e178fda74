# Relative errors of the affine-invariant tangent coordinates (spd_tangent)
# and of the distance against a 256-bit reference, for random pairs of
# given condition, far apart and nearby (A, A + 1e-10 E).
#   R_LIBS=lib Rscript bench/accuracy-airm.R [sizes] [pairs] [conditions]
library(velmora)
source("tests/testthat/helper-matrices.R")
source("tests/testthat/helper-reference.R")
args <- commandArgs(TRUE)
sizes <- if (length(args) > 0) as.integer(strsplit(args[1], ",")[[1]]) else c(3, 5)
pairs <- if (length(args) > 1) as.integer(args[2]) else 3
conds <- if (length(args) > 2) as.numeric(strsplit(args[3], ",")[[1]]) else 10^c(4, 8, 10, 12)
rand_spd <- function(n, cond) {
  q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  d <- cond^sample(c(-0.5, 0.5, runif(n - 2, -0.5, 0.5)))
  lower_mirrored(q %*% (d * t(q)))
}
nearby <- function(s) {
  repeat {
    e <- symmetrise(matrix(rnorm(length(s)), nrow(s)))
    near <- s + 1e-10 * e / norm(e, "F")
    if (!inherits(try(chol(near), silent = TRUE), "try-error")) return(near)
  }
}
set.seed(912)
rows <- list()
for (n in sizes) for (cond in conds) {
  err <- matrix(NA, pairs, 6)
  for (k in seq_len(pairs)) {
    s <- rand_spd(n, cond)
    others <- list(rand_spd(n, cond), nearby(s))
    for (case in 1:2) {
      ref <- airm_reference(s, others[[case]])
      coords <- spd_tangent(others[case], s, "affine_invariant")[1, ]
      d <- spd_dist(s, others[[case]], "affine_invariant")
      err[k, case] <- rel_err(coords, ref$coords)
      err[k, case + 2] <- abs(sqrt(sum(coords^2)) / ref$distance - 1)
      err[k, case + 4] <- abs(d / ref$distance - 1)
    }
  }
  m <- apply(err, 2, max)
  rows[[length(rows) + 1]] <- data.frame(
    n = n, cond = cond, far_coords = m[1], near_coords = m[2],
    far_norm = m[3], near_norm = m[4], far_dist = m[5], near_dist = m[6]
  )
}
print(do.call(rbind, rows), digits = 2, row.names = FALSE)

# Distance accuracy of every metric against a 256-bit reference, far pairs
# and nearby pairs (A, A + 1e-10 E), per size and condition: the largest
# relative error over the pairs and the number of failures.
#   R_LIBS=lib Rscript bench/accuracy-metrics.R [sizes] [pairs] [conditions]
# Slow: the 256-bit logarithms (repeated square roots) take about a minute
# per row at n = 3 and far longer at n = 10.
library(velmora)
source("tests/testthat/helper-matrices.R")
source("tests/testthat/helper-reference.R")
args <- commandArgs(TRUE)
sizes <- if (length(args) > 0) as.integer(strsplit(args[1], ",")[[1]]) else c(3, 5, 10)
pairs <- if (length(args) > 1) as.integer(args[2]) else 3
conditions <- if (length(args) > 2) {
  as.numeric(strsplit(args[3], ",")[[1]])
} else {
  10^c(2, 4, 6, 8, 10, 12)
}
rand_spd <- function(n, cond) {
  q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  d <- cond^sample(c(-0.5, 0.5, runif(n - 2, -0.5, 0.5)))
  s <- q %*% (d * t(q))
  s[upper.tri(s)] <- t(s)[upper.tri(s)]
  s
}
nearby <- function(s) {
  repeat {
    e <- symmetrise(matrix(rnorm(length(s)), nrow(s)))
    b <- s + 1e-10 * e / norm(e, "F")
    if (!inherits(try(chol(b), silent = TRUE), "try-error")) return(b)
  }
}
# The log-Euclidean distance |log l - log s|_F in 256 bits.
le_reference <- function(s, l) {
  as.numeric(sqrt(sum((mp_logm(mp_matrix(l)) - mp_logm(mp_matrix(s)))^2)))
}
references <- list(
  affine_invariant = function(s, l) airm_reference(s, l)$distance,
  log_euclidean = le_reference,
  bures_wasserstein = function(s, l) bw_reference(s, l)$distance,
  log_cholesky = lc_reference
)
set.seed(912)
rows <- list()
for (n in sizes) for (cond in conditions) { # nolint: cyclocomp_linter.
  draws <- lapply(seq_len(pairs), function(k) {
    s <- rand_spd(n, cond)
    list(s = s, far = rand_spd(n, cond), near = nearby(s))
  })
  for (metric in names(references)) {
    for (kind in c("far", "near")) {
      errors <- vapply(draws, function(p) {
        d <- try(spd_dist(p$s, p[[kind]], metric), silent = TRUE)
        if (inherits(d, "try-error") || !is.finite(d)) return(NA_real_)
        ref <- references[[metric]](p$s, p[[kind]])
        abs(d - ref) / ref
      }, 0)
      rows[[length(rows) + 1]] <- data.frame(
        n = n, cond = cond, metric = metric, pair = kind,
        max_rel_error = signif(max(errors, na.rm = TRUE), 2),
        failures = sum(is.na(errors))
      )
      cat(sprintf("n %2d cond %.0e %-18s %-4s %.1e (%d failures)\n", n, cond,
                  metric, kind, max(errors, na.rm = TRUE), sum(is.na(errors))))
    }
  }
}
out <- do.call(rbind, rows)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(out, "bench/results/accuracy-metrics.csv", row.names = FALSE)

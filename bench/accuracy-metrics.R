# Distance accuracy of every metric against a 256-bit reference, far pairs
# and nearby pairs (A, A + 1e-10 E), per size and condition: the largest
# relative error over the pairs and the number of failures.
#   R_LIBS=lib Rscript bench/accuracy-metrics.R [sizes] [pairs] [conditions]
# The references come from the 256-bit Jacobi eigensolver of
# bench/reference-mpfr.R, the first matrix of a pair decomposed once for its
# far and its nearby partner; the seconds per row (n, cond) are reported.
library(velmora)
source("tests/testthat/helper-matrices.R")
source("bench/reference-mpfr.R")
args <- commandArgs(TRUE)
sizes <- if (length(args) > 0) as.integer(strsplit(args[1], ",")[[1]]) else c(3, 5, 10)
pairs <- if (length(args) > 1) as.integer(args[2]) else 10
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
metrics <- c(
  "affine_invariant", "log_euclidean", "bures_wasserstein", "log_cholesky"
)
set.seed(912)
rows <- list()
for (n in sizes) for (cond in conditions) { # nolint: cyclocomp_linter.
  started <- proc.time()[["elapsed"]]
  draws <- lapply(seq_len(pairs), function(k) {
    s <- rand_spd(n, cond)
    list(s = s, far = rand_spd(n, cond), near = nearby(s))
  })
  # Relative errors, one matrix per kind: pairs x metrics.
  errors <- lapply(c(far = "far", near = "near"), function(kind) {
    matrix(NA_real_, pairs, length(metrics), dimnames = list(NULL, metrics))
  })
  for (k in seq_len(pairs)) {
    ps <- mpf_prepare(draws[[k]]$s)
    for (kind in c("far", "near")) {
      refs <- mpf_distances(ps, draws[[k]][[kind]])
      for (metric in metrics) {
        d <- try(spd_dist(draws[[k]]$s, draws[[k]][[kind]], metric), silent = TRUE)
        if (inherits(d, "try-error") || !is.finite(d)) next
        ref <- refs[[metric]]
        # A nearby pair can round to the same matrix: then only 0 is right.
        errors[[kind]][k, metric] <- if (as.logical(ref == 0)) {
          if (d == 0) 0 else Inf
        } else {
          as.numeric(abs(Rmpfr::mpfr(d, mpf_bits) - ref) / ref)
        }
      }
    }
  }
  seconds <- proc.time()[["elapsed"]] - started
  for (metric in metrics) {
    for (kind in c("far", "near")) {
      e <- errors[[kind]][, metric]
      rows[[length(rows) + 1]] <- data.frame(
        n = n, cond = cond, metric = metric, pair = kind, pairs = pairs,
        max_rel_error = signif(max(e, na.rm = TRUE), 3),
        failures = sum(is.na(e)), row_seconds = round(seconds, 1)
      )
      cat(sprintf("n %2d cond %.0e %-18s %-4s %.2e (%d failures)\n", n, cond,
                  metric, kind, max(e, na.rm = TRUE), sum(is.na(e))))
    }
  }
  cat(sprintf("n %2d cond %.0e: %d pairs in %.1f s\n", n, cond, pairs, seconds))
  # Written after every row, so that an interrupted run leaves its rows.
  dir.create("bench/results", showWarnings = FALSE)
  utils::write.csv(
    do.call(rbind, rows), "bench/results/accuracy-metrics.csv", row.names = FALSE
  )
}

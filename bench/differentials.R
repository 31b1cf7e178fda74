# Cost of the derivatives and the log-Euclidean maps at k = 40, as ratios to
# one matrix logarithm of the same matrix, measured side by side.
#   make bench-differentials
suppressPackageStartupMessages({
  library(velmora)
  library(bench)
})

set.seed(7)
k <- 40
q <- qr.Q(qr(matrix(rnorm(k * k), k)))
a <- q %*% (exp(seq(0, log(1e3), length.out = k)) * t(q))
a <- (a + t(a)) / 2
b <- crossprod(matrix(rnorm(k * k), k)) / k + diag(k)
e <- matrix(rnorm(k * k), k)
e <- (e + t(e)) / 2
x <- velmora:::safe_logm_cpp(a)

timings <- bench::mark(
  safe_logm_cpp = velmora:::safe_logm_cpp(a),
  dexp_cpp = velmora:::dexp_cpp(x, e, 100L),
  dlog_cpp = velmora:::dlog_cpp(a, e, 100L),
  log_euclidean_log_cpp = velmora:::log_euclidean_log_cpp(a, b),
  log_euclidean_exp_cpp = velmora:::log_euclidean_exp_cpp(a, e),
  check = FALSE, min_iterations = 200, time_unit = "us"
)
base <- as.numeric(timings$median[1])
out <- data.frame(
  routine = as.character(timings$expression),
  median_us = round(as.numeric(timings$median), 1),
  ratio_to_logm = round(as.numeric(timings$median) / base, 2)
)
print(out, row.names = FALSE)

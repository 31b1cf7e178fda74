# The cost of spd_kmeans() against the work it cannot avoid: per iteration,
# one block of distances from the set to the k centres and one mean per
# cluster. For 10,000 matrices of order 8 and k = 4, the figure is
#   time of spd_kmeans() / (iterations x (time of one distance block + time
#   of the k cluster means)),
# each part timed on the fitted clusters, as the median of a few runs.
#   R_LIBS=lib Rscript bench/kmeans.R
suppressPackageStartupMessages(library(velmora))
threads <- as.integer(Sys.getenv("BENCH_THREADS", "2"))
set.seed(1)
n <- 8
k <- 4
centres <- lapply(seq_len(k), function(j) diag(exp(seq(-1, 1, length.out = n) * j)))
x <- array(unlist(lapply(centres, function(m) spd_random(2500, m, sd = 0.4))),
           c(n, n, 10000))
median_time <- function(expr, times = 3) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(times), function(i) {
    system.time(eval(expr, env))[["elapsed"]]
  }, numeric(1)))
}
fit <- NULL
# the same seeding in every run, so that each makes the same iterations
total <- median_time({
  set.seed(2)
  fit <- spd_kmeans(x, k, threads = threads, iter.max = 50)
})
block <- median_time(spd_dist(x, fit$centers, threads = threads))
means <- median_time(for (j in seq_len(k)) {
  spd_mean(x[, , fit$cluster == j], threads = threads)
})
figure <- total / (fit$iter * (block + means))
cat(sprintf(paste(
  "k-means of %d matrices of order %d, k = %d, %d threads: %d iterations,",
  "%.3f s; one distance block %.3f s, k means %.3f s; cost ratio %.2f\n"),
  dim(x)[[3L]], n, k, threads, fit$iter, total, block, means, figure))

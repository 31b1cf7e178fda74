# Means and medians at the cost of their decompositions, every ratio
# measured in this run:
#   - the affine-invariant mean and median, the log-Euclidean and
#     log-Cholesky means and the affine-invariant tangent coordinates at the
#     mean on one thread, divided by one order-n
#     eigendecomposition per matrix (bench/floor.cpp): the number of
#     eigendecompositions' worth of work they take per matrix, start to end;
#   - the same summaries in pdSpecEst (bench/lib only), with the agreement
#     of the results and, for the median, the optimality criterion each
#     result reaches.
# Writes bench/results/summaries.csv.
#   make bench   (or: make bench-summaries)
suppressPackageStartupMessages({
  library(velmora)
  library(bench)
})
out_dir <- Sys.getenv("BENCH_OUT", "bench/results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
Rcpp::sourceCpp("bench/floor.cpp")
quiet <- function(expr) suppressWarnings(suppressMessages(expr))

# Random SPD matrices with eigenvalues spread over [1, cond] and random
# eigenvectors (the sets of bench/sets.R).
random_set <- function(count, n, cond = 100, seed = 1) {
  set.seed(seed)
  out <- array(0, c(n, n, count))
  for (i in seq_len(count)) {
    q <- qr.Q(qr(matrix(rnorm(n * n), n)))
    s <- q %*% (exp(runif(n, 0, log(cond))) * t(q))
    out[, , i] <- (s + t(s)) / 2
  }
  out
}
rel_err <- function(x, y) sqrt(sum((x - y)^2)) / sqrt(sum(y^2))
median_time <- function(expr_fun, min_time = 0.5) {
  m <- bench::mark(expr_fun(), min_time = min_time, min_iterations = 3,
                   max_iterations = 1e5, check = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}
# The time of expr_fun() over that of one eigendecomposition (with vectors)
# per matrix of x: the median of their ratios, the two timed in turn, so
# that a change in the machine's speed during the run (which moved these
# ratios by 15 % and more on shared machines) falls on both.
per_decomposition <- function(expr_fun, x, rounds = 15) {
  decompositions <- function() eigen_each(x, dim(x)[1], TRUE)
  stats::median(replicate(rounds, {
    median_time(expr_fun, 0.05) / median_time(decompositions, 0.05)
  }))
}

rows <- list()
record <- function(task, what, value, target = NA_character_, note = "") {
  held <- ""
  if (!is.na(target)) {
    bound <- as.numeric(sub("^[<>]= ", "", target))
    met <- if (startsWith(target, "<=")) value <= bound else value >= bound
    held <- if (met) "held" else "missed"
  }
  rows[[length(rows) + 1]] <<- data.frame(
    task = task, measure = what, value = signif(value, 3), target = target,
    held = held, note = note
  )
  cat(sprintf("%-44s %-46s %10.3g  %s %s\n", task, what, value,
              if (is.na(target)) "" else paste0("(target ", target, ")"), note))
}

# The median's criterion at m: the norm of the mean unit vector from m to the
# points (zero at the median), in the affine-invariant metric.
median_criterion <- function(m, x) {
  logs <- spd_log(m, x)
  d <- spd_norm(m, logs)
  spd_norm(m, apply(logs / rep(d, each = length(m)), 1:2, mean))
}

have_peer <- requireNamespace("pdSpecEst", quietly = TRUE)
x1000 <- random_set(1000, 8)
x100 <- x1000[, , 1:100]
x300 <- x1000[, , 1:300]

# --- the affine-invariant mean ------------------------------------------------
for (x in list(x100, x1000)) {
  count <- dim(x)[3]
  task <- sprintf("affine-invariant mean, n = 8, N = %d", count)
  m <- spd_mean(x, threads = 1)
  job <- function() spd_mean(x, threads = 1)
  ours <- median_time(job)
  record(task, "Newton iterations", attr(m, "iterations"))
  record(task, "eigendecompositions per matrix, in all", per_decomposition(job, x),
         "<= 5", "(log-Euclidean start to converged, tol 1e-12)")
  record(task, "milliseconds, 1 thread", 1e3 * ours)
  if (have_peer) {
    theirs <- median_time(function() {
      quiet(pdSpecEst::pdMean(x, w = rep(1 / count, count), metric = "Riemannian",
                              grad_desc = TRUE, reltol = 1e-12))
    })
    peer <- Re(quiet(pdSpecEst::pdMean(x, w = rep(1 / count, count),
                                       metric = "Riemannian", grad_desc = TRUE,
                                       reltol = 1e-12)))
    record(task, "pdSpecEst pdMean(grad_desc = TRUE) / velmora", theirs / ours,
           note = sprintf("their result differs by %.1e", rel_err(peer, m)))
  }
}

# The means of the EEG pipeline: trials of 16 channels, OAS shrinkage.
data(eegdata, package = "eegkitdata")
channels <- c("FP1", "FP2", "F7", "F3", "F4", "F8", "T7", "C3", "CZ", "C4",
              "T8", "P3", "PZ", "P4", "O1", "O2")
block <- 64 * 256
eegdata$recording <- rep(seq_len(nrow(eegdata) / block), each = block)
eeg <- eegdata[eegdata$channel %in% channels, ]
eeg$channel <- factor(eeg$channel, levels = channels)
eeg <- eeg[order(eeg$recording, eeg$channel, eeg$time), ]
trials <- length(unique(eeg$recording))
covs <- spd_covariance(array(eeg$voltage, c(256, length(channels), trials)), "oas")
task <- sprintf("affine-invariant mean, EEG, n = 16, N = %d", trials)
m <- spd_mean(covs, threads = 1)
job <- function() spd_mean(covs, threads = 1)
record(task, "Newton iterations", attr(m, "iterations"))
record(task, "eigendecompositions per matrix, in all", per_decomposition(job, covs),
       "<= 5")

# Spread and ill-conditioned sets: the iterations and the optimality reached.
for (cond in c(1e4, 1e8)) {
  x <- random_set(200, 8, cond = cond, seed = 2)
  task <- sprintf("affine-invariant mean, n = 8, N = 200, cond %g", cond)
  m <- spd_mean(x, threads = 1)
  job <- function() spd_mean(x, threads = 1)
  record(task, "Newton iterations", attr(m, "iterations"))
  record(task, "eigendecompositions per matrix, in all", per_decomposition(job, x))
}

# --- the affine-invariant median ---------------------------------------------
task <- "affine-invariant median, n = 8, N = 300"
med <- spd_median(x300, threads = 1)
job <- function() spd_median(x300, threads = 1)
ours <- median_time(job)
record(task, "iterations", attr(med, "iterations"))
record(task, "eigendecompositions per matrix, in all", per_decomposition(job, x300))
record(task, "milliseconds, 1 thread", 1e3 * ours)
record(task, "optimality criterion reached", median_criterion(med, x300),
       note = "(tol 1e-10)")
if (have_peer) {
  # Compared at the criterion pdMedian reaches: velmora is asked for the
  # same (its tol bounds the same norm), and both criteria are recorded.
  theirs <- median_time(function() quiet(pdSpecEst::pdMedian(x300)))
  peer <- Re(quiet(pdSpecEst::pdMedian(x300)))
  their_criterion <- median_criterion(peer, x300)
  tol <- min(1e-10, their_criterion)
  med <- spd_median(x300, tol = tol, threads = 1)
  ours <- median_time(function() spd_median(x300, tol = tol, threads = 1))
  record(task, "pdSpecEst pdMedian / velmora, same criterion", theirs / ours,
         ">= 5", sprintf(
           "velmora's tol %.1e reached %.1e, theirs %.1e; results differ by %.1e",
           tol, median_criterion(med, x300), their_criterion, rel_err(peer, med)))
}

# --- tangent coordinates at the mean --------------------------------------------
for (case in list(list(n = 8, count = 2000), list(n = 32, count = 300))) {
  x <- random_set(case$count, case$n, seed = 3)
  reference <- spd_mean(x, threads = 1)
  job <- function() spd_tangent(x, reference, threads = 1)
  record(sprintf("spd_tangent() at the mean, n = %d, N = %d", case$n, case$count),
         "eigendecompositions per matrix", per_decomposition(job, x), "<= 1.3")
}

# --- closed forms ---------------------------------------------------------------
task <- "log-Euclidean mean, n = 8, N = 100"
job <- function() spd_mean(x100, "log_euclidean", threads = 1)
ours <- median_time(job)
record(task, "eigendecompositions per matrix, in all", per_decomposition(job, x100),
       "<= 1.2")
if (have_peer) {
  theirs <- median_time(function() {
    quiet(pdSpecEst::pdMean(x100, w = rep(1 / 100, 100), metric = "logEuclidean"))
  })
  record(task, "pdSpecEst pdMean(logEuclidean) / velmora", theirs / ours)
}
task <- "log-Euclidean mean, n = 8, N = 1000"
job <- function() spd_mean(x1000, "log_euclidean", threads = 1)
record(task, "eigendecompositions per matrix, in all", per_decomposition(job, x1000),
       "<= 1.2")
task <- "log-Cholesky mean, n = 8, N = 1000"
job <- function() spd_mean(x1000, "log_cholesky", threads = 1)
record(task, "eigendecompositions per matrix, in all", per_decomposition(job, x1000),
       "<= 1.2")

table <- do.call(rbind, rows)
utils::write.csv(table, file.path(out_dir, "summaries.csv"), row.names = FALSE)
cat(sprintf("\nWrote %s\n", file.path(out_dir, "summaries.csv")))

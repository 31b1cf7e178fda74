# Covariance estimation from trials against plain R, each ratio measured in
# this run:
#   - the sample and shrinkage estimators against one crossprod() per trial
#     (the floor: every estimator forms X'X) and against cov();
#   - three delays against the crossprod() of the embedded trial, and a
#     delay embedding by indexing followed by cov();
#   - Tyler's estimator against its iterations times one solve() of the
#     channels x channels matrix;
#   - the minimum covariance determinant against robustbase::covMcd() alone;
#   - the co-spectra of Welch's method, for the record.
# Writes bench/results/covariance.csv and bench/results/covariance.png.
#   make install && R_LIBS=lib:bench/lib Rscript --vanilla bench/covariance.R
# BENCH_TRIALS (default 1000) sets the number of trials of the large set.
suppressPackageStartupMessages(library(velmora))
out_dir <- Sys.getenv("BENCH_OUT", "bench/results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
trials <- as.integer(Sys.getenv("BENCH_TRIALS", "1000"))
samples <- 1000L
channels <- 64L
lags <- c(0L, 5L, 10L)

# Process time (user + system) of the best of `repeats` runs: the machine is
# shared, so elapsed time measures the neighbours as much as the code.
cpu_time <- function(f, repeats = 3L) {
  min(vapply(seq_len(repeats), function(i) {
    gc(FALSE)
    t <- system.time(f())
    t[["user.self"]] + t[["sys.self"]]
  }, numeric(1)))
}

rows <- list()
record <- function(task, measure, value, target = NA_character_) {
  rows[[length(rows) + 1L]] <<- data.frame(task = task, measure = measure,
                                           value = signif(value, 3), target = target)
  cat(sprintf("%-28s %-44s %9.3g %s\n", task, measure, value,
              if (is.na(target)) "" else paste0("(target ", target, ")")))
}

set.seed(1)
x <- array(rnorm(samples * channels * trials), c(samples, channels, trials))
slice <- function(i) x[, , i]

# --- sample and shrinkage ---------------------------------------------------
floor_time <- cpu_time(function() for (i in seq_len(trials)) crossprod(slice(i)))
record("crossprod per trial", sprintf("ms per trial (%d x %d)", samples, channels),
       1e3 * floor_time / trials)
cov_time <- cpu_time(function() for (i in seq_len(trials)) cov(slice(i)))
record("cov() per trial", "time / crossprod", cov_time / floor_time)
for (estimator in c("sample", "ledoit_wolf", "oas")) {
  t <- cpu_time(function() spd_covariance(x, estimator))
  record(estimator, "time / crossprod", t / floor_time, "<= 1.5")
  record(estimator, "time / cov()", t / cov_time)
}

# --- delays ------------------------------------------------------------------
embed <- function(m) {
  rows <- seq.int(max(lags) + 1L, nrow(m))
  do.call(cbind, lapply(lags, function(l) m[rows - l, , drop = FALSE]))
}
embedded <- lapply(seq_len(trials), function(i) embed(slice(i)))
embedded_floor <- cpu_time(function() for (m in embedded) crossprod(m))
plain_delays <- cpu_time(function() for (i in seq_len(trials)) cov(embed(slice(i))))
for (estimator in c("sample", "ledoit_wolf")) {
  t <- cpu_time(function() spd_covariance(x, estimator, lags = lags))
  record(paste(estimator, "lags 0, 5, 10"), "time / crossprod(embedded)",
         t / embedded_floor, "<= 1.5")
  record(paste(estimator, "lags 0, 5, 10"), "time / (indexing + cov())",
         t / plain_delays)
}
rm(embedded)

# --- Tyler -------------------------------------------------------------------
few <- min(trials, 50L)
heavy <- x[, , seq_len(few)] / sqrt(rchisq(samples * few, 3) / 3)
dim(heavy) <- c(samples, channels, few)
t <- cpu_time(function() tyler <<- spd_covariance(heavy, "tyler"), repeats = 1L)
s <- crossprod(heavy[, , 1]) / samples
solve_time <- cpu_time(function() for (i in 1:200) solve(s)) / 200
iterations <- attr(tyler, "iterations")
record("tyler", "mean iterations", mean(iterations))
record("tyler", "time / (iterations x solve())",
       t / (sum(iterations) * solve_time), "<= 2")
record("tyler", "ms per iteration and trial", 1e3 * t / sum(iterations))

# --- MCD ---------------------------------------------------------------------
if (requireNamespace("robustbase", quietly = TRUE)) {
  small <- x[1:300, 1:8, seq_len(min(trials, 20L))]
  set.seed(2)
  t <- cpu_time(function() spd_covariance(small, "mcd"), repeats = 1L)
  set.seed(2)
  plain <- cpu_time(function() {
    for (i in seq_len(dim(small)[3])) robustbase::covMcd(small[, , i])
  }, repeats = 1L)
  record("mcd (300 x 8)", "time / robustbase::covMcd()", t / plain)
}

# --- co-spectra ----------------------------------------------------------------
few <- min(trials, 100L)
t <- cpu_time(function() {
  spd_cospectra(x[, , seq_len(few)], fs = 250, bands = list(c(8, 12), c(13, 30)))
}, repeats = 1L)
record("cospectra (window 256)", "ms per trial", 1e3 * t / few)
record("cospectra (window 256)", "time / crossprod", t / few / (floor_time / trials))

results <- do.call(rbind, rows)
utils::write.csv(results, file.path(out_dir, "covariance.csv"), row.names = FALSE)
ratios <- results[grepl("/", results$measure) & !grepl("cov\\(\\)|covMcd", results$measure), ]
grDevices::png(file.path(out_dir, "covariance.png"), width = 900, height = 500)
graphics::par(mar = c(5, 24, 3, 1))
graphics::barplot(rev(ratios$value), names.arg = rev(paste(ratios$task, "-", ratios$measure)),
                  horiz = TRUE, las = 1, cex.names = 0.8,
                  main = sprintf("spd_covariance(), %d trials x %d channels x %d samples",
                                 trials, channels, samples),
                  xlab = "time ratio (targets: 1.5, Tyler 2)")
graphics::abline(v = c(1.5, 2), lty = 2)
invisible(grDevices::dev.off())

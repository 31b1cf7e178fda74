# Sets of matrices, means and the peers, every ratio measured in this run:
#   - the cost of one call at n = 3 against the bare routine;
#   - tangent projections, pairwise distances and the affine-invariant mean
#     against the decompositions they cannot avoid (bench/floor.cpp), on one
#     and two threads, with the memory they allocate against their result;
#   - the same jobs in the R packages a user would otherwise reach for
#     (CovTools, pdSpecEst, RiemBase, shapes; bench/lib only), with the
#     agreement of their results.
# Writes bench/results/sets.csv and bench/results/sets.png.
#   make bench   (or: make bench-sets)
suppressPackageStartupMessages({
  library(velmora)
  library(bench)
})
out_dir <- Sys.getenv("BENCH_OUT", "bench/results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
Rcpp::sourceCpp("bench/floor.cpp")
quiet <- function(expr) suppressWarnings(suppressMessages(expr))
peers <- c("CovTools", "pdSpecEst", "RiemBase", "shapes")

# Random SPD matrices with eigenvalues spread over [1, cond] and random
# eigenvectors.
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
as_list <- function(x) lapply(seq_len(dim(x)[3]), function(i) x[, , i])
rel_err <- function(x, y) sqrt(sum((x - y)^2)) / sqrt(sum(y^2))

median_time <- function(expr_fun, min_time = 0.3) {
  m <- bench::mark(expr_fun(), min_time = min_time, min_iterations = 3,
                   max_iterations = 1e5, check = FALSE, filter_gc = FALSE)
  list(time = as.numeric(m$median), mem = as.numeric(m$mem_alloc))
}

rows <- list()
record <- function(task, what, value, target = NA_character_, note = "") {
  rows[[length(rows) + 1]] <<- data.frame(task = task, measure = what,
                                          value = signif(value, 3),
                                          target = target, note = note)
  cat(sprintf("%-38s %-34s %10.3g  %s %s\n", task, what, value,
              if (is.na(target)) "" else paste0("(target ", target, ")"), note))
}

# --- one call at n = 3 ---------------------------------------------------------
# First, in a fresh session: the bare routines enter Rcpp's random-number
# scope, whose cost depends on what other packages leave behind (loading
# CovTools, for one, makes it cheaper).
set.seed(3)
s3 <- random_set(1, 3)[, , 1]
l3 <- random_set(1, 3, seed = 4)[, , 1]
v3 <- (s3 - l3) / 3
bare <- list(
  affine_invariant = list(log = function() velmora:::airm_log_cpp(s3, l3),
                          exp = function() velmora:::airm_exp_cpp(s3, v3),
                          vec = function() velmora:::airm_vec_cpp(s3, v3)),
  log_euclidean = list(log = function() velmora:::log_euclidean_log_cpp(s3, l3),
                       exp = function() velmora:::log_euclidean_exp_cpp(s3, v3)),
  bures_wasserstein = list(log = function() velmora:::bures_wasserstein_log_cpp(s3, l3),
                           exp = function() velmora:::bures_wasserstein_exp_cpp(s3, v3)),
  log_cholesky = list(log = function() velmora:::log_cholesky_log_cpp(s3, l3),
                      exp = function() velmora:::log_cholesky_exp_cpp(s3, v3))
)
exported <- list(log = function(m) function() spd_log(s3, l3, m),
                 exp = function(m) function() spd_exp(s3, v3, m),
                 vec = function(m) function() spd_vec(s3, v3, m))
for (metric in names(bare)) {
  for (op in names(bare[[metric]])) {
    ratio <- median_time(exported[[op]](metric))$time /
      median_time(bare[[metric]][[op]])$time
    record(sprintf("spd_%s, one call, n = 3", op), paste(metric, "/ its routine"),
           ratio, "<= 1.5")
  }
}

# An explicit metric and thread count, as calls inside loops and parallel
# workers pass them, keep the short path.
for (metric in names(bare)) {
  given <- function() spd_log(s3, l3, metric = metric, threads = 1)
  ratio <- median_time(given)$time / median_time(bare[[metric]]$log)$time
  record("spd_log, one call, n = 3, metric and threads = 1 given",
         paste(metric, "/ its routine"), ratio, "<= 1.5")
}

# --- tangent projections -------------------------------------------------------
x3 <- random_set(1e5, 3, cond = 10)
r3 <- spd_mean(x3[, , 1:1000])
invisible(spd_tangent(x3[, , 1:10], r3)) # namespaces loaded before measuring
one <- median_time(function() spd_tangent(x3, r3, threads = 1), 1)
two <- median_time(function() spd_tangent(x3, r3, threads = 2), 1)
eig3 <- median_time(function() eigen_fixed3_each(x3), 1)
result_bytes <- as.numeric(object.size(matrix(0, 1e5, 6)))
record("spd_tangent, n = 3, N = 1e5", "microseconds per matrix, 1 thread",
       one$time / 1e5 * 1e6, "<= 1")
record("spd_tangent, n = 3, N = 1e5", "/ fixed-size 3 x 3 eigen per matrix",
       one$time / eig3$time, "<= 3")
record("spd_tangent, n = 3, N = 1e5", "speed-up on 2 threads", one$time / two$time,
       ">= 1.8")
record("spd_tangent, n = 3, N = 1e5", "mem_alloc / result size",
       one$mem / result_bytes, "<= 1.2")

x32 <- random_set(1000, 32)
r32 <- spd_mean(x32, "log_euclidean")
one <- median_time(function() spd_tangent(x32, r32, threads = 1), 1)
eig32 <- median_time(function() eigen_each(x32, 32L, TRUE), 1)
record("spd_tangent, n = 32, N = 1000", "/ one eigendecomposition per matrix",
       one$time / eig32$time, "<= 1.3")
record("spd_tangent, n = 32, N = 1000", "mem_alloc / result size",
       one$mem / as.numeric(object.size(matrix(0, 1000, 528))), "<= 1.2")

# --- pairwise distances --------------------------------------------------------
x8 <- random_set(1000, 8)
one <- median_time(function() spd_dist(x8, threads = 1), 2)
two <- median_time(function() spd_dist(x8, threads = 2), 2)
per_pair <- median_time(function() eigenvalues_per_pair(x8, 8L), 2)
record("spd_dist pairwise, n = 8, N = 1000", "/ eigenvalues of order 8 per pair",
       one$time / per_pair$time, "<= 3")
record("spd_dist pairwise, n = 8, N = 1000", "speed-up on 2 threads",
       one$time / two$time, ">= 1.8")
record("spd_dist pairwise, n = 8, N = 1000", "mem_alloc / result size",
       one$mem / (8 * choose(1000, 2)), "<= 1.2")

# --- the affine-invariant mean -------------------------------------------------
m8 <- spd_mean(x8, threads = 1)
iterations <- attr(m8, "iterations")
one <- median_time(function() spd_mean(x8, threads = 1), 1)
eig8 <- median_time(function() eigen_each(x8, 8L, TRUE), 1)
record("spd_mean affine-invariant, n = 8, N = 1000", "Newton iterations",
       iterations, "<= about 10")
record("spd_mean affine-invariant, n = 8, N = 1000",
       "eigendecompositions per matrix per iteration",
       one$time / eig8$time / iterations, "<= 3",
       "(all work, the log-Euclidean start included)")

# --- peers ---------------------------------------------------------------------
quiet(library(CovTools))
peer_rows <- list()
peer <- function(job, name, fun, reference, agreement) {
  timing <- tryCatch(median_time(function() quiet(fun()), 0.5),
                     error = function(e) NULL)
  if (is.null(timing)) {
    cat(sprintf("%-28s %-12s failed\n", job, name))
    return(invisible())
  }
  value <- quiet(fun())
  err <- agreement(value, reference)
  peer_rows[[length(peer_rows) + 1]] <<- data.frame(job = job, package = name,
                                                    seconds = timing$time,
                                                    rel_difference = err)
  cat(sprintf("%-28s %-12s %9.4f s  relative difference %.1e\n", job, name,
              timing$time, err))
}

# Means of 1000 matrices of order 8, the data of the mean above.
mean_job <- "mean, n = 8, N = 1000"
peer(mean_job, "velmora", function() spd_mean(x8), m8, rel_err)
peer(mean_job, "velmora-1", function() spd_mean(x8, threads = 1), m8, rel_err)
peer(mean_job, "CovTools", function() CovTools::CovMean(x8, method = "AIRM"), m8,
     rel_err)
peer(mean_job, "pdSpecEst", function() {
  Re(pdSpecEst::pdMean(x8, w = rep(1 / 1000, 1000), metric = "Riemannian",
                       grad_desc = TRUE, reltol = 1e-12))
}, m8, rel_err)
list8 <- as_list(x8)
peer(mean_job, "RiemBase", function() {
  RiemBase::rbase.mean(RiemBase::riemfactory(list8, name = "spd"), eps = 1e-12)$x
}, m8, rel_err)
x8_small <- x8[, , 1:100]
m8_small <- spd_mean(x8_small)
small_job <- "mean, n = 8, N = 100"
peer(small_job, "velmora", function() spd_mean(x8_small), m8_small, rel_err)
peer(small_job, "shapes", function() shapes::estcov(x8_small, method = "Riemannian")$mean,
     m8_small, rel_err)

# Pairwise distances of 300 matrices of order 8.
x300 <- x8[, , 1:300]
d300 <- as.matrix(spd_dist(x300))
dist_job <- "pairwise, n = 8, N = 300"
max_diff <- function(d, ref) max(abs(as.matrix(d) - ref)) / max(ref)
peer(dist_job, "velmora", function() spd_dist(x300), d300, max_diff)
peer(dist_job, "CovTools", function() CovTools::CovDist(x300, method = "AIRM"),
     d300, max_diff)
list300 <- as_list(x300)
peer(dist_job, "RiemBase",
     function() RiemBase::rbase.pdist(RiemBase::riemfactory(list300, name = "spd")),
     d300, max_diff)

# Tangent-space features of 2000 matrices of order 8 at a reference: the log
# map and the coordinates, as a pdSpecEst user would compute them.
x2k <- random_set(2000, 8, seed = 5)
r8 <- spd_mean(x2k[, , 1:100])
f2k <- spd_tangent(x2k, r8)
root_inverse <- with(eigen(r8, symmetric = TRUE), vectors %*% (1 / sqrt(values) * t(vectors)))
coordinates <- function(w) {
  w <- w * ifelse(row(w) == col(w), 1, sqrt(2))
  w[lower.tri(w, diag = TRUE)]
}
tangent_job <- "tangent, n = 8, N = 2000"
feature_diff <- function(f, ref) max(abs(f - ref)) / max(abs(ref))
peer(tangent_job, "velmora", function() spd_tangent(x2k, r8), f2k, feature_diff)
peer(tangent_job, "pdSpecEst", function() {
  t(vapply(seq_len(2000), function(i) {
    coordinates(Re(root_inverse %*% pdSpecEst::Logm(r8, x2k[, , i]) %*% root_inverse))
  }, numeric(36)))
}, f2k, feature_diff)

peer_table <- do.call(rbind, peer_rows)
for (job in unique(peer_table$job)) {
  d <- peer_table[peer_table$job == job, ]
  ours <- d$seconds[d$package == "velmora"]
  others <- d[d$package %in% peers, ]
  if (nrow(others) > 0) {
    fastest <- others[which.min(others$seconds), ]
    record(job, paste("fastest peer", paste0("(", fastest$package, ")"), "/ velmora"),
           fastest$seconds / ours, ">= 10",
           sprintf("their result differs by %.1e", fastest$rel_difference))
  }
}

summary_table <- do.call(rbind, rows)
utils::write.csv(summary_table, file.path(out_dir, "sets.csv"), row.names = FALSE)
utils::write.csv(peer_table, file.path(out_dir, "peers.csv"), row.names = FALSE)

# The peers, job by job: one bar per package, seconds on a log scale, each
# labelled with its time and how many times velmora's it is.
plot_peers <- function(peer_table, file) {
  grDevices::png(file, width = 1400, height = 1000, res = 130)
  on.exit(grDevices::dev.off())
  jobs <- unique(peer_table$job)
  d <- peer_table[order(match(peer_table$job, jobs)), ]
  d$ratio <- d$seconds / ave(ifelse(d$package == "velmora", d$seconds, NA), d$job,
                             FUN = function(s) s[!is.na(s)][1])
  # Rows from the top: a heading per job, then its packages.
  d$row <- seq_len(nrow(d)) + match(d$job, jobs)
  heads <- tapply(d$row, d$job, min)[jobs] - 1
  top <- max(d$row) + 1
  left <- min(d$seconds) / 3
  ticks <- 10^seq(floor(log10(left)), ceiling(log10(max(d$seconds) * 30)))
  graphics::par(mar = c(4, 10, 1, 1), mgp = c(2.4, 0.7, 0))
  graphics::plot(NA, log = "x", xlim = range(ticks), ylim = c(0.5, top - 0.5),
                 xaxt = "n", yaxt = "n", bty = "n", xlab = "seconds (median, log scale)",
                 ylab = "")
  graphics::axis(1, at = ticks, labels = format(ticks, scientific = FALSE,
                                                drop0trailing = TRUE))
  colours <- ifelse(grepl("^velmora", d$package), "steelblue", "grey60")
  graphics::rect(ticks[[1]], top - d$row - 0.35, d$seconds, top - d$row + 0.35,
                 col = colours, border = NA)
  labels <- sub("^velmora-1$", "velmora, 1 thread", d$package)
  graphics::axis(2, at = top - d$row, labels = labels, las = 1, tick = FALSE)
  graphics::text(ticks[[1]], top - heads, jobs, adj = c(0, 0.5), font = 2, xpd = TRUE)
  graphics::text(d$seconds, top - d$row, pos = 4, cex = 0.85,
                 labels = ifelse(d$package == "velmora", sprintf("%.3g s", d$seconds),
                                 sprintf("%.3g s (%.3g times velmora's)", d$seconds,
                                         d$ratio)))
}
plot_peers(peer_table, file.path(out_dir, "sets.png"))
cat(sprintf("\nWrote %s, %s and %s\n", file.path(out_dir, "sets.csv"),
            file.path(out_dir, "peers.csv"), file.path(out_dir, "sets.png")))

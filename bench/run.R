# Times every operation of velmora at n = 3, 10, 50 and 200 against
#   - the floor: a no-op call of the same arity through the same entry layer,
#     and the decompositions the operation needs (eigendecompositions or
#     Cholesky factorisations, timed through the same layer);
#   - the same formula in plain R (eigen(), chol(), solve());
#   - the expm package, where it computes the same thing.
# Writes bench/results/timings.csv and bench/results/timings.png and prints
# the ratios.
#   make bench
suppressPackageStartupMessages({
  library(velmora)
  library(bench)
  library(expm)
})
sizes <- as.integer(strsplit(Sys.getenv("BENCH_SIZES", "3,10,50,200"), ",")[[1]])
out_dir <- Sys.getenv("BENCH_OUT", "bench/results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
Rcpp::sourceCpp("bench/floor.cpp")

# --- plain R -----------------------------------------------------------------
sym_fun <- function(x, f) {
  e <- eigen(x, symmetric = TRUE)
  e$vectors %*% (f(e$values) * t(e$vectors))
}
sym_part <- function(x) (x + t(x)) / 2
lower_chol <- function(x) t(chol(x))
strict_lower <- function(x) x * lower.tri(x)
half <- function(x) strict_lower(x) + diag(diag(x) / 2, nrow(x))
airm_r <- function(s, x, f) {
  r <- sym_fun(s, sqrt)
  q <- solve(r)
  r %*% sym_fun(sym_part(q %*% x %*% q), f) %*% r
}
le_log_r <- function(s, l) {
  # Exact derivative of exp at log(s) by divided differences.
  e <- eigen(s, symmetric = TRUE)
  a <- log(e$values)
  d <- sym_part(sym_fun(l, log) - e$vectors %*% (a * t(e$vectors)))
  f <- outer(a, a, function(x, y) ifelse(x == y, exp(x), (exp(x) - exp(y)) / (x - y)))
  e$vectors %*% (f * (t(e$vectors) %*% d %*% e$vectors)) %*% t(e$vectors)
}
le_exp_r <- function(s, v) {
  e <- eigen(s, symmetric = TRUE)
  a <- e$values
  f <- outer(a, a, function(x, y) ifelse(x == y, 1 / x, (log(x) - log(y)) / (x - y)))
  w <- e$vectors %*% (f * (t(e$vectors) %*% v %*% e$vectors)) %*% t(e$vectors)
  sym_fun(e$vectors %*% (log(a) * t(e$vectors)) + w, exp)
}
bw_log_r <- function(s, l) {
  r <- sym_fun(s, sqrt)
  q <- solve(r)
  sym_part(q %*% sym_fun(sym_part(r %*% l %*% r), sqrt) %*% q - diag(nrow(s)))
}
lc_log_r <- function(s, l) {
  a <- lower_chol(s)
  k <- lower_chol(l)
  x <- strict_lower(k - a) + diag(diag(a) * log(diag(k) / diag(a)), nrow(a))
  m <- a %*% t(x) + x %*% t(a)
  sym_part(m)
}
lc_exp_r <- function(s, v) {
  a <- lower_chol(s)
  a_inv <- solve(a)
  x <- a %*% half(a_inv %*% v %*% t(a_inv))
  k <- strict_lower(a + x) + diag(diag(a) * exp(diag(x) / diag(a)), nrow(a))
  k %*% t(k)
}
to_id_r <- function(s, v) {
  a <- lower_chol(s)
  a_inv <- solve(a)
  x <- a %*% half(a_inv %*% v %*% t(a_inv))
  y <- strict_lower(x) + diag(diag(x) / diag(a), nrow(a))
  y + t(y)
}
from_id_r <- function(s, v) {
  a <- lower_chol(s)
  h <- half(v)
  y <- strict_lower(h) + diag(diag(a) * diag(h), nrow(a))
  sym_part(a %*% t(y) + y %*% t(a))
}
vec_r <- function(x) {
  w <- ifelse(row(x) == col(x), 1, sqrt(2)) * x
  w[lower.tri(w, diag = TRUE)]
}
airm_vec_r <- function(s, v) {
  q <- solve(sym_fun(s, sqrt))
  vec_r(sym_part(q %*% v %*% q))
}
airm_unvec_r <- function(s, coords) {
  n <- nrow(s)
  m <- matrix(0, n, n)
  m[lower.tri(m, diag = TRUE)] <- coords
  m <- m / ifelse(row(m) == col(m), 1, sqrt(2))
  m[upper.tri(m)] <- t(m)[upper.tri(m)]
  r <- sym_fun(s, sqrt)
  sym_part(r %*% m %*% r)
}
unweight_r <- function(coords, n) {
  k <- seq_len(n)
  out <- coords / sqrt(2)
  out[k * (k + 1) / 2] <- coords[k * (k + 1) / 2]
  out
}
nodes_r <- function(n) {
  h <- 1 / (n - 1)
  w <- rep(h, n)
  w[1:3] <- w[n:(n - 2)] <- h * c(3 / 8, 7 / 6, 23 / 24)
  list(s = (seq_len(n) - 1) * h, w = w)
}
dexp_r <- function(x, e, n = 100) {
  q <- nodes_r(n)
  out <- 0
  for (i in seq_len(n)) {
    out <- out + q$w[i] * sym_fun((1 - q$s[i]) * x, exp) %*% e %*% sym_fun(q$s[i] * x, exp)
  }
  out
}
dlog_r <- function(a, e, n = 100) {
  q <- nodes_r(n)
  id <- diag(nrow(a))
  out <- 0
  for (i in seq_len(n)) {
    y <- solve((1 - q$s[i]) * id + q$s[i] * a)
    out <- out + q$w[i] * y %*% e %*% y
  }
  out
}

# --- expm ----------------------------------------------------------------------
airm_expm <- function(s, x, f) {
  r <- expm::sqrtm(s)
  q <- solve(r)
  r %*% f(q %*% x %*% q) %*% r
}
le_log_expm <- function(s, l) {
  ls <- expm::logm(s)
  expm::expmFrechet(ls, expm::logm(l) - ls, expm = FALSE)$Lexpm
}
bw_log_expm <- function(s, l) {
  r <- expm::sqrtm(s)
  q <- solve(r)
  q %*% expm::sqrtm(r %*% l %*% r) %*% q - diag(nrow(r))
}
bw_exp_r <- function(s, v) {
  m <- v + diag(nrow(s))
  sym_part(m %*% s %*% m)
}

# --- the operations ----------------------------------------------------------
# Each: the routine, its floor (arity, and the eigendecompositions or
# Cholesky factorisations it needs), plain R, and expm where it applies.
op <- function(f, r, arity, eig = 0, chol = 0, expm = NULL) {
  list(f = f, r = r, arity = arity, eig = eig, chol = chol, expm = expm)
}
ops <- list(
  airm_log = op(function(a) velmora:::airm_log_cpp(a$s, a$l),
                function(a) airm_r(a$s, a$l, log), arity = 2, eig = 2,
                expm = function(a) airm_expm(a$s, a$l, expm::logm)),
  airm_exp = op(function(a) velmora:::airm_exp_cpp(a$s, a$v),
                function(a) airm_r(a$s, a$v, exp), arity = 2, eig = 2,
                expm = function(a) airm_expm(a$s, a$v, expm::expm)),
  airm_vec = op(function(a) velmora:::airm_vec_cpp(a$s, a$v),
                function(a) airm_vec_r(a$s, a$v), arity = 2, eig = 1),
  airm_unvec = op(function(a) velmora:::airm_unvec_cpp(a$s, a$c),
                  function(a) airm_unvec_r(a$s, a$c), arity = 2, eig = 1),
  log_euclidean_log = op(function(a) velmora:::log_euclidean_log_cpp(a$s, a$l),
                         function(a) le_log_r(a$s, a$l), arity = 2, eig = 2,
                         expm = function(a) le_log_expm(a$s, a$l)),
  log_euclidean_exp = op(function(a) velmora:::log_euclidean_exp_cpp(a$s, a$v),
                         function(a) le_exp_r(a$s, a$v), arity = 2, eig = 2),
  bures_wasserstein_log = op(function(a) velmora:::bures_wasserstein_log_cpp(a$s, a$l),
                             function(a) bw_log_r(a$s, a$l), arity = 2, eig = 2,
                             expm = function(a) bw_log_expm(a$s, a$l)),
  bures_wasserstein_exp = op(function(a) velmora:::bures_wasserstein_exp_cpp(a$s, a$v),
                             function(a) bw_exp_r(a$s, a$v), arity = 2),
  log_cholesky_log = op(function(a) velmora:::log_cholesky_log_cpp(a$s, a$l),
                        function(a) lc_log_r(a$s, a$l), arity = 2, chol = 2),
  log_cholesky_exp = op(function(a) velmora:::log_cholesky_exp_cpp(a$s, a$v),
                        function(a) lc_exp_r(a$s, a$v), arity = 2, chol = 1),
  isometry_to_identity = op(function(a) velmora:::spd_isometry_to_identity_cpp(a$s, a$v),
                            function(a) to_id_r(a$s, a$v), arity = 2, chol = 1),
  isometry_from_identity = op(function(a) velmora:::spd_isometry_from_identity_cpp(a$s, a$v),
                              function(a) from_id_r(a$s, a$v), arity = 2, chol = 1),
  logm_spd = op(function(a) velmora:::safe_logm_cpp(a$s),
                function(a) sym_fun(a$s, log), arity = 1, eig = 1,
                expm = function(a) expm::logm(a$s)),
  dexpm = op(function(a) velmora:::dexp_cpp(a$x, a$v, 100L),
             function(a) dexp_r(a$x, a$v), arity = 3, eig = 1,
             expm = function(a) expm::expmFrechet(a$x, a$v, expm = FALSE)$Lexpm),
  dlogm = op(function(a) velmora:::dlog_cpp(a$s, a$v, 100L),
             function(a) dlog_r(a$s, a$v), arity = 3, eig = 1),
  symm_part = op(function(a) velmora:::symmpart_fast(a$v),
                 function(a) sym_part(a$v), arity = 1),
  congruence = op(function(a) velmora:::similarity_transform(a$s, a$v),
                  function(a) a$s %*% a$v %*% a$s, arity = 2),
  vec_at_identity = op(function(a) velmora:::vec_at_id_fast(a$v),
                       function(a) vec_r(a$v), arity = 1),
  unweight_coords = op(function(a) velmora:::scale_vector_for_unvec_cpp(a$c, a$n),
                       function(a) unweight_r(a$c, a$n), arity = "vector")
)

floor_call <- function(arity, a) {
  switch(as.character(arity),
         "1" = noop_1(a$s),
         "2" = noop_2(a$s, a$v),
         "3" = noop_3(a$s, a$v, 100L),
         vector = noop_vector(a$c, a$n))
}

inputs <- function(n) {
  set.seed(n)
  rand_spd <- function() {
    q <- qr.Q(qr(matrix(rnorm(n * n), n)))
    sym_part(q %*% (exp(seq(0, log(100), length.out = n)) * t(q)))
  }
  s <- rand_spd()
  l <- rand_spd()
  v <- sym_part(matrix(rnorm(n * n), n)) / 4
  list(s = s, l = l, v = v, x = sym_fun(s, log), c = vec_r(v), n = n)
}

time_one <- function(expr_fun, a, n) {
  min_time <- if (n >= 200) 0.5 else 0.2
  m <- bench::mark(expr_fun(a), min_time = min_time, min_iterations = 3,
                   max_iterations = 100000, check = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}

rows <- list()
for (n in sizes) {
  a <- inputs(n)
  eig_time <- time_one(function(a) eigen_once(a$s), a, n)
  chol_time <- time_one(function(a) cholesky_once(a$s), a, n)
  for (name in names(ops)) {
    this <- ops[[name]]
    decomposition <- this$eig * eig_time + this$chol * chol_time
    row <- data.frame(
      operation = name, n = n,
      velmora = time_one(this$f, a, n),
      noop_floor = time_one(function(a) floor_call(this$arity, a), a, n),
      decompositions = if (decomposition > 0) decomposition else NA,
      plain_r = if (name %in% c("dexpm", "dlogm") && n >= 200) NA else time_one(this$r, a, n),
      expm = if (is.null(this$expm)) NA else time_one(this$expm, a, n)
    )
    rows[[length(rows) + 1]] <- row
    cat(sprintf("%-24s n = %3d  %10.1f us\n", name, n, row$velmora * 1e6))
  }
}
timings <- do.call(rbind, rows)
timings$vs_noop <- timings$velmora / timings$noop_floor
timings$vs_decompositions <- timings$velmora / timings$decompositions
timings$plain_r_speedup <- timings$plain_r / timings$velmora
timings$expm_speedup <- timings$expm / timings$velmora
utils::write.csv(timings, file.path(out_dir, "timings.csv"), row.names = FALSE)

cat("\nMedians in microseconds and ratios (speedup = other / velmora):\n")
shown <- timings
for (col in c("velmora", "noop_floor", "decompositions", "plain_r", "expm")) {
  shown[[col]] <- round(shown[[col]] * 1e6, 1)
}
for (col in c("vs_noop", "vs_decompositions", "plain_r_speedup", "expm_speedup")) {
  shown[[col]] <- round(shown[[col]], 2)
}
print(shown, row.names = FALSE)

# Log-log plot of time against n, one panel per operation.
grDevices::png(file.path(out_dir, "timings.png"), width = 1800, height = 1500, res = 120)
ops_names <- names(ops)
graphics::par(mfrow = c(4, 5), mar = c(3, 3, 2, 0.5), mgp = c(1.8, 0.6, 0))
series <- c(velmora = "black", noop_floor = "grey60", decompositions = "steelblue",
            plain_r = "firebrick", expm = "darkorange")
for (name in ops_names) {
  d <- timings[timings$operation == name, ]
  values <- unlist(d[names(series)]) * 1e6
  graphics::plot(NA, log = "xy", xlim = range(sizes),
                 ylim = range(values[is.finite(values) & values > 0]),
                 xlab = "n", ylab = "median (us)", main = name, cex.main = 0.9)
  for (s in names(series)) {
    ok <- is.finite(d[[s]])
    if (any(ok)) graphics::lines(d$n[ok], d[[s]][ok] * 1e6, type = "b",
                                 col = series[[s]], pch = 19, lwd = 2)
  }
}
graphics::plot.new()
graphics::legend("center", legend = names(series), col = series, lwd = 2, pch = 19,
                 bty = "n")
invisible(grDevices::dev.off())
cat(sprintf("\nWrote %s and %s\n", file.path(out_dir, "timings.csv"),
            file.path(out_dir, "timings.png")))

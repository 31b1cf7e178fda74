# Sets of matrices: every batched result is the single-matrix one slice by
# slice, for arrays and lists of any length; threads, the fixed-size kernels
# and future plans change nothing.

set.seed(401)
sets <- lapply(c(2, 3, 5), function(n) {
  list(sigma = random_spd(n, cond = 50), lambda = random_spd(n, cond = 20),
       x = simplify2array(lapply(1:4, function(i) random_spd(n, cond = 30))),
       v = simplify2array(lapply(1:4, function(i) random_sym(n))))
})

as_list <- function(a) lapply(seq_len(dim(a)[3]), function(i) a[, , i])

test_that("batched maps, coordinates and transport equal the single-matrix results", {
  for (case in sets) {
    n <- nrow(case$sigma)
    for (metric in all_metrics) {
      label <- paste(metric, n)
      s <- case$sigma
      coords <- spd_vec(s, case$v, metric)
      singles <- list(
        log = function(i) spd_log(s, case$x[, , i], metric),
        exp = function(i) spd_exp(s, case$v[, , i], metric),
        transport = function(i) spd_transport(s, case$lambda, case$v[, , i], metric),
        unvec = function(i) spd_unvec(s, coords[i, ], metric)
      )
      batches <- list(
        log = spd_log(s, case$x, metric),
        exp = spd_exp(s, as_list(case$v), metric),
        transport = spd_transport(s, case$lambda, case$v, metric),
        unvec = spd_unvec(s, coords, metric)
      )
      for (op in names(singles)) {
        expect_identical(dim(batches[[op]]), c(n, n, 4L), label = label)
        for (i in 1:4) {
          expect_lt(rel_err(batches[[op]][, , i], singles[[op]](i)), 1e-12,
                    label = paste(label, op, i))
        }
      }
      for (i in 1:4) {
        expect_identical(coords[i, ], spd_vec(s, case$v[, , i], metric))
        expect_identical(spd_norm(s, case$v, metric)[i],
                         spd_norm(s, case$v[, , i], metric))
        expect_identical(spd_dist(case$x, s, metric)[i],
                         spd_dist(case$x[, , i], s, metric))
      }
      each_inner <- vapply(1:4, function(i) {
        spd_inner(s, case$v[, , i], case$v[, , 1], metric)
      }, numeric(1))
      expect_identical(spd_inner(s, case$v, case$v[, , 1], metric), each_inner)
    }
  }
})

test_that("spd_tangent is spd_vec of spd_log, and spd_untangent its inverse", {
  for (case in sets) {
    for (metric in all_metrics) {
      f <- spd_tangent(case$x, case$sigma, metric)
      n <- nrow(case$sigma)
      expect_identical(dim(f), c(4L, (n * (n + 1L)) %/% 2L))
      for (i in 1:4) {
        one <- spd_vec(case$sigma, spd_log(case$sigma, case$x[, , i], metric), metric)
        expect_lt(max(abs(f[i, ] - one)), 1e-12 * max(1, abs(one)), label = metric)
      }
      back <- spd_untangent(f, case$sigma, metric)
      expect_lt(rel_err(back, case$x), 1e-12, label = metric)
      expect_identical(attr(f, "reference"), case$sigma)
    }
  }
  # By default the reference is the mean, and features are centred there.
  f <- spd_tangent(sets[[2]]$x, metric = "log_euclidean")
  expect_lt(max(abs(colMeans(f))), 1e-12)
  expect_equal(attr(f, "reference"),
               unclass(spd_mean(sets[[2]]$x, "log_euclidean"))[1:3, 1:3],
               ignore_attr = TRUE)
})

test_that("empty sets, sets of one, and lists give the right shapes", {
  s <- sets[[2]]$sigma
  empty <- array(0, c(3, 3, 0))
  expect_identical(dim(spd_log(s, empty)), c(3L, 3L, 0L))
  expect_identical(dim(spd_log(s, list())), c(3L, 3L, 0L))
  expect_identical(dim(spd_vec(s, empty)), c(0L, 6L))
  expect_identical(spd_dist(empty, s), numeric(0))
  expect_identical(dim(spd_tangent(empty, s)), c(0L, 6L))
  one <- sets[[2]]$x[, , 1, drop = FALSE]
  expect_identical(dim(spd_log(s, one)), c(3L, 3L, 1L))
  expect_identical(spd_log(s, one)[, , 1], spd_log(s, sets[[2]]$x[, , 1]))
  x <- sets[[2]]$x
  expect_identical(spd_log(s, as_list(x)), spd_log(s, x))
  named <- setNames(as_list(x), c("a", "b", "c", "d"))
  expect_identical(rownames(spd_tangent(named, s)), c("a", "b", "c", "d"))
  expect_identical(names(spd_dist(named, s)), c("a", "b", "c", "d"))
})

test_that("results do not depend on the number of threads", {
  set.seed(402)
  x <- simplify2array(lapply(1:300, function(i) random_spd(6, cond = 100)))
  s <- random_spd(6, cond = 10)
  for (metric in all_metrics) {
    runs <- lapply(c(1, 2, 4), function(threads) {
      list(spd_dist(x, metric = metric, threads = threads),
           spd_tangent(x, s, metric, threads = threads),
           spd_mean(x, metric, threads = threads),
           spd_median(x[, , 1:60], metric, threads = threads))
    })
    expect_identical(runs[[1]], runs[[2]], label = metric)
    expect_identical(runs[[1]], runs[[3]], label = metric)
  }
  old <- options(velmora.threads = 1)
  on.exit(options(old))
  expect_identical(as.vector(spd_dist(x)), as.vector(spd_dist(x, threads = 2)))
})

test_that("by default the threads are the cores this process may run on", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  # e.g. "0-3,8,10-11": ranges and single cores
  allowed <- grep("^Cpus_allowed_list:", readLines("/proc/self/status"), value = TRUE)
  ranges <- strsplit(strsplit(sub("^[^:]*:\\s*", "", allowed), ",")[[1]], "-")
  cores <- sum(vapply(ranges, function(r) {
    ends <- as.integer(r)
    ends[length(ends)] - ends[1L] + 1L
  }, 1L))
  expect_identical(velmora:::hardware_threads_cpp(), cores)
})

# The results of the fixed-size and the general kernels for one case, and
# their relative differences (scaled first: no overflow at the range's edges).
kernel_differences <- function(s, lambda, v, metric) {
  results <- function() {
    list(log = spd_log(s, lambda, metric), exp = spd_exp(s, v, metric),
         vec = spd_vec(s, v, metric), dist = spd_dist(s, lambda, metric),
         tangent = spd_tangent(lambda, s, metric))
  }
  fixed <- results()
  old <- velmora:::fixed_size_kernels_cpp(FALSE)
  on.exit(velmora:::fixed_size_kernels_cpp(old))
  general <- results()
  mapply(function(x, y) rel_err(x / max(abs(y)), y / max(abs(y))), fixed, general)
}

test_that("the fixed-size kernels of orders 2 and 3 agree with the general ones", {
  set.seed(403)
  q <- random_orthogonal(3)
  # Each case with the agreement its conditioning allows: both paths carry
  # errors of eps * cond in the directions of small eigenvalues.
  hard <- list(
    random = list(random_spd(3, cond = 30), 1e-12),
    repeated = list(symmetrise(q %*% (c(2, 2, 2) * t(q))), 1e-12),
    clustered = list(symmetrise(q %*% (c(1, 1 + 1e-9, 5) * t(q))), 1e-12),
    ill = list(random_spd(3, cond = 1e10), 1e-6),
    # log-Euclidean maps subtract logarithms near -690 and 690 here
    tiny = list(1e-300 * random_spd(3, cond = 10), 1e-11),
    huge = list(1e300 * random_spd(3, cond = 10), 1e-11)
  )
  for (order in 2:3) {
    for (name in names(hard)) {
      s <- hard[[name]][[1]][1:order, 1:order]
      lambda <- symmetrise(s + 0.3 * max(s) * diag(order))
      root <- spectral(s, sqrt)
      w <- random_sym(order) / 2
      for (metric in all_metrics) {
        # Tangent vectors of moderate whitened size: s^1/2 W s^1/2, except
        # for the Bures-Wasserstein maps T - I.
        bw <- metric == "bures_wasserstein"
        v <- if (bw) w / 5 else symmetrise(root %*% w %*% root)
        differences <- kernel_differences(s, lambda, v, metric)
        # Bures-Wasserstein coordinates take an eigenbasis of sigma, which
        # a repeated or close eigenvalue leaves free.
        if (bw && name %in% c("repeated", "clustered")) {
          differences <- differences[names(differences) != "vec"]
        }
        expect_lt(max(differences), hard[[name]][[2]],
                  label = paste(order, name, metric))
      }
    }
  }
})

test_that("the AVX2 kernels agree with the portable ones", {
  skip_if_not(velmora:::wide_kernels_cpp(TRUE), "no AVX2 and FMA here")
  set.seed(404)
  # The orders of their products (4, 8, 12, 16) and one left to the
  # portable kernels; fused multiply-adds change only the rounding.
  for (order in c(4, 5, 8, 12, 16)) {
    for (cond in c(30, 1e8)) {
      s <- random_spd(order, cond = cond)
      x <- simplify2array(lapply(1:6, function(i) random_spd(order, cond = cond)))
      v <- symmetrise(spectral(s, sqrt) %*% random_sym(order) %*% spectral(s, sqrt)) / 2
      results <- function() {
        out <- list(log = spd_log(s, x), exp = spd_exp(s, v), dist = spd_dist(x),
                    tangent = spd_tangent(x, s), mean = spd_mean(x),
                    median = spd_median(x), bw = spd_dist(s, x, "bures_wasserstein"))
        lapply(out, as.vector)
      }
      wide <- results()
      velmora:::wide_kernels_cpp(FALSE)
      portable <- results()
      velmora:::wide_kernels_cpp(TRUE)
      # Both carry errors of eps * cond in the directions of small
      # eigenvalues.
      tolerance <- 1e-13 * cond
      for (name in names(wide)) {
        expect_lt(rel_err(wide[[name]], portable[[name]]), tolerance,
                  label = paste(order, cond, name))
      }
    }
  }
})

test_that("bad sets are refused before any computation", {
  s <- diag(3)
  x <- array(rnorm(27), c(3, 3, 3))
  x[2, 2, 2] <- NA
  cases <- list(
    list(quote(spd_log(s, x)),
         "`lambda[, , 2]` must not contain NA, NaN or infinite values."),
    list(quote(spd_log(s, array("a", c(3, 3, 2)))),
         "`lambda` must be a numeric matrix, an n x n x N array or a list of matrices."),
    list(quote(spd_dist(array(1, c(3, 2, 2)))), "`x` must hold square matrices, not 3 x 2."),
    list(quote(spd_tangent(list(diag(3), diag(2)), s)),
         "`x[[2]]` must be a 3 x 3 matrix like `x[[1]]`, not 2 x 2."),
    list(quote(spd_untangent(matrix(0, 2, 5), s)),
         "`coords` must have n(n + 1)/2 = 6 columns for n = 3, not 5.")
  )
  for (case in cases) {
    expect_stop(eval(case[[1]]), case[[2]], class = "velmora_argument_error")
  }
  y <- simplify2array(list(diag(3), diag(c(1, 2, -3)), diag(3)))
  copy <- deep_copy(y)
  expect_stop(spd_tangent(y, s, threads = 2), "`x[, , 2]` is not positive definite.",
              class = "velmora_numerical_error")
  expect_identical(y, copy)
})

test_that("large jobs report progress, and give the same results as futures", {
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  set.seed(404)
  x <- simplify2array(lapply(1:40, function(i) random_spd(4, cond = 50)))
  s <- random_spd(4, cond = 10)
  whole <- list(spd_dist(x), spd_dist(x, x[, , 1:5]), spd_tangent(x, s))
  # Progress is reported once progressr is loaded, and progressr reports in
  # non-interactive sessions only when enabled.
  loadNamespace("progressr")
  old <- options(velmora.block_work = 1e3, progressr.enable = TRUE)
  on.exit(options(old))
  progress <- 0
  reported <- withCallingHandlers(
    list(spd_dist(x), spd_dist(x, x[, , 1:5]), spd_tangent(x, s)),
    progression = function(cnd) progress <<- progress + 1
  )
  expect_identical(reported, whole)
  expect_gt(progress, 5)
  progress <- 0
  withCallingHandlers(spd_mean(x),
                      progression = function(cnd) progress <<- progress + 1)
  expect_gt(progress, 1)
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential), add = TRUE)
  as_futures <- list(spd_dist(x), spd_dist(x, x[, , 1:5]), spd_tangent(x, s))
  expect_identical(as_futures, whole)
  x[, , 33] <- -diag(4)
  expect_stop(spd_dist(x), "`x[, , 33]` is not positive definite.",
              class = "velmora_numerical_error")
})

test_that("the core tells a job's progress once to its end, after the work", {
  # The distances factor their points in a first loop: its end is not the
  # job's. Told to R at the end of each loop, 1 came twice, the first time
  # before any distance (a progress bar at 100 % for the whole job).
  set.seed(405)
  x <- simplify2array(lapply(1:300, function(i) random_spd(4, cond = 50)))
  m <- velmora:::metric_index("affine_invariant", NULL)
  tell <- function(fraction) told <<- c(told, fraction)
  for (threads in 1:2) {
    told <- numeric()
    pairwise <- .Call(velmora:::`_velmora_geometry_dist_cpp`, m, x, NULL, threads, tell)
    expect_equal(told[told == 1], 1)
    expect_identical(told[[length(told)]], 1)
    expect_false(is.unsorted(told))
    told <- numeric()
    to_one <- .Call(velmora:::`_velmora_geometry_dist_cpp`, m, x, x[, , 1], threads, tell)
    expect_identical(told, 1)
    expect_identical(as.vector(pairwise), as.vector(spd_dist(x, threads = 1)))
    expect_identical(to_one, spd_dist(x, x[, , 1], threads = 1))
  }
})

test_that("small jobs report no progress", {
  skip_if_not_installed("progressr")
  loadNamespace("progressr")
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  progress <- 0
  withCallingHandlers({
    spd_dist(simplify2array(list(diag(3), 2 * diag(3), 3 * diag(3))))
    spd_mean(list(diag(3), 2 * diag(3)))
  }, progression = function(cnd) progress <<- progress + 1)
  expect_identical(progress, 0)
})

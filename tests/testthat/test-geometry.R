# Distances, inner products, coordinates and transport: the properties every
# metric shares, checked on the same cases for all four.

test_that("the distance is the norm of the logarithm, a symmetric metric", {
  set.seed(101)
  for (metric in all_metrics) {
    for (n in c(2, 3, 5)) {
      a <- random_spd(n, cond = 50)
      b <- random_spd(n, cond = 50, scale = 3)
      c <- random_spd(n, cond = 20)
      d_ab <- spd_dist(a, b, metric)
      label <- paste(metric, n)
      expect_equal(spd_norm(a, spd_log(a, b, metric), metric), d_ab,
                   tolerance = 1e-12, label = label)
      expect_equal(spd_dist(b, a, metric), d_ab, tolerance = 1e-12,
                   label = label)
      expect_identical(spd_dist(a, a, metric), 0, label = label)
      expect_lte(d_ab, spd_dist(a, c, metric) + spd_dist(c, b, metric) + 1e-12)
    }
  }
})

test_that("1 x 1 and diagonal closed forms", {
  s <- 2
  l <- 7
  u <- 3
  v <- -5
  dist <- c(affine_invariant = abs(log(l / s)), log_euclidean = abs(log(l / s)),
            bures_wasserstein = abs(sqrt(l) - sqrt(s)),
            log_cholesky = abs(log(l / s)) / 2)
  inner <- c(affine_invariant = u * v / s^2, log_euclidean = u * v / s^2,
             bures_wasserstein = u * s * v, log_cholesky = u * v / (4 * s^2))
  for (metric in all_metrics) {
    expect_equal(spd_dist(matrix(s), matrix(l), metric), dist[[metric]],
                 tolerance = 1e-15, label = metric)
    expect_equal(spd_inner(matrix(s), matrix(u), matrix(v), metric),
                 inner[[metric]], tolerance = 1e-15, label = metric)
    # Diagonal matrices: the 1 x 1 geometry entry by entry.
    d <- spd_dist(diag(c(s, 1)), diag(c(l, 4)), metric)
    expect_equal(d, sqrt(dist[[metric]]^2 + spd_dist(matrix(1), matrix(4),
                                                     metric)^2),
                 tolerance = 1e-14, label = metric)
  }
})

test_that("distances agree with base R", {
  set.seed(102)
  s <- random_spd(4, cond = 30)
  l <- random_spd(4, cond = 30, scale = 2)
  mu <- Re(eigen(solve(s, l), only.values = TRUE)$values)
  root <- spectral(s, sqrt)
  lc <- function(x) {
    k <- t(chol(x))
    c(k[lower.tri(k)], log(diag(k)))
  }
  expected <- c(
    affine_invariant = sqrt(sum(log(mu)^2)),
    log_euclidean = norm(spectral(s, log) - spectral(l, log), "F"),
    bures_wasserstein = sqrt(sum(diag(s)) + sum(diag(l)) -
                               2 * sum(diag(spectral(root %*% l %*% root, sqrt)))),
    log_cholesky = sqrt(sum((lc(s) - lc(l))^2))
  )
  for (metric in all_metrics) {
    expect_equal(spd_dist(s, l, metric), expected[[metric]], tolerance = 1e-12,
                 label = metric)
  }
})

test_that("each metric has its invariances", {
  set.seed(103)
  s <- random_spd(4, cond = 30)
  l <- random_spd(4, cond = 30)
  a <- matrix(rnorm(16), 4)
  q <- random_orthogonal(4)
  similar <- function(m, x) symmetrise(m %*% x %*% t(m))
  cases <- list(
    affine_invariant = list(function(x) similar(a, x), solve),
    log_euclidean = list(function(x) similar(q, x), solve),
    bures_wasserstein = list(function(x) similar(q, x))
  )
  for (metric in names(cases)) {
    d <- spd_dist(s, l, metric)
    for (f in cases[[metric]]) {
      expect_equal(spd_dist(f(s), f(l), metric), d, tolerance = 1e-11,
                   label = metric)
    }
  }
  # Scaling leaves the affine-invariant distance unchanged over 40 decades.
  d <- spd_dist(s, l)
  for (scale in 10^c(-20, -10, 10, 20)) {
    expect_equal(spd_dist(scale * s, scale * l), d, tolerance = 1e-13)
  }
})

test_that("coordinates are isometric and unvec inverts vec", {
  set.seed(104)
  q <- random_orthogonal(4)
  repeated <- symmetrise(q %*% (c(2, 2, 2, 5) * t(q)))
  bases <- list(random = random_spd(4, cond = 100), repeated = repeated,
                identity = diag(3), one = matrix(2.5))
  for (metric in all_metrics) {
    for (name in names(bases)) {
      s <- bases[[name]]
      n <- nrow(s)
      u <- random_sym(n)
      v <- random_sym(n)
      cu <- spd_vec(s, u, metric)
      label <- paste(metric, name)
      expect_length(cu, n * (n + 1) / 2)
      expect_equal(sum(cu * spd_vec(s, v, metric)), spd_inner(s, u, v, metric),
                   tolerance = 1e-12, label = label)
      back <- spd_unvec(s, cu, metric)
      expect_lt(rel_err(back, u), 1e-13, label = label)
      expect_identical(back, t(back), label = label)
    }
  }
  # The default keeps the affine-invariant coordinates sigma^-1/2 v sigma^-1/2.
  s <- bases$random
  w <- spectral(s, function(x) 1 / sqrt(x))
  v <- random_sym(4)
  expect_lt(rel_err(spd_vec(s, v), vec_at_identity(w %*% v %*% w)), 1e-13)
})

test_that("transport keeps inner products, reverses the velocity, and undoes itself", {
  set.seed(105)
  for (metric in all_metrics) {
    for (n in c(2, 4)) {
      s <- random_spd(n, cond = 30)
      l <- random_spd(n, cond = 30, scale = 2)
      u <- random_sym(n)
      v <- random_sym(n)
      pu <- spd_transport(s, l, u, metric)
      pv <- spd_transport(s, l, v, metric)
      label <- paste(metric, n)
      # Bures-Wasserstein transport is integrated numerically (about 1e-10).
      tol <- if (metric == "bures_wasserstein") 1e-9 else 1e-12
      expect_equal(spd_inner(l, pu, pv, metric), spd_inner(s, u, v, metric),
                   tolerance = tol, label = label)
      expect_lt(rel_err(spd_transport(s, l, spd_log(s, l, metric), metric),
                        -spd_log(l, s, metric)), tol, label = label)
      expect_lt(rel_err(spd_transport(l, s, pu, metric), u), tol, label = label)
      expect_lt(rel_err(spd_transport(s, s, u, metric), u), 1e-13,
                label = label)
      expect_identical(spd_transport(s, l, matrix(0, n, n), metric),
                       matrix(0, n, n), label = label)
    }
  }
})

from_lower <- function(v) {
  m <- matrix(0, 3, 3)
  m[lower.tri(m, diag = TRUE)] <- v
  m + t(m) - diag(diag(m))
}

test_that("affine-invariant transport keeps norms between matrices of condition 1e12", {
  # L^-1 B L^-T has condition up to 1e24 here, and its square root R is
  # exact only to eps |R|: coloured by L R, the vector lost 40 % of its norm
  a <- from_lower(c(0x1.c598b4ebc4841p+39, 0x1.eae77dc25b27ap+36, -0x1.4a03f39a55ccdp+36,
                    0x1.09a3f177b0be8p+34, -0x1.64ff51b5be8bep+33, 0x1.4ecd8f87bf30ap+33))
  b <- from_lower(c(0x1.54c73aa534d8ap+39, -0x1.83da20e2e2686p+36, 0x1.910894044ce44p+38,
                    0x1.b96db19e07b9ep+33, -0x1.c86e47003e045p+35, 0x1.d7f162d161a5cp+37))
  u <- from_lower(c(0x1.bcf0d57197fb2p+0, 0x1.4c57442943893p+0, -0x1.2078ff43ebdb7p+1,
                    0x1.495c1b914dcc6p+0, 0x1.5b5e1424124e4p+1, 0x1.33b8296d5f8f1p+1))
  pu <- spd_transport(a, b, u)
  expect_equal(spd_norm(b, pu), spd_norm(a, u), tolerance = 1e-6)
  # back again, to eps times the condition (2e-4; measured 7e-6)
  back <- spd_transport(b, a, pu)
  expect_lt(spd_norm(a, back - u) / spd_norm(a, u), 1e-4)
})

test_that("Bures-Wasserstein transport keeps norms on a geodesic of condition 1e12", {
  # Along this geodesic gamma(t) = (I + tW) A (I + tW) has entries of 1e12
  # and eigenvalues down to 1, which the transport equation divides by:
  # formed as the product it reads, they were rounding noise, and the
  # transported vector's norm came out 1e19 times too large.
  a <- from_lower(c(0x1.8390a1bb1e222p+38, -0x1.c301519b7ae19p+38, -0x1.569895c677773p+36,
                    0x1.066a3710c11ddp+39, 0x1.8eacdff4ddaedp+36, 0x1.2ed84637f1d8ep+34))
  b <- from_lower(c(0x1.555d822a9a21ep+35, 0x1.fa58cf2d7ddfcp+33, -0x1.6f743ad677a01p+37,
                    0x1.842aec5ce0dbap+39, -0x1.e14422e511cf4p+36, 0x1.8d4dd03e24f43p+39))
  u <- from_lower(c(-0x1.45f018f4771b1p-2, 0x1.5cd50e2815974p+0, 0x1.3a3a41c8e02f7p-1,
                    0x1.2a892902d8c13p+0, -0x1.1fdc57754f643p-1, -0x1.33bdaa1fba4b9p+0))
  metric <- "bures_wasserstein"
  pu <- spd_transport(a, b, u, metric)
  expect_equal(spd_norm(b, pu, metric), spd_norm(a, u, metric), tolerance = 1e-6)
  # back again, to the accuracy the metric measures at a (eps times the
  # condition number, in its norm)
  back <- spd_transport(b, a, pu, metric)
  expect_lt(spd_norm(a, back - u, metric) / spd_norm(a, u, metric), 1e-5)
})

test_that("Bures-Wasserstein transport of commuting matrices has its closed form", {
  set.seed(106)
  q <- random_orthogonal(3)
  d <- c(1, 2, 5)
  l <- c(4, 0.5, 3)
  v <- random_sym(3)
  scale <- sqrt(outer(d, d, "+") / outer(l, l, "+"))
  expected <- q %*% (scale * (t(q) %*% v %*% q)) %*% t(q)
  moved <- spd_transport(q %*% (d * t(q)), q %*% (l * t(q)), v,
                         "bures_wasserstein")
  expect_lt(rel_err(moved, expected), 1e-13)
})

test_that("sets: pairwise distances as a dist object, sets against matrices", {
  set.seed(107)
  x <- lapply(1:5, function(i) random_spd(3, cond = 10))
  names(x) <- letters[1:5]
  d <- spd_dist(x, metric = "log_euclidean")
  expect_s3_class(d, "dist")
  expect_identical(attr(d, "Labels"), letters[1:5])
  expect_identical(attr(d, "method"), "log_euclidean")
  full <- as.matrix(d)
  for (i in 2:5) {
    for (j in 1:(i - 1)) {
      expect_equal(full[i, j], spd_dist(x[[i]], x[[j]], "log_euclidean"),
                   tolerance = 1e-14)
    }
  }
  expect_s3_class(stats::hclust(d), "hclust")
  expect_identical(dim(stats::cmdscale(d, k = 2)), c(5L, 2L))
  arr <- simplify2array(x)
  expect_identical(as.vector(spd_dist(arr, metric = "log_e")), as.vector(d))
  expect_identical(spd_dist(x, x[[2]], "log_euclidean"), full[, 2])
  expect_identical(spd_dist(x[[2]], arr, "log_euclidean"), full[2, ])
  expect_identical(spd_dist(x, x[4:5], "log_euclidean"), full[, 4:5])
  expect_identical(as.vector(spd_dist(x[1])), numeric(0))
})

test_that("a matrix that is not positive definite is named, with its index in a set", {
  x <- list(diag(3), -diag(3))
  arr <- simplify2array(x)
  cases <- list(
    list(quote(spd_dist(x)), "`x[[2]]` is not positive definite."),
    list(quote(spd_dist(arr, metric = "log_cholesky")),
         "`x[, , 2]` is not positive definite."),
    list(quote(spd_dist(diag(3), x, "bures_wasserstein")),
         "`y[[2]]` is not positive definite."),
    list(quote(spd_log(diag(3), arr, "log_euclidean")),
         "`lambda[, , 2]` is not positive definite."),
    list(quote(spd_transport(diag(3), -diag(3), diag(3))),
         "`lambda` is not positive definite."),
    list(quote(spd_inner(-diag(3), diag(3), diag(3))),
         "`sigma` is not positive definite.")
  )
  for (case in cases) {
    expect_stop(eval(case[[1]]), case[[2]], class = "velmora_numerical_error")
  }
  argument_cases <- list(
    list(quote(spd_dist(list(diag(3), diag(2)))),
         "`x[[2]]` must be a 3 x 3 matrix like `x[[1]]`, not 2 x 2."),
    list(quote(spd_dist(list(diag(3), "a"))), "`x[[2]]` must be a numeric matrix."),
    list(quote(spd_dist(list(diag(3), diag(c(1, NA, 1))))),
         "`x[[2]]` must not contain NA, NaN or infinite values."),
    list(quote(spd_log(diag(2), arr)),
         "`lambda` must hold 2 x 2 matrices like `sigma`, not 3 x 3."),
    list(quote(spd_dist(diag(2))), "`y` must be given when `x` is a single matrix."),
    list(quote(spd_inner(diag(3), arr, simplify2array(list(diag(3))))),
         "`v` must hold as many matrices as `u` (2), not 1."),
    list(quote(spd_unvec(diag(2), matrix(1, 2, 2))),
         "`coords` must have n(n + 1)/2 = 3 columns for n = 2, not 2.")
  )
  for (case in argument_cases) {
    expect_stop(eval(case[[1]]), case[[2]], class = "velmora_argument_error")
  }
})

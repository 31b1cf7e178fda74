# Frechet means and geometric medians: closed forms, equivariance,
# optimality, and the data-point median.

random_set <- function(count, n, cond) {
  simplify2array(lapply(seq_len(count), function(i) random_spd(n, cond)))
}

# sum_i w_i Log_M(X_i), relative to sqrt(sum_i w_i d^2(M, X_i)): zero at the
# mean.
relative_gradient <- function(m, x, w, metric) {
  logs <- spd_log(m, x, metric)
  g <- apply(logs * rep(w, each = length(m)), 1:2, sum)
  spd_norm(m, g, metric) / sqrt(sum(w * spd_norm(m, logs, metric)^2))
}

test_that("the two-point mean is the geodesic point", {
  set.seed(301)
  a <- random_spd(3, cond = 100)
  b <- random_spd(3, cond = 100, scale = 5)
  for (metric in all_metrics) {
    for (t in c(0.25, 0.5)) {
      m <- spd_mean(list(a, b), metric, weights = c(1 - t, t))
      expected <- spd_geodesic(a, b, t, metric)[, , 1]
      expect_lt(rel_err(m, expected), 1e-12, label = paste(metric, t))
      expect_identical(m, t(m))
    }
  }
  # The affine-invariant midpoint in its usual closed form.
  root <- spectral(a, sqrt)
  inverse_root <- solve(root)
  mid <- root %*% spectral(symmetrise(inverse_root %*% b %*% inverse_root),
                           sqrt) %*% root
  expect_lt(rel_err(spd_mean(list(a, b)), mid), 1e-12)
})

test_that("the Bures-Wasserstein mean of an ill-conditioned pair is found at once", {
  # Spectrum 1e12, 1e6, 1 with turned eigenvectors: from the square of the
  # mean root the iteration took 122 steps, and stopped short of them at
  # max_iter = 100 with a warning.
  a <- matrix(c(682316632480.763, -336323825463.251, -321942352011.237,
                -336323825463.251, 165778999454.999, 158689804884.007,
                -321942352011.237, 158689804884.007, 151905368065.236), 3)
  b <- matrix(c(136585869482.861, -22978523110.021, 342638841283.746,
                -22978523110.021, 3866021450.37793, -57645065167.8102,
                342638841283.746, -57645065167.8102, 859549109067.76), 3)
  for (t in c(0.5, 0.2)) {
    w <- c(1 - t, t)
    expect_no_warning(m <- spd_mean(list(a, b), "bures_wasserstein", weights = w))
    expect_true(attr(m, "converged"))
    expect_lte(attr(m, "iterations"), 1L)
    expect_lte(attr(m, "gradient_norm"), 1e-12)
    expect_lt(relative_gradient(m, list(a, b), w, "bures_wasserstein"), 1e-10)
  }
})

test_that("means of commuting matrices have their closed forms", {
  set.seed(302)
  q <- random_orthogonal(4)
  values <- matrix(exp(rnorm(20, sd = 2)), 4)
  x <- lapply(1:5, function(i) symmetrise(q %*% (values[, i] * t(q))))
  w <- c(1, 2, 3, 1, 3)
  w <- w / sum(w)
  geometric <- q %*% (exp(log(values) %*% w)[, 1] * t(q))
  roots <- (sqrt(values) %*% w)[, 1]
  expected <- list(affine_invariant = geometric, log_euclidean = geometric,
                   bures_wasserstein = q %*% (roots^2 * t(q)))
  for (metric in names(expected)) {
    m <- spd_mean(x, metric, weights = w)
    expect_lt(rel_err(m, expected[[metric]]), 1e-12, label = metric)
  }
})

test_that("the affine-invariant mean of ill-conditioned commuting sets is exact", {
  # The log-Euclidean start is then the mean up to rounding: a gradient far
  # below what the first whitened logarithms are computed for, which must be
  # made again exactly before any step is taken from it. The last case's
  # start is 1e-11 off, so the tolerance there shows the Newton step.
  cases <- data.frame(sd = c(3, 4, 5), tol = c(1e-13, 1e-12, 5e-12))
  for (k in seq_len(nrow(cases))) {
    set.seed(302)
    q <- random_orthogonal(4)
    values <- matrix(exp(rnorm(24, sd = cases$sd[[k]])), 4)
    x <- lapply(1:6, function(i) symmetrise(q %*% (values[, i] * t(q))))
    w <- (1:6) / 21
    expected <- q %*% (exp(log(values) %*% w)[, 1] * t(q))
    m <- spd_mean(x, weights = w)
    expect_true(attr(m, "converged"))
    expect_lt(rel_err(m, expected), cases$tol[[k]],
              label = paste("sd", cases$sd[[k]]))
  }
})

test_that("means are equivariant and scale-invariant in their iterations", {
  set.seed(303)
  x <- random_set(8, 4, cond = 1e3)
  w <- runif(8)
  a <- matrix(rnorm(16), 4)
  q <- random_orthogonal(4)
  transform <- function(x, m) {
    simplify2array(lapply(seq_len(dim(x)[3]), function(i) {
      symmetrise(m %*% x[, , i] %*% t(m))
    }))
  }
  m <- spd_mean(x, weights = w)
  expect_lt(rel_err(spd_mean(transform(x, a), weights = w),
                    a %*% m %*% t(a)), 1e-11)
  inverses <- simplify2array(lapply(1:8, function(i) solve(x[, , i])))
  expect_lt(rel_err(spd_mean(inverses, weights = w), solve(m)), 1e-11)
  expect_equal(log(det(m)), sum(w / sum(w) * apply(x, 3, function(s) log(det(s)))),
               tolerance = 1e-12)
  for (metric in c("log_euclidean", "bures_wasserstein")) {
    m <- spd_mean(x, metric, weights = w)
    expect_lt(rel_err(spd_mean(transform(x, q), metric, weights = w),
                      q %*% m %*% t(q)), 1e-11, label = metric)
  }
  for (metric in all_metrics) {
    m <- spd_mean(x, metric)
    for (scale in c(1e-10, 1e10)) {
      scaled <- spd_mean(scale * x, metric)
      expect_lt(rel_err(scaled, scale * m), 1e-12, label = metric)
      expect_identical(attr(scaled, "iterations"), attr(m, "iterations"))
    }
  }
})

test_that("summaries of data near 1e+-300 keep their digits", {
  # The flat charts are taken of the set scaled by one power of two, so that
  # their logarithms do not carry the set's size (690 for data of 1e300,
  # whose rounding was 1e-13 of the mean). The log-Cholesky median is left
  # out: its chart's off-diagonal entries grow with the data while the
  # logarithms only move, so it is not equivariant under scaling.
  set.seed(306)
  x <- random_set(6, 4, cond = 100)
  for (scale in c(2^-990, 1e-300, 1e300, 2^900)) {
    for (metric in all_metrics) {
      expect_lt(rel_err(spd_mean(scale * x, metric) / scale,
                        spd_mean(x, metric)),
                1e-14, label = paste(metric, scale))
    }
    for (metric in setdiff(all_metrics, "log_cholesky")) {
      expect_lt(rel_err(spd_median(scale * x, metric) / scale,
                        spd_median(x, metric)),
                1e-14, label = paste("median", metric, scale))
    }
  }
})

test_that("a block of eigenvalues e^+-30 leaves the mean of the other block as it is", {
  # Half the items have the block, half its inverse: whitened at the mean
  # (the identity there), each spreads over 60 in its logarithms, where the
  # Hessian's factors x coth(x) are x itself.
  set.seed(307)
  a <- lapply(c(10, 10, 100, 30), function(cond) random_spd(2, cond = cond))
  outer <- exp(c(30, -30))
  blocks <- lapply(seq_along(a), function(i) {
    m <- matrix(0, 4, 4)
    m[1:2, 1:2] <- diag(if (i %% 2 == 1) outer else 1 / outer)
    m[3:4, 3:4] <- a[[i]]
    m
  })
  m <- spd_mean(blocks)
  expect_true(attr(m, "converged"))
  expect_lt(rel_err(m[3:4, 3:4], spd_mean(a)), 1e-14)
  expect_lt(max(abs(diag(m)[1:2] - 1)), 1e-14)
  expect_identical(c(m[1:2, 3:4], m[1, 2]), rep(0, 5))
})

test_that("iterative means are optimal to the last digits, also on ill-conditioned sets", {
  set.seed(304)
  for (cond in c(10, 1e4, 1e8)) {
    x <- random_set(10, 4, cond)
    w <- runif(10)
    w <- w / sum(w)
    for (metric in c("affine_invariant", "bures_wasserstein")) {
      m <- expect_silent(spd_mean(x, metric, weights = w))
      label <- paste(metric, cond)
      expect_true(attr(m, "converged"), label = label)
      expect_lte(attr(m, "iterations"), 20, label = label)
      tol <- if (cond > 1e6) 1e-8 else 1e-10
      expect_lt(relative_gradient(m, x, w, metric), tol, label = label)
    }
  }
})

test_that("the affine-invariant mean is optimal where a loose state is made exact", {
  # Far from the mean its whitened logarithms are taken from the offsets'
  # eigenvalues to a fraction of the gradient; on these sets a state made so
  # comes out with a gradient below 1e-5, and its inexact items are made
  # again from the factors before the last Newton step is bounded.
  gradient_at <- function(m, x) spd_norm(m, apply(spd_log(m, x), 1:2, mean))
  for (case in list(c(seed = 24, count = 40, cond = 1e5),
                    c(seed = 10, count = 10, cond = 1e6))) {
    set.seed(case[["seed"]])
    x <- random_set(case[["count"]], 4, case[["cond"]])
    m <- expect_silent(spd_mean(x))
    expect_true(attr(m, "converged"))
    expect_lte(attr(m, "gradient_norm"), 1e-12)
    expect_lt(gradient_at(m, x), 1e-12)
  }
})

test_that("permuting the matrices with their weights changes nothing", {
  set.seed(305)
  x <- random_set(7, 3, cond = 100)
  w <- runif(7)
  p <- sample(7)
  for (metric in all_metrics) {
    for (f in list(spd_mean, spd_median)) {
      expect_lt(rel_err(f(x[, , p], metric, weights = w[p]), f(x, metric, weights = w)),
                1e-9, label = metric)
    }
  }
})

test_that("a matrix of weight zero is as good as left out, at fixed and dynamic orders", {
  # Orders 2 and 3 run on fixed-size kernels, where a left-out matrix's
  # workspace is never initialised: the median's Newton steps must not read it.
  set.seed(306)
  for (n in 2:4) {
    x <- random_set(6, n, cond = 100)
    for (metric in all_metrics) {
      for (f in list(spd_mean, spd_median)) {
        with_zero <- f(x, metric, weights = c(0, rep(1, 5)))
        without <- f(x[, , -1], metric)
        expect_lt(rel_err(with_zero, without), 1e-13, label = paste(metric, n))
        expect_identical(attr(with_zero, "iterations"), attr(without, "iterations"))
      }
    }
  }
})

test_that("one matrix, or identical ones, are their own mean and median", {
  s <- random_spd(3, cond = 50)
  for (metric in all_metrics) {
    for (f in list(spd_mean, spd_median)) {
      expect_identical(as.vector(f(list(s), metric)), as.vector(s))
      expect_identical(as.vector(f(list(s, s, s), metric, weights = 1:3)),
                       as.vector(s))
    }
  }
  # Ill-conditioned, where the affine-invariant iteration would stall at the
  # rounding of the whitening; others of weight zero do not count.
  s <- random_spd(5, cond = 1e12)
  other <- random_spd(5, cond = 10)
  for (f in list(spd_mean, spd_median)) {
    for (x in list(list(s), list(s, other, s))) {
      m <- expect_silent(f(x, weights = c(1, 0, 2)[seq_along(x)]))
      expect_identical(as.vector(m), as.vector(s))
      expect_true(attr(m, "converged"))
    }
  }
})

test_that("the mean of nearly equal ill-conditioned matrices stops at its rounding", {
  # Copies 1e-15 and 1e-12 apart (relative to their entries) of matrices of
  # condition 1e12. Whitened by the iterate, the rounding of its own entries
  # is up to eps * 1e12 = 2e-4, and the gradient stalls between 1e-7 and
  # 1e-4, where no representable step removes it. The mean used to walk in
  # that rounding, picking among thirty fractions of each step the one whose
  # rounding was smallest: up to 46 iterations, or 100 and a warning.
  # Copies 1e-15 apart are closer than the rounding of the mean itself, whose
  # error reaches 130 eps over 40 seeds: the bound allows 256 eps besides ten
  # times the copies' distance.
  for (seed in c(310, 315, 325)) {
    set.seed(seed)
    s <- random_spd(5, cond = 1e12)
    e <- symmetrise(matrix(rnorm(25), 5)) * max(abs(s))
    for (size in c(1e-15, 1e-12)) {
      x <- list(s, s + size * e, s - size * e)
      m <- expect_silent(spd_mean(x))
      expect_true(attr(m, "converged"))
      expect_lt(attr(m, "iterations"), 20)
      expect_lt(attr(m, "gradient_norm"), sqrt(5) * .Machine$double.eps * 1e12)
      expect_lt(rel_err(m, s), 10 * size + 256 * .Machine$double.eps)
    }
  }
})

test_that("the median of points on one geodesic is their median along it", {
  # Multiples of one matrix, and 1 x 1 matrices, lie on one geodesic, along
  # which the median's Hessian vanishes: the Newton step came out of any
  # length, and its exponential overflowed. The median is exp(m) s, m the
  # weighted median of the logarithms of the factors.
  set.seed(312)
  s <- random_spd(3, cond = 10)
  k <- exp(rnorm(7))
  weighted_median <- function(v, w) {
    o <- order(v)
    v[o][which(cumsum(w[o]) >= sum(w) / 2)[1]]
  }
  cases <- list(
    list(base = s, w = rep(1, 7)),
    list(base = s, w = c(5, 1, 1, 1, 1, 1, 1)),
    list(base = matrix(2), w = rep(1, 7)),
    list(base = matrix(2), w = c(1, 0, 2, 0.5, 1, 3, 1))
  )
  for (case in cases) {
    x <- lapply(k, function(a) a * case$base)
    m <- expect_silent(spd_median(x, weights = case$w))
    expect_true(attr(m, "converged"))
    expected <- exp(weighted_median(log(k), case$w)) * case$base
    expect_equal(as.vector(m), as.vector(expected), tolerance = 1e-9)
  }
})

test_that("the median meets Weiszfeld's optimality condition", {
  set.seed(306)
  x <- random_set(9, 3, cond = 100)
  for (metric in all_metrics) {
    m <- spd_median(x, metric)
    expect_true(attr(m, "converged"))
    logs <- spd_log(m, x, metric)
    d <- spd_norm(m, logs, metric)
    units <- logs / rep(d, each = 9)
    pull <- spd_norm(m, apply(units, 1:2, mean), metric)
    expect_lt(pull, 1e-9, label = metric)
    # The median is not farther in sum than the mean.
    expect_lte(sum(spd_dist(x, m, metric)),
               sum(spd_dist(x, spd_mean(x, metric), metric)) + 1e-12)
  }
})

test_that("the affine-invariant median of nearly equal matrices stops at its rounding", {
  # 20 matrices 1e-12 (relative) and a few ulps apart around one of
  # condition 1e6: the unit vectors towards them are mostly rounding, and
  # the criterion cannot reach tol; the median is the centre to their spread
  set.seed(3)
  q <- qr.Q(qr(matrix(rnorm(9), 3)))
  centre <- q %*% (c(1, 1e3, 1e6) * t(q))
  centre <- (centre + t(centre)) / 2
  for (spread in c(1e-12, 1e-15)) {
    x <- lapply(1:20, function(i) {
      e <- matrix(rnorm(9), 3)
      centre + spread * max(abs(centre)) * (e + t(e))
    })
    m <- expect_silent(spd_median(x))
    expect_true(attr(m, "converged"))
    expect_lt(attr(m, "iterations"), 30L)
    expect_lt(max(abs(m - centre)) / max(abs(centre)), 10 * spread)
  }
})

test_that("a data point can be the median, and is returned exactly", {
  set.seed(307)
  x <- random_set(5, 3, cond = 30)
  # A point with more than half the weight is the median.
  w <- c(1, 1, 5, 1, 1)
  for (metric in all_metrics) {
    m <- spd_median(x, metric, weights = w)
    expect_identical(as.vector(m), as.vector(x[, , 3]), label = metric)
    expect_true(attr(m, "converged"))
  }
  # So is the middle of three points on a geodesic, with equal weights.
  a <- random_spd(3, cond = 30)
  b <- random_spd(3, cond = 30)
  path <- spd_geodesic(a, b, c(0, 0.5, 1))
  m <- spd_median(path)
  expect_lt(rel_err(m, path[, , 2]), 1e-12)
})

test_that("running out of iterations is a warning with its class", {
  set.seed(308)
  x <- random_set(6, 3, cond = 1e3)
  expect_warning(m <- spd_mean(x, max_iter = 1, tol = 1e-300),
                 class = "velmora_convergence_warning")
  expect_false(attr(m, "converged"))
  expect_warning(spd_median(x, "log_euclidean", max_iter = 2),
                 class = "velmora_convergence_warning")
})

test_that("bad input to the means is refused, naming the argument", {
  x <- list(diag(2), 2 * diag(2))
  cases <- list(
    list(quote(spd_mean(list())), "`x` must hold at least one matrix."),
    list(quote(spd_mean(array(0, c(2, 2, 0)))), "`x` must hold at least one matrix."),
    list(quote(spd_mean(list(diag(2), diag(3)))),
         "`x[[2]]` must be a 2 x 2 matrix like `x[[1]]`, not 3 x 3."),
    list(quote(spd_mean(x, weights = 1)),
         "`weights` must have one entry per matrix (2), not 1."),
    list(quote(spd_mean(x, weights = c(1, -1))), "`weights` must not be negative."),
    list(quote(spd_median(x, weights = c(1, NA))),
         "`weights` must not contain NA, NaN or infinite values."),
    list(quote(spd_mean(x, weights = c(0, 0))), "`weights` must not all be zero."),
    list(quote(spd_mean(x, tol = 0)), "`tol` must be a single positive number."),
    list(quote(spd_median(x, tol = -1)), "`tol` must be a single positive number."),
    list(quote(spd_mean(x, max_iter = 0)),
         "`max_iter` must be a single whole number of at least 1.")
  )
  for (case in cases) {
    expect_stop(eval(case[[1]]), case[[2]], class = "velmora_argument_error")
  }
  expect_stop(spd_mean(list(diag(2), -diag(2)), "bures_wasserstein"),
              "`x[[2]]` is not positive definite.", class = "velmora_numerical_error")
  expect_stop(spd_median(simplify2array(list(diag(2), diag(c(1, -1))))),
              "`x[, , 2]` is not positive definite.", class = "velmora_numerical_error")
})

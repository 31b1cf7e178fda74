# Bures-Wasserstein log and exp maps.

bw_log <- function(s, l) velmora:::bures_wasserstein_log_cpp(s, l)
bw_exp <- function(s, v) velmora:::bures_wasserstein_exp_cpp(s, v)

ref_bw_log <- function(sigma, lambda) {
  s <- spectral(sigma, sqrt)
  s_inv <- solve(s)
  t <- s_inv %*% spectral(symmetrise(s %*% lambda %*% s), sqrt) %*% s_inv
  symmetrise(t - diag(nrow(sigma)))
}

test_that("log agrees with base R and exp inverts it", {
  set.seed(30)
  for (n in c(1, 2, 4, 7, 12)) {
    sigma <- random_spd(n, cond = 20)
    lambda <- random_spd(n, cond = 20)
    v <- bw_log(sigma, lambda)
    expect_lt(rel_err(v, ref_bw_log(sigma, lambda)), 1e-10)
    expect_identical(v, t(v))
    expect_lt(rel_err(bw_exp(sigma, v), lambda), 1e-11)
    w <- random_sym(n) / 4
    a <- w + diag(n)
    expect_lt(rel_err(bw_exp(sigma, w), a %*% sigma %*% a), 1e-13)
  }
})

test_that("closed forms", {
  set.seed(31)
  sigma <- random_spd(4)
  lambda <- random_spd(4)
  expect_lt(max(abs(bw_log(sigma, sigma))), 1e-12)
  expect_identical(bw_exp(sigma, matrix(0, 4, 4)), symmetrise(sigma))
  expect_lt(rel_err(bw_log(diag(4), lambda),
                    symmetrise(spectral(lambda, sqrt) - diag(4))), 1e-13)
  expect_identical(bw_exp(sigma, -diag(4)), matrix(0, 4, 4))
  # 1 x 1: T = sqrt(l / s) and the exponential is (1 + v)^2 s.
  expect_equal(bw_log(matrix(4), matrix(9)), matrix(0.5), tolerance = 1e-15)
  expect_equal(bw_exp(matrix(4), matrix(0.5)), matrix(9), tolerance = 1e-15)
})

test_that("each guarded step names what failed", {
  for (bad in list(matrix(0, 3, 3), -diag(3), diag(c(2, -1, 1)),
                   matrix(NaN, 3, 3))) {
    expect_stop(bw_log(bad, diag(3)),
                "Failed to compute matrix square root of sigma")
    expect_stop(bw_log(diag(3), bad),
                "Failed to compute matrix square root of intermediate matrix")
  }
})

test_that("shapes outside the contract are refused; empty gives empty", {
  for (f in list(bw_log, bw_exp)) {
    expect_stop(f(matrix(1, 2, 3), diag(2)), "Matrix is not square")
    expect_stop(f(diag(3), diag(2)), "Matrix sizes do not match")
    expect_identical(f(matrix(0, 0, 0), matrix(0, 0, 0)), matrix(0, 0, 0))
  }
})

test_that("the transport does not depend on the scale of the two points", {
  # Between c A and c B for any c > 0 the (dimensionless) vectors move as
  # between A and B: along the geodesic, and in the closed form of a
  # commuting pair, from 1e-300 to near the double range.
  a <- matrix(c(2, 1, 1, 3), 2)
  b <- matrix(c(1, -0.2, -0.2, 1), 2)
  u <- matrix(c(1, 0.5, 0.5, 2), 2)
  pairs <- list(list(a, b), list(diag(c(1, 2)), diag(c(3, 5))))
  for (pair in pairs) {
    expected <- spd_transport(pair[[1]], pair[[2]], u, "bures_wasserstein")
    for (c in c(1e-300, 1e-170, 1e-80, 1e80, 1e200, 3e307)) {
      moved <- spd_transport(c * pair[[1]], c * pair[[2]], u, "bures_wasserstein")
      expect_equal(moved, expected, tolerance = 1e-14, label = format(c))
    }
  }
})

test_that("a transport beyond the integration's accuracy is refused, not run", {
  # Toward a point 1e-18 times smaller the optimal map T has eigenvalues
  # near 7e-10 and the transport keeps norms and P(Log_S L) = -Log_L S to
  # about 1e-6; beyond T's range [1e-10, 1e12] it would be wrong (1e-20:
  # 5e-6 off, 1e-28: 2 %), and toward 1e-40 its steps stopped moving.
  sigma <- matrix(c(2, 0.5, 0.5, 1), 2)
  lambda <- matrix(c(1, -0.3, -0.3, 3), 2)
  v <- matrix(c(1, 0.2, 0.2, -0.5), 2)
  far <- lambda * 1e-18
  moved <- spd_transport(sigma, far, v, "bures_wasserstein")
  expect_equal(spd_norm(far, moved, "bures_wasserstein"),
               spd_norm(sigma, v, "bures_wasserstein"), tolerance = 1e-5)
  expect_equal(spd_transport(sigma, far, spd_log(sigma, far, "bures_wasserstein"),
                             "bures_wasserstein"),
               -spd_log(far, sigma, "bures_wasserstein"), tolerance = 1e-5)
  for (beyond in list(lambda * 1e-20, lambda * 1e-40, lambda * 1e25)) {
    expect_stop(spd_transport(sigma, beyond, v, "bures_wasserstein"), paste(
      "The Bures-Wasserstein transport to `lambda` is beyond the accuracy of",
      "its integration: the optimal map from sigma to it has eigenvalues",
      "outside 1e-10 to 1e12 (the points are some 1e20 apart in scale), where",
      "the geodesic's points lose their digits."), class = "velmora_numerical_error")
  }
  # Commuting pairs take the closed form at any distance.
  expect_equal(spd_transport(diag(2), diag(c(1e-40, 2e-40)), v, "bures_wasserstein"),
               spd_transport(diag(2) * 1e40, diag(c(1, 2)), v, "bures_wasserstein"))
})

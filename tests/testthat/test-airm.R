# Affine-invariant log and exp maps and tangent coordinates.

airm_log <- function(s, l) velmora:::airm_log_cpp(s, l)
airm_exp <- function(s, v) velmora:::airm_exp_cpp(s, v)
airm_vec <- function(s, v) velmora:::airm_vec_cpp(s, v)
airm_unvec <- function(s, c) velmora:::airm_unvec_cpp(s, c)

# The same formulas through base R.
ref_airm <- function(sigma, x, f) {
  r <- spectral(sigma, sqrt)
  q <- solve(r)
  r %*% spectral(symmetrise(q %*% x %*% q), f) %*% r
}

test_that("log and exp agree with base R and invert each other", {
  set.seed(20)
  for (n in c(1, 2, 3, 5, 8, 12)) {
    sigma <- random_spd(n, cond = 50)
    lambda <- random_spd(n, cond = 50)
    v <- airm_log(sigma, lambda)
    expect_lt(rel_err(v, ref_airm(sigma, lambda, log)), 1e-10)
    expect_lt(rel_err(airm_exp(sigma, v), lambda), 1e-12)
    w <- random_sym(n)
    expect_lt(rel_err(airm_exp(sigma, w), ref_airm(sigma, w, exp)), 1e-10)
  }
})

test_that("closed forms: identity base point, 1 x 1, lambda = sigma, v = 0", {
  set.seed(21)
  lambda <- random_spd(4)
  v <- random_sym(4)
  expect_identical(airm_log(diag(4), lambda), velmora:::safe_logm_cpp(lambda))
  expect_lt(rel_err(airm_exp(diag(4), v), spectral(v, exp)), 1e-13)
  expect_equal(airm_log(matrix(2), matrix(5)), matrix(2 * log(5 / 2)),
               tolerance = 1e-14)
  expect_equal(airm_exp(matrix(2), matrix(-3)), matrix(2 * exp(-3 / 2)),
               tolerance = 1e-14)
  sigma <- random_spd(5, cond = 100)
  expect_lt(max(abs(airm_log(sigma, sigma))), 1e-12)
  expect_lt(rel_err(airm_exp(sigma, matrix(0, 5, 5)), sigma), 1e-13)
})

test_that("only the symmetric part of lambda and v counts", {
  set.seed(22)
  sigma <- random_spd(4)
  v <- matrix(rnorm(16), 4)
  expect_lt(rel_err(airm_exp(sigma, v), airm_exp(sigma, symmetrise(v))), 1e-14)
  lambda <- random_spd(4)
  skew <- matrix(rnorm(16), 4)
  skew <- (skew - t(skew)) / 10
  expect_lt(rel_err(airm_log(sigma, lambda + skew), airm_log(sigma, lambda)),
            1e-13)
})

test_that("the guarded steps name sigma; lambda's own failure passes through", {
  for (bad in list(-diag(3), matrix(0, 3, 3), diag(c(1, -1, 1)),
                   matrix(NaN, 3, 3))) {
    expect_stop(airm_log(bad, diag(3)),
                "Failed to compute matrix square root of sigma")
    expect_stop(airm_exp(bad, diag(3)),
                "Failed to compute matrix square root of sigma")
    expect_stop(airm_vec(bad, diag(3)),
                "Failed to compute matrix square root of sigma")
    expect_stop(airm_unvec(bad, numeric(6)),
                "Failed to compute matrix square root of sigma")
  }
  expect_stop(airm_log(diag(3), diag(c(1, -1, 1))),
              "Matrix is not positive definite")
  # Any v is a tangent vector, also an indefinite one.
  expect_true(all(eigen(airm_exp(diag(2), diag(c(-5, 5))))$values > 0))
})

test_that("coordinates agree with base R and unvec inverts vec", {
  set.seed(23)
  for (n in c(1, 2, 3, 6, 12)) {
    sigma <- random_spd(n, cond = 30)
    v <- matrix(rnorm(n * n), n)
    q <- solve(spectral(sigma, sqrt))
    w <- symmetrise(q %*% v %*% q)
    coords <- airm_vec(sigma, v)
    expect_lt(rel_err(coords, velmora:::vec_at_id_fast(w)), 1e-11)
    # The coordinates are orthonormal for the metric tr(S^-1 V S^-1 V).
    sv <- solve(sigma, symmetrise(v))
    expect_equal(sum(coords^2), sum(diag(sv %*% sv)), tolerance = 1e-10)
    back <- airm_unvec(sigma, coords)
    expect_lt(rel_err(back, symmetrise(v)), 1e-11)
    expect_identical(back, t(back))
  }
})

test_that("coordinate closed forms", {
  expect_equal(airm_vec(matrix(4), matrix(2)), 0.5, tolerance = 1e-15)
  expect_equal(airm_unvec(matrix(4), 0.5), matrix(2), tolerance = 1e-15)
  v <- matrix(c(1, 2, 3, 2, 4, 5, 3, 5, 6), 3)
  expect_equal(airm_vec(diag(3), v), c(1, 2 * sqrt2, 3 * sqrt2, 4, 5 * sqrt2, 6),
               tolerance = 1e-15)
  expect_equal(airm_unvec(diag(3), airm_vec(diag(3), v)), v, tolerance = 1e-15)
  skew <- matrix(c(0, 1, -2, -1, 0, 3, 2, -3, 0), 3)
  expect_equal(airm_vec(random_spd(3), skew), numeric(6), tolerance = 1e-14)
})

test_that("shapes outside the contract are refused; empty gives empty", {
  wide <- matrix(1, 2, 3)
  for (f in list(airm_log, airm_exp, airm_vec)) {
    expect_stop(f(wide, diag(2)), "Matrix is not square")
    expect_stop(f(diag(2), wide), "Matrix is not square")
    expect_stop(f(diag(2), diag(3)), "Matrix sizes do not match")
  }
  expect_stop(airm_unvec(wide, numeric(3)), "Matrix is not square")
  expect_stop(airm_unvec(diag(3), numeric(5)),
              "Coordinate vector length does not match matrix size")
  expect_stop(airm_unvec(diag(3), numeric(7)),
              "Coordinate vector length does not match matrix size")
  empty <- matrix(0, 0, 0)
  expect_identical(airm_log(empty, empty), empty)
  expect_identical(airm_exp(empty, empty), empty)
  expect_identical(airm_vec(empty, empty), numeric(0))
  expect_identical(airm_unvec(empty, numeric(0)), empty)
})

# Logarithm, square root and exponential of symmetric matrices.

logm <- function(s) velmora:::safe_logm_cpp(s)

test_that("safe_logm_cpp agrees with base R's eigendecomposition", {
  set.seed(10)
  for (n in c(1, 2, 3, 7, 12)) {
    s <- random_spd(n, cond = 1e3)
    expect_lt(rel_err(logm(s), spectral(s, log)), 1e-12)
  }
})

test_that("closed forms: identity, 1 x 1 and diagonal", {
  expect_identical(logm(diag(4)), matrix(0, 4, 4))
  expect_equal(logm(matrix(3)), matrix(log(3)), tolerance = 1e-15)
  d <- c(0.01, 2, 300)
  expect_equal(logm(diag(d)), diag(log(d)), tolerance = 1e-14)
  expect_identical(logm(matrix(0, 0, 0)), matrix(0, 0, 0))
})

test_that("only the lower triangle is read", {
  x <- matrix(c(4, 0, 7, 9), 2)
  expect_equal(logm(x), diag(log(c(4, 9))), tolerance = 1e-15)
  set.seed(11)
  s <- random_spd(6)
  s_upper <- s
  s_upper[upper.tri(s_upper)] <- 1e3
  expect_identical(logm(s_upper), logm(s))
})

test_that("non-positive eigenvalues are refused without tolerance", {
  refused <- list(
    zero = matrix(0),
    negative = matrix(-1),
    singular = matrix(1, 2, 2),
    indefinite = diag(c(2, -1, 3))
  )
  for (s in refused) {
    expect_stop(logm(s), "Matrix is not positive definite")
  }
  # A tiny positive eigenvalue passes and is used as it is.
  expect_equal(logm(diag(c(1e-300, 1))), diag(c(log(1e-300), 0)),
               tolerance = 1e-15)
})

test_that("an eigensolver failure is reported", {
  expect_stop(logm(matrix(NaN, 3, 3)), "Eigendecomposition failed")
})

test_that("non-square input is refused", {
  expect_stop(logm(matrix(1, 3, 2)), "Matrix is not square")
})

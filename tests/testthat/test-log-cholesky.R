# Log-Cholesky log and exp maps, and the isometries to and from the identity.

lc_log <- function(s, l) velmora:::log_cholesky_log_cpp(s, l)
lc_exp <- function(s, v) velmora:::log_cholesky_exp_cpp(s, v)
to_id <- function(s, v) velmora:::spd_isometry_to_identity_cpp(s, v)
from_id <- function(s, v) velmora:::spd_isometry_from_identity_cpp(s, v)

lower_factor <- function(p) t(chol(p))
strict_lower <- function(x) x * lower.tri(x)
half <- function(x) strict_lower(x) + diag(diag(x) / 2, nrow(x))

ref_lc_log <- function(sigma, lambda) {
  l <- lower_factor(sigma)
  k <- lower_factor(lambda)
  x <- strict_lower(k - l) + diag(diag(l) * log(diag(k) / diag(l)), nrow(l))
  l %*% t(x) + x %*% t(l)
}

# Tangent vector v at sigma in Cholesky coordinates, and its squared length.
cholesky_tangent <- function(sigma, v) {
  l <- lower_factor(sigma)
  l_inv <- solve(l)
  l %*% half(l_inv %*% v %*% t(l_inv))
}
lc_length2 <- function(sigma, v) {
  x <- cholesky_tangent(sigma, v)
  sum(strict_lower(x)^2) + sum((diag(x) / diag(lower_factor(sigma)))^2)
}

test_that("log agrees with base R's Cholesky factor and exp inverts it", {
  set.seed(40)
  for (n in c(1, 2, 3, 6, 12)) {
    sigma <- random_spd(n, cond = 100)
    lambda <- random_spd(n, cond = 100)
    v <- lc_log(sigma, lambda)
    expect_lt(rel_err(v, ref_lc_log(sigma, lambda)), 1e-11)
    expect_lt(rel_err(lc_exp(sigma, v), lambda), 1e-11)
  }
})

test_that("closed forms: lambda = sigma, v = 0, diagonal, identity", {
  set.seed(41)
  sigma <- random_spd(5)
  expect_identical(lc_log(sigma, sigma), matrix(0, 5, 5))
  expect_lt(rel_err(lc_exp(sigma, matrix(0, 5, 5)), sigma), 1e-14)
  s <- c(0.5, 2, 7)
  t <- c(3, 0.1, 7)
  w <- c(-1, 0.3, 4)
  expect_equal(lc_log(diag(s), diag(t)), diag(s * log(t / s)), tolerance = 1e-14)
  expect_equal(lc_exp(diag(s), diag(w)), diag(s * exp(w / s)), tolerance = 1e-14)
  expect_equal(lc_log(matrix(2), matrix(8)), matrix(2 * log(4)), tolerance = 1e-15)
  # At the identity the exponential is K K^T with K = floor(v) + exp(D(v) / 2).
  v <- random_sym(4)
  k <- strict_lower(v) + diag(exp(diag(v) / 2))
  expect_lt(rel_err(lc_exp(diag(4), v), k %*% t(k)), 1e-14)
})

test_that("entries above the diagonal of sigma and lambda are never read", {
  set.seed(42)
  sigma <- random_spd(4)
  lambda <- random_spd(4)
  scramble <- function(x) {
    x[upper.tri(x)] <- runif(6, -50, 50)
    x
  }
  expect_identical(lc_log(scramble(sigma), scramble(lambda)), lc_log(sigma, lambda))
  v <- random_sym(4)
  expect_identical(lc_exp(scramble(sigma), v), lc_exp(sigma, v))
  expect_identical(to_id(scramble(sigma), v), to_id(sigma, v))
  expect_identical(from_id(scramble(sigma), v), from_id(sigma, v))
  # from_id reads only the lower triangle of v; to_id and exp read all of it.
  expect_identical(from_id(sigma, scramble(v)), from_id(sigma, v))
  expect_false(identical(to_id(sigma, scramble(v)), to_id(sigma, v)))
  expect_false(identical(lc_exp(sigma, scramble(v)), lc_exp(sigma, v)))
})

test_that("Cholesky failures name sigma first, then lambda", {
  not_pd <- list(-diag(2), matrix(0, 2, 2), matrix(c(1, 2, 2, 1), 2))
  for (bad in not_pd) {
    msg <- "Cholesky decomposition of sigma failed"
    expect_stop(lc_log(bad, diag(2)), msg)
    expect_stop(lc_log(bad, bad), msg)
    expect_stop(lc_exp(bad, diag(2)), msg)
    expect_stop(to_id(bad, diag(2)), msg)
    expect_stop(from_id(bad, diag(2)), msg)
    expect_stop(lc_log(diag(2), bad), "Cholesky decomposition of lambda failed")
  }
})

test_that("the isometries invert each other and keep the log-Cholesky length", {
  set.seed(43)
  for (n in c(1, 2, 5, 12)) {
    sigma <- random_spd(n, cond = 50)
    v <- random_sym(n)
    u <- to_id(sigma, v)
    expect_lt(rel_err(from_id(sigma, u), v), 1e-11)
    expect_lt(rel_err(to_id(sigma, from_id(sigma, v)), v), 1e-11)
    expect_equal(sum(strict_lower(u)^2) + sum((diag(u) / 2)^2),
                 lc_length2(sigma, v), tolerance = 1e-11)
    back <- from_id(sigma, v)
    expect_equal(lc_length2(sigma, back),
                 sum(strict_lower(v)^2) + sum((diag(v) / 2)^2), tolerance = 1e-11)
  }
})

test_that("isometry closed forms: identity and diagonal base points", {
  set.seed(44)
  v <- random_sym(4)
  expect_identical(to_id(diag(4), v), v)
  expect_identical(from_id(diag(4), v), v)
  s <- c(0.5, 2, 9)
  w <- c(1, -3, 0.25)
  expect_equal(from_id(diag(s), diag(w)), diag(s * w), tolerance = 1e-15)
  expect_equal(to_id(diag(s), diag(w)), diag(w / s), tolerance = 1e-15)
  expect_equal(to_id(matrix(4), matrix(2)), matrix(0.5), tolerance = 1e-15)
})

test_that("shapes outside the contract are refused; empty gives empty", {
  for (f in list(lc_log, lc_exp, to_id, from_id)) {
    expect_stop(f(matrix(1, 3, 2), diag(3)), "Matrix is not square")
    expect_stop(f(diag(3), matrix(1, 3, 2)), "Matrix is not square")
    expect_stop(f(diag(2), diag(3)), "Matrix sizes do not match")
    expect_identical(f(matrix(0, 0, 0), matrix(0, 0, 0)), matrix(0, 0, 0))
  }
})

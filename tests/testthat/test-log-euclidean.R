# Log-Euclidean log and exp maps, with exact derivatives.

le_log <- function(s, l) velmora:::log_euclidean_log_cpp(s, l)
le_exp <- function(s, v) velmora:::log_euclidean_exp_cpp(s, v)
logm <- function(s) spectral(s, log)

test_that("exp inverts log at every scale and condition up to 1e6", {
  # A rounding of the dense tangent matrix moves the point by up to
  # eps * cond(sigma) * |log lambda - log sigma|: the tolerance follows the
  # condition number.
  set.seed(60)
  tolerance <- c("1" = 1e-12, "1000" = 1e-11, "1e+05" = 1e-10, "1e+06" = 1e-9)
  for (scale in c(1e-3, 1, 1e2, 1e4)) {
    for (cond in c(1, 1e3, 1e5, 1e6)) {
      for (n in c(1, 3, 8)) {
        sigma <- random_spd(n, cond = cond, scale = scale)
        lambda <- random_spd(n, cond = cond, scale = scale * 3)
        back <- le_exp(sigma, le_log(sigma, lambda))
        expect_lt(rel_err(back, lambda), tolerance[[as.character(cond)]],
                  label = sprintf("scale %g, cond %g, n %d", scale, cond, n))
      }
    }
  }
})

test_that("the log map is the exact derivative of exp at log sigma", {
  set.seed(61)
  cases <- list(
    spread = random_spd(5, cond = 1e4, scale = 1e-2),
    close = {
      q <- random_orthogonal(4)
      symmetrise(q %*% diag(c(2, 2 + 1e-9, 2 + 3e-9, 40)) %*% t(q))
    },
    equal = 7 * diag(3),
    large = random_spd(4, cond = 10, scale = 1e4)
  )
  for (name in names(cases)) {
    sigma <- cases[[name]]
    n <- nrow(sigma)
    lambda <- random_spd(n, cond = 50)
    d <- symmetrise(logm(lambda) - logm(sigma))
    exact <- expm::expmFrechet(logm(sigma), d)$Lexpm
    expect_lt(rel_err(le_log(sigma, lambda), exact), 1e-11, label = name)
  }
})

test_that("the exp map uses the exact derivative of log at sigma", {
  set.seed(62)
  sigma <- random_spd(4, cond = 1e3, scale = 0.1)
  v <- random_sym(4) / 20
  # Central differences of the matrix logarithm, accurate to about 1e-9 here.
  t <- 1e-6
  dlog_fd <- (logm(sigma + t * v) - logm(sigma - t * v)) / (2 * t)
  expected <- spectral(logm(sigma) + dlog_fd, exp)
  expect_lt(rel_err(le_exp(sigma, v), expected), 1e-7)
})

test_that("closed forms: multiples of I, lambda = sigma, v = 0, 1 x 1", {
  set.seed(63)
  lambda <- random_spd(3, cond = 20)
  v <- random_sym(3)
  for (c in c(1e-3, 1, 100)) {
    expect_lt(rel_err(le_log(c * diag(3), lambda),
                      c * (logm(lambda) - log(c) * diag(3))), 1e-12)
    expect_lt(rel_err(le_exp(c * diag(3), c * v), c * spectral(v, exp)), 1e-12)
  }
  expect_equal(le_exp(100 * diag(2), 100 * diag(2)), 100 * exp(1) * diag(2),
               tolerance = 1e-14)
  sigma <- random_spd(4, cond = 1e3)
  expect_lt(max(abs(le_log(sigma, sigma))), 1e-13)
  expect_lt(rel_err(le_exp(sigma, matrix(0, 4, 4)), sigma), 1e-13)
  expect_lt(rel_err(le_log(diag(3), lambda), logm(lambda)), 1e-13)
  expect_equal(le_log(matrix(2), matrix(8)), matrix(2 * log(4)),
               tolerance = 1e-14)
  expect_equal(le_exp(matrix(2), matrix(3)), matrix(2 * exp(3 / 2)),
               tolerance = 1e-14)
})

test_that("logarithm failures pass through, sigma's first", {
  bad <- diag(c(1, -1, 1))
  msg <- "Matrix is not positive definite"
  expect_stop(le_log(bad, diag(3)), msg)
  expect_stop(le_log(diag(3), bad), msg)
  expect_stop(le_exp(bad, diag(3)), msg)
  expect_stop(le_log(bad, matrix(NaN, 3, 3)), msg)
  expect_stop(le_log(matrix(NaN, 3, 3), bad), "Eigendecomposition failed")
  expect_stop(le_exp(diag(3), matrix(NaN, 3, 3)), "Eigendecomposition failed")
})

test_that("shapes outside the contract are refused; empty gives empty", {
  for (f in list(le_log, le_exp)) {
    expect_stop(f(matrix(1, 2, 3), diag(2)), "Matrix is not square")
    expect_stop(f(diag(3), diag(2)), "Matrix sizes do not match")
    expect_identical(f(matrix(0, 0, 0), matrix(0, 0, 0)), matrix(0, 0, 0))
  }
})

# Quadratures of the Frechet derivatives of the matrix exponential and
# logarithm.

dexp <- function(x, e, n = 100L) velmora:::dexp_cpp(x, e, n)
dlog <- function(a, e, n = 100L) velmora:::dlog_cpp(a, e, n)

test_that("the quadratures agree with their node-by-node evaluation", {
  set.seed(50)
  for (n in c(2L, 3L, 5L, 6L, 7L, 33L, 100L)) {
    x <- random_sym(5)
    a <- random_spd(5, cond = 30)
    e <- matrix(rnorm(25), 5)
    expect_lt(rel_err(dexp(x, e, n), dexp_by_nodes(x, e, n)), 1e-12)
    expect_lt(rel_err(dlog(a, e, n), dlog_by_nodes(a, e, n)), 1e-12)
  }
})

test_that("closed forms: two nodes, one by one, zero direction", {
  set.seed(51)
  x <- random_sym(4)
  a <- random_spd(4)
  e <- matrix(rnorm(16), 4)
  ex <- spectral(x, exp)
  expect_lt(rel_err(dexp(x, e, 2L), (ex %*% e + e %*% ex) / 2), 1e-13)
  a_inv <- solve(a)
  expect_lt(rel_err(dlog(a, e, 2L), (e + a_inv %*% e %*% a_inv) / 2), 1e-13)
  # Every node term is e where X = 0 or A = I; the weights sum to one.
  expect_lt(rel_err(dexp(matrix(0, 4, 4), e), e), 1e-14)
  expect_lt(rel_err(dlog(diag(4), e), e), 1e-14)
  expect_equal(dexp(x, matrix(0, 4, 4)), matrix(0, 4, 4))
  # 1 x 1: the exponential's integrand is constant, the logarithm's is not.
  expect_equal(dexp(matrix(0.7), matrix(2)), matrix(2 * exp(0.7)),
               tolerance = 1e-14)
  s <- seq(0, 1, length.out = 100)
  expect_equal(dlog(matrix(3), matrix(2)),
               matrix(sum(quadrature_weights(100) * 2 / (1 - s + 3 * s)^2)),
               tolerance = 1e-14)
})

test_that("100 nodes approximate the exact derivative", {
  set.seed(52)
  x <- random_sym(5)
  e <- random_sym(5)
  exact <- expm::expmFrechet(x, e)$Lexpm
  expect_lt(rel_err(dexp(x, e), exact), 1e-7)
  # D log(exp X)[D exp(X)[E]] = E for the exact derivatives.
  a <- random_spd(5, cond = 5)
  d <- dlog(a, e)
  back <- expm::expmFrechet(velmora:::safe_logm_cpp(a), d)$Lexpm
  expect_lt(rel_err(back, e), 1e-6)
})

test_that("results are symmetric for symmetric input and ignore the upper triangle", {
  set.seed(53)
  x <- random_sym(5)
  a <- random_spd(5)
  e <- random_sym(5)
  r <- dexp(x, e)
  expect_lt(max(abs(r - t(r))), 1e-13 * max(abs(r)))
  r <- dlog(a, e)
  expect_lt(max(abs(r - t(r))), 1e-13 * max(abs(r)))
  x_upper <- x
  x_upper[upper.tri(x_upper)] <- 99
  a_upper <- a
  a_upper[upper.tri(a_upper)] <- -99
  expect_identical(dexp(x_upper, e), dexp(x, e))
  expect_identical(dlog(a_upper, e), dlog(a, e))
})

test_that("node counts: none gives zero, one is refused", {
  nan <- matrix(NaN, 3, 3)
  for (n in c(0L, -5L, NA_integer_)) {
    expect_identical(dexp(nan, diag(3), n), matrix(0, 3, 3))
    expect_identical(dlog(nan, diag(3), n), matrix(0, 3, 3))
  }
  expect_stop(dexp(diag(3), diag(3), 1L), "Node count must not be one")
  expect_stop(dlog(diag(3), diag(3), 1L), "Node count must not be one")
})

test_that("singular, indefinite and non-finite points", {
  expect_stop(dexp(matrix(NaN, 3, 3), diag(3)),
              "Eigendecomposition failed for left exponential")
  # The logarithm's quadrature completes wherever M(s) is singular; the
  # pseudo-inverse of the LDLT solve contributes nothing there.
  singular <- diag(c(0, 1, 2))
  e <- matrix(1, 3, 3)
  expect_true(all(is.finite(dlog(singular, e))))
  expect_lt(rel_err(dlog(singular, e, 6L)[2:3, 2:3],
                    dlog_by_nodes(diag(c(1, 2)), e[2:3, 2:3], 6L)), 1e-14)
  # An eigenvalue of -1 makes M(1/2) singular; 1/2 is a node for odd n.
  indefinite <- diag(c(-1, 2))
  expect_true(all(is.finite(dlog(indefinite, diag(2), 101L))))
  expect_lt(rel_err(dlog(indefinite, diag(2), 100L),
                    dlog_by_nodes(indefinite, diag(2), 100L)), 1e-10)
  expect_true(any(is.nan(dlog(matrix(NaN, 2, 2), diag(2)))))
})

test_that("shapes outside the contract are refused; empty gives empty", {
  for (f in list(dexp, dlog)) {
    expect_stop(f(matrix(1, 2, 3), diag(2)), "Matrix is not square")
    expect_stop(f(diag(3), diag(2)), "Matrix sizes do not match")
    expect_stop(f(diag(2), matrix(1, 2, 3), 0L), "Matrix is not square")
    expect_identical(f(matrix(0, 0, 0), matrix(0, 0, 0)), matrix(0, 0, 0))
  }
})

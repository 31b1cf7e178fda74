# Symmetric part, the product A B A, and coordinate vectors at the identity.

test_that("symmpart_fast halves the sum of each entry and its mirror", {
  set.seed(1)
  x <- matrix(rnorm(25), 5)
  expect_identical(velmora:::symmpart_fast(x), (x + t(x)) * 0.5)
  s <- random_sym(4)
  expect_identical(velmora:::symmpart_fast(s), s)
  a <- x - t(x)
  expect_identical(velmora:::symmpart_fast(a), matrix(0, 5, 5))
})

test_that("similarity_transform is (A B) A without symmetrisation", {
  set.seed(2)
  a <- matrix(rnorm(16), 4)
  b <- matrix(rnorm(16), 4)
  expect_equal(velmora:::similarity_transform(a, b), a %*% b %*% a,
               tolerance = 1e-14)
  expect_equal(velmora:::similarity_transform(diag(4), b), b, tolerance = 0)
  expect_equal(velmora:::similarity_transform(a, diag(4)), a %*% a,
               tolerance = 1e-14)
})

test_that("vec_at_id_fast stacks the weighted lower triangle column by column", {
  expect_identical(velmora:::vec_at_id_fast(matrix(c(2, 3, 3, 5), 2)),
                   c(2, 3 * sqrt2, 5))
  expect_identical(velmora:::vec_at_id_fast(matrix(7)), 7)
  x <- matrix(c(1, 2, 3, 2, 4, 5, 3, 5, 6), 3)
  expect_identical(velmora:::vec_at_id_fast(x),
                   c(1, 2 * sqrt2, 3 * sqrt2, 4, 5 * sqrt2, 6))
  # The strict upper triangle is never read.
  x_upper <- x
  x_upper[upper.tri(x_upper)] <- c(-100, NaN, Inf)
  expect_identical(velmora:::vec_at_id_fast(x_upper), velmora:::vec_at_id_fast(x))
})

test_that("coordinates at the identity are an isometry", {
  set.seed(3)
  for (n in c(1, 2, 5, 12)) {
    s <- random_sym(n)
    expect_equal(sum(velmora:::vec_at_id_fast(s)^2), sum(s^2),
                 tolerance = 1e-13)
  }
})

test_that("scale_vector_for_unvec_cpp keeps the row-wise diagonal positions", {
  cases <- list(
    list(n = 2L, kept = c(1, 3)),
    list(n = 3L, kept = c(1, 3, 6)),
    list(n = 4L, kept = c(1, 3, 6, 10)),
    list(n = 0L, kept = integer(0)),
    list(n = -3L, kept = integer(0))
  )
  x <- c(0.1, 0.7, 1 / 3, exp(1), pi, 1e10, -2.5, 11, 1 / 7, 42)
  for (case in cases) {
    expected <- x / sqrt2
    expected[case$kept] <- (x[case$kept] * sqrt2) / sqrt2
    expect_identical(velmora:::scale_vector_for_unvec_cpp(x, case$n), expected,
                     label = paste("n =", case$n))
  }
})

test_that("shapes outside the contract are refused before any arithmetic", {
  wide <- matrix(1, 2, 3)
  expect_stop(velmora:::symmpart_fast(wide), "Matrix is not square")
  expect_stop(velmora:::vec_at_id_fast(wide), "Matrix is not square")
  expect_stop(velmora:::vec_at_id_fast(t(wide)), "Matrix is not square")
  expect_stop(velmora:::similarity_transform(wide, diag(2)), "Matrix is not square")
  expect_stop(velmora:::similarity_transform(diag(2), diag(3)),
              "Matrix sizes do not match")
  expect_stop(velmora:::scale_vector_for_unvec_cpp(c(1, 2), 2L),
              "Coordinate vector length does not match matrix size")
  # A longer vector is fine: only the first n(n + 1)/2 positions are special.
  expect_length(velmora:::scale_vector_for_unvec_cpp(as.numeric(1:7), 3L), 7)
})

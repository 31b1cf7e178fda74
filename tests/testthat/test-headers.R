# The C++ core as other code uses it, through the installed headers: a
# package with LinkingTo: velmora (tests/testthat/downstream) and the example
# of vignette("cpp") compiled with Rcpp::sourceCpp() give what spd_dist()
# and spd_mean() give, bit for bit: the same code, compiled elsewhere with
# the same optimisation.

test_that("a package linking to velmora gets velmora's distances and means", {
  # Through velmora.h, which includes every metric: their helpers must not
  # hide one another.
  skip_unless_headers_build()
  ns <- loadNamespace("velmoradownstream", lib.loc = downstream_library())
  set.seed(23)
  # The fixed-size orders 2 and 3 and the general kernels.
  for (n in c(2L, 3L, 6L)) {
    x <- random_spd_array(n, 5, cond = 100)
    y <- random_spd_array(n, 4)
    # Every metric of the table, in its order.
    metrics <- c("affine_invariant", "log_euclidean", "bures_wasserstein",
                 "log_cholesky")
    for (index in seq_along(metrics)) {
      expected <- unname(spd_dist(x, y, metric = metrics[[index]]))
      expect_identical(ns$downstream_distances(x, y, index - 1L), expected)
      expect_identical(
        ns$downstream_distances(x, y, index - 1L, threads = 2L), expected
      )
    }
    mean <- ns$downstream_mean(x)
    expected <- spd_mean(x)
    expect_identical(mean[, ], expected[, ])
    expect_identical(attr(mean, "iterations"), attr(expected, "iterations"))
    expect_identical(attr(mean, "gradient_norm"),
                     attr(expected, "gradient_norm"))
    expect_true(attr(mean, "converged"))
  }
})

test_that("a package linking to velmora gets the core's failures", {
  skip_unless_headers_build()
  ns <- loadNamespace("velmoradownstream", lib.loc = downstream_library())
  x <- random_spd_array(3, 4)
  x[, , 3] <- diag(c(1, -1, 1))
  # Operand 1 (y), item 2: the third matrix, from 0.
  expect_error(ns$downstream_distances(x[, , 1:2], x),
               "{arg} is not positive definite (operand 1, item 2)",
               fixed = TRUE)
})

test_that("the core's eigendecomposition is exact to rounding on hard matrices", {
  # Orders 4 to 32 are the core's own reduction, the others Eigen's solver.
  skip_unless_headers_build()
  ns <- loadNamespace("velmoradownstream", lib.loc = downstream_library())
  set.seed(41)
  with_values <- function(values) {
    q <- random_orthogonal(length(values))
    symmetrise(q %*% (values * t(q)))
  }
  cases <- list(
    zero = function(n) matrix(0, n, n),
    `identity 2^1000` = function(n) diag(2^1000, n),
    `two values, repeated` = function(n) with_values(rep(c(1, 2), length.out = n)),
    `condition 1e12` = function(n) random_spd(n, 1e12),
    `condition 1e12, 1e-300` = function(n) random_spd(n, 1e12, 1e-300),
    `condition 1e12, 1e295` = function(n) random_spd(n, 1e12, 1e295),
    `subnormal` = function(n) random_spd(n, 1e3, 2^-1060),
    `graded` = function(n) outer(seq_len(n), seq_len(n), function(i, j) 10^(-3 * (i + j))),
    `indefinite` = function(n) random_sym(n),
    `rank one` = function(n) matrix(1, n, n),
    `Wilkinson` = function(n) {
      w <- diag(abs(seq_len(n) - (n + 1) / 2), n)
      w[abs(row(w) - col(w)) == 1] <- 1
      w
    }
  )
  for (n in c(1L, 3L, 4L, 8L, 13L, 32L, 33L)) {
    for (name in names(cases)) {
      a <- cases[[name]](n)
      label <- sprintf("%s, n = %d", name, n)
      e <- ns$downstream_eigen(a)
      # Compared at unit size, where base R's solver keeps every digit: the
      # power of two is exact, and subnormal eigenvalues are rounded to
      # 2^-1074 absolute.
      k <- if (any(a != 0)) -floor(log2(max(abs(a)))) else 0
      at_unit <- function(x) x * 2^(k %/% 2) * 2^(k - k %/% 2)
      tol <- 8 * n * .Machine$double.eps + n * 2^(k - 1074)
      expected <- rev(eigen(at_unit(a), symmetric = TRUE)$values)
      expect_false(is.unsorted(e$values), label = label)
      expect_lte(max(abs(at_unit(e$values) - expected)), tol, label = label)
      v <- e$vectors
      residual <- at_unit(a) %*% v - v %*% diag(at_unit(e$values), n)
      expect_lte(max(abs(residual)), tol, label = label)
      expect_lte(max(abs(crossprod(v) - diag(n))), 8 * n * .Machine$double.eps,
                 label = label)
      expect_identical(ns$downstream_eigen(a, vectors = FALSE)$values, e$values,
                       label = label)
    }
  }
  # Turned by a rotation, the eigenvectors are rotation %*% U as the
  # reflections accumulate: the same values, vectors to rounding, at the
  # core's own orders and Eigen's.
  for (n in c(3L, 4L, 8L, 13L, 32L, 33L)) {
    a <- random_spd(n, 1e6)
    q <- random_orthogonal(n)
    plain <- ns$downstream_eigen(a)
    turned <- ns$downstream_eigen(a, rotation = q)
    expect_identical(turned$values, plain$values, label = sprintf("n = %d", n))
    expect_lte(max(abs(turned$vectors - q %*% plain$vectors)),
               8 * n * .Machine$double.eps, label = sprintf("n = %d", n))
  }
  expect_identical(ns$downstream_eigen(matrix(0, 5, 5), rotation = diag(5))$vectors,
                   diag(5))
  # Only the lower triangle is read; a non-finite entry there is refused.
  a <- random_spd(8, 100)
  garbled <- a
  garbled[upper.tri(garbled)] <- NaN
  expect_identical(ns$downstream_eigen(garbled), ns$downstream_eigen(a))
  for (bad in c(NaN, Inf)) {
    a[5, 2] <- bad
    expect_null(ns$downstream_eigen(a))
  }
})

test_that("the core's small products agree with base R at every order", {
  # Orders 4 to 16 have kernels of their own (blocks of four rows, columns
  # in pairs: odd orders and remainders matter); the others go to Eigen.
  skip_unless_headers_build()
  ns <- loadNamespace("velmoradownstream", lib.loc = downstream_library())
  set.seed(43)
  for (n in 1:18) {
    a <- matrix(rnorm(n * n), n)
    b <- matrix(rnorm(n * n), n)
    c <- matrix(rnorm(n * n), n)
    p <- ns$downstream_products(a, b, c)
    tol <- 4 * n * .Machine$double.eps * max(abs(a)) * max(abs(b))
    label <- sprintf("n = %d", n)
    expect_lte(max(abs(p$ab - a %*% b)), tol, label = label)
    expect_lte(max(abs(p$abt - a %*% t(b))), tol, label = label)
    expect_lte(max(abs(p$c_abt - (c + a %*% t(b)))),
              tol + 2 * .Machine$double.eps * max(abs(c)), label = label)
  }
})

test_that("the products known to be symmetric agree with base R at every order", {
  # b a symmetric reflection, so that a b = a b^T = s for a = s b; orders 12
  # and 16 form the blocks below the diagonal only and mirror them.
  skip_unless_headers_build()
  ns <- loadNamespace("velmoradownstream", lib.loc = downstream_library())
  set.seed(44)
  for (n in 1:18) {
    s <- random_sym(n)
    v <- rnorm(n)
    b <- diag(n) - 2 * tcrossprod(v) / sum(v^2)
    a <- s %*% b
    c <- random_sym(n)
    p <- ns$downstream_products(a, b, c)
    tol <- 4 * n * .Machine$double.eps * max(abs(a)) * max(abs(b))
    label <- sprintf("n = %d", n)
    expect_lte(max(abs(p$sym_ab - a %*% b)), tol, label = label)
    expect_lte(max(abs(p$sym_abt - a %*% t(b))), tol, label = label)
    expect_lte(max(abs(p$sym_c_abt - (c + a %*% t(b)))),
               tol + 2 * .Machine$double.eps * max(abs(c)), label = label)
  }
})

test_that("the Hessian factors of the mean are x coth(x) to the last digits", {
  # Gaps on either side of 0.1 (where the series gives way to the quotient),
  # among eigenvalues up to 39, and up to 750, past the range of one
  # exponential per eigenvalue.
  skip_unless_headers_build()
  ns <- loadNamespace("velmoradownstream", lib.loc = downstream_library())
  cases <- list(c(-1, 0, 1e-3, 0.0999, 0.1001, 0.2, 2, 39),
                c(-750, -749.9, -749.5, 0, 0.3, 350))
  for (l in cases) {
    f <- ns$downstream_hessian_factors(l)
    x <- abs(outer(l, l, "-")) / 2
    expected <- ifelse(x == 0, 1, x / tanh(x))
    expect_lt(max(abs(f / expected - 1)), 30 * .Machine$double.eps,
              label = paste("up to", max(abs(l))))
  }
})

test_that("the C++ example of the vignette compiles and agrees with spd_dist()", {
  skip_unless_headers_build()
  example <- tensor_field_example()
  set.seed(7)
  field <- random_spd_array(3, 50, cond = 1e3)
  reference <- random_spd(3)
  expected <- spd_dist(reference, field)
  expect_identical(example$tensor_distances(field, reference), expected)
  expect_identical(example$tensor_distances(field, reference, threads = 2L),
                   expected)
  field[, , 7] <- -field[, , 7]
  expect_error(example$tensor_distances(field, reference),
               "`field[, , 7]` is not positive definite", fixed = TRUE)
  expect_error(example$tensor_distances(field, -reference),
               "`reference` is not positive definite", fixed = TRUE)
})

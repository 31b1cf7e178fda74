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

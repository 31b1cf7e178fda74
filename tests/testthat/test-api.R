# The exported R functions: argument checks and agreement with the routines.

set.seed(70)
sigma <- random_spd(4, cond = 20)
lambda <- random_spd(4, cond = 20)
v <- random_sym(4)

expect_argument_error <- function(expr, message) {
  cnd <- expect_error(expr, class = "velmora_argument_error")
  expect_identical(conditionMessage(cnd), message)
}

test_that("each exported function returns what its routine computes", {
  cases <- list(
    list(vec_at_identity(v), velmora:::vec_at_id_fast(v)),
    list(unweight_coords(1:10, 4), velmora:::scale_vector_for_unvec_cpp(1:10, 4L)),
    list(logm_spd(sigma), velmora:::safe_logm_cpp(sigma)),
    list(dexpm(v, sigma), velmora:::dexp_cpp(v, sigma, 100L)),
    list(dlogm(sigma, v, nodes = 7), velmora:::dlog_cpp(sigma, v, 7L)),
    list(isometry_to_identity(sigma, v),
         velmora:::spd_isometry_to_identity_cpp(sigma, v)),
    list(isometry_from_identity(sigma, v),
         velmora:::spd_isometry_from_identity_cpp(sigma, v)),
    list(symm_part(v), velmora:::symmpart_fast(v)),
    list(congruence(sigma, v), velmora:::similarity_transform(sigma, v))
  )
  for (i in seq_along(cases)) {
    expect_identical(cases[[i]][[1]], cases[[i]][[2]], label = paste("case", i))
  }
})

test_that("the maps and coordinates agree with the routines' own algorithms", {
  # The exported functions run on the per-metric types, which factorise
  # differently (Cholesky whitening, a Sylvester equation, triangular
  # solves); the results are the same maps.
  cases <- list(
    list(spd_vec(sigma, v), velmora:::airm_vec_cpp(sigma, v)),
    list(spd_unvec(sigma, 1:10), velmora:::airm_unvec_cpp(sigma, 1:10)),
    list(spd_log(sigma, lambda), velmora:::airm_log_cpp(sigma, lambda)),
    list(spd_log(sigma, lambda, "log_euclidean"),
         velmora:::log_euclidean_log_cpp(sigma, lambda)),
    list(spd_log(sigma, lambda, "bures"),
         velmora:::bures_wasserstein_log_cpp(sigma, lambda)),
    list(spd_log(sigma, lambda, "log_cholesky"),
         velmora:::log_cholesky_log_cpp(sigma, lambda)),
    list(spd_exp(sigma, v), velmora:::airm_exp_cpp(sigma, v)),
    list(spd_exp(sigma, v, "log_euclidean"),
         velmora:::log_euclidean_exp_cpp(sigma, v)),
    list(spd_exp(sigma, v, "bures_wasserstein"),
         velmora:::bures_wasserstein_exp_cpp(sigma, v)),
    list(spd_exp(sigma, v, "log_cholesky"),
         velmora:::log_cholesky_exp_cpp(sigma, v))
  )
  for (i in seq_along(cases)) {
    expect_lt(rel_err(cases[[i]][[1]], cases[[i]][[2]]), 1e-13,
              label = paste("case", i))
  }
})

test_that("geodesics start at sigma and end at lambda under every metric", {
  for (metric in c("affine_invariant", "log_euclidean", "bures_wasserstein",
                   "log_cholesky")) {
    path <- spd_geodesic(sigma, lambda, c(0, 0.5, 1), metric)
    expect_identical(dim(path), c(4L, 4L, 3L))
    expect_lt(rel_err(path[, , 1], sigma), 1e-13, label = metric)
    expect_lt(rel_err(path[, , 3], lambda), 1e-12, label = metric)
    expect_true(all(eigen(path[, , 2], symmetric = TRUE)$values > 0))
  }
  # The affine-invariant midpoint of commuting matrices is their geometric mean.
  mid <- spd_geodesic(diag(c(1, 4)), diag(c(9, 1)), 0.5)[, , 1]
  expect_equal(mid, diag(c(3, 2)), tolerance = 1e-14)
  expect_identical(dim(spd_geodesic(sigma, lambda, numeric(0))), c(4L, 4L, 0L))
})

test_that("argument errors name the argument", {
  expect_argument_error(spd_log(1:4, lambda), "`sigma` must be a numeric matrix.")
  expect_argument_error(
    spd_log(sigma, as.data.frame(lambda)),
    "`lambda` must be a numeric matrix, an n x n x N array or a list of matrices.")
  expect_argument_error(spd_exp(sigma, matrix("a", 4, 4)),
                        "`v` must be a numeric matrix.")
  expect_argument_error(logm_spd(matrix(1, 2, 3)),
                        "`x` must be a square matrix, not 2 x 3.")
  expect_argument_error(spd_log(sigma, diag(3)),
                        "`lambda` must have the same dimensions as `sigma` (4 x 4).")
  bad <- sigma
  for (value in c(NA, NaN, Inf, -Inf)) {
    bad[2, 3] <- value
    expect_argument_error(spd_exp(bad, v),
                          "`sigma` must not contain NA, NaN or infinite values.")
  }
  expect_argument_error(spd_geodesic(sigma, lambda, c(0, NA)),
                        "`t` must not contain NA, NaN or infinite values.")
  expect_argument_error(spd_geodesic(sigma, lambda, "half"),
                        "`t` must be a numeric vector.")
  expect_argument_error(spd_unvec(sigma, 1:9),
                        "`coords` must have length n(n + 1)/2 = 10 for n = 4, not 9.")
  expect_argument_error(unweight_coords(1:3, 2.5),
                        "`n` must be a single whole number of at least 1.")
  for (nodes in list(1, 0, 2.5, c(10, 20), NA, "100", 2e9)) {
    expect_argument_error(dexpm(v, v, nodes),
                          "`nodes` must be a single whole number from 2 to 100000.")
  }
  expect_argument_error(congruence(sigma, diag(2)),
                        "`b` must have the same dimensions as `a` (4 x 4).")
  expect_argument_error(
    spd_log(sigma, lambda, metric = "euclidean"),
    paste('`metric` should be one of "affine_invariant", "log_euclidean",',
          '"bures_wasserstein", "log_cholesky", not "euclidean".'))
  for (threads in list(0, 1.5, NA, "2", c(1, 2))) {
    expect_argument_error(spd_log(sigma, lambda, threads = threads),
                          "`threads` must be a single whole number of at least 1.")
  }
  # whole numbers past the integer range are told the range they left
  expect_argument_error(unweight_coords(1:3, 1e10),
                        "`n` must be a single whole number from 1 to 2147483647.")
  expect_argument_error(spd_log(sigma, lambda, threads = 2^31),
                        "`threads` must be a single whole number from 1 to 2147483647.")
})

test_that("errors report the user's call and name the argument", {
  cnd <- expect_error(symm_part("x"), class = "velmora_argument_error")
  expect_identical(conditionCall(cnd), quote(symm_part("x")))
  cnd <- expect_stop(spd_log(-diag(2), diag(2)),
                     "`sigma` is not positive definite.",
                     class = "velmora_numerical_error")
  expect_identical(conditionCall(cnd), quote(spd_log(-diag(2), diag(2))))
  expect_s3_class(cnd, "velmora_error")
  expect_stop(spd_log(diag(2), -diag(2), "log_cholesky"),
              "`lambda` is not positive definite.",
              class = "velmora_numerical_error")
  # The matrix functions name their arguments too.
  expect_stop(logm_spd(-diag(2)), "`x` is not positive definite.",
              class = "velmora_numerical_error")
})

test_that("the R layer and the core list the same metrics", {
  expect_identical(velmora:::metric_names, velmora:::metric_names_cpp())
})

test_that("integer and logical matrices are accepted", {
  expect_identical(symm_part(matrix(1:4, 2)), matrix(c(1, 2.5, 2.5, 4), 2))
  expect_identical(spd_log(diag(2) == 1, diag(2)), matrix(0, 2, 2))
})

test_that("one call on two plain matrices gives what the checked path gives", {
  # threads = 1 sends the call through the R layer's checks; the default
  # call on double matrices takes the short way through the core.
  u <- random_sym(4)
  for (metric in velmora:::metric_names) {
    calls <- list(
      log = function(...) spd_log(sigma, lambda, metric, ...),
      exp = function(...) spd_exp(sigma, v, metric, ...),
      vec = function(...) spd_vec(sigma, v, metric, ...),
      dist = function(...) spd_dist(sigma, lambda, metric, ...)
    )
    for (op in names(calls)) {
      expect_identical(calls[[op]](), calls[[op]](threads = 1),
                       label = paste(metric, op))
    }
  }
  expect_identical(spd_log(sigma, lambda), spd_log(sigma, lambda, "affine"))
  expect_identical(spd_dist(sigma, lambda), spd_dist(sigma, lambda, "affine"))

  # What the short way declines still gets the full checks and messages.
  not_spd <- diag(c(1, -1, 1, 1))
  cnd <- expect_error(spd_log(sigma, not_spd), class = "velmora_numerical_error")
  expect_match(conditionMessage(cnd), "`lambda`")
  old <- options(velmora.threads = 0)
  on.exit(options(old))
  expect_argument_error(spd_log(sigma, lambda),
                        "`threads` must be a single whole number of at least 1.")
})

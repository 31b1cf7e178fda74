# Conversions between R values and the native matrices and vectors, and how
# failures reach R.

test_that("matrix arguments need a two-entry dim", {
  bad <- list(
    vector = c(1, 2, 3, 4),
    data_frame = data.frame(a = 1:2, b = 3:4),
    array_3d = array(1, c(2, 2, 2)),
    array_1d = array(1:4, 4)
  )
  for (x in bad) {
    expect_stop(velmora:::symmpart_fast(x), "Not a matrix.",
                class = "Rcpp::not_a_matrix")
  }
})

test_that("matrix arguments of other types are coerced or refused", {
  expect_identical(velmora:::symmpart_fast(matrix(1:4, 2)),
                   matrix(c(1, 2.5, 2.5, 4), 2))
  expect_identical(velmora:::symmpart_fast(matrix(c(TRUE, FALSE, TRUE, TRUE), 2)),
                   matrix(c(1, 0.5, 0.5, 1), 2))
  expect_stop(velmora:::symmpart_fast(matrix(letters[1:4], 2)),
              "Not compatible with requested type: [type=character; target=double].",
              class = "Rcpp::not_compatible")
  expect_stop(velmora:::symmpart_fast(matrix(list(1, 2, 3, 4), 2)),
              "Not compatible with requested type: [type=list; target=double].",
              class = "Rcpp::not_compatible")
})

test_that("scalar arguments need length one and are read as integers", {
  c6 <- as.numeric(1:6)
  expect_stop(velmora:::scale_vector_for_unvec_cpp(c6, c(2L, 3L)),
              "Expecting a single value: [extent=2].",
              class = "Rcpp::not_compatible")
  expect_stop(velmora:::scale_vector_for_unvec_cpp(c6, integer(0)),
              "Expecting a single value: [extent=0].",
              class = "Rcpp::not_compatible")
  expect_stop(velmora:::scale_vector_for_unvec_cpp(c6, "3"),
              "Not compatible with requested type: [type=character; target=integer].",
              class = "Rcpp::not_compatible")
  expect_identical(velmora:::scale_vector_for_unvec_cpp(c6, 2.9),
                   velmora:::scale_vector_for_unvec_cpp(c6, 2L))
})

test_that("vector arguments ignore attributes and refuse NULL", {
  m <- matrix(as.numeric(1:6), 3)
  expect_identical(velmora:::scale_vector_for_unvec_cpp(m, 3L),
                   velmora:::scale_vector_for_unvec_cpp(as.numeric(1:6), 3L))
  expect_stop(velmora:::scale_vector_for_unvec_cpp(NULL, 0L),
              "Not compatible with requested type: [type=NULL; target=double].",
              class = "Rcpp::not_compatible")
})

test_that("results are fresh doubles: vectors without dim, matrices with it", {
  v <- velmora:::vec_at_id_fast(diag(2))
  expect_type(v, "double")
  expect_null(attributes(v))
  expect_identical(velmora:::vec_at_id_fast(matrix(0, 0, 0)), numeric(0))
  expect_identical(velmora:::symmpart_fast(matrix(0, 0, 0)), matrix(0, 0, 0))
  expect_identical(dim(velmora:::symmpart_fast(matrix(5, 1, 1))), c(1L, 1L))
})

test_that("failures carry the full condition class and leave no state", {
  cnd <- expect_stop(velmora:::safe_logm_cpp(-diag(2)),
                     "Matrix is not positive definite")
  expect_identical(class(cnd),
                   c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_equal(velmora:::safe_logm_cpp(diag(2)), matrix(0, 2, 2))
})

test_that("arguments are never modified", {
  x <- random_spd(5)
  y <- random_sym(5)
  x0 <- deep_copy(x)
  y0 <- deep_copy(y)
  velmora:::similarity_transform(x, y)
  velmora:::symmpart_fast(y)
  velmora:::safe_logm_cpp(x)
  velmora:::vec_at_id_fast(y)
  cv <- velmora:::vec_at_id_fast(y)
  cv0 <- deep_copy(cv)
  velmora:::scale_vector_for_unvec_cpp(cv, 5L)
  expect_identical(x, x0)
  expect_identical(y, y0)
  expect_identical(cv, cv0)
})

test_that("the routines are registered and only reachable through the table", {
  routines <- getDLLRegisteredRoutines("velmora")$.Call
  expect_true(all(c("_velmora_vec_at_id_fast", "_velmora_similarity_transform",
                    "_velmora_symmpart_fast", "_velmora_safe_logm_cpp",
                    "_velmora_scale_vector_for_unvec_cpp") %in% names(routines)))
  expect_false(getLoadedDLLs()[["velmora"]][["dynamicLookup"]])
})

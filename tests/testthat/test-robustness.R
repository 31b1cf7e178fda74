# Every routine answers any input from R with a result or an R error, and
# never writes to its arguments. Operands are at least 5 x 5: smaller
# over-reads stay inside R's small-vector pools, where sanitizers miss them.

set.seed(80)
spd5 <- random_spd(5, cond = 10)
other5 <- random_spd(5, cond = 10)

# Argument kinds: a matrix, a coordinate vector, an integer scalar.
routines <- list(
  vec_at_id_fast = "matrix",
  similarity_transform = c("matrix", "matrix"),
  symmpart_fast = "matrix",
  safe_logm_cpp = "matrix",
  airm_log_cpp = c("matrix", "matrix"),
  airm_exp_cpp = c("matrix", "matrix"),
  airm_vec_cpp = c("matrix", "matrix"),
  airm_unvec_cpp = c("matrix", "vector"),
  bures_wasserstein_log_cpp = c("matrix", "matrix"),
  bures_wasserstein_exp_cpp = c("matrix", "matrix"),
  log_cholesky_log_cpp = c("matrix", "matrix"),
  log_cholesky_exp_cpp = c("matrix", "matrix"),
  spd_isometry_to_identity_cpp = c("matrix", "matrix"),
  spd_isometry_from_identity_cpp = c("matrix", "matrix"),
  scale_vector_for_unvec_cpp = c("vector", "scalar"),
  log_euclidean_log_cpp = c("matrix", "matrix"),
  log_euclidean_exp_cpp = c("matrix", "matrix"),
  dexp_cpp = c("matrix", "matrix", "scalar"),
  dlog_cpp = c("matrix", "matrix", "scalar")
)
vector_results <- c("vec_at_id_fast", "airm_vec_cpp", "scale_vector_for_unvec_cpp")

good_argument <- function(kind, position) {
  switch(kind,
         matrix = if (position == 1) spd5 else other5,
         vector = seq(0.5, 7.5, by = 0.5),
         scalar = 5L)
}

with_entry <- function(x, i, j, value) {
  x[i, j] <- value
  x
}

# Bad values with the outcomes they may have: a value, or an error whose
# first class is the one named. "size" errors only where another operand
# fixes the size.
bad_matrices <- list(
  empty = list(matrix(0, 0, 0), c("value", "size")),
  one_by_one = list(matrix(2), c("value", "size")),
  non_square = list(matrix(1, 5, 6), "Rcpp::exception"),
  tall = list(matrix(1, 6, 5), "Rcpp::exception"),
  no_dim = list(as.numeric(spd5), "Rcpp::not_a_matrix"),
  integer = list(matrix(1:25, 5), c("value", "Rcpp::exception")),
  logical = list(matrix(rep_len(c(TRUE, FALSE), 25), 5), c("value", "Rcpp::exception")),
  complex = list(matrix(complex(real = 1:25, imaginary = 1), 5),
                 c("value", "Rcpp::exception")),
  character = list(matrix("1", 5, 5), "Rcpp::not_compatible"),
  list_matrix = list(matrix(as.list(1:25), 5), "Rcpp::not_compatible"),
  null = list(NULL, "Rcpp::not_a_matrix"),
  list = list(list(1, 2), "Rcpp::not_a_matrix"),
  data_frame = list(as.data.frame(spd5), "Rcpp::not_a_matrix"),
  array_3d = list(array(1, c(5, 5, 2)), "Rcpp::not_a_matrix"),
  na_diagonal = list(with_entry(spd5, 3, 3, NA), c("value", "Rcpp::exception")),
  nan_off_diagonal = list(with_entry(spd5, 4, 2, NaN), c("value", "Rcpp::exception")),
  inf_diagonal = list(with_entry(spd5, 1, 1, Inf), c("value", "Rcpp::exception")),
  minus_inf_off_diagonal = list(with_entry(spd5, 2, 5, -Inf),
                                c("value", "Rcpp::exception")),
  asymmetric = list(matrix(rnorm(25), 5), c("value", "Rcpp::exception")),
  singular = list(matrix(1, 5, 5), c("value", "Rcpp::exception")),
  indefinite = list(diag(c(1, -2, 3, -4, 5)), c("value", "Rcpp::exception")),
  mismatched = list(random_spd(6), c("value", "size"))
)
bad_vectors <- list(
  empty = list(numeric(0), c("value", "Rcpp::exception")),
  short = list(c(1, 2, 3), c("value", "Rcpp::exception")),
  long = list(as.numeric(1:16), c("value", "Rcpp::exception")),
  matrix = list(matrix(as.numeric(1:15), 5, 3), "value"),
  integer = list(1:15, "value"),
  non_finite = list(c(NA, NaN, Inf, -Inf, 1:11), "value"),
  complex = list(complex(real = 1:15), "value"),
  character = list(as.character(1:15), "Rcpp::not_compatible"),
  null = list(NULL, "Rcpp::not_compatible"),
  list = list(as.list(1:15), "Rcpp::not_compatible")
)
bad_scalars <- list(
  null = list(NULL, "Rcpp::not_compatible"),
  two = list(c(5L, 6L), "Rcpp::not_compatible"),
  empty = list(integer(0), "Rcpp::not_compatible"),
  character = list("5", "Rcpp::not_compatible"),
  list = list(list(5L), "Rcpp::not_compatible"),
  na = list(NA_integer_, "value"),
  nan = list(NaN, "value"),
  inf = list(Inf, "value"),
  beyond_int = list(2^31, "value"),
  negative = list(-3L, "value"),
  zero = list(0L, "value"),
  one = list(1L, c("value", "Rcpp::exception")),
  fraction = list(2.9, "value"),
  logical = list(TRUE, c("value", "Rcpp::exception")),
  complex = list(complex(real = 3), "value")
)
bad_values <- list(matrix = bad_matrices, vector = bad_vectors,
                   scalar = bad_scalars)

# Calls the routine and classifies the outcome; checks the arguments are
# unchanged and a value has the result's kind.
outcome <- function(name, args) {
  before <- lapply(args, deep_copy)
  result <- tryCatch(
    suppressWarnings(do.call(getFromNamespace(name, "velmora"), args)),
    error = function(e) e
  )
  expect_identical(args, before, label = paste(name, "arguments"))
  if (inherits(result, "error")) {
    expect_s3_class(result, "C++Error")
    return(class(result)[1])
  }
  expect_type(result, "double")
  if (name %in% vector_results) expect_null(dim(result)) else expect_length(dim(result), 2)
  "value"
}

test_that("a table of bad inputs gives values or R errors, never a crash", {
  for (name in names(routines)) {
    kinds <- routines[[name]]
    good <- Map(good_argument, kinds, seq_along(kinds))
    names(good) <- NULL
    expect_identical(outcome(name, good), "value", label = name)
    for (position in seq_along(kinds)) {
      cases <- bad_values[[kinds[position]]]
      has_partner <- sum(kinds == "matrix") > 1 || name == "airm_unvec_cpp"
      for (case in names(cases)) {
        args <- good
        args[position] <- list(cases[[case]][[1]])
        allowed <- cases[[case]][[2]]
        allowed[allowed == "size"] <- if (has_partner) "Rcpp::exception" else "value"
        got <- outcome(name, args)
        expect_true(got %in% allowed,
                    label = sprintf("%s, argument %d = %s gave %s", name,
                                    position, case, got))
      }
    }
  }
})

random_bad <- function(kind) {
  n <- sample(0:7, 1)
  m <- sample(0:7, 1)
  values <- sample(list(rnorm(n * m), NaN, Inf, -Inf, NA, 0, 1e308, -1e-308), 1)[[1]]
  switch(kind,
         matrix = switch(sample(4, 1),
                         matrix(rep_len(values, n * m), n, m),
                         matrix(as.integer(sample(-3:3, n * n, TRUE)), n, n),
                         crossprod(matrix(rnorm(n * n), n)),
                         rnorm(n)),
         vector = rep_len(values, sample(0:40, 1)),
         scalar = sample(list(-2L, 0L, 1L, 2L, 3L, 7L, NA_integer_, 2.5,
                              c(1L, 2L)), 1)[[1]])
}

test_that("random bad inputs give values or R errors", {
  set.seed(81)
  for (name in names(routines)) {
    for (i in 1:25) {
      args <- lapply(routines[[name]], random_bad)
      expect_true(is.character(outcome(name, args)), label = name)
    }
  }
})

test_that("each routine gives the same result under gctorture", {
  for (name in names(routines)) {
    kinds <- routines[[name]]
    args <- Map(good_argument, kinds, seq_along(kinds))
    names(args) <- NULL
    f <- getFromNamespace(name, "velmora")
    expected <- do.call(f, args)
    gctorture(TRUE)
    got <- tryCatch(do.call(f, args), finally = gctorture(FALSE))
    expect_identical(got, expected, label = name)
  }
})

# Argument checks of the R functions. Each error names the argument, carries
# the class "velmora_argument_error" and reports the user's call.

abort_argument <- function(message, call) {
  stop(structure(
    class = c("velmora_argument_error", "velmora_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

# A failure of the geometry core, handed back as c(message, operand, item):
# the message has "{arg}" where the argument at fault goes, operand and item
# count from 0. `args` are the names of the operation's operands and
# `values` their values, which tell a list from an array.
abort_failure <- function(failure, args, values, call) {
  operand <- as.integer(failure[[2L]]) + 1L
  item <- as.integer(failure[[3L]])
  label <- args[[operand]]
  value <- values[[operand]]
  if (item >= 0L && !is.matrix(value)) {
    label <- if (is.list(value)) {
      sprintf("%s[[%d]]", label, item + 1L)
    } else if (is.null(dim(value))) {
      sprintf("%s[%d]", label, item + 1L)
    } else {
      sprintf("%s[, , %d]", label, item + 1L)
    }
  }
  message <- sub("{arg}", paste0("`", label, "`"), failure[[1L]], fixed = TRUE)
  message <- paste0(toupper(substring(message, 1L, 1L)), substring(message, 2L),
                    ".")
  stop(structure(
    class = c("velmora_numerical_error", "velmora_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

numeric_types <- c("double", "integer", "logical")

is_numeric_matrix <- function(x) {
  is.matrix(x) && typeof(x) %in% numeric_types
}

as_double <- function(x) {
  if (typeof(x) != "double") storage.mode(x) <- "double"
  x
}

# The metrics, in the order of the core's table.
metric_names <- c("affine_invariant", "log_euclidean", "bures_wasserstein",
                  "log_cholesky")

# The core's index (from 0) of a metric given by name or unique prefix; the
# whole vector of names, as in the functions' defaults, means the first.
metric_index <- function(metric, call) {
  if (identical(metric, metric_names)) return(0L)
  i <- if (length(metric) == 1L) match(metric, metric_names) else NA_integer_
  if (is.na(i)) {
    if (is.character(metric) && length(metric) == 1L) {
      i <- pmatch(metric, metric_names)
    }
    if (is.na(i)) {
      abort_argument(sprintf("`metric` should be one of %s, not %s.",
                             paste0("\"", metric_names, "\"", collapse = ", "),
                             deparse(metric, nlines = 1L)), call)
    }
  }
  i - 1L
}

# The number of threads: the argument, else the option velmora.threads,
# else every core.
check_threads <- function(threads, call) {
  if (is.null(threads)) {
    threads <- getOption("velmora.threads")
    if (is.null(threads)) return(hardware_threads())
  }
  if (!is_count(threads, 1)) {
    abort_argument("`threads` must be a single whole number of at least 1.",
                   call)
  }
  as.integer(threads)
}

# A numeric, integer or logical matrix without NA, NaN or infinite entries;
# square unless square = FALSE.
check_matrix <- function(x, arg, call, square = TRUE) {
  if (!is_finite_double_matrix(x, square)) {
    problem <- matrix_problem(x, square)
    if (!is.null(problem)) abort_argument(sprintf(problem, arg), call)
  }
  invisible(x)
}

# The common case, tested in as few calls as possible.
is_finite_double_matrix <- function(x, square) {
  d <- dim(x)
  is.double(x) && length(d) == 2L && (!square || d[[1L]] == d[[2L]]) &&
    all(is.finite(x))
}

# What is wrong with x as a matrix argument (a format with %s for its name),
# or NULL.
matrix_problem <- function(x, square) {
  if (!is.matrix(x) || !typeof(x) %in% numeric_types) {
    return("`%s` must be a numeric matrix.")
  }
  if (square && nrow(x) != ncol(x)) {
    return(sprintf("`%%s` must be a square matrix, not %d x %d.", nrow(x),
                   ncol(x)))
  }
  if (!all(is.finite(x))) {
    return("`%s` must not contain NA, NaN or infinite values.")
  }
  NULL
}

check_same_size <- function(x, arg, reference, reference_arg, call) {
  if (!identical(dim(x), dim(reference))) {
    abort_argument(sprintf("`%s` must have the same dimensions as `%s` (%d x %d).",
                           arg, reference_arg, nrow(reference), ncol(reference)),
                   call)
  }
  invisible(x)
}

# A second square matrix of the same size as the first.
check_matrix_pair <- function(x, x_arg, y, y_arg, call) {
  check_matrix(x, x_arg, call)
  check_matrix(y, y_arg, call)
  check_same_size(y, y_arg, x, x_arg, call)
}

check_numeric_vector <- function(x, arg, call) {
  if (!is.atomic(x) || !typeof(x) %in% c("double", "integer", "logical") ||
      !is.null(dim(x)) && length(dim(x)) > 1) {
    abort_argument(sprintf("`%s` must be a numeric vector.", arg), call)
  }
  if (!all(is.finite(x))) {
    abort_argument(sprintf("`%s` must not contain NA, NaN or infinite values.",
                           arg), call)
  }
  invisible(x)
}

is_whole_number <- function(x) {
  is.numeric(x) && length(x) == 1 && is.finite(x) && x == round(x)
}

is_count <- function(x, min) {
  is_whole_number(x) && x >= min && x <= .Machine$integer.max
}

check_whole_number <- function(x, arg, call, min) {
  if (!is_count(x, min)) {
    abort_argument(sprintf("`%s` must be a single whole number of at least %d.",
                           arg, min), call)
  }
  invisible(as.integer(x))
}

check_coords <- function(coords, arg, n, call) {
  check_numeric_vector(coords, arg, call)
  expected <- n * (n + 1) / 2
  if (length(coords) != expected) {
    abort_argument(sprintf(
      "`%s` must have length n(n + 1)/2 = %d for n = %d, not %d.",
      arg, expected, n, length(coords)), call)
  }
  invisible(coords)
}

# A batch of square matrices of one order: an n x n x N array, or a list of
# n x n matrices. `order`, when given, is the order they must have, fixed by
# the argument `order_arg`. Returned with double storage, as the core reads
# it.
check_batch <- function(x, arg, call, order = NULL, order_arg = NULL) {
  if (is.list(x) && !is.data.frame(x)) {
    return(check_matrix_list(x, arg, call, order, order_arg))
  }
  d <- dim(x)
  if (!is.array(x) || length(d) != 3L || !typeof(x) %in% numeric_types) {
    abort_argument(sprintf(
      "`%s` must be a numeric matrix, an n x n x N array or a list of matrices.",
      arg), call)
  }
  if (d[[1L]] != d[[2L]]) {
    abort_argument(sprintf("`%s` must hold square matrices, not %d x %d.",
                           arg, d[[1L]], d[[2L]]), call)
  }
  check_order(d[[1L]], arg, call, order, order_arg)
  finite <- if (is.double(x)) all_finite_cpp(x) else all(is.finite(x))
  if (!finite) {
    abort_argument(sprintf("`%s` must not contain NA, NaN or infinite values.",
                           arg), call)
  }
  as_double(x)
}

check_order <- function(n, arg, call, order, order_arg) {
  if (!is.null(order) && n != order) {
    abort_argument(sprintf("`%s` must hold %d x %d matrices like `%s`, not %d x %d.",
                           arg, order, order, order_arg, n, n), call)
  }
}

# The matrices of a set are of the reference's order (an empty set has none).
check_order_of_set <- function(x, arg, reference, call) {
  n <- operand_order(x)
  if (!is.null(n)) check_order(n, arg, call, nrow(reference), "reference")
}

check_matrix_list <- function(x, arg, call, order, order_arg) {
  if (length(x) == 0L) return(x)
  item <- function(i) sprintf("%s[[%d]]", arg, i)
  bad <- which(!vapply(x, is_numeric_matrix, logical(1)))
  if (length(bad) > 0L) {
    abort_argument(sprintf("`%s` must be a numeric matrix.", item(bad[[1L]])),
                   call)
  }
  dims <- vapply(x, dim, integer(2))
  if (is.null(order)) {
    order <- dims[[1L]]
    order_arg <- item(1L)
  }
  bad <- which(dims[1L, ] != order | dims[2L, ] != order)
  if (length(bad) > 0L) {
    i <- bad[[1L]]
    abort_argument(sprintf("`%s` must be a %d x %d matrix like `%s`, not %d x %d.",
                           item(i), order, order, order_arg, dims[1L, i],
                           dims[2L, i]), call)
  }
  bad <- which(!vapply(x, function(m) all(is.finite(m)), logical(1)))
  if (length(bad) > 0L) {
    abort_argument(sprintf("`%s` must not contain NA, NaN or infinite values.",
                           item(bad[[1L]])), call)
  }
  if (!all(vapply(x, is.double, logical(1)))) x <- lapply(x, as_double)
  x
}

# One matrix or a batch of them, each of the given order when it is known.
check_operand <- function(x, arg, call, order = NULL, order_arg = NULL) {
  if (is.matrix(x)) {
    check_matrix(x, arg, call)
    if (!is.null(order) && dim(x)[[1L]] != order) {
      abort_argument(sprintf("`%s` must have the same dimensions as `%s` (%d x %d).",
                             arg, order_arg, order, order), call)
    }
    return(as_double(x))
  }
  check_batch(x, arg, call, order, order_arg)
}

# The number of matrices in an operand.
operand_size <- function(x) {
  if (is.matrix(x)) return(1L)
  if (is.list(x)) return(length(x))
  dim(x)[[3L]]
}

# Names of the matrices of a batch: a list's names or an array's third
# dimnames.
operand_labels <- function(x) {
  if (is.list(x)) return(names(x))
  dimnames(x)[[3L]]
}

# The base point of an operation: one square matrix.
check_base <- function(sigma, call, arg = "sigma") {
  check_matrix(sigma, arg, call)
  as_double(sigma)
}

# Every core, counted once per session.
hardware_threads <- local({
  count <- NULL
  function() {
    if (is.null(count)) count <<- hardware_threads_cpp()
    count
  }
})

# One coordinate vector of length n(n + 1)/2, or a matrix of them as rows.
check_coordinate_rows <- function(coords, arg, n, call) {
  if (!is.matrix(coords)) {
    check_coords(coords, arg, n, call)
    return(as.double(coords))
  }
  check_matrix(coords, arg, call, square = FALSE)
  expected <- n * (n + 1) / 2
  if (ncol(coords) != expected) {
    abort_argument(sprintf(
      "`%s` must have n(n + 1)/2 = %d columns for n = %d, not %d.",
      arg, expected, n, ncol(coords)), call)
  }
  as_double(coords)
}

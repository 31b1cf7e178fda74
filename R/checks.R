# Argument checks of the R functions. Each error names the argument, carries
# the class "velmora_argument_error" and reports the user's call.

abort_argument <- function(message, call) {
  stop(structure(
    class = c("velmora_argument_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

# A numeric, integer or logical matrix without NA, NaN or infinite entries;
# square unless square = FALSE.
check_matrix <- function(x, arg, call, square = TRUE) {
  if (!is.matrix(x) || !typeof(x) %in% c("double", "integer", "logical")) {
    abort_argument(sprintf("`%s` must be a numeric matrix.", arg), call)
  }
  if (square && nrow(x) != ncol(x)) {
    abort_argument(sprintf("`%s` must be a square matrix, not %d x %d.",
                           arg, nrow(x), ncol(x)), call)
  }
  if (!all(is.finite(x))) {
    abort_argument(sprintf("`%s` must not contain NA, NaN or infinite values.",
                           arg), call)
  }
  invisible(x)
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

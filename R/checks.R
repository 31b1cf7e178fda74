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
  raise_failure(failure[[1L]], paste0("`", label, "`"), call,
                list(arg = args[[operand]], item = item))
}

# Raises a failure of the core, its message `template` with `label` for
# "{arg}". The condition keeps the template and its `origin`, the operand's
# name in the operation and the item (from 0, or -1), for
# relabel_failures().
raise_failure <- function(template, label, call, origin = NULL) {
  message <- sub("{arg}", label, template, fixed = TRUE)
  message <- paste0(toupper(substring(message, 1L, 1L)), substring(message, 2L),
                    ".")
  stop(structure(
    class = c("velmora_numerical_error", "velmora_error", "error", "condition"),
    list(message = message, call = call, template = template, origin = origin)
  ))
}

# Evaluates `expr`, operations on the matrices `members` of a set taken
# apart, so that an error within carries the user's call, and a failure of
# the core names the user's matrix: the part's i-th matrix is members[i] of
# `set`, the user's argument `arg` (`x[[5]]` or `x[, , 5]`). A failure of
# the operations' reference point names it by `reference`, a phrase.
relabel_failures <- function(expr, set, arg, members, call, reference = NULL) {
  tryCatch(expr, velmora_error = function(e) {
    origin <- e$origin
    if (is.null(origin)) {
      e$call <- call
      stop(e)
    }
    label <- if (identical(origin$arg, "reference") && !is.null(reference)) {
      reference
    } else if (origin$item >= 0L) {
      sprintf("`%s`", item_label(set, arg, members[[origin$item + 1L]]))
    } else {
      sprintf("`%s`", arg)
    }
    raise_failure(e$template, label, call)
  })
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
  match_choice(metric, metric_names, "metric", call) - 1L
}

# The index of a choice given by name or unique prefix; the whole vector of
# choices, as in a function's default, means the first.
match_choice <- function(x, choices, arg, call) {
  if (identical(x, choices)) return(1L)
  hits <- if (is_name(x)) which(startsWith(choices, x)) else integer(0)
  exact <- if (length(hits) > 0L) match(x, choices[hits]) else NA_integer_
  if (!is.na(exact)) return(hits[[exact]])
  if (length(hits) == 1L) return(hits)
  quoted <- function(v) paste0("\"", v, "\"", collapse = ", ")
  if (length(hits) > 1L) {
    abort_argument(sprintf("`%s` = \"%s\" is ambiguous: it abbreviates %s.",
                           arg, x, quoted(choices[hits])), call)
  }
  abort_argument(sprintf("`%s` should be one of %s, not %s.", arg,
                         quoted(choices), deparse(x, nlines = 1L)), call)
}

is_name <- function(x) {
  is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)
}

# A choice by name or unique prefix, returned in full.
check_choice <- function(x, choices, arg, call) {
  choices[[match_choice(x, choices, arg, call)]]
}

# The number of threads: the argument, else the option velmora.threads,
# else every core this process may run on.
check_threads <- function(threads, call) {
  if (is.null(threads)) {
    threads <- getOption("velmora.threads")
    if (is.null(threads)) return(hardware_threads())
  }
  check_whole_number(threads, "threads", call, min = 1)
}

# A numeric, integer or logical matrix without NA, NaN or infinite entries;
# square and at least 1 x 1 unless square = FALSE.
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
  is.double(x) && length(d) == 2L &&
    (!square || d[[1L]] == d[[2L]] && d[[1L]] > 0L) && all_finite_cpp(x)
}

# A symmetric matrix (a point of the manifold, or a matrix a routine reads
# as symmetric from its lower triangle), in double storage. A matrix that is
# symmetric only up to rounding becomes its symmetric part; one that is
# further from symmetric is an error: reading half of it would answer for
# another matrix.
check_symmetric <- function(x, arg, call) {
  check_matrix(x, arg, call)
  check_items(as_double(x), arg, call, symmetric = TRUE)
}

# The non-finite and asymmetric items of a checked set (a matrix, an array
# or a list of matrices of one order, in double storage), raised naming the
# item; matrices symmetric only to rounding replaced by their symmetric
# parts.
check_items <- function(x, arg, call, symmetric) {
  found <- inspect_set_cpp(x, symmetric)
  if (found[[1L]] > 0L) {
    abort_argument(sprintf("`%s` must not contain NA, NaN or infinite values.",
                           item_label(x, arg, found[[1L]])), call)
  }
  if (found[[2L]] > 0L) {
    abort_argument(sprintf(paste(
      "`%s` must be symmetric: it differs from its transpose beyond rounding",
      "(100 * .Machine$double.eps times its largest entry)."),
      item_label(x, arg, found[[2L]])), call)
  }
  if (found[[3L]] == 0L) return(x)
  if (is.list(x)) lapply(x, symmetric_part_cpp) else symmetric_part_cpp(x)
}

# How an error names item i of a set given as argument `arg`.
item_label <- function(x, arg, i) {
  if (is.matrix(x)) return(arg)
  if (is.list(x)) sprintf("%s[[%d]]", arg, i) else sprintf("%s[, , %d]", arg, i)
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
  if (square && nrow(x) == 0L) {
    return("`%s` must be at least 1 x 1, not 0 x 0.")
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

# A whole number from min to max, at most the largest integer: a whole
# number past that is told the range it left.
check_whole_number <- function(x, arg, call, min, max = .Machine$integer.max) {
  if (!is_count(x, min) || x > max) {
    range <- if (max < .Machine$integer.max || is_whole_number(x) && x > max) {
      sprintf("from %d to %d", min, max)
    } else {
      sprintf("of at least %d", min)
    }
    abort_argument(sprintf("`%s` must be a single whole number %s.", arg, range),
                   call)
  }
  invisible(as.integer(x))
}

check_coords <- function(coords, arg, n, call) {
  check_numeric_vector(coords, arg, call)
  expected <- n * (n + 1) / 2
  if (length(coords) != expected) {
    abort_argument(sprintf(
      "`%s` must have length n(n + 1)/2 = %.0f for n = %d, not %.0f.",
      arg, expected, n, as.double(length(coords))), call)
  }
  invisible(coords)
}

# A batch of square matrices of one order: an n x n x N array, or a list of
# n x n matrices. `order`, when given, is the order they must have, fixed by
# the argument `order_arg`. Returned with double storage, as the core reads
# it; points (symmetric = TRUE) must be symmetric (see check_symmetric()).
check_batch <- function(x, arg, call, order = NULL, order_arg = NULL,
                        symmetric = TRUE) {
  if (is.list(x) && !is.data.frame(x)) {
    x <- check_matrix_list(x, arg, call, order, order_arg)
    return(check_items(x, arg, call, symmetric))
  }
  d <- dim(x)
  if (is.matrix(x)) {
    # what a model learns from is a set, even of one
    abort_argument(sprintf(paste(
      "`%s` must be a set of matrices (an n x n x N array or a list of",
      "matrices), not a single matrix: a set of one is array(%s, c(dim(%s), 1))."),
      arg, arg, arg), call)
  }
  if (!is.array(x) || length(d) != 3L || !typeof(x) %in% numeric_types) {
    abort_argument(sprintf(
      "`%s` must be a numeric matrix, an n x n x N array or a list of matrices.",
      arg), call)
  }
  if (d[[1L]] != d[[2L]]) {
    abort_argument(sprintf("`%s` must hold square matrices, not %d x %d.",
                           arg, d[[1L]], d[[2L]]), call)
  }
  check_nonempty_order(d[[1L]], arg, call)
  check_order(d[[1L]], arg, call, order, order_arg)
  check_items(as_double(x), arg, call, symmetric)
}

check_nonempty_order <- function(n, arg, call) {
  if (n == 0L) {
    abort_argument(sprintf(
      "`%s` must hold matrices of at least 1 x 1, not 0 x 0.", arg), call)
  }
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
  if (is_double_matrix_list(x, order)) return(x)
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
    if (dims[[1L]] == dims[[2L]]) check_nonempty_order(order, item(1L), call)
  }
  bad <- which(dims[1L, ] != order | dims[2L, ] != order)
  if (length(bad) > 0L) {
    i <- bad[[1L]]
    abort_argument(sprintf("`%s` must be a %d x %d matrix like `%s`, not %d x %d.",
                           item(i), order, order, order_arg, dims[1L, i],
                           dims[2L, i]), call)
  }
  if (!all(vapply(x, is.double, logical(1)))) x <- lapply(x, as_double)
  x
}

# The common case of a list of matrices, tested without an R call per item:
# double matrices, all of the given order (else of the first one's, at least
# 1 x 1). Anything else goes through the item by item diagnosis.
is_double_matrix_list <- function(x, order) {
  dims <- lapply(x, dim)
  if (!all(lengths(dims) == 2L)) return(FALSE)
  dims <- unlist(dims, use.names = FALSE)
  order <- order %||% dims[[1L]]
  order > 0L && all(dims == order) && all(vapply(x, is.double, NA))
}

# One matrix or a batch of them, each of the given order when it is known:
# points (symmetric = TRUE) or tangent vectors, of which only the symmetric
# part counts.
check_operand <- function(x, arg, call, order = NULL, order_arg = NULL,
                          symmetric = TRUE) {
  if (is.matrix(x)) {
    check_matrix(x, arg, call)
    if (!is.null(order) && dim(x)[[1L]] != order) {
      abort_argument(sprintf("`%s` must have the same dimensions as `%s` (%d x %d).",
                             arg, order_arg, order, order), call)
    }
    x <- as_double(x)
    return(if (symmetric) check_items(x, arg, call, TRUE) else x)
  }
  check_batch(x, arg, call, order, order_arg, symmetric)
}

# The number of matrices in an operand.
operand_size <- function(x) {
  if (is.matrix(x)) return(1L)
  if (is.list(x)) return(length(x))
  dim(x)[[3L]]
}

# Names of the matrices of a batch: a list's names or an array's third
# dimnames (a single matrix has none).
operand_labels <- function(x) {
  if (is.matrix(x)) return(NULL)
  if (is.list(x)) return(names(x))
  dimnames(x)[[3L]]
}

# The base point of an operation: one symmetric square matrix.
check_base <- function(sigma, call, arg = "sigma") {
  check_symmetric(sigma, arg, call)
}

# A matrix the core accepts as a point (positive definite, with a Cholesky
# factorisation that keeps its digits), or an error of class
# "velmora_numerical_error" naming it; a set is tested item by item.
check_positive_definite <- function(x, arg, call) {
  run_core(check_points_cpp(x), arg, list(x), call)
  invisible(x)
}

# Arguments a function does not take, passed through `...` of a method.
check_dots_empty <- function(call, ...) {
  if (...length() == 0L) return(invisible())
  given <- names(list(...))
  given <- if (is.null(given)) rep("", ...length()) else given
  shown <- ifelse(nzchar(given), paste0("`", given, "`"), "an unnamed argument")
  abort_argument(sprintf("Unknown argument%s: %s.",
                         if (length(shown) > 1L) "s" else "",
                         paste(shown, collapse = ", ")), call)
}

# Every core this process may run on, counted once per session.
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

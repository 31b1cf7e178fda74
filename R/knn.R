#' k nearest neighbours classifier
#'
#' Keeps the training matrices and classifies a new matrix by a vote of its
#' `k` nearest training matrices under the metric's distance. The distances
#' of all new matrices to all training ones are computed in one batch call of
#' [spd_dist()].
#'
#' @section Ties: Ties are broken deterministically. Training matrices at
#'   equal distance are ordered by their position in the training set, so the
#'   `k` nearest are always the same. Classes with equal votes are ordered by
#'   their nearest member among the `k` neighbours: the predicted class is
#'   the tied class whose member is closest (first in the training set at
#'   equal distance). Probabilities are the fractions of the `k` votes, so
#'   tied classes have equal probabilities.
#'
#' @param x The training matrices: an `n x n x N` array or a list of SPD
#'   matrices.
#' @param y Their classes: a factor, or a vector turned into one, with one
#'   entry per matrix and at least two classes.
#' @param k The number of neighbours, from 1 to the number of training
#'   matrices.
#' @param object A fitted `"spd_knn"` object.
#' @param newdata Matrices to classify, of the order of the training ones: a
#'   matrix, an array or a list.
#' @param type `"class"` (a factor) or `"prob"` (a matrix of the fractions of
#'   the votes, one column per class).
#' @param ... Not used.
#' @inheritParams spd_log
#' @return `spd_knn()`: an object of class `"spd_knn"`, a list with the
#'   training matrices `x`, their classes `y`, `k`, the `metric` and the
#'   `call`. `predict()`: see `type`.
#' @section Errors: Labels of the wrong length or with fewer than two
#'   classes, a `k` out of range and `newdata` of another order raise errors
#'   of class `"velmora_argument_error"` naming the argument.
#' @seealso [spd_mdm()], [spd_kernel()].
#' @examples
#' set.seed(1)
#' a <- crossprod(matrix(rnorm(12), 4, 3)) + diag(3)
#' b <- crossprod(matrix(rnorm(12), 4, 3)) + diag(3)
#' x <- c(lapply(1:10, function(i) rWishart(1, 30, a)[, , 1] / 30),
#'        lapply(1:10, function(i) rWishart(1, 30, b)[, , 1] / 30))
#' y <- rep(c("a", "b"), each = 10)
#' fit <- spd_knn(x, y, k = 3)
#' fit
#' table(predicted = predict(fit, x), true = y)
#' predict(fit, x[c(1, 20)], type = "prob")
#' @export
spd_knn <- function(x, y, k = 5,
                    metric = c("affine_invariant", "log_euclidean",
                               "bures_wasserstein", "log_cholesky"),
                    threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  x <- check_batch(x, "x", call)
  y <- check_labels(y, operand_size(x), call)
  k <- check_whole_number(k, "k", call, 1L, length(y))
  threads <- check_threads(threads, call)
  check_positive_definite(x, "x", call)
  structure(list(x = x, y = y, k = k, metric = metric_names[[m + 1L]],
                 call = call), class = "spd_knn")
}

#' @rdname spd_knn
#' @export
print.spd_knn <- function(x, ...) {
  cat(sprintf("%d nearest neighbours classifier (%s metric)\n", x$k, x$metric))
  n <- operand_order(x$x)
  cat(sprintf("%d training %d x %d matrices of %d classes: %s\n",
              length(x$y), n, n, nlevels(x$y),
              paste(levels(x$y), collapse = ", ")))
  invisible(x)
}

#' @rdname spd_knn
#' @export
predict.spd_knn <- function(object, newdata, type = c("class", "prob"),
                            threads = NULL, ...) {
  call <- sys.call()
  check_dots_empty(call, ...)
  type <- check_choice(type, c("class", "prob"), "type", call)
  if (missing(newdata)) abort_argument("`newdata` must be given.", call)
  newdata <- check_newdata(newdata, operand_order(object$x), call)
  threads <- check_threads(threads, call)
  d <- distances(metric_index(object$metric, call), as_set(newdata), object$x,
                 threads, call, c("newdata", "object$x"))
  votes <- neighbour_votes(d, object$y, object$k)
  if (type == "prob") return(votes$counts / object$k)
  stats::setNames(
    factor(levels(object$y)[max.col(votes$score, ties.method = "first")],
           levels = levels(object$y)),
    rownames(d))
}

# The votes of the k nearest training matrices, one row per new matrix and
# one column per class (`counts`), and a `score` that separates classes tied
# in votes by their first place among the neighbours: each count plus a
# fraction below one, larger the nearer the class's first neighbour.
# order() is stable, so training matrices at equal distance stay in training
# order.
neighbour_votes <- function(d, y, k) {
  classes <- levels(y)
  n <- nrow(d)
  if (n == 0L) {
    counts <- matrix(0, 0L, length(classes), dimnames = list(NULL, classes))
    return(list(counts = counts, score = counts))
  }
  nearest <- matrix(t(apply(d, 1L, order)), n)[, seq_len(k), drop = FALSE]
  labels <- matrix(as.integer(y)[nearest], n)
  counts <- matrix(tabulate(rep(seq_len(n), k) + n * (labels - 1L),
                            n * length(classes)),
                   n, dimnames = list(rownames(d), classes))
  first <- matrix(k + 1, n, length(classes))
  # the last assignment to a cell wins: go from the k-th neighbour to the first
  for (j in rev(seq_len(k))) first[cbind(seq_len(n), labels[, j])] <- j
  list(counts = counts, score = counts + (k + 1 - first) / (k + 1))
}

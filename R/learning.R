#' Minimum distance to mean classifier
#'
#' Fits one mean per class ([spd_mean()] under the chosen metric) and
#' classifies a matrix by its nearest class mean (Barachant et al. 2012).
#'
#' @section Probabilities: `type = "prob"` gives the softmax of minus the
#'   squared distances to the class means, \eqn{p_k \propto \exp(-d_k^2)}{p_k
#'   proportional to exp(-d_k^2)}. It is a monotone score that orders the
#'   classes like the distances do, not a calibrated probability: its scale
#'   is that of the distances, which depends on the metric, on the order of
#'   the matrices and on the units of the data. `type = "calibrated"` divides
#'   the squared distances by a temperature \eqn{T}{T},
#'   \eqn{p_k \propto \exp(-d_k^2 / T)}{p_k proportional to exp(-d_k^2 / T)},
#'   with \eqn{T}{T} (the fitted object's `temperature`) the maximum-likelihood
#'   estimate on the training matrices' distances to the class means. Those
#'   means were fitted on the same matrices, so the training distances are
#'   somewhat smaller than new ones and \eqn{T}{T} tends to be too small: the
#'   calibrated probabilities are still somewhat overconfident. When the
#'   class means separate the training matrices perfectly, the likelihood
#'   has no maximum (it grows as \eqn{T}{T} shrinks), and \eqn{T}{T} is the
#'   lower end of the search, \eqn{e^{-12}}{exp(-12)} times the median
#'   squared distance: the probabilities are then all near 0 or 1.
#'
#' @param x The training matrices: an `n x n x N` array or a list of SPD
#'   matrices.
#' @param y Their classes: a factor, or a vector turned into one, with one
#'   entry per matrix and at least two classes.
#' @param weights `NULL`, or one non-negative weight per matrix, used within
#'   each class's mean.
#' @param object A fitted `"spd_mdm"` object.
#' @param newdata Matrices to classify, of the order of the training ones: a
#'   matrix, an array or a list.
#' @param type `"class"` (a factor), `"distance"` (a matrix of distances to
#'   the class means, one column per class), `"prob"` (a matrix of the
#'   softmax of minus the squared distances) or `"calibrated"` (the same with
#'   the fitted temperature); see the section "Probabilities".
#' @param ... Not used.
#' @inheritParams spd_log
#' @return `spd_mdm()`: an object of class `"spd_mdm"`, a list with the class
#'   `means` (an `n x n x K` array named by class), the `classes`, the
#'   `metric`, the `temperature` and the `call`. `predict()`: see `type`.
#' @section Errors: Labels of the wrong length or with fewer than two classes,
#'   and `newdata` of another order, raise errors of class
#'   `"velmora_argument_error"` naming the argument.
#' @references
#' Barachant A, Bonnet S, Congedo M, Jutten C (2012). Multiclass
#' brain-computer interface classification by Riemannian geometry. *IEEE
#' Transactions on Biomedical Engineering*, 59(4), 920-928.
#' @seealso [spd_tangent_space()] for features for other classifiers.
#' @examples
#' set.seed(1)
#' a <- crossprod(matrix(rnorm(12), 4, 3)) + diag(3)
#' b <- crossprod(matrix(rnorm(12), 4, 3)) + diag(3)
#' x <- c(lapply(1:10, function(i) rWishart(1, 30, a)[, , 1] / 30),
#'        lapply(1:10, function(i) rWishart(1, 30, b)[, , 1] / 30))
#' y <- rep(c("a", "b"), each = 10)
#' fit <- spd_mdm(x, y)
#' fit
#' table(predicted = predict(fit, x), true = y)
#' predict(fit, x[1:3], type = "prob")
#' predict(fit, x[1:3], type = "calibrated")
#' @export
spd_mdm <- function(x, y, metric = c("affine_invariant", "log_euclidean",
                                     "bures_wasserstein", "log_cholesky"),
                    weights = NULL, threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  metric <- metric_names[[m + 1L]]
  x <- check_batch(x, "x", call)
  y <- check_labels(y, operand_size(x), call)
  weights <- if (is.null(weights)) NULL else check_weights(weights, length(y), call)
  threads <- check_threads(threads, call)
  if (!is.null(weights)) {
    # each class mean needs a positive weight of its own
    weighted <- vapply(levels(y), function(k) any(weights[y == k] > 0), logical(1))
    if (!all(weighted)) {
      abort_argument(sprintf(
        "`weights` must not all be zero within a class: those of class \"%s\" are.",
        levels(y)[!weighted][[1L]]), call)
    }
  }
  # each matrix tested here, where a failure names its place in x, not in
  # its class
  check_positive_definite(x, "x", call)
  means <- lapply(levels(y), function(class) {
    members <- which(y == class)
    w <- if (is.null(weights)) NULL else weights[members]
    plain_matrix(spd_mean(subset_set(x, members), metric, weights = w,
                          threads = threads))
  })
  means <- as_array(stats::setNames(means, levels(y)))
  d <- distances(m, x, means, threads, call, c("x", "means"))
  structure(list(means = means, classes = levels(y), metric = metric,
                 temperature = fit_temperature(d^2, y, weights), call = call),
            class = "spd_mdm")
}

# The temperature T > 0 that maximises the (weighted) log-likelihood of the
# training labels under p_k = softmax(-d_k^2 / T), found on log T: the
# log-likelihood is smooth and, for the usual data, unimodal in log T.
fit_temperature <- function(d2, y, weights) {
  w <- weights %||% rep(1, length(y))
  own <- d2[cbind(seq_along(y), as.integer(y))]
  loss <- function(log_t) {
    s <- -d2 / exp(log_t)
    top <- row_max(s)
    sum(w * (top + log(rowSums(exp(s - top))) + own / exp(log_t)))
  }
  scale <- stats::median(d2[d2 > 0])
  if (!is.finite(scale)) return(1)
  exp(stats::optimize(loss, log(scale) + c(-12, 12))$minimum)
}

# The softmax of -d^2 / temperature, shifted by each row's minimum for
# stability.
softmax_distances <- function(d, temperature) {
  s <- d^2 / temperature
  e <- exp(-(s + row_max(-s)))
  e / rowSums(e)
}

# The largest entry of each row of a numeric matrix, exactly: max.col() finds
# it in compiled code, where apply() would call max() once per row (the
# temperature's optimisation evaluates this some thirty times per fit).
row_max <- function(s) {
  s[cbind(seq_len(nrow(s)), max.col(s, ties.method = "first"))]
}

#' @rdname spd_mdm
#' @export
print.spd_mdm <- function(x, ...) {
  cat(sprintf("Minimum distance to mean classifier (%s metric)\n", x$metric))
  cat(sprintf("%d classes of %d x %d matrices: %s\n", length(x$classes),
              nrow(x$means), ncol(x$means), paste(x$classes, collapse = ", ")))
  invisible(x)
}

#' @rdname spd_mdm
#' @export
predict.spd_mdm <- function(object, newdata,
                            type = c("class", "distance", "prob", "calibrated"),
                            threads = NULL, ...) {
  call <- sys.call()
  check_dots_empty(call, ...)
  type <- check_choice(type, c("class", "distance", "prob", "calibrated"),
                       "type", call)
  if (missing(newdata)) abort_argument("`newdata` must be given.", call)
  newdata <- check_newdata(newdata, nrow(object$means), call)
  threads <- check_threads(threads, call)
  m <- metric_index(object$metric, call)
  d <- distances(m, as_set(newdata), object$means, threads, call,
                 c("newdata", "object$means"))
  colnames(d) <- object$classes
  switch(type,
         distance = d,
         class = stats::setNames(
           factor(object$classes[max.col(-d, ties.method = "first")],
                  levels = object$classes),
           rownames(d)),
         prob = softmax_distances(d, 1),
         calibrated = softmax_distances(d, object$temperature))
}

#' Tangent-space features for models
#'
#' Fits the map of SPD matrices to the tangent space at a reference (by
#' default the mean of the training matrices) and gives the isometric
#' coordinates of new matrices there, as a matrix with named columns, ready
#' for [stats::glm()], glmnet or [stats::prcomp()]. Training and test data
#' are always mapped at the same, training, reference.
#'
#' @param x The training matrices: an `n x n x N` array or a list.
#' @param reference The point of tangency; by default `spd_mean(x, metric)`.
#' @param object A fitted `"spd_tangent_space"` object.
#' @param newdata Matrices to map, of the order of the training ones.
#' @param ... Not used.
#' @inheritParams spd_log
#' @return `spd_tangent_space()`: an object of class `"spd_tangent_space"`,
#'   a list with the `reference`, the `metric`, the coordinate names
#'   (`names`) and the `call`. `predict()`: the coordinates, one row per
#'   matrix of `newdata`, as [spd_tangent()] gives them.
#' @section Errors: `newdata` of another order raises an error of class
#'   `"velmora_argument_error"`.
#' @examples
#' set.seed(1)
#' x <- replicate(40, crossprod(matrix(rnorm(60), 20, 3)) / 20)
#' map <- spd_tangent_space(x[, , 1:30])
#' features <- predict(map, x[, , 31:40])
#' head(features)
#' @export
spd_tangent_space <- function(x, metric = c("affine_invariant", "log_euclidean",
                                            "bures_wasserstein", "log_cholesky"),
                              reference = NULL, threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  metric <- metric_names[[m + 1L]]
  x <- check_batch(x, "x", call)
  if (operand_size(x) < 1L) abort_argument("`x` must hold at least one matrix.", call)
  threads <- check_threads(threads, call)
  reference <- reference_of_set(x, reference, metric, threads, call)
  structure(list(reference = reference, metric = metric,
                 names = coordinate_names(reference), call = call),
            class = "spd_tangent_space")
}

#' @rdname spd_tangent_space
#' @export
print.spd_tangent_space <- function(x, ...) {
  cat(sprintf("Tangent space of %d x %d SPD matrices at a reference (%s metric):\n",
              nrow(x$reference), ncol(x$reference), x$metric))
  cat(sprintf("%d coordinates: %s%s\n", length(x$names),
              paste(utils::head(x$names, 6L), collapse = ", "),
              if (length(x$names) > 6L) ", ..." else ""))
  invisible(x)
}

#' @rdname spd_tangent_space
#' @export
predict.spd_tangent_space <- function(object, newdata, threads = NULL, ...) {
  call <- sys.call()
  check_dots_empty(call, ...)
  if (missing(newdata)) abort_argument("`newdata` must be given.", call)
  newdata <- check_newdata(newdata, nrow(object$reference), call)
  tangent_coordinates(metric_index(object$metric, call), newdata,
                      object$reference, check_threads(threads, call), call,
                      c("object$reference", "newdata"))
}

#' Re-centring sets of SPD matrices at the identity
#'
#' Moves a set so that its mean is the identity (Zanini et al. 2018), the
#' usual alignment of sessions or subjects before their data are pooled.
#' Under the affine-invariant metric each matrix \eqn{X}{X} becomes \eqn{W X
#' W}{W X W} with \eqn{W}{W} = `reference`\eqn{^{-1/2}}{^(-1/2)}, which keeps
#' every distance within the set. Under the other metrics each matrix's tangent
#' vector at the reference is carried to the identity by parallel transport:
#' \eqn{\mathrm{Exp}_I(P_{R \to I}\, \mathrm{Log}_R X)}{Exp_I(P_(R->I)
#' Log_R(X))}. With `group`, each group is re-centred at its own mean.
#'
#' Bures-Wasserstein distances grow with the square root of the data's
#' scale, and the exponential at the identity reaches only the tangent
#' vectors \eqn{V}{V} with \eqn{I + V}{I + V} positive definite: a set far
#' from unit size can spread too far to be re-centred there, and the first
#' matrix whose transported vector lies beyond is named in an error of
#' class `"velmora_numerical_error"`.
#'
#' @param x An `n x n x N` array or a list of SPD matrices.
#' @param reference The point moved to the identity; by default the mean of
#'   `x` (of each group). Not allowed together with `group`.
#' @param group `NULL`, or one label per matrix: each group is re-centred
#'   at its own mean.
#' @inheritParams spd_log
#' @return An `n x n x N` array in the order of `x`, with attribute
#'   `reference`: the matrix moved to the identity, or a list of them named
#'   by group.
#' @references
#' Zanini P, Congedo M, Jutten C, Said S, Berthoumieu Y (2018). Transfer
#' learning: a Riemannian geometry framework with applications to
#' brain-computer interfaces. *IEEE Transactions on Biomedical
#' Engineering*, 65(5), 1107-1116.
#' @examples
#' set.seed(1)
#' x <- replicate(20, crossprod(matrix(rnorm(60), 20, 3)) / 20)
#' subject <- rep(1:2, each = 10)
#' x[, , subject == 2] <- 3 * x[, , subject == 2]
#' centred <- spd_recenter(x, group = subject)
#' spd_mean(centred[, , subject == 1])
#' @export
spd_recenter <- function(x, reference = NULL,
                         metric = c("affine_invariant", "log_euclidean",
                                    "bures_wasserstein", "log_cholesky"),
                         group = NULL, threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  metric <- metric_names[[m + 1L]]
  x <- check_batch(x, "x", call)
  check_positive_definite(x, "x", call)
  count <- operand_size(x)
  threads <- check_threads(threads, call)
  if (!is.null(reference) && !is.null(group)) {
    abort_argument("`reference` and `group` cannot both be given.", call)
  }
  if (!is.null(reference)) {
    reference <- check_reference(reference, call)
    check_order_of_set(x, "x", reference, call)
  } else if (count == 0L) {
    abort_argument(paste("`x` must hold at least one matrix when no",
                         "`reference` is given."), call)
  }
  groups <- if (is.null(group)) {
    factor(rep("all", count))
  } else {
    check_labels(group, count, call, arg = "group", min_classes = 1L)
  }
  n <- operand_order(x) %||% nrow(reference)
  out <- array(0, c(n, n, count))
  references <- list()
  for (g in levels(groups)) {
    members <- which(groups == g)
    part <- subset_set(x, members)
    r <- reference %||% plain_matrix(spd_mean(part, metric, threads = threads))
    moved <- recenter_at(m, part, members, r, threads)
    out[, , members] <- run_core(moved, c("reference", "x", "x"),
                                 list(r, x, x), call)
    references[[g]] <- r
  }
  dimnames(out) <- c(first_dimnames(x) %||% list(NULL, NULL),
                     list(operand_labels(x)))
  if (all(vapply(dimnames(out), is.null, logical(1)))) dimnames(out) <- NULL
  attr(out, "reference") <- if (is.null(group)) {
    reference %||% references[[1L]]
  } else {
    references
  }
  out
}

# x moved so that reference goes to the identity: each matrix's tangent
# vector at the reference carried to the identity by parallel transport. The
# affine-invariant transport to the identity is the congruence by
# reference^-1/2, which applied to X itself is already the answer (no
# logarithm or exponential). A failure names the matrix's index in the
# whole set, `members`.
recenter_at <- function(m, x, members, reference, threads) {
  identity <- diag(nrow(reference))
  core <- function(out) {
    if (is.character(out) && as.integer(out[[3L]]) >= 0L) {
      out[[3L]] <- as.character(members[[as.integer(out[[3L]]) + 1L]] - 1L)
    }
    out
  }
  transport <- function(v) {
    core(.Call(`_velmora_geometry_transport_cpp`, m, reference, identity, v,
               threads, progress_for(v)))
  }
  if (m == 0L) return(transport(x))
  v <- core(.Call(`_velmora_geometry_log_cpp`, m, reference, x, threads,
                  progress_for(x)))
  if (is.character(v)) return(v)
  moved <- transport(v)
  if (is.character(moved)) return(moved)
  if (m == 2L) {
    beyond <- beyond_identity_bw(moved, identity)
    if (!is.null(beyond)) return(core(beyond))
  }
  core(.Call(`_velmora_geometry_exp_cpp`, m, identity, moved, threads,
             progress_for(moved)))
}

# Under the Bures-Wasserstein metric Exp_I(V) = (I + V)^2 is the point whose
# logarithm at I is V only where I + V is positive definite: beyond, the
# curve (I + tV)^2 has passed the boundary of the SPD matrices, and the
# re-centred set would not have its mean at I. Distances of this metric
# grow with the square root of the data's scale, so a set far from unit
# size can spread too far for the identity. A failure for the first such
# matrix of v (transported tangent vectors), or NULL.
beyond_identity_bw <- function(v, identity) {
  found <- check_points_cpp(v + as.vector(identity))
  if (is.null(found)) return(NULL)
  c(paste("{arg} cannot be re-centred under the Bures-Wasserstein metric:",
          "carried to the identity, its tangent vector V has I + V not",
          "positive definite, beyond the exponential's reach (the set spreads",
          "too far for the identity at this scale)"), "1", found[[3L]])
}

# Class labels: a factor with one entry per matrix and enough classes.
check_labels <- function(y, count, call, arg = "y", min_classes = 2L) {
  if (!is.null(y) && !is.atomic(y)) {
    abort_argument(sprintf(paste(
      "`%s` must be an atomic vector of labels (a factor, character, numeric",
      "or logical vector), not %s."), arg, class(y)[[1L]]), call)
  }
  if (length(y) != count) {
    abort_argument(sprintf("`%s` must have one label per matrix (%d), not %d.",
                           arg, count, length(y)), call)
  }
  if (anyNA(y)) abort_argument(sprintf("`%s` must not contain NA.", arg), call)
  y <- droplevels(as.factor(y))
  if (nlevels(y) < min_classes) {
    abort_argument(sprintf("`%s` must have at least %d classes, not %d.",
                           arg, min_classes, nlevels(y)), call)
  }
  y
}

# Matrices for a fitted model: one or a set, of the training order.
check_newdata <- function(newdata, order, call) {
  newdata <- check_operand(newdata, "newdata", call)
  n <- operand_order(newdata)
  if (!is.null(n) && n != order) {
    abort_argument(sprintf(
      "`newdata` must hold %d x %d matrices like the training data, not %d x %d.",
      order, order, n, n), call)
  }
  newdata
}

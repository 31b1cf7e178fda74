#' The Riemannian potato: flagging outlying SPD matrices
#'
#' Learns a robust reference of a set of SPD matrices and flags the matrices
#' whose distance to it is too far out (Barachant et al. 2013), for the
#' rejection of artifacts in covariance matrices of signals. The distances
#' \eqn{d_i = d(R, X_i)}{d_i = d(R, X_i)} to the reference \eqn{R}{R} are
#' scored on the log scale, \eqn{z_i = (\log d_i - \mu) / \sigma}{z_i =
#' (log(d_i) - mu) / sigma}, where they are closer to Gaussian (Barthelemy et
#' al. 2019); a matrix is clean when \eqn{z_i <}{z_i <} `threshold`.
#'
#' `spd_potato()` fits by iterative rejection: \eqn{R}{R} is the mean
#' ([spd_mean()]) of the matrices still deemed clean, \eqn{\mu}{mu} and
#' \eqn{\sigma}{sigma} the mean and standard deviation of their
#' log-distances; the matrices are scored again and the clean set renewed
#' until it no longer changes (or `max_iter` passes).
#'
#' `update()` adapts the potato online, one matrix of `newdata` at a time, in
#' order: each matrix is scored against the current potato, and only a clean
#' one moves it. With `forget = NULL` the reference takes the geodesic step
#' of \eqn{1/(m+1)}{1/(m+1)} towards it (\eqn{m}{m} the number of clean
#' matrices so far: the running mean, equal to the batch mean under the flat
#' log-Euclidean and log-Cholesky metrics) and \eqn{\mu}{mu},
#' \eqn{\sigma^2}{sigma^2} become the running mean and variance of the
#' log-distances (Welford's updates). With `forget` = \eqn{\alpha}{alpha} in
#' (0, 1), the step is \eqn{\alpha}{alpha} and the log-distance moments are
#' exponentially weighted with the same rate, so that the potato follows
#' slow drifts and forgets the distant past.
#'
#' @param x The matrices to learn from: an `n x n x N` array or a list of at
#'   least three SPD matrices.
#' @param threshold The z-score above which a matrix is an outlier, a
#'   positive number.
#' @param max_iter The maximum number of rejection passes, a whole number of
#'   at least 1.
#' @param object A fitted `"spd_potato"` object.
#' @param newdata Matrices of the training order: a matrix, an array or a
#'   list.
#' @param type `"clean"` (a logical vector, `TRUE` for clean matrices),
#'   `"z"` (the z-scores) or `"prob"` (the probability that a clean matrix
#'   lies at least this far out under the fitted normal law of the
#'   log-distances, \eqn{1 - \Phi(z)}{1 - Phi(z)}).
#' @param forget `NULL` for running means, or the rate of exponential
#'   forgetting, a number in (0, 1).
#' @param ... Not used.
#' @inheritParams spd_log
#' @return `spd_potato()` and `update()`: an object of class
#'   `"spd_potato"`, a list with the `reference`, `mu`, `sigma`, `threshold`,
#'   `count` (the number of clean matrices it has learnt from), `metric`,
#'   `clean` (for `spd_potato()`, whether each matrix of `x` is clean; for
#'   `update()`, whether each matrix of `newdata` was judged clean when it
#'   came) and `call`. `predict()`: see `type`.
#' @section Errors: Fewer than three matrices, `newdata` of another order,
#'   and a `threshold` or `forget` out of range raise errors of class
#'   `"velmora_argument_error"` naming the argument.
#' @references
#' Barachant A, Andreev A, Congedo M (2013). The Riemannian potato: an
#' automatic and adaptive artifact detection method for online experiments
#' using Riemannian geometry. *TOBI Workshop IV*, 19-20.
#'
#' Barthelemy Q, Mayaud L, Ojeda D, Congedo M (2019). The Riemannian potato
#' field: a tool for online signal quality index of EEG. *IEEE Transactions
#' on Neural Systems and Rehabilitation Engineering*, 27(2), 244-255.
#' @examples
#' set.seed(1)
#' x <- spd_random(60, diag(3), sd = 0.2)
#' x[, , 5] <- 20 * x[, , 5] # an artifact
#' pot <- spd_potato(x)
#' pot
#' which(!pot$clean)
#' predict(pot, x[, , 1:6], type = "z")
#' pot <- update(pot, spd_random(10, diag(3), sd = 0.2), forget = 0.05)
#' pot$count
#' @export
spd_potato <- function(x, metric = c("affine_invariant", "log_euclidean",
                                     "bures_wasserstein", "log_cholesky"),
                       threshold = 3, max_iter = 10, threads = NULL) {
  call <- sys.call()
  metric <- metric_names[[metric_index(metric, call) + 1L]]
  x <- check_batch(x, "x", call)
  check_positive_definite(x, "x", call)
  if (operand_size(x) < 3L) {
    abort_argument(sprintf("`x` must hold at least three matrices, not %d.",
                           operand_size(x)), call)
  }
  check_positive_number(threshold, "threshold", call)
  max_iter <- check_whole_number(max_iter, "max_iter", call, min = 1)
  threads <- check_threads(threads, call)
  clean <- rep(TRUE, operand_size(x))
  for (i in seq_len(max_iter)) {
    learnt_from <- clean
    fit <- potato_pass(x, clean, metric, threads, call)
    renewed <- fit$z < threshold
    # at least three clean matrices keep the spread defined
    if (identical(renewed, clean) || sum(renewed) < 3L) break
    clean <- renewed
  }
  structure(list(reference = fit$reference, mu = fit$mu, sigma = fit$sigma,
                 threshold = threshold, count = sum(learnt_from), metric = metric,
                 clean = stats::setNames(fit$z < threshold,
                                         operand_labels(x)),
                 call = call),
            class = "spd_potato")
}

# The reference and the log-distance moments of the clean matrices, and
# the z-scores of all.
potato_pass <- function(x, clean, metric, threads, call) {
  reference <- plain_matrix(spd_mean(subset_set(x, which(clean)), metric,
                                     threads = threads))
  l <- log_distance(spd_dist(x, reference, metric, threads = threads))
  mu <- mean(l[clean])
  sigma <- stats::sd(l[clean])
  if (!(sigma > 0)) {
    abort_argument(paste(
      "`x` has no spread: its (clean) matrices are all at the same distance",
      "from their mean, so their z-scores are undefined."), call)
  }
  list(reference = reference, mu = mu, sigma = sigma, z = (l - mu) / sigma)
}

# Logarithms of distances, floored so that a matrix at the reference has a
# finite score.
log_distance <- function(d) log(pmax(d, sqrt(.Machine$double.eps)))

#' @rdname spd_potato
#' @export
print.spd_potato <- function(x, ...) {
  n <- nrow(x$reference)
  cat(sprintf("Riemannian potato of %d x %d matrices (%s metric)\n", n, n,
              x$metric))
  cat(sprintf("Log-distances: mean %.4g, sd %.4g; threshold z < %g\n", x$mu,
              x$sigma, x$threshold))
  cat(sprintf("Learnt from %d clean matrices\n", x$count))
  invisible(x)
}

#' @rdname spd_potato
#' @export
predict.spd_potato <- function(object, newdata, type = c("clean", "z", "prob"),
                               threads = NULL, ...) {
  call <- sys.call()
  check_dots_empty(call, ...)
  type <- check_choice(type, c("clean", "z", "prob"), "type", call)
  if (missing(newdata)) abort_argument("`newdata` must be given.", call)
  newdata <- check_newdata(newdata, nrow(object$reference), call)
  d <- distances(metric_index(object$metric, call), as_set(newdata),
                 object$reference, check_threads(threads, call), call,
                 c("newdata", "object$reference"))
  z <- (log_distance(d) - object$mu) / object$sigma
  names(z) <- operand_labels(newdata)
  switch(type,
         clean = z < object$threshold,
         z = z,
         prob = stats::pnorm(z, lower.tail = FALSE))
}

#' @rdname spd_potato
#' @importFrom stats update
#' @export
update.spd_potato <- function(object, newdata, forget = NULL, threads = NULL,
                              ...) {
  call <- sys.call()
  check_dots_empty(call, ...)
  if (missing(newdata)) abort_argument("`newdata` must be given.", call)
  newdata <- check_newdata(newdata, nrow(object$reference), call)
  # checked as given, so that an error names a list's item as newdata[[i]]
  check_positive_definite(newdata, "newdata", call)
  newdata <- as_array(newdata, nrow(object$reference))
  check_forget(forget, call)
  threads <- check_threads(threads, call)
  count <- operand_size(newdata)
  clean <- logical(count)
  state <- object
  state$variance <- object$sigma^2
  # Online by nature: each matrix is judged by the potato its predecessors
  # left, so the matrices are taken one at a time.
  for (i in seq_len(count)) {
    step <- potato_step(state, subset_set(newdata, i), forget, threads)
    state <- step$state
    clean[[i]] <- step$clean
  }
  state$sigma <- sqrt(state$variance)
  state$variance <- NULL
  state$clean <- stats::setNames(clean, operand_labels(newdata))
  state$call <- call
  state
}

# One matrix (a set of one) scored against the potato and, when clean,
# taken into it.
potato_step <- function(state, x, forget, threads) {
  l <- log_distance(spd_dist(x, state$reference, state$metric,
                             threads = threads))
  clean <- (l - state$mu) / sqrt(state$variance) < state$threshold
  if (!clean) return(list(state = state, clean = FALSE))
  m <- state$count
  rate <- forget %||% (1 / (m + 1))
  n <- nrow(state$reference)
  state$reference <- matrix(spd_geodesic(state$reference, array_item(x, 1L),
                                         rate, state$metric), n, n)
  delta <- l - state$mu
  state$mu <- state$mu + rate * delta
  state$variance <- if (is.null(forget)) {
    # Welford: the unbiased variance of m + 1 values from that of m
    ((m - 1) * state$variance + delta * (l - state$mu)) / m
  } else {
    (1 - rate) * (state$variance + rate * delta^2)
  }
  state$count <- m + 1L
  list(state = state, clean = TRUE)
}

# A rate in [0, 1] other than its ends (the only whole numbers there).
check_forget <- function(forget, call) {
  if (!is.null(forget) && !(is_number_in(forget, 0, 1) && forget %% 1 != 0)) {
    abort_argument("`forget` must be NULL or a single number in (0, 1).", call)
  }
}

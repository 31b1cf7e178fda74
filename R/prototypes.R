#' Class-average responses to stack onto trials
#'
#' The prototypes of the event-related covariance of Barachant and Congedo
#' (2014): the average trial of each class, side by side, a
#' `samples x (classes * channels)` matrix \eqn{P = [\bar X_1, \dots,
#' \bar X_K]}{P = [Xbar_1, ..., Xbar_K]}. `spd_covariance(x, prototypes = fit)`
#' and `predict(fit, x)` then estimate the covariance of every \eqn{[P,
#' X_i]}{[P, X_i]}.
#'
#' @param x Training trials: a `samples x channels x trials` array or a list
#'   of `samples x channels` matrices of the same size; for `print()`, an
#'   `spd_prototypes` object.
#' @param y One class label per trial.
#' @param object An `spd_prototypes` object.
#' @param newdata Trials as `x` of [spd_covariance()].
#' @param estimator,lags,rank For `predict()`, as in [spd_covariance()].
#' @param ... For `predict()`, the estimator's options, as in
#'   [spd_covariance()].
#' @return An object of class `"spd_prototypes"`: a list with `prototypes`
#'   (the matrix, columns named `<class>:<channel>`), `classes` and
#'   `samples`. `predict()` returns the covariances of `newdata` with the
#'   prototypes stacked on.
#' @references Barachant A, Congedo M (2014). A plug&play P300 BCI using
#'   information geometry. arXiv:1409.0107.
#' @examples
#' set.seed(3)
#' x <- array(rnorm(40 * 3 * 6), c(40, 3, 6))
#' y <- rep(c("target", "other"), 3)
#' fit <- spd_prototypes(x, y)
#' fit
#' dim(predict(fit, x, estimator = "ledoit_wolf"))
#' @export
spd_prototypes <- function(x, y) {
  call <- sys.call()
  trials <- check_trials(x, "x", call)
  labels <- trial_labels(x, "x", length(trials))
  n <- nrow(trials[[1L]])
  bad <- which(vapply(trials, nrow, integer(1)) != n)
  if (length(bad) > 0L) {
    abort_argument(sprintf("%s must have %d samples (rows) like %s, not %d.",
                           labels[[bad[[1L]]]], n, labels[[1L]],
                           nrow(trials[[bad[[1L]]]])), call)
  }
  y <- check_labels(y, length(trials), call, min_classes = 1L)
  means <- lapply(levels(y), function(class) {
    Reduce(`+`, trials[y == class]) / sum(y == class)
  })
  channels <- colnames(trials[[1L]]) %||% paste0("channel", seq_len(ncol(trials[[1L]])))
  prototypes <- do.call(cbind, means)
  dimnames(prototypes) <- list(NULL, paste0(rep(levels(y), each = length(channels)),
                                            ":", channels))
  structure(list(prototypes = prototypes, classes = levels(y), samples = n,
                 call = call), class = "spd_prototypes")
}

#' @rdname spd_prototypes
#' @export
predict.spd_prototypes <- function(object, newdata,
                                   estimator = c("sample", "ledoit_wolf", "oas",
                                                 "tyler", "mcd"),
                                   lags = NULL, rank = NULL, ...) {
  call <- sys.call()
  if (missing(newdata)) abort_argument("`newdata` must be given.", call)
  # The prototypes are compared with the trials channel by channel.
  channels <- ncol(object$prototypes) %/% length(object$classes)
  found <- channel_count(newdata, "newdata", call)
  if (!is.na(found) && found != channels) {
    abort_argument(sprintf(paste(
      "`newdata` must have %d channels (columns), like the trials the",
      "prototypes were learnt from, not %d."), channels, found), call)
  }
  covariances(newdata, "newdata", estimator, lags, object, rank, list(...),
              call)
}

#' @rdname spd_prototypes
#' @export
print.spd_prototypes <- function(x, ...) {
  cat(sprintf("Prototypes of %d classes (%s): %d samples x %d columns\n",
              length(x$classes), paste(x$classes, collapse = ", "), x$samples,
              ncol(x$prototypes)))
  invisible(x)
}

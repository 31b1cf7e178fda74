#' Riemannian Procrustes alignment of domains
#'
#' Aligns sets of SPD matrices recorded in several domains (subjects,
#' sessions) so that a model trained on the others transfers to a target
#' domain (Rodrigues et al. 2019). Up to three steps, in this order:
#' \describe{
#'   \item{`"recenter"`}{each domain is moved so that its mean is the
#'     identity, as [spd_recenter()] does (Zanini et al. 2018). Where every
#'     matrix of a domain is labelled, the mean is class-balanced: each class
#'     weighs the same whatever its size.}
#'   \item{`"stretch"`}{each domain's tangent vectors at the identity are
#'     divided by \eqn{s}{s}, where \eqn{s^2}{s^2} is the (class-balanced)
#'     mean squared distance to the identity, so that this dispersion becomes
#'     1. Under the affine-invariant metric this is the power \eqn{X \mapsto
#'     X^{1/s}}{X -> X^(1/s)}.}
#'   \item{`"rotate"`}{the target's class means \eqn{T_k}{T_k} are rotated
#'     onto the class means \eqn{S_k}{S_k} of the other (source) domains,
#'     pooled: the orthogonal \eqn{U}{U} minimising \eqn{\sum_k w_k d^2(S_k, U
#'     T_k U^T)}{sum_k w_k d^2(S_k, U T_k U^T)} (equal weights over the
#'     classes labelled in both), applied as \eqn{X \mapsto U X U^T}{X -> U
#'     X U^T} to every target matrix. It starts from the better of two
#'     Procrustes solutions on the means' tangent coordinates at the identity
#'     (the polar factor of \eqn{\sum_k \log S_k \log T_k}{sum_k log(S_k)
#'     log(T_k)}, and the alignment of the eigenvectors of \eqn{\sum_k
#'     (\log S_k)^2}{sum_k log(S_k)^2} and \eqn{\sum_k (\log T_k)^2}{sum_k
#'     log(T_k)^2}), refined by Riemannian gradient descent on the orthogonal
#'     group (Cayley retraction, Armijo steps). It needs the labels of the
#'     source matrices and of some target matrices (the others may be `NA`);
#'     without target labels it is skipped, with a message saying so. Only
#'     the affine-invariant and log-Euclidean distances are invariant under
#'     rotations, so only they allow it: with the other metrics the default
#'     `steps` skip it, with a message.}
#' }
#'
#' The affine-invariant distances within a domain are kept by the re-centring
#' and the rotation and scaled by \eqn{1/s}{1/s} by the stretch.
#'
#' @param x The matrices of all domains: an `n x n x N` array or a list of
#'   SPD matrices.
#' @param domain One domain label per matrix; each domain holds at least two
#'   matrices.
#' @param y `NULL`, or one class label per matrix, `NA` where unknown.
#' @param target The domain to align onto the others (one of `domain`).
#' @param steps Some of `"recenter"`, `"stretch"` and `"rotate"`.
#' @param object A fitted `"spd_align"` object.
#' @param newdata Matrices to align, of the training order.
#' @param ... Not used.
#' @inheritParams spd_log
#' @return `spd_align()`: an object of class `"spd_align"`, a list with `x`,
#'   the aligned matrices (an `n x n x N` array in the order of `x`),
#'   `transforms`, a list per domain of its `reference` (the matrix moved to
#'   the identity), `dispersion` (\eqn{s^2}{s^2}) and `rotation`
#'   (\eqn{U}{U}, the identity except for the target), and the `target`,
#'   `steps`, `metric` and `call`. `predict()`: the matrices of `newdata`
#'   aligned by the transformation of their domain (`domain`, one label or
#'   one per matrix); a domain not seen in training is re-centred at (and
#'   stretched by) its own matrices' mean (dispersion), and not rotated.
#' @section Errors: A domain of one matrix, labels of the wrong length,
#'   source matrices without labels when rotating, an unknown `target` or
#'   step raise errors of class `"velmora_argument_error"` naming the
#'   argument. So does a domain without spread when stretching (its matrices
#'   all equal up to rounding, or all the identity without re-centring):
#'   its dispersion is rounding noise, and the error names the domain. A
#'   matrix that cannot be moved (under the Bures-Wasserstein metric, one
#'   that spreads too far from its domain's mean for the identity, as in
#'   [spd_recenter()]) raises an error of class `"velmora_numerical_error"`
#'   naming it in `x` or `newdata`, as `x[[i]]` or `x[, , i]`.
#' @references
#' Rodrigues PLC, Jutten C, Congedo M (2019). Riemannian Procrustes
#' analysis: transfer learning for brain-computer interfaces. *IEEE
#' Transactions on Biomedical Engineering*, 66(8), 2390-2401.
#'
#' Zanini P, Congedo M, Jutten C, Said S, Berthoumieu Y (2018). Transfer
#' learning: a Riemannian geometry framework with applications to
#' brain-computer interfaces. *IEEE Transactions on Biomedical
#' Engineering*, 65(5), 1107-1116.
#'
#' Absil P-A, Mahony R, Sepulchre R (2008). *Optimization Algorithms on
#' Matrix Manifolds*. Princeton University Press.
#' @seealso [spd_simulate_domains()] for data with known shifts, powers and
#'   rotations.
#' @examples
#' set.seed(1)
#' sim <- spd_simulate_domains(30, n = 3, domains = 2, sd = 0.2)
#' source <- sim$domain == 1
#' fit <- spd_align(sim$x, sim$domain, sim$y, target = 2)
#' fit
#' mdm <- spd_mdm(fit$x[, , source], sim$y[source])
#' mean(predict(mdm, fit$x[, , !source]) == sim$y[!source])
#' # without alignment
#' raw <- spd_mdm(sim$x[, , source], sim$y[source])
#' mean(predict(raw, sim$x[, , !source]) == sim$y[!source])
#' @export
spd_align <- function(x, domain, y = NULL, target,
                      steps = c("recenter", "stretch", "rotate"),
                      metric = c("affine_invariant", "log_euclidean",
                                 "bures_wasserstein", "log_cholesky"),
                      threads = NULL) {
  call <- sys.call()
  metric <- metric_names[[metric_index(metric, call) + 1L]]
  x <- check_batch(x, "x", call)
  check_positive_definite(x, "x", call)
  count <- operand_size(x)
  domain <- check_domains(domain, count, call)
  if (missing(target)) abort_argument("`target` must be given.", call)
  target <- check_target(target, domain, call)
  steps <- check_steps(steps, metric, call)
  if (!is.null(y)) y <- check_partial_labels(y, count, call)
  threads <- check_threads(threads, call)
  out <- as_array(x)
  transforms <- list()
  for (d in levels(domain)) {
    members <- which(domain == d)
    fit <- relabel_failures(
      fit_domain(out[, , members, drop = FALSE], y[members], steps, metric,
                 threads, sprintf("`x` has no spread in domain \"%s\"", d),
                 call),
      x, "x", members, call, sprintf("the mean of `x` in domain \"%s\"", d)
    )
    out[, , members] <- fit$x
    transforms[[d]] <- fit$transform
  }
  if ("rotate" %in% steps) {
    rotation <- fit_rotation(out, y, domain, target, metric, threads, call, x)
    if (!is.null(rotation)) {
      members <- which(domain == target)
      out[, , members] <- congruence_set(out[, , members, drop = FALSE], rotation)
      transforms[[target]]$rotation <- rotation
    }
  }
  structure(list(x = out, transforms = transforms, target = target,
                 steps = steps, metric = metric, call = call),
            class = "spd_align")
}

#' @rdname spd_align
#' @export
print.spd_align <- function(x, ...) {
  n <- dim(x$x)[[1L]]
  cat(sprintf("Riemannian Procrustes alignment (%s metric) of %d x %d matrices\n",
              x$metric, n, n))
  cat(sprintf("Steps: %s\n", paste(x$steps, collapse = ", ")))
  cat(sprintf("%d domains, target %s%s\n", length(x$transforms), x$target,
              if ("rotate" %in% x$steps &&
                  is.null(x$transforms[[x$target]]$rotation)) {
                " (not rotated: no labels)"
              } else {
                ""
              }))
  invisible(x)
}

#' @rdname spd_align
#' @export
predict.spd_align <- function(object, newdata, domain, threads = NULL, ...) {
  call <- sys.call()
  check_dots_empty(call, ...)
  if (missing(newdata)) abort_argument("`newdata` must be given.", call)
  if (missing(domain)) abort_argument("`domain` must be given.", call)
  newdata <- check_newdata(newdata, dim(object$x)[[1L]], call)
  count <- operand_size(newdata)
  if (length(domain) == 1L && count > 1L) domain <- rep(domain, count)
  domain <- check_labels(domain, count, call, arg = "domain", min_classes = 1L)
  # checked as given, so that an error names a list's item as newdata[[i]]
  check_positive_definite(newdata, "newdata", call)
  given <- newdata
  newdata <- as_array(newdata, dim(object$x)[[1L]])
  threads <- check_threads(threads, call)
  for (d in levels(domain)) {
    members <- which(domain == d)
    reference <- sprintf(if (is.null(object$transforms[[d]])) {
      "the mean of `newdata` in the new domain \"%s\""
    } else {
      "the reference of domain \"%s\" in `object`"
    }, d)
    newdata[, , members] <- relabel_failures(
      align_new_domain(object, newdata[, , members, drop = FALSE], d, threads,
                       call),
      given, "newdata", members, call, reference
    )
  }
  newdata
}

# The matrices `part` (an array) of newdata in domain d aligned by its
# transformation, or re-centred (and stretched) at their own mean for a new
# domain.
align_new_domain <- function(object, part, d, threads, call) {
  t <- object$transforms[[d]]
  if (!is.null(t)) return(apply_transform(part, t, object$metric, threads))
  if ("stretch" %in% object$steps && dim(part)[[3L]] < 2L) {
    abort_argument(sprintf(paste(
      "`domain` must give a new domain at least two matrices to stretch;",
      "\"%s\" has one."), d), call)
  }
  fit_domain(part, NULL, setdiff(object$steps, "rotate"), object$metric,
             threads, sprintf("`newdata` has no spread in the new domain \"%s\"",
                              d), call)$x
}

# Re-centring and stretching of one domain (an array): the matrices and the
# transformation that moved them. A domain without spread cannot be
# stretched: its error begins with `no_spread` ("`x` has no spread in
# domain ...").
fit_domain <- function(x, y, steps, metric, threads, no_spread, call) {
  w <- balanced_weights(y, dim(x)[[3L]])
  transform <- list(reference = NULL, dispersion = NULL, rotation = NULL)
  if ("recenter" %in% steps) {
    transform$reference <- plain_matrix(spd_mean(x, metric, weights = w,
                                                 threads = threads))
  }
  if ("stretch" %in% steps) {
    original <- x
    x <- apply_transform(x, transform, metric, threads)
    coords <- spd_tangent(x, diag(dim(x)[[1L]]), metric, threads = threads)
    transform$dispersion <- sum(w * rowSums(coords^2))
    if (is_rounding_dispersion(transform$dispersion, original,
                               transform$reference)) {
      abort_argument(sprintf(paste(
        "%s: its matrices are all %s up to rounding, so the stretch step has",
        "no dispersion to divide by."), no_spread,
        if (is.null(transform$reference)) "the identity" else "equal"), call)
    }
    x <- unstretch(coords, transform$dispersion, metric, threads)
    return(list(x = x, transform = transform))
  }
  list(x = apply_transform(x, transform, metric, threads), transform = transform)
}

# Whether the dispersion of a domain (an array x, re-centred at `reference`
# unless it is NULL) is rounding noise: below n * (10 * eps)^2, that of
# n x n matrices off the identity by 10 roundings in each eigenvalue. Past
# an ill-conditioned reference the re-centring's own rounding is larger
# (up to eps times the reference's condition number), so matrices that
# are all equal to rounding (100 * eps times the largest entry, as for
# symmetry) have no spread whatever dispersion their re-centring leaves.
is_rounding_dispersion <- function(dispersion, x, reference) {
  eps <- .Machine$double.eps
  if (!is.null(reference)) {
    first <- as.vector(x[, , 1L])
    if (max(abs(x - first)) <= 100 * eps * max(abs(first))) return(TRUE)
  }
  !(dispersion > 100 * eps^2 * dim(x)[[1L]])
}

# Equal weights within each class, the classes weighing the same; equal
# weights when some label is unknown.
balanced_weights <- function(y, count) {
  if (is.null(y) || anyNA(y)) return(rep(1 / count, count))
  y <- droplevels(y)
  w <- 1 / as.vector(table(y))[as.integer(y)]
  w / sum(w)
}

apply_transform <- function(x, transform, metric, threads) {
  identity <- diag(dim(x)[[1L]])
  if (!is.null(transform$reference)) {
    x <- spd_recenter(x, transform$reference, metric, threads = threads)
    attr(x, "reference") <- NULL
  }
  if (!is.null(transform$dispersion)) {
    coords <- spd_tangent(x, identity, metric, threads = threads)
    x <- unstretch(coords, transform$dispersion, metric, threads)
  }
  if (!is.null(transform$rotation)) x <- congruence_set(x, transform$rotation)
  x
}

# The matrices of tangent coordinates at the identity divided by the square
# root of the dispersion.
unstretch <- function(coords, dispersion, metric, threads) {
  n <- (sqrt(8 * ncol(coords) + 1) - 1) / 2
  out <- spd_untangent(coords / sqrt(dispersion), diag(n), metric,
                       threads = threads)
  dim(out) <- c(n, n, nrow(coords))
  out
}

# The rotation of the target's class means onto the sources', or NULL (with
# a message) when there is nothing to fit it to. x holds the re-centred
# matrices of `given`, the user's set, which a failure names.
fit_rotation <- function(x, y, domain, target, metric, threads, call, given) {
  skip <- function(why) {
    message(sprintf("The rotation step is skipped: %s.", why))
    NULL
  }
  if (is.null(y)) return(skip("no labels `y` were given"))
  source <- which(domain != target)
  if (length(source) == 0L) return(skip("there is no source domain"))
  missing_label <- source[is.na(y[source])]
  if (length(missing_label) > 0L) {
    abort_argument(sprintf(paste(
      "`y` must label every matrix of the source domains to rotate:",
      "`y[%d]` is NA."), missing_label[[1L]]), call)
  }
  labelled <- which(domain == target & !is.na(y))
  if (length(labelled) == 0L) {
    return(skip(sprintf("no matrix of the target domain \"%s\" is labelled",
                        target)))
  }
  classes <- intersect(levels(droplevels(y[labelled])),
                       levels(droplevels(y[source])))
  if (length(classes) == 0L) {
    return(skip("no class is labelled in both the sources and the target"))
  }
  class_mean <- function(members, k) {
    chosen <- members[y[members] == k]
    relabel_failures(plain_matrix(spd_mean(x[, , chosen, drop = FALSE], metric,
                                           threads = threads)),
                     given, "x", chosen, call)
  }
  s <- lapply(classes, function(k) class_mean(source, k))
  t <- lapply(classes, function(k) class_mean(labelled, k))
  procrustes_rotation(s, t, metric)
}

# The orthogonal U minimising sum_k d^2(s_k, U t_k U^T) / K, for lists of
# few small matrices (class means), in base R.
procrustes_rotation <- function(s, t, metric, max_iter = 50L) {
  a <- lapply(s, spectral_log)
  b <- lapply(t, spectral_log)
  objective <- rotation_objective(s, t, metric)
  starts <- list(polar_start(a, b), eigen_start(a, b))
  u <- starts[[which.min(vapply(starts, objective, numeric(1)))]]
  gradient <- rotation_gradient(s, t, a, b, metric)
  f <- objective(u)
  step <- 1
  for (i in seq_len(max_iter)) {
    omega <- skew(crossprod(u, gradient(u)))
    slope <- sum(omega^2)
    if (sqrt(slope) <= 1e-14 * max(1, f)) break
    repeat {
      candidate <- u %*% cayley(-step * omega)
      f_new <- objective(candidate)
      if (f_new <= f - 1e-4 * step * slope || step < 1e-12) break
      step <- step / 2
    }
    if (f_new > f) break
    u <- candidate
    f <- f_new
    step <- step * 2
  }
  u
}

# Procrustes start: the polar factor of sum_k a_k b_k, which minimises
# sum_k |a_k - U b_k|_F^2.
polar_start <- function(a, b) {
  m <- Reduce(`+`, Map(function(p, q) p %*% q, a, b))
  s <- svd(m)
  s$u %*% t(s$v)
}

# Eigenvector start: U = V_a D V_b^T from the eigenvectors of sum_k a_k^2
# and sum_k b_k^2 (equal when a_k = U b_k U^T), with the signs D chosen one
# by one to match the off-diagonal entries of the a_k in that basis.
eigen_start <- function(a, b) {
  va <- eigen(Reduce(`+`, lapply(a, crossprod)), symmetric = TRUE)$vectors
  vb <- eigen(Reduce(`+`, lapply(b, crossprod)), symmetric = TRUE)$vectors
  ea <- lapply(a, function(m) crossprod(va, m %*% va))
  eb <- lapply(b, function(m) crossprod(vb, m %*% vb))
  n <- nrow(va)
  d <- rep(1, n)
  for (j in seq_len(n)[-1L]) {
    agree <- sum(vapply(seq_along(ea), function(k) {
      sum(d[seq_len(j - 1L)] * ea[[k]][seq_len(j - 1L), j] *
            eb[[k]][seq_len(j - 1L), j])
    }, numeric(1)))
    d[[j]] <- if (agree < 0) -1 else 1
  }
  va %*% (d * t(vb))
}

# f(U) = sum_k d^2(s_k, U t_k U^T) / K.
rotation_objective <- function(s, t, metric) {
  function(u) {
    mean(vapply(seq_along(s), function(k) {
      rotated <- u %*% t[[k]] %*% t(u)
      if (metric == "log_euclidean") {
        sum((spectral_log(s[[k]]) - spectral_log(rotated))^2)
      } else {
        w <- spectral_power(rotated, -1 / 2)
        sum(log(eigen(w %*% s[[k]] %*% w, symmetric = TRUE,
                      only.values = TRUE)$values)^2)
      }
    }, numeric(1)))
  }
}

# The Euclidean gradient of the objective in U: sum_k 2 G_k U t_k / K, with
# G_k the Euclidean gradient of d^2(s_k, N) at N = U t_k U^T. Affine-invariant:
# G = -2 N^(-1/2) log(N^(-1/2) s N^(-1/2)) N^(-1/2); log-Euclidean, through
# log(U t U^T) = U log(t) U^T: 2 G U t becomes -4 (log s - U log t U^T) U log t.
rotation_gradient <- function(s, t, a, b, metric) {
  function(u) {
    terms <- lapply(seq_along(s), function(k) {
      if (metric == "log_euclidean") {
        return(-4 * (a[[k]] - u %*% b[[k]] %*% t(u)) %*% u %*% b[[k]])
      }
      w <- spectral_power(u %*% t[[k]] %*% t(u), -1 / 2)
      g <- -2 * w %*% spectral_log(w %*% s[[k]] %*% w) %*% w
      2 * g %*% u %*% t[[k]]
    })
    Reduce(`+`, terms) / length(s)
  }
}

skew <- function(m) (m - t(m)) / 2

# The Cayley transform of a skew-symmetric matrix: an orthogonal matrix.
cayley <- function(omega) {
  identity <- diag(nrow(omega))
  solve(identity - omega / 2, identity + omega / 2)
}

spectral_log <- function(m) spectral_function(m, log)

spectral_power <- function(m, p) spectral_function(m, function(v) v^p)

spectral_function <- function(m, f) {
  e <- eigen((m + t(m)) / 2, symmetric = TRUE)
  e$vectors %*% (f(e$values) * t(e$vectors))
}

# A set as an n x n x N array, with the names of its matrices; an empty
# list becomes an n x n x 0 array, for the order n given.
as_array <- function(x, n = 0L) {
  if (!is.list(x)) return(if (is.matrix(x)) array(x, c(dim(x), 1L)) else x)
  if (length(x) == 0L) return(array(0, c(n, n, 0L)))
  n <- nrow(x[[1L]])
  out <- array(unlist(x, use.names = FALSE), c(n, n, length(x)))
  dimnames(out) <- c(dimnames(x[[1L]]) %||% list(NULL, NULL), list(names(x)))
  if (all(vapply(dimnames(out), is.null, logical(1)))) dimnames(out) <- NULL
  out
}

# Domain labels: a factor with one entry per matrix, each domain holding at
# least two matrices.
check_domains <- function(domain, count, call) {
  domain <- check_labels(domain, count, call, arg = "domain", min_classes = 1L)
  sizes <- table(domain)
  if (any(sizes < 2L)) {
    abort_argument(sprintf(
      "`domain` must give each domain at least two matrices; \"%s\" has one.",
      names(sizes)[sizes < 2L][[1L]]), call)
  }
  domain
}

check_target <- function(target, domain, call) {
  if (!is.atomic(target) || length(target) != 1L || is.na(target) ||
        !as.character(target) %in% levels(domain)) {
    abort_argument(sprintf("`target` must be one of the domains: %s.",
                           paste0("\"", levels(domain), "\"", collapse = ", ")),
                   call)
  }
  as.character(target)
}

# The steps, in their order of application.
check_steps <- function(steps, metric, call) {
  choices <- c("recenter", "stretch", "rotate")
  rotatable <- metric %in% c("affine_invariant", "log_euclidean")
  if (identical(steps, choices)) {
    if (rotatable) return(choices)
    message(sprintf(paste("The rotation step is skipped: the %s metric is not",
                          "invariant under rotations."), metric))
    return(choices[1:2])
  }
  if (!is.character(steps) || length(steps) == 0L) {
    abort_argument(sprintf("`steps` must be some of %s.",
                           paste0("\"", choices, "\"", collapse = ", ")), call)
  }
  given <- vapply(steps, function(s) check_choice(s, choices, "steps", call), "")
  steps <- choices[choices %in% given]
  if ("rotate" %in% steps && !rotatable) {
    abort_argument(paste(
      "`steps` can include \"rotate\" only for the affine-invariant and",
      "log-Euclidean metrics, whose distances rotations keep."), call)
  }
  steps
}

# Class labels that may be NA: a factor with one entry per matrix.
check_partial_labels <- function(y, count, call) {
  if (!is.atomic(y) || length(y) != count) {
    abort_argument(sprintf("`y` must have one label per matrix (%d), not %d.",
                           count, length(y)), call)
  }
  droplevels(as.factor(y))
}

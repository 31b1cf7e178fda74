#' Random SPD matrices and simulated multi-domain data
#'
#' `spd_random()` draws `N` matrices from a wrapped Gaussian centred at
#' `mean`: isometric tangent coordinates at `mean` with independent
#' \eqn{N(0, sd^2)}{N(0, sd^2)} entries, taken to the manifold by
#' [spd_untangent()]. The tangent vectors are isotropic Gaussians in the
#' metric at `mean`, so \eqn{E\,d^2(\mathrm{mean}, X) = sd^2 n(n+1)/2}{E
#' d^2(mean, X) = sd^2 n(n+1)/2}. It is not the exact Riemannian Gaussian,
#' whose density \eqn{\propto \exp(-d^2(\mathrm{mean}, X) / (2 sd^2))}{~
#' exp(-d^2(mean, X) / (2 sd^2))} carries the volume change of the
#' exponential map (Said et al. 2017); the two agree as `sd` goes to 0.
#'
#' `spd_simulate_domains()` draws labelled matrices of several domains
#' (subjects, sessions) with a known truth. Class \eqn{k}{k} has, in a
#' common frame, the mean \eqn{C_k = \exp(c_k)}{C_k = exp(c_k)}, with
#' diagonal \eqn{c_k}{c_k} summing to zero, so that the class means have the
#' identity as their affine-invariant, log-Euclidean and log-Cholesky mean;
#' matrices are drawn around them by `spd_random()` (affine-invariant).
#' Domain \eqn{d}{d} then maps each matrix \eqn{X}{X}
#' to \eqn{S_d^{1/2} (U_d X U_d^T)^{p_d} S_d^{1/2}}{S_d^(1/2) (U_d X
#' U_d^T)^(p_d) S_d^(1/2)}: a rotation \eqn{U_d}{U_d}, a power \eqn{p_d}{p_d}
#' (a stretch of every affine-invariant distance to the identity by
#' \eqn{p_d}{p_d}) and a shift, the congruence that moves the identity to
#' the SPD matrix \eqn{S_d}{S_d}. This is the model behind Riemannian
#' Procrustes analysis (Rodrigues et al. 2019), see [spd_align()].
#'
#' @param N The number of matrices: a whole number. For
#'   `spd_simulate_domains()`, per class and domain.
#' @param mean The centre, an SPD matrix.
#' @param sd The standard deviation of each tangent coordinate, a positive
#'   number.
#' @param n The order of the matrices, at least 2.
#' @param classes,domains The numbers of classes (at least 2) and domains (at
#'   least 1).
#' @param separation The root mean square of the affine-invariant distances
#'   of the class means from the identity, a positive number.
#' @param shift,power,rotation Whether the domains differ by a shift, a
#'   power and a rotation; each turned off leaves the identity, 1 and the
#'   identity.
#' @inheritParams spd_log
#' @return `spd_random()`: an `n x n x N` array. `spd_simulate_domains()`: a
#'   list with `x` (an `n x n x M` array), the factors `y` (class) and
#'   `domain`, `means` (the class means \eqn{C_k}{C_k} of the common frame,
#'   an `n x n x K` array) and `truth`, a list per domain of its `shift`
#'   \eqn{S_d}{S_d}, `power` \eqn{p_d}{p_d} and `rotation` \eqn{U_d}{U_d}.
#' @references
#' Said S, Bombrun L, Berthoumieu Y, Manton JH (2017). Riemannian Gaussian
#' distributions on the space of symmetric positive definite matrices.
#' *IEEE Transactions on Information Theory*, 63(4), 2153-2170.
#'
#' Rodrigues PLC, Jutten C, Congedo M (2019). Riemannian Procrustes
#' analysis: transfer learning for brain-computer interfaces. *IEEE
#' Transactions on Biomedical Engineering*, 66(8), 2390-2401.
#' @examples
#' set.seed(1)
#' x <- spd_random(100, diag(3), sd = 0.2)
#' mean(spd_dist(x, diag(3))^2) # about 0.2^2 * 6
#' sim <- spd_simulate_domains(20, n = 3, classes = 2, domains = 2)
#' table(sim$y, sim$domain)
#' sim$truth[[2]]$power
#' @export
spd_random <- function(N, mean, sd = 1, # nolint: object_name_linter.
                       metric = c("affine_invariant", "log_euclidean",
                                  "bures_wasserstein", "log_cholesky"),
                       threads = NULL) {
  call <- sys.call()
  metric <- metric_names[[metric_index(metric, call) + 1L]]
  count <- check_whole_number(N, "N", call, min = 0)
  if (missing(mean)) abort_argument("`mean` must be given.", call)
  mean <- check_base(mean, call, "mean")
  check_positive_definite(mean, "mean", call)
  check_positive_number(sd, "sd", call)
  n <- nrow(mean)
  if (count == 0L) return(array(0, c(n, n, 0L)))
  coords <- matrix(stats::rnorm(count * n * (n + 1) / 2, sd = sd), count)
  tryCatch(
    spd_untangent(coords, mean, metric, threads = threads),
    velmora_numerical_error = function(cnd) {
      abort_numerical(sprintf(paste(
        "`sd` = %g is too large: a matrix drawn with it leaves the double",
        "range."), sd), call)
    }
  )
}

#' @rdname spd_random
#' @export
spd_simulate_domains <- function(N, # nolint: object_name_linter.
                                 n = 4, classes = 2, domains = 2,
                                 separation = 1, sd = 0.3, shift = TRUE,
                                 power = TRUE, rotation = TRUE) {
  call <- sys.call()
  count <- check_whole_number(N, "N", call, min = 1)
  n <- check_whole_number(n, "n", call, min = 2)
  classes <- check_whole_number(classes, "classes", call, min = 2)
  domains <- check_whole_number(domains, "domains", call, min = 1)
  check_positive_number(separation, "separation", call)
  check_positive_number(sd, "sd", call)
  for (flag in c("shift", "power", "rotation")) {
    if (!is_flag(get(flag))) {
      abort_argument(sprintf("`%s` must be TRUE or FALSE.", flag), call)
    }
  }
  means <- class_means(n, classes, separation)
  spectra <- apply(means, 3L, diag)
  if (!all(is.finite(spectra) & spectra >= .Machine$double.xmin)) {
    abort_argument(sprintf(paste(
      "`separation` = %g is too large: the class means' eigenvalues leave the",
      "double range."), separation), call)
  }
  truth <- lapply(seq_len(domains), function(d) {
    list(shift = if (shift) random_shift(n) else diag(n),
         power = if (power) stats::runif(1, 0.5, 2) else 1,
         rotation = if (rotation) random_rotation(n) else diag(n))
  })
  parts <- lapply(truth, function(t) {
    x <- lapply(seq_len(classes), function(k) {
      spd_random(count, means[, , k], sd)
    })
    transform_domain(simplify2array_3(x), t)
  })
  y <- factor(rep(rep(seq_len(classes), each = count), domains))
  list(x = simplify2array_3(parts), y = y,
       domain = factor(rep(seq_len(domains), each = count * classes)),
       means = means, truth = truth)
}

# Class means exp(c_k) with diagonal c_k summing to zero (random directions,
# centred), scaled so that their root mean square norm is `separation`.
class_means <- function(n, classes, separation) {
  directions <- matrix(stats::rnorm(n * classes), n)
  directions <- directions - rowMeans(directions)
  directions <- separation * directions / sqrt(mean(colSums(directions^2)))
  out <- vapply(seq_len(classes), function(k) {
    diag(exp(directions[, k]), n)
  }, matrix(0, n, n))
  array(out, c(n, n, classes))
}

random_rotation <- function(n) {
  q <- qr.Q(qr(matrix(stats::rnorm(n * n), n)))
  # a rotation: determinant +1
  if (det(q) < 0) q[, 1L] <- -q[, 1L]
  q
}

# An SPD matrix at affine-invariant distance about 1 to 2 from the identity.
random_shift <- function(n) {
  q <- random_rotation(n)
  q %*% (exp(stats::rnorm(n, sd = 0.6)) * t(q))
}

# S^(1/2) (U X U^T)^p S^(1/2) for every matrix X of the array x.
transform_domain <- function(x, truth) {
  x <- congruence_set(x, truth$rotation)
  x <- power_set(x, truth$power)
  e <- eigen(truth$shift, symmetric = TRUE)
  congruence_set(x, e$vectors %*% (sqrt(e$values) * t(e$vectors)))
}

# B X B^T for every matrix X of the array x, in two matrix products: with
# X symmetric, B X B^T = B (B X)^T.
congruence_set <- function(x, b) {
  d <- dim(x)
  if (d[[3L]] == 0L) return(x)
  bx <- array(b %*% matrix(x, d[[1L]]), d)
  out <- array(b %*% matrix(aperm(bx, c(2L, 1L, 3L)), d[[1L]]), d)
  # exactly symmetric, as the geometry core expects points to be
  (out + aperm(out, c(2L, 1L, 3L))) / 2
}

# X^p for every matrix of the array x: exp(p log X), through the
# affine-invariant maps at the identity, whose log and exp are the matrix
# ones.
power_set <- function(x, p) {
  if (p == 1) return(x)
  identity <- diag(dim(x)[[1L]])
  spd_exp(identity, p * spd_log(identity, x))
}

# A list of matrices or arrays of one order as one n x n x N array.
simplify2array_3 <- function(parts) {
  n <- dim(parts[[1L]])[[1L]]
  array(unlist(parts, use.names = FALSE), c(n, n, length(unlist(parts)) / n^2))
}

check_positive_number <- function(x, arg, call) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
    abort_argument(sprintf("`%s` must be a single positive number.", arg), call)
  }
  invisible(x)
}

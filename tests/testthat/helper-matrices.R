# Shared fixtures: random SPD and symmetric matrices, base-R references, and
# an expectation for the package's fixed error messages.

random_orthogonal <- function(n) {
  qr.Q(qr(matrix(stats::rnorm(n * n), n)))
}

# An SPD matrix with eigenvalues spread geometrically over [scale, scale * cond].
random_spd <- function(n, cond = 10, scale = 1) {
  q <- random_orthogonal(n)
  values <- scale * cond^seq(0, 1, length.out = n)
  symmetrise(q %*% (values * t(q)))
}

random_sym <- function(n) {
  symmetrise(matrix(stats::rnorm(n * n), n))
}

symmetrise <- function(x) (x + t(x)) / 2

# f(S) through base R's symmetric eigendecomposition.
spectral <- function(s, f) {
  e <- eigen(s, symmetric = TRUE)
  e$vectors %*% (f(e$values) * t(e$vectors))
}

# The symmetric matrix built from the lower triangle of x.
lower_mirrored <- function(x) {
  x[upper.tri(x)] <- t(x)[upper.tri(x)]
  x
}

# Relative Frobenius (or Euclidean) error of x against the reference y.
rel_err <- function(x, y) {
  stopifnot(identical(dim(x), dim(y)), length(x) == length(y))
  sqrt(sum((x - y)^2)) / max(sqrt(sum(y^2)), .Machine$double.xmin)
}

# A copy that shares no memory with x, to show that x was not written.
deep_copy <- function(x) unserialize(serialize(x, NULL))

# An error of the given class whose message is exactly `message`.
expect_stop <- function(expr, message, class = "Rcpp::exception") {
  cnd <- expect_error(expr, class = class)
  expect_identical(conditionMessage(cnd), message)
  invisible(cnd)
}

sqrt2 <- 1.4142135623730951

# Weights of the package's n-node rule on [0, 1]: trapezoid with Gregory's
# end corrections from six nodes on, plain trapezoid below.
quadrature_weights <- function(n) {
  h <- 1 / (n - 1)
  w <- rep(h, n)
  if (n >= 6) {
    ends <- h * c(3 / 8, 7 / 6, 23 / 24)
    w[1:3] <- ends
    w[n:(n - 2)] <- ends
  } else {
    w[c(1, n)] <- h / 2
  }
  w
}

# The quadratures node by node, each factor from its own decomposition.
dexp_by_nodes <- function(x, e, n) {
  w <- quadrature_weights(n)
  h <- 1 / (n - 1)
  out <- 0 * e
  for (i in seq_len(n)) {
    s <- (i - 1) * h
    out <- out + w[i] * spectral((1 - s) * x, exp) %*% e %*% spectral(s * x, exp)
  }
  out
}

dlog_by_nodes <- function(a, e, n) {
  w <- quadrature_weights(n)
  h <- 1 / (n - 1)
  out <- 0 * e
  for (i in seq_len(n)) {
    s <- (i - 1) * h
    y <- solve((1 - s) * diag(nrow(a)) + s * a)
    out <- out + w[i] * y %*% e %*% y
  }
  out
}

all_metrics <- c("affine_invariant", "log_euclidean", "bures_wasserstein",
                 "log_cholesky")

# Commuting SPD matrices H diag(d) H^T whose entries are exact in double
# precision: H / 2 is an orthogonal 4 x 4 Hadamard matrix, and the d are
# small odd numbers times powers of two, so every entry (a signed sum of
# d / 4) is exact while the exponents span less than 53 bits. The
# generalised eigenvalues of the stored pair are then exactly d2 / d1.
hadamard_pair <- function(e1, e2, m1 = c(3, 5, 7, 1), m2 = c(1, 3, 5, 7)) {
  h <- matrix(c(1, 1, 1, 1, 1, -1, 1, -1, 1, 1, -1, -1, 1, -1, -1, 1), 4) / 2
  d1 <- m1 * 2^e1
  d2 <- m2 * 2^e2
  list(sigma = h %*% (d1 * t(h)), lambda = h %*% (d2 * t(h)), d1 = d1, d2 = d2)
}

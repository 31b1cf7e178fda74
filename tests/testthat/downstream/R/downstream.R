# Distances d(x[, , i], y[, , j]) between two n x n x N arrays of SPD
# matrices, as a matrix, in the metric at that place of the core's table
# (from 0: affine-invariant, log-Euclidean, Bures-Wasserstein,
# log-Cholesky).
downstream_distances <- function(x, y, metric = 0L, threads = 1L) {
  .Call("downstream_distances_c", x, y, as.integer(metric),
        as.integer(threads), PACKAGE = "velmoradownstream")
}

# The weighted affine-invariant mean of an n x n x N array, with the
# attributes iterations, converged and gradient_norm.
downstream_mean <- function(x, weights = rep(1 / dim(x)[3], dim(x)[3]),
                            tol = 1e-12, max_iter = 100L) {
  .Call("downstream_mean_c", x, as.double(weights), as.double(tol),
        as.integer(max_iter), PACKAGE = "velmoradownstream")
}

# The core's symmetric eigendecomposition of the lower triangle of x: a list
# of values (increasing) and vectors (NULL unless asked for; rotation %*%
# vectors where a rotation is given), or NULL where it fails.
downstream_eigen <- function(x, vectors = TRUE, rotation = NULL) {
  .Call("downstream_eigen_c", x, as.logical(vectors), rotation,
        PACKAGE = "velmoradownstream")
}

# The core's small products: list(ab = a b, abt = a b^T, c_abt = c + a b^T),
# and sym_ab, sym_abt, sym_c_abt from the products for symmetric results.
downstream_products <- function(a, b, c) {
  .Call("downstream_products_c", a, b, c, PACKAGE = "velmoradownstream")
}

# The Hessian factors of the affine-invariant mean, x coth(x) for
# x = |l_j - l_k| / 2.
downstream_hessian_factors <- function(l) {
  .Call("downstream_hessian_factors_c", l, PACKAGE = "velmoradownstream")
}

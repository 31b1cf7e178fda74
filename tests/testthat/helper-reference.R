# High-precision references (Rmpfr, 256 bits) for the metrics' closed forms,
# computed from the matrices as stored (their lower triangles). Only
# products, sums, square roots and Gauss-Jordan elimination are needed.

mp_bits <- 256

mp_matrix <- function(x) {
  Rmpfr::mpfr(lower_mirrored(x), mp_bits)
}

mp_identity <- function(n) {
  Rmpfr::mpfr(diag(n), mp_bits)
}

# The inverse of a square matrix by Gauss-Jordan elimination with partial
# pivoting, and the logarithm of the absolute value of its determinant.
mp_inverse <- function(a) {
  n <- nrow(a)
  aug <- Rmpfr::cbind(a, mp_identity(n))
  log_det <- 0
  for (k in seq_len(n)) {
    p <- k - 1 + which.max(as.numeric(abs(aug[k:n, k])))
    if (p != k) {
      row <- aug[k, ]
      aug[k, ] <- aug[p, ]
      aug[p, ] <- row
    }
    pivot <- aug[k, k]
    log_det <- log_det + log(abs(as.numeric(pivot)))
    aug[k, ] <- aug[k, ] / pivot
    others <- setdiff(seq_len(n), k)
    if (length(others) > 0) {
      aug[others, ] <- aug[others, , drop = FALSE] -
        Rmpfr::mpfr2array(aug[others, k], c(length(others), 1)) %*%
          Rmpfr::mpfr2array(aug[k, ], c(1, 2 * n))
    }
  }
  list(inverse = aug[, n + seq_len(n)], log_det = log_det)
}

# The SPD square root by the Denman-Beavers iteration with determinant
# scaling; Y and Z stay polynomials in a, hence symmetric. (Its product
# form, with one inversion per step, loses digits for nearby pairs.)
mp_sqrtm <- function(a) {
  n <- nrow(a)
  y <- a
  z <- mp_identity(n)
  for (iteration in 1:100) {
    iy <- mp_inverse(y)
    iz <- mp_inverse(z)
    mu <- if (iteration <= 20) exp(-(iy$log_det + iz$log_det) / (2 * n)) else 1
    y_next <- (mu * y + iz$inverse / mu) / 2
    z_next <- (mu * z + iy$inverse / mu) / 2
    change <- max(as.numeric(abs(y_next - y))) / max(as.numeric(abs(y_next)))
    y <- y_next
    z <- z_next
    if (change < 1e-70) break
  }
  (y + t(y)) / 2
}

mp_chol_lower <- function(a) {
  n <- nrow(a)
  l <- Rmpfr::mpfr(matrix(0, n, n), mp_bits)
  for (j in seq_len(n)) {
    s <- a[j, j]
    if (j > 1) s <- s - sum(l[j, 1:(j - 1)]^2)
    l[j, j] <- sqrt(s)
    if (j < n) {
      for (i in (j + 1):n) {
        t <- a[i, j]
        if (j > 1) t <- t - sum(l[i, 1:(j - 1)] * l[j, 1:(j - 1)])
        l[i, j] <- t / l[j, j]
      }
    }
  }
  l
}

mp_trace <- function(a) Reduce(`+`, lapply(seq_len(nrow(a)), function(i) a[i, i]))

# Bures-Wasserstein distance and logarithm Log_s(l) = T - I, T the SPD map
# with T s T = l: with s = C C^T and M = C^T l C, T = C^-T M^1/2 C^-1.
bw_reference <- function(s, l) {
  s <- mp_matrix(s)
  l <- mp_matrix(l)
  chol_s <- mp_chol_lower(s)
  root <- mp_sqrtm(t(chol_s) %*% l %*% chol_s)
  inv_c <- mp_inverse(chol_s)$inverse
  map <- t(inv_c) %*% root %*% inv_c
  log_map <- map - mp_identity(nrow(s))
  # d^2 = tr(V s V), free of the cancellation in tr s + tr l - 2 tr M^1/2
  d2 <- mp_trace(log_map %*% s %*% log_map)
  list(
    distance = as.numeric(sqrt(d2)),
    log = as.numeric(log_map) |> matrix(nrow(s))
  )
}

# Log-Cholesky distance: the Euclidean distance between the charts
# (log K_jj, K_ij below the diagonal) of the Cholesky factors.
lc_reference <- function(s, l) {
  ks <- mp_chol_lower(mp_matrix(s))
  kl <- mp_chol_lower(mp_matrix(l))
  n <- nrow(s)
  d2 <- 0
  for (j in seq_len(n)) {
    d2 <- d2 + (log(kl[j, j]) - log(ks[j, j]))^2
    if (j < n) d2 <- d2 + sum((kl[(j + 1):n, j] - ks[(j + 1):n, j])^2)
  }
  as.numeric(sqrt(d2))
}

# The SPD logarithm by inverse scaling and squaring: square roots until
# |A - I| <= 0.1, then log A = 2 atanh(Z), Z = (A - I)(A + I)^-1, a series in
# Z^2 whose terms fall by a factor 400 or more.
mp_logm <- function(a) {
  id <- mp_identity(nrow(a))
  k <- 0
  while (max(abs(as.numeric(a - id))) > 0.1) {
    a <- mp_sqrtm(a)
    k <- k + 1
  }
  z <- (a - id) %*% mp_inverse(a + id)$inverse
  z2 <- z %*% z
  term <- z
  total <- z
  for (j in 1:80) {
    term <- term %*% z2
    add <- term / (2 * j + 1)
    total <- total + add
    if (max(abs(as.numeric(add))) <= 1e-75 * max(abs(as.numeric(total)))) break
  }
  total <- 2^(k + 1) * total
  (total + t(total)) / 2
}

# Affine-invariant tangent coordinates of Log_s(x): the lower triangle of
# log(s^-1/2 x s^-1/2) column by column, off-diagonal entries times sqrt(2).
# Their norm is the distance.
airm_reference <- function(s, x) {
  inv_root <- mp_inverse(mp_sqrtm(mp_matrix(s)))$inverse
  logm <- mp_logm(inv_root %*% mp_matrix(x) %*% inv_root)
  v <- matrix(as.numeric(logm), nrow(s))
  coords <- unlist(lapply(seq_len(nrow(s)), function(j) {
    c(v[j, j], sqrt(2) * v[-seq_len(j), j])
  }))
  list(coords = coords, distance = as.numeric(sqrt(sum(logm^2))))
}

# Fast 256-bit references for the four distances, built on a cyclic Jacobi
# eigensolver. A matrix is held as an mpfr vector in column-major order
# (the mpfrMatrix methods loop over entries in R and are much slower);
# every step works on whole rows and columns at once.
#
# The doubles are converted exactly (a double is exact in 256 bits), so the
# references are those of the matrices as stored, nearby pairs included.

mpf_bits <- 256

# The matrix as stored (its lower triangle mirrored) as an exact mpfr vector.
mpf_matrix <- function(x) {
  x[upper.tri(x)] <- t(x)[upper.tri(x)]
  Rmpfr::mpfr(as.vector(x), mpf_bits)
}

mpf_diag_index <- function(n) seq(1, n * n, by = n + 1)

mpf_transpose <- function(a, n) a[as.vector(t(matrix(seq_len(n * n), n)))]

mpf_symmetrise <- function(a, n) (a + mpf_transpose(a, n)) / 2

mpf_trace <- function(a, n) sum(a[mpf_diag_index(n)])

# C = A B: n rank-one updates, each a product of length n^2.
mpf_multiply <- function(a, b, n) {
  out <- rep(a[seq_len(n)], times = n) * rep(b[(0:(n - 1)) * n + 1], each = n)
  for (k in seq_len(n)[-1]) {
    out <- out + rep(a[(k - 1) * n + seq_len(n)], times = n) *
      rep(b[(0:(n - 1)) * n + k], each = n)
  }
  out
}

# The lower Cholesky factor, column by column.
mpf_chol <- function(a, n) {
  l <- Rmpfr::mpfr(rep(0, n * n), mpf_bits)
  for (j in seq_len(n)) {
    rows <- j:n
    col <- a[(j - 1) * n + rows]
    for (k in seq_len(j - 1)) {
      col <- col - l[(k - 1) * n + rows] * l[(k - 1) * n + j]
    }
    if (!(col[1] > 0)) stop("mpf_chol: matrix not positive definite")
    pivot <- sqrt(col[1])
    l[(j - 1) * n + rows] <- c(pivot, col[-1] / pivot)
  }
  l
}

# X = L^-1 B for lower triangular L, by forward substitution on whole rows.
mpf_forward_solve <- function(l, b, n) {
  x <- b
  row_index <- function(i) i + (0:(n - 1)) * n
  for (i in seq_len(n)) {
    r <- x[row_index(i)]
    for (k in seq_len(i - 1)) r <- r - l[(k - 1) * n + i] * x[row_index(k)]
    x[row_index(i)] <- r / l[(i - 1) * n + i]
  }
  x
}

# Pairs of the round-robin ordering: n - 1 (n even) or n (n odd) rounds of
# disjoint pairs that together cover every pair once. Rotations on disjoint
# pairs commute and leave each other's 2 x 2 blocks alone, so a round is
# applied at once, with the same result as applying its rotations in turn.
mpf_rounds <- function(n) {
  m <- n + n %% 2
  players <- seq_len(m)
  lapply(seq_len(m - 1), function(r) {
    p <- players[seq_len(m / 2)]
    q <- rev(players)[seq_len(m / 2)]
    players <<- c(players[1], players[m], players[2:(m - 1)])
    keep <- p <= n & q <= n
    cbind(pmin(p, q)[keep], pmax(p, q)[keep])
  })
}

# Symmetric eigendecomposition A = V diag(values) V^T by cyclic Jacobi
# sweeps, until the off-diagonal mass is below 2^-250 of |A|_F.
mpf_eigen <- function(a, n, vectors = TRUE, max_sweeps = 60) {
  v <- if (vectors) Rmpfr::mpfr(as.vector(diag(n)), mpf_bits) else NULL
  dg <- mpf_diag_index(n)
  if (n == 1) return(list(values = a, vectors = v))
  rounds <- lapply(mpf_rounds(n), function(pq) {
    p <- pq[, 1]
    q <- pq[, 2]
    rows <- 0:(n - 1) * n
    list(
      pp = p + (p - 1) * n, qq = q + (q - 1) * n,
      pq = p + (q - 1) * n, qp = q + (p - 1) * n,
      col_p = as.vector(outer(seq_len(n), (p - 1) * n, "+")),
      col_q = as.vector(outer(seq_len(n), (q - 1) * n, "+")),
      row_p = as.vector(outer(p, rows, "+")),
      row_q = as.vector(outer(q, rows, "+"))
    )
  })
  total <- sqrt(sum(a^2))
  tol <- Rmpfr::mpfr(2, mpf_bits)^-250 * total
  sweeps <- 0
  repeat {
    off <- sqrt(sum(a[-dg]^2))
    if (!(off >= tol)) break
    sweeps <- sweeps + 1
    if (sweeps > max_sweeps) stop("mpf_eigen: no convergence")
    for (r in rounds) {
      rotated <- mpf_rotate(a, v, r, n)
      a <- rotated$a
      v <- rotated$v
    }
  }
  list(values = a[dg], vectors = v, sweeps = sweeps)
}

# One round of rotations A <- J^T A J, V <- V J, each zeroing its a_pq
# (t = tan of the angle, the root of t^2 + 2 theta t - 1 of smaller size).
mpf_rotate <- function(a, v, r, n) {
  active <- as.logical(a[r$pq] != 0)
  if (!any(active)) return(list(a = a, v = v))
  if (!all(active)) r <- mpf_restrict(r, active, n)
  apq <- a[r$pq]
  app <- a[r$pp]
  aqq <- a[r$qq]
  theta <- (aqq - app) / (2 * apq)
  sgn <- ifelse(as.logical(theta >= 0), 1, -1)
  tn <- sgn / (abs(theta) + sqrt(theta^2 + 1))
  cs <- 1 / sqrt(tn^2 + 1)
  sn <- tn * cs
  cc <- rep(cs, each = n)
  ss <- rep(sn, each = n)
  a <- mpf_plane_rotation(a, r$col_p, r$col_q, cc, ss)
  a <- mpf_plane_rotation(a, r$row_p, r$row_q, rep(cs, times = n),
                          rep(sn, times = n))
  a[r$pp] <- app - tn * apq
  a[r$qq] <- aqq + tn * apq
  a[c(r$pq, r$qp)] <- Rmpfr::mpfr(rep(0, 2 * length(r$pq)), mpf_bits)
  if (!is.null(v)) {
    v <- mpf_plane_rotation(v, r$col_p, r$col_q, cc, ss)
  }
  list(a = a, v = v)
}

# x[ip], x[iq] <- c x[ip] - s x[iq], s x[ip] + c x[iq]: the rotations of a
# round on the columns (or rows) they act on, all at once.
mpf_plane_rotation <- function(x, ip, iq, c, s) {
  xp <- x[ip]
  xq <- x[iq]
  x[ip] <- c * xp - s * xq
  x[iq] <- s * xp + c * xq
  x
}

# The index sets of a round kept to its active pairs.
mpf_restrict <- function(r, active, n) {
  by_col <- rep(active, each = n)
  by_row <- rep(active, times = n)
  list(
    pp = r$pp[active], qq = r$qq[active], pq = r$pq[active],
    qp = r$qp[active], col_p = r$col_p[by_col], col_q = r$col_q[by_col],
    row_p = r$row_p[by_row], row_q = r$row_q[by_row]
  )
}

# f(A) = V diag(f(values)) V^T, symmetric by construction.
mpf_spectral <- function(e, f, n) {
  w <- e$vectors * rep(f(e$values), each = n)
  mpf_symmetrise(mpf_multiply(w, mpf_transpose(e$vectors, n), n), n)
}

mpf_logm <- function(a, n) mpf_spectral(mpf_eigen(a, n), log, n)

mpf_sqrtm <- function(a, n) mpf_spectral(mpf_eigen(a, n), sqrt, n)

# Everything about the first matrix of a pair that the four distances use,
# computed once for its far and its nearby partner.
mpf_prepare <- function(s) {
  n <- nrow(s)
  a <- mpf_matrix(s)
  e <- mpf_eigen(a, n)
  list(
    n = n, a = a, chol = mpf_chol(a, n),
    log = mpf_spectral(e, log, n), sqrt = mpf_spectral(e, sqrt, n)
  )
}

# Affine-invariant: with A = L L^T, the eigenvalues of L^-1 B L^-T.
mpf_airm <- function(ps, b) {
  n <- ps$n
  y <- mpf_forward_solve(ps$chol, b, n)
  m <- mpf_symmetrise(mpf_forward_solve(ps$chol, mpf_transpose(y, n), n), n)
  sqrt(sum(log(mpf_eigen(m, n, vectors = FALSE)$values)^2))
}

mpf_le <- function(ps, b) sqrt(sum((mpf_logm(b, ps$n) - ps$log)^2))

# Bures-Wasserstein: d^2 = tr A + tr B - 2 tr (A^1/2 B A^1/2)^1/2.
mpf_bw <- function(ps, b) {
  n <- ps$n
  m <- mpf_symmetrise(
    mpf_multiply(mpf_multiply(ps$sqrt, b, n), ps$sqrt, n), n
  )
  roots <- sqrt(mpf_eigen(m, n, vectors = FALSE)$values)
  d2 <- mpf_trace(ps$a, n) + mpf_trace(b, n) - 2 * sum(roots)
  sqrt(abs(d2))
}

# Log-Cholesky: strictly lower parts of the factors and logs of diagonals.
mpf_lc <- function(ps, b) {
  n <- ps$n
  kb <- mpf_chol(b, n)
  dg <- mpf_diag_index(n)
  low <- which(lower.tri(diag(n)))
  sqrt(sum((kb[low] - ps$chol[low])^2) + sum((log(kb[dg]) - log(ps$chol[dg]))^2))
}

# The four reference distances from s to l, as mpfr numbers.
mpf_distances <- function(ps, l) {
  b <- mpf_matrix(l)
  list(
    affine_invariant = mpf_airm(ps, b),
    log_euclidean = mpf_le(ps, b),
    bures_wasserstein = mpf_bw(ps, b),
    log_cholesky = mpf_lc(ps, b)
  )
}

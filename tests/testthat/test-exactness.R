# Accuracy to the last digits the condition allows, against independent
# computations: a 256-bit reference on the matrices as stored, closed forms
# on commuting pairs, and matrices that the Cholesky test accepts however
# ill-conditioned.

# Haar eigenvectors, log-uniform eigenvalues of the given condition, stored
# exactly symmetric.
spd_of_condition <- function(n, cond) {
  q <- random_orthogonal(n)
  d <- cond^sample(c(-0.5, 0.5, stats::runif(n - 2, -0.5, 0.5)))
  lower_mirrored(q %*% (d * t(q)))
}

# A + 1e-10 E, E symmetric of unit Frobenius norm, still positive definite.
nearby_of <- function(a) {
  repeat {
    e <- symmetrise(matrix(stats::rnorm(length(a)), nrow(a)))
    b <- a + 1e-10 * e / norm(e, "F")
    if (!inherits(try(chol(b), silent = TRUE), "try-error")) {
      return(b)
    }
  }
}

test_that("Bures-Wasserstein distances and logarithms match a 256-bit reference", {
  skip_if_not_installed("Rmpfr")
  # tolerance: far pairs 1e-11 on the distance; nearby pairs
  # max(1e-10, 1e-16 cond); the logarithm max(1e-12, 1e-17 cond) times 20
  cases <- data.frame(
    cond = c(1e6, 1e12, 1e8, 1e12),
    nearby = c(FALSE, FALSE, TRUE, TRUE),
    seed = c(1, 2, 3, 4)
  )
  for (k in seq_len(nrow(cases))) {
    set.seed(cases$seed[k])
    cond <- cases$cond[k]
    a <- spd_of_condition(3, cond)
    b <- if (cases$nearby[k]) nearby_of(a) else spd_of_condition(3, cond)
    ref <- bw_reference(a, b)
    d <- spd_dist(a, b, "bures_wasserstein")
    v <- spd_log(a, b, "bures_wasserstein")
    d_tol <- if (cases$nearby[k]) max(1e-10, 1e-16 * cond) else 1e-11
    expect_lt(abs(d - ref$distance) / ref$distance, d_tol)
    expect_lt(rel_err(v, ref$log), 20 * max(1e-12, 1e-17 * cond))
  }
})

test_that("Bures-Wasserstein agrees with the closed form on commuting pairs", {
  # Q = I - J / 2 is orthogonal with entries +-1/2, so Q diag(a) Q is
  # stored with few roundings; the spread of a stays moderate.
  q <- diag(4) - 0.5
  a <- c(1e-2, 0.5, 3, 1e2)
  b <- c(4e-2, 0.5, 1, 7e2)
  s <- q %*% diag(a) %*% q
  l <- q %*% diag(b) %*% q
  expect_equal(spd_dist(s, l, "bures_wasserstein"),
    sqrt(sum((sqrt(a) - sqrt(b))^2)),
    tolerance = 1e-13
  )
  expect_equal(spd_log(s, l, "bures_wasserstein"),
    q %*% diag(sqrt(b / a) - 1) %*% q,
    tolerance = 1e-11
  )
  # The tangent coordinates are isometric: their norm is the distance.
  coords <- spd_tangent(list(l), s, "bures_wasserstein")
  expect_equal(sqrt(sum(coords^2)), sqrt(sum((sqrt(a) - sqrt(b))^2)),
    tolerance = 1e-13
  )
})

test_that("every matrix the Cholesky test accepts is a Bures-Wasserstein point", {
  d <- diag(c(1, 1, 1e-16))
  expect_equal(spd_dist(d, diag(3), "bures_wasserstein"), 1 - 1e-8,
    tolerance = 1e-15
  )
  expect_equal(spd_log(d, diag(3), "bures_wasserstein"),
    diag(c(0, 0, 1e8 - 1)),
    tolerance = 1e-15
  )
  # The pairs of condition 1e10 and 1e12 that used to fail, and their
  # transport, tangent coordinates and mean.
  set.seed(912)
  for (cond in c(1e10, 1e12)) {
    s <- spd_of_condition(3, cond)
    l <- spd_of_condition(3, cond)
    expect_true(is.finite(spd_dist(s, l, "bures_wasserstein")))
    moved <- spd_transport(s + l, s, l, "bures_wasserstein")
    expect_true(all(is.finite(moved)))
    coords <- spd_tangent(list(s, l), s, "bures_wasserstein")
    expect_equal(sqrt(sum(coords[2, ]^2)), spd_dist(s, l, "bures_wasserstein"),
      tolerance = 1e-8
    )
  }
})

test_that("the Bures-Wasserstein barycentre converges on ill-conditioned sets", {
  s <- diag(c(1, 1e-10))
  q <- matrix(c(cos(1), sin(1), -sin(1), cos(1)), 2)
  l <- symmetrise(q %*% s %*% t(q))
  m <- spd_mean(list(s, l), "bures_wasserstein")
  expect_true(attr(m, "converged"))
  set.seed(7)
  for (k in 1:3) {
    x <- lapply(1:4, function(i) spd_of_condition(4, 1e10))
    m <- spd_mean(x, "bures_wasserstein")
    expect_true(attr(m, "converged"))
    expect_lte(attr(m, "gradient_norm"), 1e-10)
    # The fixed point: the logarithms at the mean average to zero,
    # relative to their own size, up to the logarithms' own error at
    # condition 1e10 (about 1e-17 cond, times a modest factor).
    logs <- lapply(x, function(xi) spd_log(m, xi, "bures_wasserstein"))
    gradient <- Reduce(`+`, logs) / length(logs)
    size <- sqrt(mean(vapply(logs, function(v) sum(v^2), 0)))
    expect_lt(sqrt(sum(gradient^2)) / size, 1e-7)
  }
})

test_that("the Bures-Wasserstein barycentre scales with its data up to 1e+-300", {
  # mean(c X_i) = c mean(X_i); c a power of two keeps the data exact.
  set.seed(17)
  x <- lapply(1:5, function(i) spd_of_condition(3, 1e6))
  m <- spd_mean(x, "bures_wasserstein")
  for (c in 2^c(-990, -500, 500, 990)) {
    scaled <- spd_mean(lapply(x, `*`, c), "bures_wasserstein")
    expect_true(attr(scaled, "converged"))
    expect_lt(rel_err(scaled / c, m), 1e-13)
  }
})

test_that("the Bures-Wasserstein barycentre meets its fixed point on ill-conditioned sets", {
  # The fixed point in the frame of M = L L^T: L^T L = sum_i w_i H_i, with
  # H_i the symmetric polar factor of A_i^T L (X_i = A_i A_i^T), here from
  # base R's svd(). A sum of products of the data, exact to a few eps in
  # double precision at any condition: its relative residual is at most
  # 1e-12 (the iteration reaches about 1e-14). The cases include a set
  # whose Newton steps, unguarded, creep towards a singular matrix (order
  # 10, condition 1e8) and sets that once failed the Cholesky test midway.
  polar_residual <- function(x, m) {
    l <- t(chol(m))
    h <- Reduce(`+`, lapply(x, function(xi) {
      s <- svd(chol(xi) %*% l)
      s$v %*% (s$d * t(s$v))
    })) / length(x)
    g <- crossprod(l)
    sqrt(sum((h - g)^2)) / sqrt(sum(g^2))
  }
  cases <- data.frame(
    n = c(10, 4, 4, 10, 10, 10),
    cond = c(1e8, 1e11, 1e12, 1e10, 1e11, 1e12),
    seed = c(110, 204, 204, 31, 32, 33)
  )
  for (k in seq_len(nrow(cases))) {
    set.seed(cases$seed[k])
    x <- lapply(1:4, function(i) spd_of_condition(cases$n[k], cases$cond[k]))
    m <- expect_silent(spd_mean(x, "bures_wasserstein"))
    expect_true(attr(m, "converged"))
    expect_lt(polar_residual(x, m), 1e-12)
  }
})

test_that("affine-invariant tangent coordinates match a 256-bit reference", {
  skip_if_not_installed("Rmpfr")
  # The reference's 256-bit logarithms take most of an hour under memcheck;
  # the coordinates' memory is watched there by the other tangent tests.
  skip_if(identical(Sys.getenv("VELMORA_MEMCHECK"), "true"), "under memcheck")
  # tolerance: far pairs max(1e-12, 1e-17 cond), nearby pairs
  # max(1e-10, 1e-16 cond), on the coordinates and on their norm, which is
  # the distance
  cases <- data.frame(
    n = c(3, 4, 3, 4, 3),
    cond = c(1e4, 1e12, 1e8, 1e12, 1e10),
    nearby = c(FALSE, FALSE, TRUE, TRUE, FALSE),
    seed = c(11, 12, 13, 14, 15)
  )
  for (k in seq_len(nrow(cases))) {
    set.seed(cases$seed[k])
    cond <- cases$cond[k]
    a <- spd_of_condition(cases$n[k], cond)
    b <- if (cases$nearby[k]) nearby_of(a) else spd_of_condition(cases$n[k], cond)
    ref <- airm_reference(a, b)
    tol <- if (cases$nearby[k]) max(1e-10, 1e-16 * cond) else max(1e-12, 1e-17 * cond)
    coords <- spd_tangent(list(b), a, "affine_invariant")[1, ]
    expect_lt(rel_err(coords, ref$coords), tol)
    expect_lt(abs(sqrt(sum(coords^2)) / ref$distance - 1), tol)
    # The coordinates of the logarithm as a tangent vector: the same up to
    # the logarithm's own error.
    v <- spd_log(a, b, "affine_invariant")
    expect_lt(rel_err(spd_vec(a, v, "affine_invariant"), ref$coords), 10 * tol)
  }
})

test_that("log-Cholesky distances of nearby and far pairs match a 256-bit reference", {
  skip_if_not_installed("Rmpfr")
  # tolerance: far pairs 1e-10; nearby pairs 1e-8 up to condition 1e8, and
  # beyond it 1e-15 cond (the difference of the two computed Cholesky
  # factors kept no digit at condition 1e12 with seeds 7 and 12)
  cases <- data.frame(cond = c(1e4, 1e8, 1e10, 1e12, 1e12), seed = c(5, 6, 8, 7, 12))
  for (k in seq_len(nrow(cases))) {
    set.seed(cases$seed[k])
    a <- spd_of_condition(4, cases$cond[k])
    b <- spd_of_condition(4, cases$cond[k])
    far <- spd_dist(a, b, "log_cholesky")
    expect_lt(abs(far / lc_reference(a, b) - 1), 1e-10)
    c <- nearby_of(a)
    ref <- lc_reference(a, c)
    tolerance <- max(1e-8, 1e-15 * cases$cond[k])
    expect_lt(abs(spd_dist(a, c, "log_cholesky") / ref - 1), tolerance)
    coords <- spd_tangent(list(c), a, "log_cholesky")
    expect_lt(abs(sqrt(sum(coords^2)) / ref - 1), tolerance)
  }
  # A matrix and itself: exactly zero.
  a <- spd_of_condition(4, 1e8)
  expect_identical(spd_dist(a, a, "log_cholesky"), 0)
})

test_that("nearby pairs keep their digits at data sizes near 1e+-300", {
  # The pair scaled by 2^900 and 2^-990 (exactly): the log-Euclidean and
  # affine-invariant distances are unchanged, Bures-Wasserstein scales by
  # 2^(k/2), log-Cholesky's lower part by 2^(k/2) and its diagonal logs not
  # at all. Before the nearby forms worked on scaled data, their norms
  # overflowed or underflowed there and the charts' difference answered:
  # 0.32 and 0.41 off (log-Euclidean), 2.5e-4 (log-Cholesky), 6.5e-5 (BW).
  set.seed(3)
  a <- crossprod(matrix(stats::rnorm(9), 3)) + diag(3)
  b <- lower_mirrored(a * (1 + 1e-12))
  lc <- spd_tangent(list(b), a, "log_cholesky")
  on_diagonal <- c(1, 4, 6)
  for (k in c(900, -990)) {
    c <- 2^k
    # relative errors as ratios: expect_equal() compares numbers below its
    # tolerance absolutely, and squares of these distances (1e-161) vanish
    expected <- c(
      log_euclidean = spd_dist(a, b, "log_euclidean"),
      affine_invariant = spd_dist(a, b, "affine_invariant"),
      bures_wasserstein = 2^(k / 2) * spd_dist(a, b, "bures_wasserstein"),
      log_cholesky = sqrt(sum(lc[on_diagonal]^2) + c * sum(lc[-on_diagonal]^2))
    )
    for (metric in names(expected)) {
      expect_lt(abs(spd_dist(a * c, b * c, metric) / expected[[metric]] - 1),
                1e-13, label = paste(metric, k))
    }
  }
})

test_that("every map scales with its data up to 1e+-300, to the last digits", {
  # Scaling the data by 2^k is exact, and so is its effect: distances stay
  # (log-Euclidean, affine-invariant), the logarithm scales by 2^k (the
  # Bures-Wasserstein one, T - I, stays), the exponential and the mean by 2^k.
  # The log-Euclidean logarithms of data near 1e+-300 carry k log 2 on their
  # diagonal; computed as they were, pairs 1e-4 apart lost 5e-10 of their
  # distance and 8e-9 of their logarithm.
  set.seed(11)
  a <- spd_of_condition(4, 100)
  pairs <- list(far = spd_of_condition(4, 100),
                mid = lower_mirrored(a + 1e-4 * random_spd(4)))
  log_power <- c(affine_invariant = 1, log_euclidean = 1,
                 bures_wasserstein = 0, log_cholesky = 1)
  ratio_err <- function(x, y) max(abs(x - y)) / max(abs(y))
  # The largest relative change of log, exp and (where it stays) the
  # distance when the pair is scaled by 2^k.
  scaling_err <- function(metric, b, k) {
    c <- 2^k
    v <- spd_log(a, b, metric)
    v_k <- spd_log(a * c, b * c, metric)
    d_err <- if (metric %in% c("affine_invariant", "log_euclidean")) {
      abs(spd_dist(a * c, b * c, metric) / spd_dist(a, b, metric) - 1)
    } else {
      0
    }
    max(ratio_err(v_k / c^log_power[[metric]], v),
        ratio_err(spd_exp(a * c, v_k, metric) / c, spd_exp(a, v, metric)),
        d_err)
  }
  cases <- expand.grid(metric = names(log_power), pair = names(pairs),
                       k = c(900, -990), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    expect_lt(scaling_err(case$metric, pairs[[case$pair]], case$k), 1e-14,
              label = paste(case, collapse = " "))
  }
  x <- list(a, pairs$far, pairs$mid)
  for (metric in c("log_euclidean", "affine_invariant")) {
    m <- spd_mean(x, metric)
    for (k in c(900, -990)) {
      expect_lt(ratio_err(spd_mean(lapply(x, `*`, 2^k), metric) / 2^k, m),
                1e-14, label = paste(metric, k))
    }
  }
})

test_that("closed forms hold to a few eps at sizes near 1e+-300", {
  # Diagonal data, where every answer is a closed form in log(a / b) and
  # exact powers of two. Before the data were scaled, logarithms of size
  # 700 cost these 100 to 4000 eps.
  rel <- function(x, y) max(abs(x / y - 1))
  for (k in c(-1000, -500, 0, 500, 1000)) {
    a <- diag(c(1.1, 1)) * 2^k
    b <- diag(2, 2) * 2^k
    expect_lt(rel(spd_dist(a, b, "log_cholesky"),
                  sqrt(sum((0.5 * log(c(1.1, 1) / 2))^2))), 4e-16, label = k)
    expect_lt(rel(spd_dist(a, b, "log_euclidean"),
                  sqrt(sum(log(c(1.1, 1) / 2)^2))), 4e-16, label = k)
  }
  # exp: 2^-500 exp(diag(400, 1)) is normal, although exp(400) times a
  # logarithm's rounding of size 346 would not be exact
  e <- spd_exp(diag(2) * 2^-500, 2^-500 * diag(c(400, 1)), "log_euclidean")
  expect_lt(rel(diag(e), 2^-500 * exp(c(400, 1))), 4e-16)
  # means: a matrix of weight zero however large changes nothing, and
  # sizes 2^-1000 and 2^1000 average to one
  x <- list(diag(2) * 2^1000, diag(c(8, 2)), diag(c(2, 8)))
  expect_lt(rel(diag(spd_mean(x, "log_euclidean", weights = c(0, 1, 1))),
                c(4, 4)), 4e-16)
  expect_lt(abs(spd_mean(list(matrix(2^-1000), matrix(2^1000)),
                         "log_euclidean") - 1), 4e-16)
})

test_that("nearby commuting pairs stored exactly keep their digits", {
  # Q = I - J / 2 and eigenvalues on a grid of 2^-42 up to 2^10: Q diag(a) Q
  # and Q diag(a + delta) Q are stored exactly, the difference is
  # delta ~ 2^-40, and the closed forms are sums over the eigenvalues.
  q <- diag(4) - 0.5
  a <- c(2^-13, 1, 3, 2^10)
  delta <- 2^-40 * c(3, -5, 7, 1)
  s <- q %*% diag(a) %*% q
  l <- q %*% diag(a + delta) %*% q
  expect_identical(q %*% s %*% q, diag(a))
  log_ratios <- sqrt(sum(log1p(delta / a)^2))
  roots <- sqrt(sum((delta / (sqrt(a) + sqrt(a + delta)))^2))
  # tolerance: 1e-8 up to condition 1e8 (here 8e6)
  expect_equal(spd_dist(s, l, "log_euclidean"), log_ratios, tolerance = 1e-8)
  expect_equal(spd_dist(s, l, "bures_wasserstein"), roots, tolerance = 1e-8)
  expect_equal(spd_dist(s, l, "affine_invariant"), log_ratios, tolerance = 1e-8)
  # The log-Euclidean logarithm, D exp(log S)[log L - log S], is
  # Q diag(a log(1 + delta / a)) Q on a commuting pair, and its coordinates
  # those of Q diag(log(1 + delta / a)) Q.
  expect_equal(spd_log(s, l, "log_euclidean"),
    q %*% diag(a * log1p(delta / a)) %*% q,
    tolerance = 1e-8
  )
  expect_equal(sqrt(sum(spd_tangent(list(l), s, "log_euclidean")^2)),
    log_ratios,
    tolerance = 1e-8
  )

  # Condition 2.7e11 and a difference of 1.5e-3 relative to the smallest
  # eigenvalue, but below eps |S|: the two logarithms computed apart keep
  # about two digits of it (9e-3 off, the logarithm map 0.35); from the
  # difference, the error is the condition's 1e-15 cond.
  a <- c(2^-20, 1, 3, 2^18)
  delta <- 2^-31 * c(3, -5, 7, 1)
  s <- q %*% diag(a) %*% q
  l <- q %*% diag(a + delta) %*% q
  expect_identical(q %*% l %*% q, diag(a + delta))
  log_ratios <- sqrt(sum(log1p(delta / a)^2))
  expect_equal(spd_dist(s, l, "log_euclidean"), log_ratios, tolerance = 3e-4)
  expect_equal(spd_log(s, l, "log_euclidean"),
    q %*% diag(a * log1p(delta / a)) %*% q,
    tolerance = 3e-4
  )
})

# Accuracy where it is hard: wide spreads of eigenvalues, nearby matrices,
# and results at the edge of the double range.

test_that("affine-invariant distances keep their digits up to condition 1e12", {
  # Exact commuting pairs: the distance of the stored matrices is known.
  cases <- list(
    list(span = 20, tol = 1e-11),
    list(span = 26, tol = 1e-10), # condition numbers 2e8 and 6e6
    list(span = 40, tol = 2e-7)   # 4e12 and 1e11
  )
  for (case in cases) {
    p <- hadamard_pair(c(case$span, 10, -3, 0), c(0, case$span - 5, 4, -2))
    exact <- sqrt(sum(log(p$d2 / p$d1)^2))
    d <- spd_dist(p$sigma, p$lambda)
    expect_lt(abs(d - exact) / exact, case$tol, label = paste("span", case$span))
  }
})

test_that("distances of nearby matrices keep their digits", {
  set.seed(201)
  for (n in c(3, 6)) {
    a <- random_spd(n, cond = 100)
    b <- a + 1e-10 * random_sym(n)
    delta <- b - a # exact: the difference of the stored matrices
    # First-order references, exact to O(1e-10) relative.
    w <- spectral(a, function(x) 1 / sqrt(x))
    ea <- eigen(a, symmetric = TRUE)
    lyapunov <- ea$vectors %*% ((t(ea$vectors) %*% delta %*% ea$vectors) /
                                  outer(ea$values, ea$values, "+")) %*%
      t(ea$vectors)
    expected <- c(
      affine_invariant = norm(w %*% delta %*% w, "F"),
      bures_wasserstein = sqrt(sum(diag(lyapunov %*% a %*% lyapunov)))
    )
    for (metric in names(expected)) {
      d <- spd_dist(a, b, metric)
      expect_lt(abs(d - expected[[metric]]) / expected[[metric]], 1e-8,
                label = paste(metric, n))
    }
  }
})

test_that("the logarithm is finite and accurate for every pair chol() accepts", {
  set.seed(202)
  for (k in 1:10) {
    s <- random_spd(5, cond = 1e12)
    l <- random_spd(5, cond = 1e12)
    v <- spd_log(s, l)
    expect_true(all(is.finite(v)))
    d <- spd_dist(s, l)
    expect_lt(abs(spd_norm(s, v) - d) / d, 1e-4)
    # The round trip's error is of order eps * cond = 2e-4 with a modest
    # factor: up to 1.0e-3 on these draws, depending on Eigen's version.
    expect_lt(rel_err(spd_exp(s, v), l), 2e-3)
  }
})

test_that("overflow and underflow are errors that say so", {
  cases <- list(
    list(quote(spd_exp(diag(2), diag(c(800, 1)))), "overflows"),
    list(quote(spd_exp(diag(2), diag(c(-800, 1)), "log_euclidean")),
         "underflows"),
    list(quote(spd_exp(diag(2), diag(c(1e3, 1)), "log_cholesky")), "overflows"),
    list(quote(spd_exp(diag(2), diag(c(1e200, 1)), "bures_wasserstein")),
         "overflows"),
    list(quote(spd_log(diag(c(1e-320, 1)), diag(2))), "underflows"),
    list(quote(spd_dist(diag(c(1e-320, 1)), diag(2), "log_euclidean")),
         "underflows")
  )
  for (case in cases) {
    cnd <- expect_error(eval(case[[1]]), class = "velmora_numerical_error")
    expect_match(conditionMessage(cnd), case[[2]], label = deparse(case[[1]]))
  }
})

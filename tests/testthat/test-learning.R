# Covariance estimation with shrinkage, the minimum-distance-to-mean and
# tangent-space models, and re-centring.

test_that("shrinkage intensities are the published closed forms", {
  set.seed(501)
  trials <- array(rnorm(40 * 6 * 3), c(40, 6, 3))
  trials[, 2, ] <- trials[, 2, ] + trials[, 1, ] # correlated channels
  for (i in 1:3) {
    x <- trials[, , i]
    n <- nrow(x)
    p <- ncol(x)
    centred <- scale(x, scale = FALSE)
    s <- crossprod(centred) / n
    mu <- sum(diag(s)) / p
    # Ledoit and Wolf (2004), term by term with their norm tr(A A') / p.
    norm2 <- function(a) sum(diag(a %*% t(a))) / p
    d2 <- norm2(s - mu * diag(p))
    b2_bar <- sum(vapply(seq_len(n), function(k) {
      norm2(tcrossprod(centred[k, ]) - s)
    }, numeric(1))) / n^2
    lw <- min(b2_bar, d2) / d2
    # Chen et al. (2010), equation (23).
    oas <- min(1, ((1 - 2 / p) * sum(diag(s %*% s)) + sum(diag(s))^2) /
                 ((n + 1 - 2 / p) * (sum(diag(s %*% s)) - sum(diag(s))^2 / p)))
    estimates <- list(ledoit_wolf = lw, oas = oas)
    for (estimator in names(estimates)) {
      covs <- spd_covariance(trials, estimator)
      rho <- estimates[[estimator]]
      expect_equal(attr(covs, "shrinkage")[i], rho, tolerance = 1e-12)
      expect_equal(covs[, , i], (1 - rho) * s + rho * mu * diag(p),
                   tolerance = 1e-12, ignore_attr = TRUE)
    }
  }
  expect_equal(spd_covariance(trials)[, , 2], cov(trials[, , 2]), tolerance = 1e-13,
               ignore_attr = TRUE)
})

test_that("shrinkage gives SPD matrices where the sample covariance is singular", {
  set.seed(502)
  short <- lapply(1:3, function(i) {
    m <- matrix(rnorm(5 * 12), 5, dimnames = list(NULL, paste0("ch", 1:12)))
    m
  })
  expect_stop(spd_covariance(short),
              paste("The sample covariance of `x[[1]]` is singular (5 samples of 12",
                    "channels, or channels that are constant or collinear): use",
                    "estimator = \"ledoit_wolf\" or \"oas\"."),
              class = "velmora_argument_error")
  for (estimator in c("ledoit_wolf", "oas")) {
    covs <- spd_covariance(short, estimator)
    expect_identical(dimnames(covs)[[1]], paste0("ch", 1:12))
    for (i in 1:3) {
      expect_gt(min(eigen(covs[, , i], symmetric = TRUE)$values), 0)
    }
  }
  # A duplicated channel makes the sample covariance singular too.
  x <- matrix(rnorm(100 * 4), 100)
  x[, 4] <- x[, 3]
  expect_error(spd_covariance(list(x)), class = "velmora_argument_error")
  expect_stop(spd_covariance(array(1, c(1, 3, 2))),
              "`x[, , 1]` must have at least 2 samples (rows), not 1.",
              class = "velmora_argument_error")
})

simulated_classes <- function(count = 30, seed = 503) {
  set.seed(seed)
  truth <- list(a = random_spd(3, cond = 5), b = 3 * random_spd(3, cond = 5))
  x <- unlist(lapply(truth, function(s) {
    lapply(seq_len(count), function(i) rWishart(1, 200, s)[, , 1] / 200)
  }), recursive = FALSE)
  list(truth = truth, x = unname(x), y = rep(names(truth), each = count))
}

test_that("the minimum-distance-to-mean classifier recovers simulated classes", {
  data <- simulated_classes()
  for (metric in all_metrics) {
    fit <- spd_mdm(data$x, data$y, metric)
    expect_s3_class(fit, "spd_mdm")
    expect_identical(fit$classes, c("a", "b"))
    for (class in c("a", "b")) {
      expect_lt(spd_dist(fit$means[, , class], data$truth[[class]]), 0.15,
                label = metric)
    }
    expect_identical(as.character(predict(fit, fit$means)), c("a", "b"))
    expect_gt(mean(predict(fit, data$x) == data$y), 0.95)
    d <- predict(fit, data$x[1:4], type = "distance")
    expect_identical(colnames(d), c("a", "b"))
    expect_equal(d[, "b"], spd_dist(data$x[1:4], fit$means[, , "b"], metric),
                 ignore_attr = TRUE, tolerance = 1e-14)
    p <- predict(fit, data$x[1:4], type = "prob")
    expect_equal(rowSums(p), rep(1, 4), tolerance = 1e-14)
    expect_equal(p[, "a"] / p[, "b"], exp(d[, "b"]^2 - d[, "a"]^2), tolerance = 1e-10)
  }
  expect_output(print(spd_mdm(data$x, data$y)), "2 classes of 3 x 3 matrices: a, b")
  # 1 x 1 matrices: the class means are geometric means
  scalars <- array(c(1, 2, 10, 11), c(1, 1, 4))
  fit <- spd_mdm(scalars, c("a", "a", "b", "b"))
  expect_equal(c(fit$means), sqrt(c(2, 110)), tolerance = 1e-14)
  expect_identical(as.character(predict(fit, scalars)), c("a", "a", "b", "b"))
  # a bad matrix is named by its place in x, not in its class
  x <- simplify2array(data$x)
  x[, , 38] <- diag(c(1, -1, 1))
  expect_error(spd_mdm(x, data$y), "`x[, , 38]`", fixed = TRUE,
               class = "velmora_numerical_error")
})

test_that("the tangent space map is centred at its reference and predicts spd_tangent", {
  data <- simulated_classes(10)
  for (metric in all_metrics) {
    map <- spd_tangent_space(data$x, metric)
    at_reference <- predict(map, map$reference)
    expect_lt(max(abs(at_reference)), 1e-12, label = metric)
    features <- predict(map, data$x[1:5])
    expect_identical(features, {
      f <- spd_tangent(data$x[1:5], map$reference, metric)
      attr(f, "reference") <- NULL
      f
    })
    expect_identical(colnames(features), c("v1_1", "v2_1", "v3_1", "v2_2", "v3_2", "v3_3"))
  }
  named <- lapply(data$x, function(s) {
    dimnames(s) <- list(c("C3", "CZ", "C4"), c("C3", "CZ", "C4"))
    s
  })
  map <- spd_tangent_space(named)
  expect_identical(map$names[1:3], c("C3_C3", "CZ_C3", "C4_C3"))
  fit <- stats::glm(factor(data$y) ~ ., family = binomial,
                    data = as.data.frame(predict(map, named)))
  expect_s3_class(fit, "glm")
})

test_that("re-centring moves each group's mean to the identity", {
  data <- simulated_classes(12, seed = 504)
  group <- rep(1:4, each = 6)
  x <- simplify2array(data$x)
  for (metric in all_metrics) {
    centred <- spd_recenter(x, metric = metric, group = group)
    expect_length(attr(centred, "reference"), 4)
    for (g in 1:4) {
      m <- spd_mean(centred[, , group == g], metric)
      expect_lt(max(abs(m - diag(3))), 1e-10, label = paste(metric, g))
    }
  }
  centred <- spd_recenter(x, group = group)
  inside <- group == 2
  expect_equal(as.vector(spd_dist(centred[, , inside])),
               as.vector(spd_dist(x[, , inside])), tolerance = 1e-12)
  r <- spd_mean(x)
  expect_equal(attr(spd_recenter(x, r), "reference"), unclass(r)[1:3, 1:3],
               ignore_attr = TRUE)
})

test_that("a set too spread for the identity is refused under Bures-Wasserstein", {
  # Its distances grow with the square root of the scale: the same set at
  # scale 1 re-centres, at scale 100 a transported vector V has I + V
  # indefinite, and Exp_I would not invert Log_I there.
  set.seed(3)
  x <- array(0, c(3, 3, 8))
  for (i in 1:8) {
    q <- random_orthogonal(3)
    x[, , i] <- symmetrise(q %*% (c(1, 1.4, 2) * t(q)))
  }
  centred <- spd_recenter(x, metric = "bures_wasserstein")
  expect_lt(max(abs(spd_mean(centred, "bures_wasserstein") - diag(3))), 1e-12)
  expect_stop(spd_recenter(100 * x, metric = "bures_wasserstein"), paste(
    "`x[, , 2]` cannot be re-centred under the Bures-Wasserstein metric:",
    "carried to the identity, its tangent vector V has I + V not positive",
    "definite, beyond the exponential's reach (the set spreads too far for the",
    "identity at this scale)."), class = "velmora_numerical_error")
})

test_that("bad labels, new data and references are refused, naming the argument", {
  data <- simulated_classes(5)
  fit <- spd_mdm(data$x, data$y)
  map <- spd_tangent_space(data$x)
  cases <- list(
    list(quote(spd_mdm(data$x, data$y[-1])),
         "`y` must have one label per matrix (10), not 9."),
    list(quote(spd_mdm(data$x, rep("a", 10))), "`y` must have at least 2 classes, not 1."),
    list(quote(spd_mdm(data$x, as.list(data$y))), paste(
      "`y` must be an atomic vector of labels (a factor, character, numeric or",
      "logical vector), not list.")),
    list(quote(spd_recenter(diag(3))), paste(
      "`x` must be a set of matrices (an n x n x N array or a list of matrices),",
      "not a single matrix: a set of one is array(x, c(dim(x), 1)).")),
    list(quote(predict(fit, diag(4))),
         "`newdata` must hold 3 x 3 matrices like the training data, not 4 x 4."),
    list(quote(predict(map, list(diag(2)))),
         "`newdata` must hold 3 x 3 matrices like the training data, not 2 x 2."),
    list(quote(spd_recenter(simplify2array(data$x), group = 1:3)),
         "`group` must have one label per matrix (10), not 3."),
    list(quote(spd_recenter(simplify2array(data$x), diag(3), group = rep(1:2, 5))),
         "`reference` and `group` cannot both be given.")
  )
  for (case in cases) {
    expect_stop(eval(case[[1]]), case[[2]], class = "velmora_argument_error")
  }
})

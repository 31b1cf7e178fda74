# Kernels and nearest neighbours on SPD matrices.

two_classes <- function(count = 8, n = 3) {
  a <- random_spd(n, cond = 4)
  b <- random_spd(n, cond = 4, scale = 3)
  draw <- function(s) rWishart(1, 40, s)[, , 1] / 40
  list(x = c(lapply(seq_len(count), function(i) draw(a)),
             lapply(seq_len(count), function(i) draw(b))),
       y = factor(rep(c("a", "b"), each = count)))
}

plain <- function(k) {
  k <- unclass(k)
  attributes(k) <- list(dim = dim(k))
  k
}

test_that("Gaussian kernels are exp(-d^2 / (2 sigma^2)), symmetric with unit diagonal", {
  set.seed(11)
  data <- two_classes()
  for (metric in c("log_euclidean", "log_cholesky", "affine_invariant",
                   "bures_wasserstein")) {
    k <- spd_kernel(data$x, metric = metric, type = "gaussian")
    d <- as.matrix(spd_dist(data$x, metric = metric))
    sigma <- attr(k, "sigma")
    expect_equal(sigma, stats::median(d[lower.tri(d)]))
    expect_equal(plain(k), plain(exp(-d^2 / (2 * sigma^2))), tolerance = 1e-12)
    expect_equal(diag(plain(k)), rep(1, 16))
    expect_identical(plain(k), t(plain(k)))
  }
  # a bandwidth whose square underflows: the identity, not NaN
  tiny <- plain(spd_kernel(data$x, metric = "log_euclidean", sigma = 1e-300))
  expect_identical(unname(tiny), diag(16))
  # the flat metrics' Gaussian kernels are positive semi-definite
  for (metric in c("log_euclidean", "log_cholesky")) {
    k <- plain(spd_kernel(data$x, metric = metric, sigma = 0.3))
    expect_gt(min(eigen(k, symmetric = TRUE, only.values = TRUE)$values),
              -1e-12 * nrow(k))
  }
})

test_that("the tangent kernel is the Gram matrix of the tangent coordinates", {
  set.seed(12)
  data <- two_classes()
  for (metric in c("affine_invariant", "bures_wasserstein", "log_euclidean",
                   "log_cholesky")) {
    k <- spd_kernel(data$x, metric = metric, type = "tangent")
    reference <- spd_mean(data$x, metric)
    expect_equal(attr(k, "reference"), reference, ignore_attr = TRUE,
                 tolerance = 1e-10)
    # the inner product of the metric at the reference, computed directly
    logs <- spd_log(reference, data$x[c(2, 9)], metric)
    expect_equal(plain(k)[2, 9],
                 spd_inner(reference, logs[, , 1], logs[, , 2], metric),
                 tolerance = 1e-10)
    expect_equal(diag(plain(k)),
                 spd_dist(data$x, reference, metric)^2, tolerance = 1e-10)
    values <- eigen(plain(k), symmetric = TRUE, only.values = TRUE)$values
    expect_gt(min(values), -1e-10 * max(values))
  }
  # the default type follows the curvature of the metric
  expect_identical(attr(spd_kernel(data$x), "type"), "tangent")
  expect_identical(attr(spd_kernel(data$x, metric = "log_c"), "type"), "gaussian")
})

test_that("kernels of new matrices use the training sigma and reference", {
  set.seed(13)
  data <- two_classes()
  train <- data$x[-c(1, 9)]
  new <- data$x[c(1, 9)]
  whole <- spd_kernel(train, metric = "log_euclidean")
  k <- spd_kernel(new, train, metric = "log_euclidean")
  expect_identical(attr(k, "sigma"), attr(whole, "sigma"))
  d <- spd_dist(new, train, metric = "log_euclidean")
  expect_equal(plain(k), plain(exp(-d^2 / (2 * attr(whole, "sigma")^2))))
  t_whole <- spd_kernel(train)
  t_new <- spd_kernel(c(new, train[1]), train)
  expect_equal(plain(t_new)[3, ], plain(t_whole)[1, ], tolerance = 1e-10)
  # one matrix against a set is a one-row kernel
  one <- spd_kernel(new[[1]], train, metric = "log_euclidean")
  expect_equal(plain(one), plain(k)[1, , drop = FALSE])
})

test_that("ksvm() trains on the kernels", {
  skip_if_not_installed("kernlab")
  set.seed(14)
  data <- two_classes()
  for (type in c("gaussian", "tangent")) {
    k <- spd_kernel(data$x, metric = "log_euclidean", type = type)
    expect_s4_class(k, "kernelMatrix")
    fit <- kernlab::ksvm(k, data$y, kernel = "matrix")
    new <- spd_kernel(data$x, data$x, metric = "log_euclidean", type = type)
    expect_gte(mean(kernlab::predict(fit, kernlab::as.kernelMatrix(
      plain(new)[, kernlab::SVindex(fit), drop = FALSE])) == data$y), 0.9)
  }
})

test_that("k-NN with k = 1 returns the nearest label, with all neighbours the majority", {
  set.seed(15)
  data <- two_classes(count = 6)
  y <- factor(c(rep("a", 7), rep("b", 5)))
  new <- lapply(1:5, function(i) random_spd(3, cond = 4, scale = i))
  d <- spd_dist(new, data$x, metric = "log_cholesky")
  nearest <- apply(d, 1, which.min)
  fit <- spd_knn(data$x, y, k = 1, metric = "log_cholesky")
  expect_identical(unname(predict(fit, new)), y[nearest])
  all <- spd_knn(data$x, y, k = 12)
  expect_identical(unname(predict(all, new)), factor(rep("a", 5), c("a", "b")))
  expect_equal(unname(predict(all, new, type = "prob")),
               matrix(rep(c(7, 5) / 12, each = 5), 5))
  expect_output(print(all), "12 nearest neighbours")
})

test_that("k-NN breaks ties by training order and by the nearest class member", {
  s <- diag(2)
  x <- list(s, s, 2 * s, 2 * s)
  fit <- spd_knn(x, c("b", "a", "a", "b"), k = 2)
  # two neighbours at distance 0 (x[[1]] first), one vote each: "b" is nearer
  expect_identical(as.character(predict(fit, s)), "b")
  fit <- spd_knn(x, c("a", "b", "b", "a"), k = 1)
  expect_identical(as.character(predict(fit, list(s, 2 * s))), c("a", "b"))
})

test_that("bad input to kernels and k-NN gives named errors", {
  s <- diag(2)
  x <- list(s, 2 * s, 3 * s)
  bad <- list(s, matrix(c(1, 2, 2, 1), 2), s)
  expect_error(spd_kernel(bad), class = "velmora_numerical_error")
  expect_error(spd_kernel(x, list(diag(3))), "y\\[\\[1\\]\\]",
               class = "velmora_argument_error")
  expect_error(spd_kernel(x, metric = "euclid"), "`metric`",
               class = "velmora_argument_error")
  expect_error(spd_kernel(x, type = "gaussian", sigma = -1), "`sigma`",
               class = "velmora_argument_error")
  expect_error(spd_knn(x, c("a", "b", "a"), k = 4), "`k`",
               class = "velmora_argument_error")
  fit <- spd_knn(x, c("a", "b", "a"), k = 1)
  expect_error(predict(fit, list(diag(3), diag(3))), "`newdata`",
               class = "velmora_argument_error")
  expect_error(predict(fit, s, kind = "prob"), "`kind`",
               class = "velmora_argument_error")
  expect_error(predict(fit, bad), "newdata\\[\\[2\\]\\]",
               class = "velmora_numerical_error")
  expect_error(predict(fit), "`newdata`", class = "velmora_argument_error")
})

test_that("MDM probabilities are softmax(-d^2), calibrated by the ML temperature", {
  set.seed(16)
  data <- two_classes()
  # overlapping classes, so that the likelihood has an interior maximum
  data$y[c(1, 2, 9, 10)] <- data$y[c(9, 10, 1, 2)]
  fit <- spd_mdm(data$x, data$y)
  d <- predict(fit, data$x, type = "distance")
  softmax <- function(t) exp(-d^2 / t) / rowSums(exp(-d^2 / t))
  expect_equal(predict(fit, data$x, type = "prob"), softmax(1))
  t <- fit$temperature
  expect_equal(predict(fit, data$x, type = "calibrated"), softmax(t))
  # the temperature maximises the log-likelihood of the training labels
  loglik <- function(t) sum(log(softmax(t)[cbind(1:16, as.integer(data$y))]))
  expect_gt(loglik(t), loglik(1.05 * t))
  expect_gt(loglik(t), loglik(t / 1.05))
})

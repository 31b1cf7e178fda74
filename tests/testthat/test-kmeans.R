# k-means clustering of SPD matrices.

# Well-separated clusters around k centres, in a random order.
separated <- function(k, size, n = 3) {
  centres <- lapply(seq_len(k), function(j) {
    diag(exp(4 * (seq_len(n) == j) - 1), n)
  })
  truth <- sample(rep(seq_len(k), size))
  x <- vapply(truth, function(j) {
    spd_random(1, centres[[j]], sd = 0.1)[, , 1]
  }, matrix(0, n, n))
  list(x = array(x, c(n, n, length(truth))), truth = truth)
}

# The same partition, whatever the numbering of its clusters.
same_partition <- function(a, b) {
  length(unique(paste(a, b))) == length(unique(a)) &&
    length(unique(a)) == length(unique(b))
}

test_that("k-means recovers well-separated clusters exactly", {
  set.seed(2221)
  cases <- expand.grid(k = 2:3, metric = c("affine_invariant", "log_euclidean",
                                           "bures_wasserstein", "log_cholesky"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    k <- cases$k[[i]]
    metric <- cases$metric[[i]]
    data <- separated(k, 15)
    fit <- spd_kmeans(data$x, k, metric, nstart = 3)
    expect_true(same_partition(fit$cluster, data$truth))
    expect_identical(fit$size, tabulate(fit$cluster, k))
    expect_identical(predict(fit, data$x), fit$cluster)
    # centres are the cluster means, withinss the squared distances to them
    for (j in seq_len(k)) {
      members <- data$x[, , fit$cluster == j]
      expect_equal(fit$centers[, , j], unclass(spd_mean(members, metric)),
                   tolerance = 1e-10, ignore_attr = TRUE)
      expect_equal(fit$withinss[[j]],
                   sum(spd_dist(members, fit$centers[, , j], metric)^2),
                   tolerance = 1e-10)
    }
    expect_equal(fit$tot.withinss, sum(fit$withinss))
    expect_equal(fit$totss, sum(spd_dist(data$x, spd_mean(data$x, metric),
                                         metric)^2), tolerance = 1e-10)
  }
})

test_that("several starts are never worse than the first", {
  set.seed(2222)
  x <- spd_random(40, diag(3), sd = 0.5)
  for (seed in 1:5) {
    set.seed(seed)
    one <- spd_kmeans(x, 4, iter.max = 100)
    set.seed(seed)
    many <- spd_kmeans(x, 4, iter.max = 100, nstart = 5)
    expect_lte(many$tot.withinss, one$tot.withinss)
  }
})

test_that("k-means from given centres and with k = 1 or N", {
  set.seed(2223)
  data <- separated(2, 10)
  start <- data$x[, , match(1:2, data$truth)]
  fit <- spd_kmeans(data$x, start)
  expect_identical(fit$cluster, data$truth)
  expect_identical(spd_kmeans(data$x, 1)$cluster, rep(1L, 20))
  all <- spd_kmeans(data$x[, , 1:5], 5)
  expect_identical(sort(all$cluster), 1:5)
  expect_equal(all$tot.withinss, 0)
  scalars <- array(c(1, 2, 100, 110), c(1, 1, 4))
  expect_identical(spd_kmeans(scalars, 2)$cluster %in% 1:2, rep(TRUE, 4))
  expect_identical(length(unique(spd_kmeans(scalars, 2)$cluster[1:2])), 1L)
})

test_that("bad arguments to spd_kmeans() are named errors", {
  x <- replicate(4, random_spd(3))
  fit <- spd_kmeans(x, 2)
  cases <- list(
    list(quote(spd_kmeans(x, 5)),
         "`centers` must be a single whole number from 1 to 4."),
    list(quote(spd_kmeans(x)), "`centers` must be given."),
    list(quote(spd_kmeans(x, replicate(2, diag(2)))),
         "`centers` must hold 3 x 3 matrices like `x`, not 2 x 2."),
    list(quote(spd_kmeans(x, 2, nstart = 0)),
         "`nstart` must be a single whole number of at least 1."),
    list(quote(predict(fit)), "`newdata` must be given."),
    list(quote(predict(fit, x, type = "x")), "Unknown argument: `type`.")
  )
  for (case in cases) {
    expect_stop(eval(case[[1]]), case[[2]], class = "velmora_argument_error")
  }
  expect_output(print(fit), "k-means clustering of 3 x 3")
})

test_that("k-means names a bad matrix and leaves its arguments alone", {
  set.seed(2224)
  x <- lapply(1:6, function(i) random_spd(3))
  bad <- x
  bad[[5]] <- diag(c(1, -1, 1))
  expect_error(spd_kmeans(bad, 2), "`x[[5]]`", fixed = TRUE,
               class = "velmora_numerical_error")
  fit <- spd_kmeans(x, 2)
  expect_error(predict(fit, bad), "`newdata[[5]]`", fixed = TRUE,
               class = "velmora_error")
  copy <- deep_copy(x)
  spd_kmeans(x, 2, nstart = 2)
  expect_identical(x, copy)
})

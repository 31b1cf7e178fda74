# The leave-one-subject-out EEG pipeline of the vignette "Classifying EEG
# trials", in velmora and in plain R, timed side by side: covariance
# matrices with shrinkage, affine-invariant class means, minimum distance to
# the means, and a ridge classifier on tangent-space coordinates at the
# training mean. Both use the same ridge classifier, so the difference is
# the geometry. Appends to bench/results/sets.csv.
#   make bench   (or: make bench-eeg)
suppressPackageStartupMessages({
  library(velmora)
  library(bench)
})
out_dir <- Sys.getenv("BENCH_OUT", "bench/results")

data(eegdata, package = "eegkitdata")
block <- 64 * 256
eegdata$recording <- rep(seq_len(nrow(eegdata) / block), each = block)
channels <- c("FP1", "FP2", "F7", "F3", "F4", "F8", "T7", "C3", "CZ", "C4",
              "T8", "P3", "PZ", "P4", "O1", "O2")
eeg <- eegdata[eegdata$channel %in% channels, ]
eeg$channel <- factor(eeg$channel, levels = channels)
eeg <- eeg[order(eeg$recording, eeg$channel, eeg$time), ]
trials <- eeg[!duplicated(eeg$recording), c("subject", "group", "recording")]
signals <- array(eeg$voltage, c(256, length(channels), nrow(trials)))
subject <- droplevels(trials$subject)
label <- factor(trials$group)

# The same classifier on features in both pipelines: ridge regression on
# the +-1 labels of standardised features.
ridge_classifier <- function(train, y, test, lambda = 10) {
  centre <- colMeans(train)
  spread <- apply(train, 2, sd)
  x <- scale(train, centre, spread)
  target <- ifelse(y == levels(y)[2], 1, -1)
  beta <- solve(crossprod(x) + lambda * diag(ncol(x)), crossprod(x, target))
  score <- scale(test, centre, spread) %*% beta + mean(target)
  factor(levels(y)[1 + (score > 0)], levels = levels(y))
}
loso <- function(classify) {
  predicted <- label
  for (s in levels(subject)) {
    test <- subject == s
    predicted[test] <- classify(!test, test)
  }
  mean(predicted == label)
}

# --- plain R -----------------------------------------------------------------
sym_fun <- function(x, f) {
  e <- eigen(x, symmetric = TRUE)
  e$vectors %*% (f(e$values) * t(e$vectors))
}
shrunk_covariance <- function(x, rho = 0.05) {
  s <- cov(x)
  (1 - rho) * s + rho * mean(diag(s)) * diag(ncol(x))
}
# The fixed point stops at the tolerance velmora's means use by default: the
# whitened gradient's Frobenius norm at most 1e-12.
karcher_mean <- function(covs, tol = 1e-12, max_iter = 50) {
  m <- sym_fun(Reduce(`+`, lapply(covs, sym_fun, log)) / length(covs), exp)
  for (i in seq_len(max_iter)) {
    root <- sym_fun(m, sqrt)
    w <- solve(root)
    g <- Reduce(`+`, lapply(covs, function(x) sym_fun(w %*% x %*% w, log))) /
      length(covs)
    m <- root %*% sym_fun(g, exp) %*% root
    if (norm(g, "F") < tol) break
  }
  m
}
airm_dist <- function(a, b) sqrt(sum(log(Re(eigen(solve(a, b), only.values = TRUE)$values))^2))
tangent_r <- function(covs, m) {
  w <- sym_fun(m, function(v) 1 / sqrt(v))
  t(vapply(covs, function(x) {
    l <- sym_fun(w %*% x %*% w, log)
    l[lower.tri(l, diag = TRUE)] * ifelse(row(l) == col(l), 1, sqrt(2))[lower.tri(l, diag = TRUE)]
  }, numeric(136)))
}
plain_r <- function() {
  covs <- lapply(seq_len(dim(signals)[3]), function(i) shrunk_covariance(signals[, , i]))
  mdm <- loso(function(train, test) {
    means <- lapply(levels(label), function(k) karcher_mean(covs[train & label == k]))
    vapply(covs[test], function(x) {
      levels(label)[which.min(vapply(means, airm_dist, numeric(1), b = x))]
    }, "")
  })
  tangent <- loso(function(train, test) {
    m <- karcher_mean(covs[train])
    ridge_classifier(tangent_r(covs[train], m), label[train], tangent_r(covs[test], m))
  })
  c(mdm = mdm, tangent = tangent)
}

# --- velmora -----------------------------------------------------------------
with_velmora <- function() {
  covs <- spd_covariance(signals, "oas")
  mdm <- loso(function(train, test) {
    predict(spd_mdm(covs[, , train], label[train]), covs[, , test])
  })
  tangent <- loso(function(train, test) {
    map <- spd_tangent_space(covs[, , train])
    ridge_classifier(predict(map, covs[, , train]), label[train],
                     predict(map, covs[, , test]))
  })
  c(mdm = mdm, tangent = tangent)
}

timing <- bench::mark(plain_r = plain_r(), velmora = with_velmora(),
                      iterations = 3, check = FALSE, filter_gc = FALSE)
seconds <- setNames(as.numeric(timing$median), c("plain_r", "velmora"))
accuracy <- rbind(plain_r = plain_r(), velmora = with_velmora())
print(round(100 * accuracy))
cat(sprintf("plain R %.2f s, velmora %.3f s: %.0f times faster (target >= 20)\n",
            seconds[["plain_r"]], seconds[["velmora"]],
            seconds[["plain_r"]] / seconds[["velmora"]]))
rows <- data.frame(
  task = "EEG leave-one-subject-out pipeline, 100 trials",
  measure = c("plain R / velmora", "velmora seconds", "plain R seconds"),
  value = signif(c(seconds[["plain_r"]] / seconds[["velmora"]], seconds[["velmora"]],
                   seconds[["plain_r"]]), 3),
  target = c(">= 20", NA, NA),
  note = sprintf("accuracy (mdm, tangent): velmora %.0f%%, %.0f%%; plain R %.0f%%, %.0f%%",
                 100 * accuracy["velmora", 1], 100 * accuracy["velmora", 2],
                 100 * accuracy["plain_r", 1], 100 * accuracy["plain_r", 2])
)
file <- file.path(out_dir, "sets.csv")
previous <- if (file.exists(file)) utils::read.csv(file) else NULL
previous <- previous[!grepl("^EEG", previous$task), , drop = FALSE]
utils::write.csv(rbind(previous, rows), file, row.names = FALSE)

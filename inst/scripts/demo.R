# A short tour of velmora on real data, the pipeline of the vignette
# "Geometry of covariance matrices" in brief: rolling covariance matrices of
# four European stock indices (datasets::EuStockMarkets, 1991-1998), their
# means under the four metrics, each window's distance to the mean,
# regimes from the pairwise distances, tangent-space coordinates, and a
# geodesic.
#
# Figures go to $VELMORA_DEMO_DIR (default: ./out).
suppressPackageStartupMessages(library(velmora))
started <- proc.time()[["elapsed"]]
out_dir <- Sys.getenv("VELMORA_DEMO_DIR", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
figure <- function(name, code, width = 1100, height = 650) {
  file <- file.path(out_dir, name)
  grDevices::png(file, width = width, height = height, res = 120)
  on.exit(grDevices::dev.off())
  code
  cat("  wrote", file, "\n")
}

metrics <- c(affine_invariant = "affine-invariant",
             log_euclidean = "log-Euclidean",
             bures_wasserstein = "Bures-Wasserstein",
             log_cholesky = "log-Cholesky")
colours <- c("#222222", "#d1495b", "#edae49", "#00798c")

# 60-day covariance matrices of the daily log-returns: one 4 x 4 x N array.
returns <- diff(log(EuStockMarkets))
ends <- 60:nrow(returns)
covariances <- vapply(ends, function(t) cov(returns[(t - 59):t, ]),
                      matrix(0, 4, 4))
day <- as.numeric(time(returns))[ends]
cat(sprintf("%d covariance matrices of order %d, from %.1f to %.1f\n",
            dim(covariances)[3], dim(covariances)[1], min(day), max(day)))

cat("\nFrechet means, and their affine-invariant distances from one another:\n")
means <- lapply(setNames(names(metrics), names(metrics)),
                function(metric) spd_mean(covariances, metric))
print(round(as.matrix(spd_dist(simplify2array(means))), 3))

cat("\nFigures:\n")
to_mean <- sapply(names(metrics), function(metric) {
  d <- spd_dist(covariances, means[[metric]], metric)
  d / median(d)
})
year_axis <- function() graphics::axis(1, at = 1991:1999)
figure("distance-to-mean.png", {
  graphics::matplot(day, to_mean, type = "l", lty = 1, col = colours,
                    xaxt = "n", ylim = c(0, 1.2 * max(to_mean)),
                    xlab = "End of the 60-day window (year)",
                    ylab = "Distance to the mean / median",
                    main = "Distance of each window to the mean")
  year_axis()
  graphics::legend("top", legend = metrics, col = colours, lwd = 2,
                   horiz = TRUE, bty = "n", cex = 0.8)
})

regimes <- stats::cutree(stats::hclust(spd_dist(covariances), "ward.D2"), 4)
figure("regimes.png", {
  graphics::plot(day, to_mean[, 1], pch = 19, cex = 0.4, col = colours[regimes],
                 xaxt = "n", ylim = c(0, 1.2 * max(to_mean[, 1])),
                 xlab = "End of the 60-day window (year)",
                 ylab = "Affine-invariant distance / median",
                 main = "Four regimes from the pairwise distances (hclust)")
  year_axis()
  graphics::legend("top", legend = paste("regime", 1:4), col = colours,
                   pch = 19, horiz = TRUE, bty = "n", cex = 0.8)
})

pca <- stats::prcomp(spd_tangent(covariances, means$affine_invariant))
years <- floor(day)
year_colours <- grDevices::hcl.colors(8, "viridis")[years - 1990]
figure("tangent-pca.png", {
  graphics::plot(pca$x[, 1:2], pch = 19, cex = 0.4, col = year_colours,
                 xlab = "PC1", ylab = "PC2",
                 main = "Tangent-space coordinates at the mean")
  graphics::legend("topright", legend = 1991:1998, pch = 19, bty = "n",
                   col = grDevices::hcl.colors(8, "viridis"), cex = 0.8)
})

total_variance <- apply(covariances, 3, function(s) sum(diag(s)))
calm <- covariances[, , which.min(total_variance)]
storm <- covariances[, , which.max(total_variance)]
ellipse <- function(s) {
  e <- eigen(s, symmetric = TRUE)
  angles <- seq(0, 2 * pi, length.out = 100)
  t(e$vectors %*% (sqrt(e$values) * rbind(cos(angles), sin(angles))))
}
figure("geodesic.png", {
  steps <- seq(0, 1, length.out = 5)
  path <- spd_geodesic(calm, storm, steps)
  shapes <- lapply(seq_along(steps), function(k) 100 * ellipse(path[c(1, 4), c(1, 4), k]))
  limit <- max(abs(unlist(shapes)))
  graphics::plot(NA, xlim = c(-limit, limit), ylim = c(-limit, limit), asp = 1,
                 xlab = "DAX daily return (%)", ylab = "FTSE daily return (%)",
                 main = "Affine-invariant geodesic\nfrom the calmest to the most turbulent window")
  tones <- grDevices::colorRampPalette(c("#1b6ca8", "#d1495b"))(length(steps))
  for (k in seq_along(steps)) graphics::lines(shapes[[k]], col = tones[k], lwd = 2)
  graphics::legend("topleft", legend = sprintf("t = %.2f", steps), col = tones,
                   lwd = 2, bty = "n")
}, width = 800, height = 800)

cat(sprintf("\nThe whole pipeline took %.1f seconds.\n",
            proc.time()[["elapsed"]] - started))

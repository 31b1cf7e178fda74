# A short tour of velmora: the four metrics on two sample covariance
# matrices, and a picture of their geodesics between two 2 x 2 matrices.
#
# The picture goes to $VELMORA_DEMO_DIR/geodesics.png (default: ./out).
suppressPackageStartupMessages(library(velmora))

metrics <- c("affine_invariant", "log_euclidean", "bures_wasserstein",
             "log_cholesky")
labels <- c(affine_invariant = "Affine-invariant",
            log_euclidean = "Log-Euclidean",
            bures_wasserstein = "Bures-Wasserstein",
            log_cholesky = "Log-Cholesky")

# Two sample covariance matrices of three correlated signals, such as three
# EEG channels recorded in two conditions.
set.seed(2026)
mixing <- matrix(c(1, 0.6, 0.2, 0, 0.8, 0.5, 0, 0, 0.4), 3)
x1 <- matrix(rnorm(200 * 3), 200) %*% mixing
x2 <- matrix(rnorm(200 * 3), 200) %*% (mixing * c(1.5, 0.5, 2))
sigma <- cov(x1)
lambda <- cov(x2)
cat("Two sample covariance matrices (200 observations of 3 signals):\n")
print(round(sigma, 3))
print(round(lambda, 3))

rel_err <- function(x, y) norm(x - y, "F") / norm(y, "F")
cat("\nLog map at sigma, exp map back, and the geodesic midpoint:\n")
summary <- do.call(rbind, lapply(metrics, function(metric) {
  v <- spd_log(sigma, lambda, metric)
  back <- spd_exp(sigma, v, metric)
  mid <- spd_geodesic(sigma, lambda, 0.5, metric)[, , 1]
  data.frame(
    metric = labels[[metric]],
    tangent_norm = signif(norm(v, "F"), 4),
    round_trip_error = signif(rel_err(back, lambda), 2),
    midpoint_det = signif(det(mid), 4),
    midpoint_trace = signif(sum(diag(mid)), 4)
  )
}))
print(summary, row.names = FALSE)
cat(sprintf("(det(sigma) = %.4g, det(lambda) = %.4g: every midpoint stays SPD)\n",
            det(sigma), det(lambda)))

cat("\nAffine-invariant coordinates of log(lambda) at sigma:\n")
print(round(spd_vec(sigma, spd_log(sigma, lambda)), 4))

# The picture: geodesics between two 2 x 2 SPD matrices, each point drawn as
# the ellipse {x : x' P^-1 x = 1} and shifted along the path.
ellipse <- function(p, centre, angles = seq(0, 2 * pi, length.out = 100)) {
  e <- eigen(p, symmetric = TRUE)
  circle <- rbind(cos(angles), sin(angles))
  pts <- e$vectors %*% (sqrt(e$values) * circle)
  cbind(pts[1, ] + centre[1], pts[2, ] + centre[2])
}
rotation <- function(theta) matrix(c(cos(theta), sin(theta), -sin(theta), cos(theta)), 2)
p0 <- rotation(pi / 6) %*% diag(c(2.2, 0.08)) %*% t(rotation(pi / 6))
p1 <- rotation(-pi / 3) %*% diag(c(1.6, 0.5)) %*% t(rotation(-pi / 3))
t_path <- seq(0, 1, length.out = 7)
palette <- grDevices::hcl.colors(length(t_path), "Viridis")

out_dir <- Sys.getenv("VELMORA_DEMO_DIR", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- file.path(out_dir, "geodesics.png")
grDevices::png(png_file, width = 1400, height = 1100, res = 130)
old <- graphics::par(mfrow = c(4, 1), mar = c(0.5, 0.5, 2, 0.5))
for (metric in metrics) {
  path <- spd_geodesic(p0, p1, t_path, metric)
  graphics::plot(NA, xlim = c(-1.6, 1.6 + 3 * 6), ylim = c(-1.9, 1.6), asp = 1,
                 axes = FALSE, xlab = "", ylab = "",
                 main = sprintf("%s   (det at t = 1/2: %.3f)", labels[[metric]],
                                det(spd_geodesic(p0, p1, 0.5, metric)[, , 1])))
  for (k in seq_along(t_path)) {
    pts <- ellipse(path[, , k], centre = c(3 * (k - 1), 0))
    graphics::polygon(pts, border = palette[k], lwd = 2,
                      col = grDevices::adjustcolor(palette[k], 0.25))
  }
  graphics::text(3 * (seq_along(t_path) - 1), -1.75,
                 sprintf("t = %.2f", t_path), cex = 1.1)
}
graphics::par(old)
invisible(grDevices::dev.off())
cat(sprintf("\nGeodesics between two 2 x 2 matrices drawn to %s\n", png_file))

# A short tour of what velmora computes.
suppressPackageStartupMessages(library(velmora))

sigma <- matrix(c(2, 0.5, 0.5, 1), 2)
cat("sigma:\n")
print(sigma)
cat("\nlog(sigma), by one symmetric eigendecomposition:\n")
print(velmora:::safe_logm_cpp(sigma))
cat("\nits coordinate vector at the identity (off-diagonal weighted by sqrt 2):\n")
print(velmora:::vec_at_id_fast(velmora:::safe_logm_cpp(sigma)))

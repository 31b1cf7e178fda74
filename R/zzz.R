# Methods for generics of suggested packages (recipes' prep() and bake(),
# generics' tidy(), tunable() and required_pkgs()), registered when that
# package is loaded, now or later, so that it stays a suggestion.
.onLoad <- function(libname, pkgname) {
  steps <- c("step_spd_tangent", "step_spd_recenter", "step_spd_covariance")
  for (step in steps) {
    s3_register("recipes::prep", step)
    s3_register("recipes::bake", step)
    s3_register("generics::tidy", step)
    s3_register("generics::required_pkgs", step)
  }
  s3_register("generics::tunable", "step_spd_tangent")
  invisible()
}

# Registers method <generic>.<class> of this namespace for a generic given
# as "package::generic", at once if the package is loaded, else when it is.
s3_register <- function(generic, class) {
  parts <- strsplit(generic, "::", fixed = TRUE)[[1L]]
  package <- parts[[1L]]
  name <- parts[[2L]]
  method <- get(paste0(name, ".", class), envir = topenv(environment()),
                mode = "function")
  register <- function(...) {
    registerS3method(name, class, method, envir = asNamespace(package))
  }
  setHook(packageEvent(package, "onLoad"), register)
  if (isNamespaceLoaded(package)) register()
  invisible()
}

# Fixtures of the tests of the installed C++ headers: whether they and a
# compiler are there, and the builds against them.

# The headers are installed with the package (inst/include), not present
# when the package is loaded from source.
installed_headers <- function() {
  system.file("include", "velmora", "velmora.h", package = "velmora")
}

# The C++ compiler that R builds packages with, if it is on the path.
has_cxx_compiler <- function() {
  r <- file.path(R.home("bin"), "R")
  cxx <- tryCatch(
    suppressWarnings(system2(r, c("CMD", "config", "CXX"), stdout = TRUE,
                             stderr = FALSE)),
    error = function(e) character()
  )
  cxx <- strsplit(trimws(paste(cxx, collapse = " ")), "[[:space:]]+")[[1L]]
  length(cxx) > 0L && nzchar(cxx[[1L]]) && nzchar(Sys.which(cxx[[1L]]))
}

skip_unless_headers_build <- function() {
  skip_on_cran()
  if (!nzchar(installed_headers())) skip("velmora is not installed with its headers")
  if (!has_cxx_compiler()) skip("no C++ compiler")
  # Under the address sanitizer the test builds are not instrumented while
  # the R process is: code that shares the sanitizer's allocator without its
  # instrumentation gives reports that are not about the code.
  if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) {
    skip("the R process runs under the address sanitizer")
  }
  skip_if_not_installed("callr")
}

# Compiler flags for the builds of these tests: optimised as the package
# is, without debug information, which would make them several times slower.
quick_makevars <- function() {
  path <- tempfile("Makevars-")
  flags <- "-O2 -Wno-ignored-attributes"
  writeLines(paste(c("CXXFLAGS", "CXX11FLAGS", "CXX14FLAGS", "CXX17FLAGS"),
                   "=", flags), path)
  path
}

# Installs tests/testthat/downstream, a package with LinkingTo: velmora,
# into a temporary library, once per session; returns that library.
downstream_library <- local({
  lib <- NULL
  function() {
    if (!is.null(lib)) return(lib)
    src <- tempfile("downstream-src-")
    dir.create(src)
    file.copy(test_path("downstream"), src, recursive = TRUE)
    target <- tempfile("downstream-lib-")
    dir.create(target)
    out <- callr::rcmd(
      "INSTALL",
      c("--no-multiarch", paste0("--library=", target),
        file.path(src, "downstream")),
      libpath = .libPaths(), fail_on_status = FALSE,
      # No sanitizer runtime preloaded into the compiler (tools/sanitize.sh).
      env = c(callr::rcmd_safe_env(), R_MAKEVARS_USER = quick_makevars(),
              LD_PRELOAD = "")
    )
    if (out$status != 0) {
      stop("R CMD INSTALL of the downstream package failed:\n", out$stdout,
           out$stderr, call. = FALSE)
    }
    lib <<- target
    lib
  }
})

# The example of vignette("cpp"), compiled once per session into an
# environment of its own.
tensor_field_example <- local({
  env <- NULL
  function() {
    if (!is.null(env)) return(env)
    example <- system.file("examples", "tensor_field.cpp", package = "velmora")
    compiled <- new.env()
    # The compiler runs with these flags and without a sanitizer runtime
    # preloaded (tools/sanitize.sh); this process keeps what it has loaded.
    previous <- Sys.getenv(c("R_MAKEVARS_USER", "LD_PRELOAD"), NA)
    Sys.setenv(R_MAKEVARS_USER = quick_makevars(), LD_PRELOAD = "")
    on.exit(for (name in names(previous)) {
      if (is.na(previous[[name]])) {
        Sys.unsetenv(name)
      } else {
        do.call(Sys.setenv, as.list(previous[name]))
      }
    })
    # Quietly: RcppThread's plugin prints its linker flags.
    utils::capture.output(
      Rcpp::sourceCpp(example, env = compiled, cacheDir = tempfile("sourceCpp-"))
    )
    env <<- compiled
    env
  }
})

# N random SPD matrices of order n as an n x n x N array.
random_spd_array <- function(n, count, cond = 10) {
  array(unlist(lapply(seq_len(count), function(i) random_spd(n, cond))),
        c(n, n, count))
}

.onLoad <- function(libname, pkgname) {
  # complete() is tidyr's generic (re-exported by mice); neither package is
  # required, so the method is registered when tidyr's namespace is loaded.
  s3_register("tidyr::complete", "tavo_imputations", complete.tavo_imputations)
}

# Registers `method` for `class` on the generic "pkg::name" now if pkg's
# namespace is loaded, and whenever it is loaded later.
s3_register <- function(generic, class, method) {
  parts <- strsplit(generic, "::", fixed = TRUE)[[1L]]
  pkg <- parts[[1L]]
  name <- parts[[2L]]
  register <- function(...) {
    registerS3method(name, class, method, envir = asNamespace(pkg))
  }
  setHook(packageEvent(pkg, "onLoad"), register)
  if (isNamespaceLoaded(pkg)) register()
  invisible()
}

# Generics of other packages that tavo's methods implement, re-exported so
# that they work after library(tavo) alone. They are the very objects of
# those packages, so attaching mice (which re-exports tidyr's complete())
# or broom next to tavo masks nothing.

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' @importFrom tidyr complete
#' @export
tidyr::complete

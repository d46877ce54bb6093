# Builds the documentation site into docs/ with pkgdown (tools/dev.sh site),
# from the tavo installed in the library R_LIBS names first: examples and
# articles run against that install.
#
# Offline: pkgdown.internet = FALSE stops pkgdown from checking CRAN and
# Bioconductor for the home page's links, and the pages' CSS and JavaScript
# are all written into docs/ (Bootstrap 5 built by bslib; _pkgdown.yml and
# pkgdown/templates/head.html).
options(pkgdown.internet = FALSE)
pkgdown::check_pkgdown()
pkgdown::clean_site()
pkgdown::build_site(devel = FALSE, install = FALSE, new_process = FALSE,
                    preview = FALSE)
# A page that asks the network for what it needs to display reads badly
# without one: name any.
pages <- list.files("docs", pattern = "\\.html$", recursive = TRUE,
                    full.names = TRUE)
remote <- "<(link[^>]*href|script[^>]*src)=[\"']https?://"
online <- Filter(function(p) any(grepl(remote, readLines(p, warn = FALSE))), pages)
if (length(online)) {
  stop("pages loading CSS or JavaScript from the network: ",
       paste(online, collapse = ", "), call. = FALSE)
}
cat("site: docs/index.html (", length(pages), " pages)\n", sep = "")

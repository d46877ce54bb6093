# The main job: a fit on a small example, printed.
library(tavo)
set.seed(42)
d <- 3; f <- 4; n <- 200
Ss <- 0.5^abs(outer(1:d, 1:d, "-"))
Sc <- 0.7^abs(outer(1:f, 1:f, "-"))
L <- chol(kronecker(Sc, Ss))
x <- matrix(rnorm(n * d * f), n) %*% L + rep(seq_len(d * f), each = n)
x[sample(length(x), 0.15 * length(x))] <- NA
fit <- .Call("_tavo_tavo_cpp", x, d, f, matrix(0, d, f), diag(f), diag(d),
             1, 5L, 1e-8, 500L)
cat("iterations:", fit$iter, " converged:", fit$converged, "\n")
print(lapply(fit$em[c("mu", "Ss", "Sc", "sigma2")], round, 3))

# Builds data/airweeks.rda from base R's airquality data set: the first 21
# whole weeks (1973-05-01 to 1973-09-24, 147 days) of daily readings, each
# week a 4 x 7 matrix (variables x days, weeks starting on a Tuesday).
# Run from the package root: Rscript tools/make-airweeks.R
aq <- datasets::airquality[seq_len(21 * 7), c("Ozone", "Solar.R", "Wind", "Temp")]
dates <- as.Date(sprintf("1973-%02d-%02d", datasets::airquality$Month,
                         datasets::airquality$Day))[seq_len(21 * 7)]
airweeks <- array(t(as.matrix(aq)), c(4L, 7L, 21L),
                  dimnames = list(names(aq),
                                  c("Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Mon"),
                                  format(dates[seq(1, 147, by = 7)])))
storage.mode(airweeks) <- "double"
stopifnot(identical(airweeks["Ozone", "Wed", 2], as.double(aq$Ozone[9])),
          weekdays(dates[1], abbreviate = TRUE) %in% c("Tue", "Di"))
save(airweeks, file = "data/airweeks.rda", compress = "bzip2", version = 2)

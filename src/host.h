// What the numerical core asks of the R session it runs in. The core knows R
// only through these declarations; entry_points.cpp defines them with
// Rcpp and R's C API.
#ifndef TAVO_HOST_H
#define TAVO_HOST_H

#include <functional>
#include <string>

namespace tavo {

// Stops the call with `message` as an R error (Rcpp::stop: class
// Rcpp::exception); every error the core raises goes through here.
[[noreturn]] void fail(const std::string& message);

// Stops the call with `message` as an R error of class "tavo_breakdown": the
// M-step found a variance of the fit collapsed. R's fits recognise the
// breakdown by that class and explain it; otherwise it is an error like
// fail()'s (attempt() drops it too).
[[noreturn]] void fail_breakdown(const std::string& message);

// Stops the call with an error of the package's class saying that `bytes`
// of memory for `what` could not be had, and what the process holds; for
// the core's largest buffers, whose size the message then names.
[[noreturn]] void out_of_memory(const std::string& what, double bytes);

// Runs `work`; false when it stopped through fail() (or any other R error
// raised in a callback), which is then dropped. Interrupts still unwind.
bool attempt(const std::function<void()>& work);

// Returns, or throws Rcpp::internal::InterruptedException when the user has
// asked R to interrupt (Ctrl-C, SIGINT); the entry points turn that into
// R's interrupt condition. Callers poll between pieces of work, never inside
// arithmetic whose result they keep, and hold everything they allocate in
// RAII owners, so that the unwinding frees it all.
void check_interrupt();

// R's NA for doubles (a NaN with its own payload, which R tells apart from
// NaN), and the test for it.
double na_real();
bool is_na(double v);

// Work done since the last poll, for loops whose pieces differ widely in
// cost. A unit is a multiply-add, or one entry visited by a pass over a
// sample; after kPollWork units (about 10 ms of work) spend() polls. A poll
// costs a few microseconds, so cheap pieces are polled in groups and a piece
// that alone costs more than kPollWork is polled after each.
class InterruptBudget {
 public:
  void spend(double work) {
    done_ += work;
    if (done_ >= kPollWork) {
      done_ = 0.0;
      check_interrupt();
    }
  }

 private:
  static constexpr double kPollWork = 1e7;
  double done_ = 0.0;
};

}  // namespace tavo

#endif

// What the glue files (entry_points.cpp, test_routines.cpp) share: the
// package's own error as R sees it, and the guard every routine's work runs
// under.
#ifndef TAVO_ENTRY_POINTS_H
#define TAVO_ENTRY_POINTS_H

#include <new>
#include <stdexcept>
#include <string>

// An error that reaches R as a condition of class "tavo_error", the class of
// the package's own errors: Rcpp makes a C++ exception that is not its own
// into a condition whose first class is the exception's class name.
class tavo_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why an allocation (of `bytes` for `what`, when known) failed, with the
// sizes that tell: the request, what the process holds and the limit it
// may have run into.
std::string out_of_memory_message(const std::string& what = "", double bytes = 0);

// Runs the work of a routine R calls. An allocation that fails inside it
// (std::bad_alloc, from the core, the matrix library or the standard
// library) ends the call with a "tavo_error" that gives the sizes, never a
// bare std::bad_alloc; the work's own owners have freed what it held.
template <typename Work>
auto guarded(Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    throw tavo_error(out_of_memory_message());
  }
}

#endif

// Rows passed between processes on one host through files (row_files.h).
#include "row_files.h"
#include "host.h"
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace tavo {

namespace {

const char kTag[8] = {'t', 'a', 'v', 'o', 'r', 'o', 'w', 's'};

struct Header {
  char tag[8];
  std::uint64_t rows, cols;
  double one;
};
static_assert(sizeof(Header) == 32, "the header is 32 bytes");

struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, Closer>;

File open_file(const std::string& path, const char* mode, const char* what) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) fail(std::string("cannot open the rows file ") + path + " for " + what);
  return f;
}

// Columns of about this many values go between two interrupt polls.
constexpr double kPollValues = 1 << 20;

}  // namespace

void write_rows_file(const std::string& path, std::size_t rows, std::size_t cols,
                     const std::function<const double*(std::size_t, double*)>& column) {
  File f = open_file(path, "wb", "writing");
  Header h;
  std::memcpy(h.tag, kTag, sizeof kTag);
  h.rows = rows;
  h.cols = cols;
  h.one = 1.0;
  const auto failed = [&path]() { fail("cannot write the rows file " + path); };
  if (std::fwrite(&h, sizeof h, 1, f.get()) != 1) failed();
  std::vector<double> buffer(rows);
  double since = 0;
  for (std::size_t p = 0; p < cols; ++p) {
    const double* v = column(p, buffer.data());
    if (rows > 0 && std::fwrite(v, sizeof(double), rows, f.get()) != rows) failed();
    since += static_cast<double>(rows) + 1;
    if (since >= kPollValues) {
      since = 0;
      check_interrupt();
    }
  }
  // fclose reports what the buffered writes could not do (a full disk).
  if (std::fclose(f.release()) != 0) failed();
}

void read_rows_file(const std::string& path, std::size_t rows, std::size_t cols,
                    double* out, std::size_t stride) {
  File f = open_file(path, "rb", "reading");
  Header h;
  const auto bad = [&path](const std::string& why) {
    fail("the rows file " + path + " " + why);
  };
  if (std::fread(&h, sizeof h, 1, f.get()) != 1 ||
      std::memcmp(h.tag, kTag, sizeof kTag) != 0) {
    bad("is not a file of rows");
  }
  const double one = 1.0;
  if (std::memcmp(&h.one, &one, sizeof one) != 0) {
    bad("was written on a machine of another byte order");
  }
  if (h.rows != rows || h.cols != cols) {
    bad("holds " + std::to_string(h.rows) + " x " + std::to_string(h.cols) +
        " values, not the " + std::to_string(rows) + " x " + std::to_string(cols) +
        " expected");
  }
  double since = 0;
  for (std::size_t p = 0; p < cols; ++p) {
    if (rows > 0 && std::fread(out + p * stride, sizeof(double), rows, f.get()) != rows) {
      bad("ends early");
    }
    since += static_cast<double>(rows) + 1;
    if (since >= kPollValues) {
      since = 0;
      check_interrupt();
    }
  }
  if (std::fgetc(f.get()) != EOF) bad("is longer than its header says");
}

}  // namespace tavo

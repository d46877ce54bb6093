// Rows passed between processes on one host through files (row_files.h).
#include "row_files.h"
#include "host.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace tavo {

namespace {

const char kByColumn[8] = {'t', 'a', 'v', 'o', 'r', 'o', 'w', 's'};
const char kByObservation[8] = {'t', 'a', 'v', 'o', 'o', 'b', 's', 'v'};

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

// About this many values go between two interrupt polls, and make one
// stretch of observations.
constexpr std::size_t kStretch = std::size_t(1) << 20;

// Writes the header and then what fill() writes; closes the file, so that a
// failed buffered write (a full disk) is reported too.
void write_file(const std::string& path, const char* tag, std::size_t rows,
                std::size_t cols, const std::function<void(std::FILE*)>& fill) {
  File f = open_file(path, "wb", "writing");
  Header h;
  std::memcpy(h.tag, tag, sizeof h.tag);
  h.rows = rows;
  h.cols = cols;
  h.one = 1.0;
  if (std::fwrite(&h, sizeof h, 1, f.get()) != 1) fail("cannot write the rows file " + path);
  fill(f.get());
  if (std::fclose(f.release()) != 0) fail("cannot write the rows file " + path);
}

void put(std::FILE* f, const double* v, std::size_t len, const std::string& path) {
  if (len > 0 && std::fwrite(v, sizeof(double), len, f) != len) {
    fail("cannot write the rows file " + path);
  }
}

}  // namespace

void write_rows_file(const std::string& path, std::size_t rows, std::size_t cols,
                     const std::function<const double*(std::size_t, double*)>& column) {
  write_file(path, kByColumn, rows, cols, [&](std::FILE* f) {
    std::vector<double> buffer(rows);
    double since = 0;
    for (std::size_t p = 0; p < cols; ++p) {
      put(f, column(p, buffer.data()), rows, path);
      since += static_cast<double>(rows) + 1;
      if (since >= kStretch) {
        since = 0;
        check_interrupt();
      }
    }
  });
}

void write_observations_file(
    const std::string& path, std::size_t rows, std::size_t cols,
    const std::function<const double*(std::size_t, std::size_t, double*)>& observations) {
  write_file(path, kByObservation, rows, cols, [&](std::FILE* f) {
    const std::size_t per = std::max<std::size_t>(1, kStretch / std::max<std::size_t>(cols, 1));
    std::vector<double> buffer(std::min(per, rows) * cols);
    for (std::size_t i0 = 0; i0 < rows; i0 += per) {
      const std::size_t m = std::min(per, rows - i0);
      put(f, observations(i0, m, buffer.data()), m * cols, path);
      check_interrupt();
    }
  });
}

void read_rows_file(const std::string& path, std::size_t rows, std::size_t cols,
                    double* out, std::size_t stride, RowsLayout layout) {
  File f = open_file(path, "rb", "reading");
  Header h;
  const auto bad = [&path](const std::string& why) {
    fail("the rows file " + path + " " + why);
  };
  if (std::fread(&h, sizeof h, 1, f.get()) != 1) bad("is not a file of rows");
  const bool by_column = std::memcmp(h.tag, kByColumn, sizeof h.tag) == 0;
  if (!by_column && std::memcmp(h.tag, kByObservation, sizeof h.tag) != 0) {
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
  const auto get = [&](double* to, std::size_t len) {
    if (len > 0 && std::fread(to, sizeof(double), len, f.get()) != len) bad("ends early: it was cut short (a full file system?) or changed while read");
  };
  if (layout == RowsLayout::by_observation) {
    if (by_column) bad("holds its values column by column, not observation by observation");
    for (std::size_t i0 = 0; i0 < rows * cols; i0 += kStretch) {
      get(out + i0, std::min(kStretch, rows * cols - i0));
      check_interrupt();
    }
  } else if (by_column) {
    double since = 0;
    for (std::size_t p = 0; p < cols; ++p) {
      get(out + p * stride, rows);
      since += static_cast<double>(rows) + 1;
      if (since >= kStretch) {
        since = 0;
        check_interrupt();
      }
    }
  } else {
    // Stretches of observations, transposed into the columns.
    const std::size_t per = std::max<std::size_t>(1, kStretch / std::max<std::size_t>(cols, 1));
    std::vector<double> buffer(std::min(per, rows) * cols);
    for (std::size_t i0 = 0; i0 < rows; i0 += per) {
      const std::size_t m = std::min(per, rows - i0);
      get(buffer.data(), m * cols);
      // 32 x 32 tiles, so that both sides of the copy stay in the L1 cache.
      for (std::size_t t = 0; t < m; t += 32) {
        const std::size_t t1 = std::min(m, t + 32);
        for (std::size_t p = 0; p < cols; ++p) {
          double* col = out + p * stride + i0;
          const double* b = buffer.data() + p;
          for (std::size_t i = t; i < t1; ++i) col[i] = b[i * cols];
        }
      }
      check_interrupt();
    }
  }
  if (std::fgetc(f.get()) != EOF) bad("is longer than its header says");
}

}  // namespace tavo

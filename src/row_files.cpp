// Rows passed between processes through files and packets (row_files.h).
#include "row_files.h"
#include "host.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tavo {

namespace {

// Moves blocks of doubles between processes as a 32-byte header followed by raw values. The
// writers send the header first, then values pulled from a callback, to whichever RowsSink they
// are given. The readers check tag, byte order and shape before they copy values, and bring blocks
// stored by observation into columns through one shared transposing step. A file of the other byte
// order is refused, whereas a packet's values are turned while they are copied. Packets go through
// open_packet() first, since the later packet functions rely on the view it has checked.
const char kByColumn[8] = {'t', 'a', 'v', 'o', 'r', 'o', 'w', 's'};
const char kByObservation[8] = {'t', 'a', 'v', 'o', 'o', 'b', 's', 'v'};
const char kValues[8] = {'t', 'a', 'v', 'o', 'm', 'i', 's', 's'};

// 8 tag bytes, two 8-byte counts and an 8-byte double leave no padding, so the struct can be
// written and read as its raw bytes.
struct Header {
  char tag[8];
  std::uint64_t rows, cols;
  double one;
};
static_assert(sizeof(Header) == 32, "the header is 32 bytes");

void put_header(RowsSink& sink, const char* tag, std::size_t rows, std::size_t cols) {
  Header h;
  std::memcpy(h.tag, tag, sizeof h.tag);
  h.rows = rows;
  h.cols = cols;
  // The bytes of 1.0 differ from their own reversal, which is what lets a reader recognise the
  // other byte order.
  h.one = 1.0;
  sink.put(&h, sizeof h);
}

// The bytes of each value (or of a header field) reversed.
void swap_bytes(unsigned char* p, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k, p += 8) std::reverse(p, p + 8);
}

// Discards the result of fclose(), which is why write_to_file() takes the file back and closes it
// itself.
struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, Closer>;

File open_file(const std::string& path, const char* mode, const char* what) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) fail(std::string("cannot open the rows file ") + path + " for " + what);
  return f;
}

// Borrows both the stream and the path: path_ is a reference, so the caller's string must outlive
// the sink.
class FileSink : public RowsSink {
 public:
  FileSink(std::FILE* f, const std::string& path) : f_(f), path_(path) {}
  void put(const void* bytes, std::size_t size) override {
    if (size > 0 && std::fwrite(bytes, 1, size, f_) != size) {
      fail("cannot write the rows file " + path_);
    }
  }

 private:
  std::FILE* f_;
  const std::string& path_;
};

// About this many values go between two interrupt polls, and make one
// stretch of observations.
constexpr std::size_t kStretch = std::size_t(1) << 20;

void put_values(RowsSink& sink, const double* v, std::size_t len) {
  sink.put(v, len * sizeof(double));
}

// Observations i0, ..., i0 + m - 1 of `obs` (cols values each, one after the
// other) into the columns of a block with `stride` rows at out.
void observations_to_columns(const double* obs, std::size_t i0, std::size_t m,
                             std::size_t cols, double* out, std::size_t stride) {
  // 32 x 32 tiles, so that both sides of the copy stay in the L1 cache.
  for (std::size_t t = 0; t < m; t += 32) {
    const std::size_t t1 = std::min(m, t + 32);
    for (std::size_t p = 0; p < cols; ++p) {
      double* col = out + p * stride + i0;
      const double* b = obs + p;
      // With cols = 3, observation i = 2 and position p = 1 are read from obs[7] and go to row i0
      // + 2 of column 1.
      for (std::size_t i = t; i < t1; ++i) col[i] = b[i * cols];
    }
  }
}

}  // namespace

void write_rows(RowsSink& sink, std::size_t rows, std::size_t cols,
                const std::function<const double*(std::size_t, double*)>& column) {
  put_header(sink, kByColumn, rows, cols);
  std::vector<double> buffer(rows);
  double since = 0;
  for (std::size_t p = 0; p < cols; ++p) {
    // The callback may return memory of its own, so the values are taken from the pointer it
    // returns and not from buffer.
    put_values(sink, column(p, buffer.data()), rows);
    // The + 1 counts the column itself, so that even a long run of empty columns reaches a poll.
    // With 1000 rows, a poll comes every 1048 columns.
    since += static_cast<double>(rows) + 1;
    if (since >= kStretch) {
      since = 0;
      check_interrupt();
    }
  }
}

namespace {

// `count` items of `width` values, a stretch of them at a time.
void write_stretches(RowsSink& sink, std::size_t count, std::size_t width,
                     const std::function<const double*(std::size_t, std::size_t, double*)>& items) {
  // Items per stretch: width 1000 gives 1048. The inner max avoids a division by zero at width 0,
  // the outer one keeps the loop advancing when a single item is wider than a stretch.
  const std::size_t per = std::max<std::size_t>(1, kStretch / std::max<std::size_t>(width, 1));
  std::vector<double> buffer(std::min(per, count) * width);
  for (std::size_t i0 = 0; i0 < count; i0 += per) {
    const std::size_t m = std::min(per, count - i0);
    put_values(sink, items(i0, m, buffer.data()), m * width);
    check_interrupt();
  }
}

}  // namespace

void write_observations(
    RowsSink& sink, std::size_t rows, std::size_t cols,
    const std::function<const double*(std::size_t, std::size_t, double*)>& observations) {
  put_header(sink, kByObservation, rows, cols);
  write_stretches(sink, rows, cols, observations);
}

void write_values(RowsSink& sink, std::size_t count,
                  const std::function<const double*(std::size_t, std::size_t, double*)>& values) {
  // A column count of 1 makes rows x cols the number of values, so open_packet() can check the
  // length of every kind of packet alike.
  put_header(sink, kValues, count, 1);
  write_stretches(sink, count, 1, values);
}

// Closes the file, so that a failed buffered write (a full disk) is
// reported too.
void write_to_file(const std::string& path, const std::function<void(RowsSink&)>& fill) {
  File f = open_file(path, "wb", "writing");
  FileSink sink(f.get(), path);
  fill(sink);
  // release() gives up ownership before the close, so that Closer doesn't close the file a second
  // time. If fill() throws, the file is still owned and Closer closes it.
  if (std::fclose(f.release()) != 0) fail("cannot write the rows file " + path);
}

void write_rows_file(const std::string& path, std::size_t rows, std::size_t cols,
                     const std::function<const double*(std::size_t, double*)>& column) {
  write_to_file(path, [&](RowsSink& sink) { write_rows(sink, rows, cols, column); });
}

void write_observations_file(
    const std::string& path, std::size_t rows, std::size_t cols,
    const std::function<const double*(std::size_t, std::size_t, double*)>& observations) {
  write_to_file(path, [&](RowsSink& sink) { write_observations(sink, rows, cols, observations); });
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
  // A block tagged as missing values is refused here as well: only the two layouts of rows are
  // read from files.
  if (!by_column && std::memcmp(h.tag, kByObservation, sizeof h.tag) != 0) {
    bad("is not a file of rows");
  }
  const double one = 1.0;
  // Compared before the counts are used: in the other byte order a count of 1 would read as 2^56
  // and be reported as a wrong shape.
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
    // i0 counts values here, not observations. The block is contiguous in this layout, so stride
    // plays no part.
    for (std::size_t i0 = 0; i0 < rows * cols; i0 += kStretch) {
      get(out + i0, std::min(kStretch, rows * cols - i0));
      check_interrupt();
    }
  } else if (by_column) {
    double since = 0;
    // Each column fills the first rows entries of its stride; the rest belongs to the larger
    // matrix and is left alone.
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
      observations_to_columns(buffer.data(), i0, m, cols, out, stride);
      check_interrupt();
    }
  }
  // get() catches a file that is too short; one more byte after the block shows that it is too
  // long.
  if (std::fgetc(f.get()) != EOF) bad("is longer than its header says");
}

// ---- packets -------------------------------------------------------------

std::size_t packet_size(std::size_t rows, std::size_t cols) {
  // The most values that fit beside the header. Dividing it by cols tests the size without forming
  // rows * cols, which could overflow.
  const std::size_t most = (std::numeric_limits<std::size_t>::max() - sizeof(Header)) / sizeof(double);
  if (cols != 0 && rows > most / cols) fail("a packet of rows would be larger than memory can address");
  return sizeof(Header) + rows * cols * sizeof(double);
}

void PacketSink::put(const void* bytes, std::size_t size) {
  // Tested before the copy, so nothing is written past the end and left_, which is unsigned, can't
  // wrap below zero.
  if (size > left_) fail("a packet of rows was given more than its size");
  if (size > 0) std::memcpy(at_, bytes, size);
  at_ += size;
  left_ -= size;
}

PacketView open_packet(const unsigned char* bytes, std::size_t size, const std::string& name) {
  const auto bad = [&name](const std::string& why) { fail(name + " " + why); };
  Header h;
  if (size < sizeof h) bad("is not a packet of rows: it is shorter than a header");
  // Copied out, not read through a cast pointer, because bytes need not be aligned for a Header.
  std::memcpy(&h, bytes, sizeof h);
  PacketView v;
  if (std::memcmp(h.tag, kByColumn, sizeof h.tag) == 0) {
    v.kind = PacketView::rows_by_column;
  } else if (std::memcmp(h.tag, kByObservation, sizeof h.tag) == 0) {
    v.kind = PacketView::rows_by_observation;
  } else if (std::memcmp(h.tag, kValues, sizeof h.tag) == 0) {
    v.kind = PacketView::missing_values;
  } else {
    bad("is not a packet of rows");
  }
  // A packet made on a machine of the other byte order has every number of
  // its header and all its values reversed, 1.0 included.
  const double one = 1.0;
  // A mismatch only suggests the other byte order; the check value must come out as 1.0 once
  // reversed to confirm it.
  v.swapped = std::memcmp(&h.one, &one, sizeof one) != 0;
  if (v.swapped) {
    swap_bytes(reinterpret_cast<unsigned char*>(&h.one), 1);
    if (std::memcmp(&h.one, &one, sizeof one) != 0) {
      bad("is damaged: its header's check value is not 1.0 in either byte order");
    }
    // The tag is single characters and reads the same in both orders, so only the counts are
    // turned. The values stay as they are until copy_values().
    swap_bytes(reinterpret_cast<unsigned char*>(&h.rows), 1);
    swap_bytes(reinterpret_cast<unsigned char*>(&h.cols), 1);
  }
  const std::uint64_t most = (std::numeric_limits<std::size_t>::max() - sizeof h) / sizeof(double);
  // Checked before the product below is formed, which could otherwise wrap round to a small number
  // that happens to match the length.
  if (h.rows > most || (h.cols != 0 && h.rows > most / h.cols)) {
    bad("is damaged: its header gives an impossible size");
  }
  const std::size_t values = static_cast<std::size_t>(h.rows * h.cols);
  // The subtraction can't wrap, since size was found to be at least a header's. The length must
  // match exactly: extra bytes are refused like missing ones.
  if (size - sizeof h != values * sizeof(double)) {
    bad("holds " + std::to_string(size - sizeof h) + " bytes of values where its header gives " +
        std::to_string(h.rows) + " x " + std::to_string(h.cols) +
        " values: it was cut short or damaged");
  }
  v.rows = static_cast<std::size_t>(h.rows);
  v.cols = static_cast<std::size_t>(h.cols);
  // The view points into the caller's bytes and copies none of the values, so they must outlive
  // it.
  v.values = bytes + sizeof h;
  return v;
}

void copy_values(const PacketView& packet, const unsigned char* from, std::size_t count,
                 double* to) {
  // Returns early so that memcpy() is never handed a null pointer from an empty buffer.
  if (count == 0) return;
  std::memcpy(to, from, count * sizeof(double));
  // Turned in the destination, which leaves the packet itself unchanged.
  if (packet.swapped) swap_bytes(reinterpret_cast<unsigned char*>(to), count);
}

void read_rows_packet(const PacketView& packet, const std::string& name, std::size_t rows,
                      std::size_t cols, double* out, std::size_t stride, RowsLayout layout) {
  const auto bad = [&name](const std::string& why) { fail(name + " " + why); };
  if (packet.kind == PacketView::missing_values) bad("holds missing values, not rows");
  if (packet.rows != rows || packet.cols != cols) {
    bad("holds " + std::to_string(packet.rows) + " x " + std::to_string(packet.cols) +
        " values, not the " + std::to_string(rows) + " x " + std::to_string(cols) +
        " expected");
  }
  const unsigned char* from = packet.values;
  const bool by_column = packet.kind == PacketView::rows_by_column;
  if (layout == RowsLayout::by_observation) {
    if (by_column) bad("holds its values column by column, not observation by observation");
    copy_values(packet, from, rows * cols, out);
    return;
  }
  if (by_column) {
    for (std::size_t p = 0; p < cols; ++p) {
      // from counts bytes and out counts doubles, hence the sizeof on one side only.
      copy_values(packet, from + p * rows * sizeof(double), rows, out + p * stride);
    }
    return;
  }
  // A stretch of observations at a time, copied out of the packet and
  // transposed into the columns.
  const std::size_t per = std::max<std::size_t>(1, kStretch / std::max<std::size_t>(cols, 1));
  std::vector<double> buffer(std::min(per, rows) * cols);
  for (std::size_t i0 = 0; i0 < rows; i0 += per) {
    const std::size_t m = std::min(per, rows - i0);
    // With cols = 1000, per is 1048, so the second stretch starts 1048 * 1000 * 8 = 8384000 bytes
    // into the values.
    copy_values(packet, from + i0 * cols * sizeof(double), m * cols, buffer.data());
    observations_to_columns(buffer.data(), i0, m, cols, out, stride);
    check_interrupt();
  }
}

}  // namespace tavo

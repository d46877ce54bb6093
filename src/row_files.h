// Rows passed between processes (row_files.cpp): a block of a sample's rows
// written by one R process and read by another straight into its memory,
// without R's serialisation and the copies it makes on both sides, through
// a file (processes on one host, or sharing a file system) or a packet, a
// raw vector that the cluster's connection carries as bytes (processes on
// other hosts). Both are a 32-byte header (a tag that also gives the
// layout, the row and column counts, and the number 1.0, which tells a
// reader of another byte order) followed by the rows x cols block: column
// after column, or observation (row) after observation, the order of the
// d x f x n arrays observations come in. A packet of values holds instead
// the values of a block's missing entries (rows of them, cols 1), in the
// order a reader that holds the block's other entries walks its positions.
#ifndef TAVO_ROW_FILES_H
#define TAVO_ROW_FILES_H

#include <cstddef>
#include <functional>
#include <string>

namespace tavo {

enum class RowsLayout { by_column, by_observation };

// Where the bytes of a block go: a file or a packet.
class RowsSink {
 public:
  virtual ~RowsSink() = default;
  virtual void put(const void* bytes, std::size_t size) = 0;
};

// Writes a rows x cols block column by column: column(p, buffer) returns
// the p-th column's `rows` values, either in buffer (which holds `rows`
// doubles) or anywhere else it keeps them. Answers interrupts between
// columns.
void write_rows(RowsSink& sink, std::size_t rows, std::size_t cols,
                const std::function<const double*(std::size_t, double*)>& column);

// The same, observation by observation: observations(i0, m, buffer) returns
// the cols values of each of the m observations from i0 on, one observation
// after the other, either in buffer (room for m cols doubles) or anywhere
// else it keeps them; m is at most about a million values' worth.
void write_observations(
    RowsSink& sink, std::size_t rows, std::size_t cols,
    const std::function<const double*(std::size_t, std::size_t, double*)>& observations);

// `count` values: values(i0, m, buffer) returns values i0, ..., i0 + m - 1
// as observations() does.
void write_values(RowsSink& sink, std::size_t count,
                  const std::function<const double*(std::size_t, std::size_t, double*)>& values);

// Runs fill() on a sink that writes the file `path`, then closes it. Stops
// (fail) when the file cannot be written; a file left behind by a failure or
// an interrupt is incomplete and must be removed by the caller.
void write_to_file(const std::string& path, const std::function<void(RowsSink&)>& fill);

// write_rows() and write_observations() to the file `path`, as write_to_file().
void write_rows_file(const std::string& path, std::size_t rows, std::size_t cols,
                     const std::function<const double*(std::size_t, double*)>& column);
void write_observations_file(
    const std::string& path, std::size_t rows, std::size_t cols,
    const std::function<const double*(std::size_t, std::size_t, double*)>& observations);

// Reads the block of `path`, which must hold exactly rows x cols values.
// by_column: its column p lands at out + p * stride (stride >= rows), a block
// of rows of a larger matrix with `stride` rows, whichever the file's layout
// (a file by observation is transposed on the way). by_observation: its
// observation i lands at out + i * cols, and the file must be by
// observation. Stops when the file is not such a block (another shape or
// layout, another byte order, short or too long).
void read_rows_file(const std::string& path, std::size_t rows, std::size_t cols,
                    double* out, std::size_t stride, RowsLayout layout);

// The bytes of a packet of rows x cols values (of `rows` values for a packet
// of values); stops when that is more than memory can address.
std::size_t packet_size(std::size_t rows, std::size_t cols);

// A sink that fills the `size` bytes at `to`, which must take all it is
// given.
class PacketSink : public RowsSink {
 public:
  PacketSink(unsigned char* to, std::size_t size) : at_(to), left_(size) {}
  void put(const void* bytes, std::size_t size) override;

 private:
  unsigned char* at_;
  std::size_t left_;
};

// What a packet holds, read from its header and checked against its length
// (`name` says whose packet it is in the messages). `values` is the first
// value's byte; `swapped`: they are stored in the other byte order
// (copy_values() turns them).
struct PacketView {
  enum Kind { rows_by_column, rows_by_observation, missing_values } kind;
  std::size_t rows, cols;
  const unsigned char* values;
  bool swapped;
};
PacketView open_packet(const unsigned char* bytes, std::size_t size, const std::string& name);

// count values of a packet from `from` (a value's first byte) to `to`.
void copy_values(const PacketView& packet, const unsigned char* from, std::size_t count,
                 double* to);

// The rows x cols block of a packet of rows (either layout), as
// read_rows_file() reads a file; stops when the packet is not such a block.
void read_rows_packet(const PacketView& packet, const std::string& name, std::size_t rows,
                      std::size_t cols, double* out, std::size_t stride, RowsLayout layout);

}  // namespace tavo

#endif

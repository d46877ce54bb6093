// Rows passed between processes on one host through files (row_files.cpp):
// a block of a sample's rows written by one R process and read by another
// straight into its memory, without R's serialisation and the copies it
// makes on both sides. A file is a 32-byte header (a tag that also gives
// the layout, the row and column counts, and the number 1.0, which tells a
// reader of another byte order) followed by the rows x cols block: column
// after column, or observation (row) after observation, the order of the
// d x f x n arrays observations come in.
#ifndef TAVO_ROW_FILES_H
#define TAVO_ROW_FILES_H

#include <cstddef>
#include <functional>
#include <string>

namespace tavo {

enum class RowsLayout { by_column, by_observation };

// Writes a rows x cols block to `path` column by column: column(p, buffer)
// returns the p-th column's `rows` values, either in buffer (which holds
// `rows` doubles) or anywhere else it keeps them. Stops (fail) when the file
// cannot be written, and answers interrupts between columns; a file left
// behind by either is incomplete and must be removed by the caller.
void write_rows_file(const std::string& path, std::size_t rows, std::size_t cols,
                     const std::function<const double*(std::size_t, double*)>& column);

// The same, observation by observation: observations(i0, m, buffer) returns
// the cols values of each of the m observations from i0 on, one observation
// after the other, either in buffer (room for m cols doubles) or anywhere
// else it keeps them; m is at most about a million values' worth.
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

}  // namespace tavo

#endif

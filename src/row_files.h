// Rows passed between processes on one host through files (row_files.cpp):
// a block of a sample's rows written by one R process and read by another
// straight into its memory, without R's serialisation and the copies it
// makes on both sides. A file is a 32-byte header (a tag, the row and
// column counts, and the number 1.0, which tells a reader of another byte
// order) followed by the rows x cols block in column-major order.
#ifndef TAVO_ROW_FILES_H
#define TAVO_ROW_FILES_H

#include <cstddef>
#include <functional>
#include <string>

namespace tavo {

// Writes a rows x cols block to `path` column by column: column(p, buffer)
// returns the p-th column's `rows` values, either in buffer (which holds
// `rows` doubles) or anywhere else it keeps them. Stops (fail) when the file
// cannot be written, and answers interrupts between columns; a file left
// behind by either is incomplete and must be removed by the caller.
void write_rows_file(const std::string& path, std::size_t rows, std::size_t cols,
                     const std::function<const double*(std::size_t, double*)>& column);

// Reads the block of `path`, which must hold exactly rows x cols values, so
// that its column p lands at out + p * stride (stride >= rows): a block of
// rows of a larger matrix with `stride` rows. Stops when the file is not
// such a block (another shape, another byte order, short or too long).
void read_rows_file(const std::string& path, std::size_t rows, std::size_t cols,
                    double* out, std::size_t stride);

}  // namespace tavo

#endif

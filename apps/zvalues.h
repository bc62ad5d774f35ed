// z-values from two columns of a table (--beta/--se, --or/--se, --p/--sign, --p/--or): the
// options' columns set up for the reader, the second column parsed, and the engine's conversion
// of each row, every error named by the file's line.
#ifndef QUORVEL_APPS_ZVALUES_H
#define QUORVEL_APPS_ZVALUES_H

#include "options.h"

#include <cstdint>
#include <string>

namespace qapp {

struct ReadOptions;
struct Table;

// The columns the reader takes for the z-values: how.column and how.column2, and their names in
// messages. Nothing for --column (the reader's default).
void z_columns(const Options &o, ReadOptions &how);

// The table's z-values from its two columns: t.z holds the first column's values as read (NaN
// in rows left out), the stored field t.column2_slot the second's text. Rows whose second value
// is empty or NA are left out as the reader leaves out the others (--missing drop) or refused;
// then t.z becomes the engine's conversion, on up to `threads` threads (0: all). Throws
// InputError ("name:line: what") at the first fault in file order.
void compute_z(const Options &o, Table &t, const std::string &name, int threads);

// Where the z-values came from, for the summary: "z-values from column 'z'", "z = beta / se
// from columns 'B' and 'S'", ...
std::string z_origin(const Options &o, const Table &t);

// The data row of the engine's element i, the rows left out not counted in i.
int64_t row_of_fitted(const Table &t, int64_t i);

} // namespace qapp

#endif

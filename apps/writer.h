// Writing the result table: kept columns, then index,z,lfdr,reject,qvalue; streamed in blocks
// of rows, formatted (and gzip-compressed) on worker threads and written in order, so that
// the bytes are the same for every thread count and the output is never held whole.
#ifndef QUORVEL_APPS_WRITER_H
#define QUORVEL_APPS_WRITER_H

#include <cstdint>
#include <functional>
#include <string>

namespace qapp {

struct Table;

struct Results {
    const double *lfdr = nullptr;      // per fitted row (rows not dropped), input order
    const double *qvalue = nullptr;
    const uint8_t *reject = nullptr;
};

// Fields separated by t.delimiter (tabs for a whitespace-aligned table). `sink` receives the
// bytes in order. gzip: each block is one gzip member (a gzip file may
// hold many; every reader joins them).
void write_table(const Table &t, const Results &r, bool gzip, int threads,
                 const std::function<void(const char *, std::size_t)> &sink);

// One field for the output delimiter: as it is, or in double quotes when it holds the
// delimiter, a quote or a control byte, or starts with '#'.
void append_field(std::string &out, const char *p, std::size_t n, char delimiter);

// Bytes of one gzip member holding `data` (used for small outputs too).
std::string gzip_member(const std::string &data);

} // namespace qapp

#endif

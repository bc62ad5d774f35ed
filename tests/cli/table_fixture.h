// Fixtures for the table library's tests: a study table written as text with everything the
// reader must get right (comments, blank lines, CRLF, quoted fields with delimiters, quotes
// and line ends inside, missing z-values), with what every row must read as; its gzip, gzip
// of several members and blocked gzip forms; and a table compared with what it must be.
#ifndef QUORVEL_TESTS_CLI_TABLE_FIXTURE_H
#define QUORVEL_TESTS_CLI_TABLE_FIXTURE_H

#include "table.h"
#include "writer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace qtest {

inline uint64_t bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// A small deterministic generator (splitmix64), so that every build reads the same bytes.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform() { return double(next() >> 11) * 0x1p-53; }
    int below(int n) { return int(next() % uint64_t(n)); }
};

// A table "snp,chrom,pos,z" (or with another delimiter) and what each data row must read as.
struct Study {
    std::string text;
    std::vector<double> z;                 // NaN where the row has no z-value
    std::vector<double> pos;               // NaN where the row has no z-value
    std::vector<std::string> chrom, snp;   // snp as stored: the field without its quotes
    std::vector<int64_t> line;             // the file line each row starts on
    std::vector<int64_t> dropped;
    int64_t header_line = 0;
    char delimiter = ',';
};

// `rows` rows over five series, interleaved; with `spanning`, every snp field is quoted and
// holds a line end, so that half the line starts are inside a quoted field. Fields separated
// by `delimiter` (',', '\t', ';'), or with ' ' aligned by runs of spaces (and in the rows tabs)
// of varying width, blanks before the first field and after the last.
inline Study make_study(int64_t rows, uint64_t seed, bool spanning = false, char delimiter = ',') {
    Study st;
    st.delimiter = delimiter;
    Rng rng{seed};
    const bool blanks = delimiter == ' ';
    auto sep = [&]() -> std::string {
        if (!blanks)
            return std::string(1, delimiter);
        static const char *const runs[] = {" ", "   ", "\t", " \t  "};
        return runs[rng.below(4)];
    };
    auto edge = [&]() -> std::string { return blanks && rng.below(3) == 0 ? "  " : ""; };
    int64_t line = 1;
    std::string &t = st.text;
    t += "# a study table\n";
    ++line;
    st.header_line = line;
    // A header with tabs is tab-separated: blanks between its names are spaces only.
    const std::string hs = blanks ? "  " : std::string(1, delimiter);
    t += edge() + "snp" + hs + "chrom" + hs + "pos" + hs + "z" + edge() + "\n";
    ++line;
    int64_t position[5] = {0, 0, 0, 0, 0};
    for (int64_t r = 0; r < rows; ++r) {
        const int u = rng.below(100);
        if (u == 0) {
            t += "# a comment between rows\n";
            ++line;
        } else if (u == 1) {
            t += "\n";
            ++line;
        }
        const int c = rng.below(5);
        position[c] += 1 + rng.below(1000);
        const std::string chrom = "chr" + std::to_string(c + 1);
        std::string snp = "rs" + std::to_string(r), field = snp;
        int64_t extra_lines = 0;
        const int v = rng.below(20);
        if (spanning) {
            snp += "\nx";
            field = "\"" + snp + "\"";
            extra_lines = 1;
        } else if (v == 0) {
            snp += std::string(1, blanks ? ' ' : delimiter) + "a";  // a delimiter inside
            field = "\"" + snp + "\"";
        } else if (v == 1) {
            snp += "\"b";  // a doubled quote
            field = "\"rs" + std::to_string(r) + "\"\"b\"";
        } else if (v == 2) {
            snp += "\r\nc";  // a CRLF inside: one more line
            field = "\"" + snp + "\"";
            extra_lines = 1;
        }
        const bool missing = rng.below(50) == 0;
        double z = (rng.uniform() - 0.5) * 8.0;
        char num[40];
        std::snprintf(num, sizeof num, "%.17g", z);
        st.line.push_back(line);
        st.chrom.push_back(chrom);
        st.snp.push_back(snp);
        if (missing) {
            st.dropped.push_back(r);
            st.z.push_back(std::numeric_limits<double>::quiet_NaN());
            st.pos.push_back(std::numeric_limits<double>::quiet_NaN());
        } else {
            st.z.push_back(std::strtod(num, nullptr));
            st.pos.push_back(double(position[c]));
        }
        t += edge() + field + sep() + chrom + sep() + (missing ? std::string("NA") : std::to_string(position[c])) +
             sep() + (missing ? std::string("NA") : std::string(num)) + edge();
        t += rng.below(10) == 0 ? "\r\n" : "\n";
        line += 1 + extra_lines;
    }
    return st;
}

// A table of z-values alone, as the writer takes it, every 97th row dropped: long enough for
// the writer's slots to be reused many times over.
inline qapp::Table long_table(int64_t rows, uint64_t seed) {
    qapp::Table t;
    Rng rng{seed};
    t.rows = rows;
    for (int64_t r = 0; r < rows; ++r) {
        const bool dropped = r % 97 == 5;
        t.z.push_back(dropped ? std::numeric_limits<double>::quiet_NaN() : (rng.uniform() - 0.5) * 10);
        if (dropped)
            t.dropped.push_back(r);
    }
    return t;
}

// Made-up results for the fitted rows of a table, every kind of value the writer formats.
struct FakeResults {
    std::vector<double> lfdr, qvalue;
    std::vector<uint8_t> reject;
    explicit FakeResults(const qapp::Table &t) {
        const double special[] = {0.0, 1.0, 0.1, 1e-300, 0.30000000000000004, 5e-324, 0.9999999999999999};
        Rng rng{7};
        for (int64_t i = 0, fitted = t.rows - int64_t(t.dropped.size()); i < fitted; ++i) {
            const double l = i % 10 == 0 ? special[(i / 10) % 7] : rng.uniform();
            lfdr.push_back(l);
            qvalue.push_back(l * rng.uniform());
            reject.push_back(uint8_t(qvalue.back() <= 0.1));
        }
    }
    qapp::Results results() const { return qapp::Results{lfdr.data(), qvalue.data(), reject.data()}; }
};

// The reading options the fixture is read with.
inline qapp::ReadOptions study_options(const std::string &name) {
    qapp::ReadOptions how;
    how.name = name;
    how.series = "chrom";
    how.position = "pos";
    how.keep = {"snp"};
    how.drop_missing = true;
    return how;
}

// One gzip member of `text` (zlib, level 1).
inline std::string gzip_member(const std::string &text) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, uLong(text.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs.avail_in = uInt(text.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

// Blocked gzip as bgzip writes it: members of at most 65280 bytes of text, each with the 'BC'
// subfield holding its size less one, and an empty member at the end.
inline std::string bgzf(const std::string &text) {
    auto member = [](const std::string &piece) {
        z_stream zs{};
        EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::string data(deflateBound(&zs, uLong(piece.size())) + 16, '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.data()));
        zs.avail_in = uInt(piece.size());
        zs.next_out = reinterpret_cast<Bytef *>(&data[0]);
        zs.avail_out = uInt(data.size());
        EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        data.resize(data.size() - zs.avail_out);
        deflateEnd(&zs);
        const std::size_t whole = 12 + 6 + data.size() + 8;
        auto le = [](std::string &s, uint64_t v, int n) {
            for (int i = 0; i < n; ++i)
                s += char((v >> (8 * i)) & 0xff);
        };
        std::string m("\x1f\x8b\x08\x04\0\0\0\0\0\xff", 10);
        le(m, 6, 2);
        m += "BC";
        le(m, 2, 2);
        le(m, whole - 1, 2);
        m += data;
        le(m, crc32(0, reinterpret_cast<const Bytef *>(piece.data()), uInt(piece.size())), 4);
        le(m, piece.size(), 4);
        return m;
    };
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 65280)
        out += member(text.substr(at, 65280));
    return out + member("");
}

// A file that is removed again at the end of the test.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &data) {
        char name[] = "/tmp/quorvel-table-io-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
        path = name;
        std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    }
    ~TempFile() { std::remove(path.c_str()); }
};

// The table read is the study, row by row: values to the bit, series, lines, kept fields.
inline void expect_study(const qapp::Table &t, const Study &st) {
    ASSERT_EQ(t.rows, int64_t(st.z.size()));
    EXPECT_TRUE(t.header);
    EXPECT_EQ(t.header_line, st.header_line);
    EXPECT_EQ(t.delimiter, st.delimiter);
    EXPECT_EQ(t.dropped, st.dropped);
    ASSERT_EQ(t.z.size(), st.z.size());
    ASSERT_EQ(t.series.size(), st.z.size());
    ASSERT_EQ(t.position.size(), st.z.size());
    ASSERT_EQ(t.position_whole.size(), st.z.size());  // the positions are integers, "NA" where dropped
    ASSERT_EQ(t.kept_names, (std::vector<std::string>{"chrom", "snp"}));
    std::vector<std::string> names;  // series by first appearance
    int64_t wrong = 0;
    for (std::size_t r = 0; r < st.z.size() && wrong < 5; ++r) {
        const bool ok = (std::isnan(st.z[r]) ? std::isnan(t.z[r]) : bits(t.z[r]) == bits(st.z[r])) &&
                        (std::isnan(st.pos[r]) ? std::isnan(t.position[r]) : t.position[r] == st.pos[r]) &&
                        t.position_whole[r] == (std::isnan(st.pos[r]) ? qapp::Table::kNotWhole : int64_t(st.pos[r])) &&
                        t.series_names[std::size_t(t.series[r])] == st.chrom[r] &&
                        t.line_of(int64_t(r)) == st.line[r] && t.stored(int64_t(r), 0) == st.snp[r];
        if (!ok) {
            ADD_FAILURE() << "row " << r << " (line " << st.line[r] << ") reads as z " << t.z[r] << ", series "
                          << t.series_names[std::size_t(t.series[r])] << ", line " << t.line_of(int64_t(r))
                          << ", snp '" << t.stored(int64_t(r), 0) << "'";
            ++wrong;
        }
        if (std::find(names.begin(), names.end(), st.chrom[r]) == names.end())
            names.push_back(st.chrom[r]);
    }
    EXPECT_EQ(t.series_names, names);
}

} // namespace qtest

#endif

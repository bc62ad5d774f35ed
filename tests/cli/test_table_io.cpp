// The table library on every path the program takes: the reader over plain, gzip, several
// gzip members and blocked gzip, streamed (small refills, or a file through the read-ahead),
// whole in memory on one thread and in pieces on several, and in pieces as the stream comes on
// threads (pieces cut at every size), against what the table holds and with the same first
// error; the header's guess, the decimal-comma hint and numbers below the double range; the
// read-ahead's hand-over, errors and early end; the writer's bytes for every thread count, read
// back, and a failing sink. Run in every build, the sanitizer builds included.
#include "errors.h"
#include "source.h"
#include "system.h"
#include "table.h"
#include "table_fixture.h"
#include "writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qtest::Study;
using qtest::TempFile;

enum class Form { plain, gzip, gzip_members, bgzf };
enum class Path { stream, file_read_ahead, memory, memory_pieces, threads_file, threads_small, threads_one };

const char *name(Form f) {
    switch (f) {
    case Form::plain: return "plain";
    case Form::gzip: return "gzip";
    case Form::gzip_members: return "gzip of three members";
    case Form::bgzf: return "blocked gzip";
    }
    return "";
}
const char *name(Path p) {
    switch (p) {
    case Path::stream: return "streamed in small refills";
    case Path::file_read_ahead: return "file through the read-ahead";
    case Path::memory: return "text in memory, one thread";
    case Path::memory_pieces: return "text in memory in pieces on four threads";
    case Path::threads_file: return "file in pieces of 64 KiB on four threads";
    case Path::threads_small: return "in pieces of 1000 bytes on three threads";
    case Path::threads_one: return "in pieces of 64 KiB on one thread";
    }
    return "";
}
const Form kForms[] = {Form::plain, Form::gzip, Form::gzip_members, Form::bgzf};
const Path kPaths[] = {Path::stream,        Path::file_read_ahead, Path::memory,     Path::memory_pieces,
                       Path::threads_file, Path::threads_small,   Path::threads_one};

std::string encode(const std::string &text, Form f) {
    switch (f) {
    case Form::plain: return text;
    case Form::gzip: return qtest::gzip_member(text);
    case Form::gzip_members: {
        // Cut inside lines: a member boundary is no record boundary.
        const std::size_t a = text.size() / 3 + 7, b = 2 * text.size() / 3 + 11;
        return qtest::gzip_member(text.substr(0, a)) + qtest::gzip_member(text.substr(a, b - a)) +
               qtest::gzip_member(text.substr(b));
    }
    case Form::bgzf: return qtest::bgzf(text);
    }
    return text;
}

// The text of `bytes` as the streaming reader inflates it.
std::string inflate(const std::string &bytes, const std::string &name = "out") {
    std::string text;
    auto src = qapp::open_table_bytes(std::make_unique<qapp::MemorySource>(bytes.data(), bytes.size()), name, nullptr);
    char buf[1 << 16];
    for (std::size_t r; (r = src->read(buf, sizeof buf)) > 0;)
        text.append(buf, r);
    return text;
}

// The table in `bytes` (also in `file`), read as the program reads it on `path`.
qapp::Table read_via(Path path, const std::string &bytes, const TempFile &file, qapp::ReadOptions how) {
    switch (path) {
    case Path::stream: {
        how.buffer = 1000;  // records cross refills all the time
        auto src = qapp::open_table_bytes(std::make_unique<qapp::MemorySource>(bytes.data(), bytes.size()),
                                          how.name, nullptr);
        return qapp::read_table(*src, how);
    }
    case Path::file_read_ahead: {
        auto in = qapp::sys::open_input(file.path);
        bool gzip = false;
        auto src = qapp::open_table_bytes(std::make_unique<qapp::FileSource>(*in), in->name, &gzip);
        EXPECT_EQ(gzip, bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b');
        src = qapp::read_ahead(std::move(src));
        return qapp::read_table(*src, how);
    }
    case Path::memory:
    case Path::memory_pieces: {
        const std::string text = inflate(bytes, how.name);  // a gzip fault is the error, as on the other paths
        return qapp::read_table_text(text.data(), text.size(), how, path == Path::memory ? 1 : 4, 0);
    }
    case Path::threads_file: {
        auto in = qapp::sys::open_input(file.path);
        bool gzip = false;
        qapp::Table t = qapp::read_table_threads(std::make_unique<qapp::FileSource>(*in), how, 4, &gzip, 1 << 16);
        EXPECT_EQ(gzip, bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b');
        return t;
    }
    case Path::threads_small:
    case Path::threads_one: {
        const bool small = path == Path::threads_small;
        return qapp::read_table_threads(std::make_unique<qapp::MemorySource>(bytes.data(), bytes.size()), how,
                                        small ? 3 : 1, nullptr, small ? 1000 : 1 << 16);
    }
    }
    return {};
}

// The first error on `path`, or "" if the table reads.
std::string error_via(Path path, const std::string &bytes, const TempFile &file, const qapp::ReadOptions &how) {
    try {
        read_via(path, bytes, file, how);
    } catch (const qapp::InputError &e) {
        return e.what();
    }
    return "";
}

const Study &study() {
    static const Study s = qtest::make_study(70000, 1);
    return s;
}

TEST(CliRead, EveryFormOnEveryPathReadsAsWritten) {
    // Every snp field spanning two lines puts half the line starts, and so about half the
    // cuts between pieces, inside a quoted field: the pieces then fall back to one reading.
    const Study spanning = qtest::make_study(20000, 2, true);
    for (const Study *st : {&study(), &spanning})
        for (Form f : kForms) {
            const std::string bytes = encode(st->text, f);
            const TempFile file(bytes);
            for (Path p : kPaths) {
                SCOPED_TRACE(std::string(name(f)) + ", " + name(p) + (st == &spanning ? ", spanning fields" : ""));
                qtest::expect_study(read_via(p, bytes, file, qtest::study_options(file.path)), *st);
            }
        }
}

TEST(CliRead, EveryDelimiterOnEveryPathReadsAsWritten) {
    // Found from the header line, and named: the same table either way. Whitespace-aligned
    // rows have runs of spaces and tabs of varying width, and blanks at the ends of lines.
    for (const char d : {'\t', ';', ' '})
        for (const bool spanning : {false, true}) {
            const Study st = qtest::make_study(spanning ? 4000 : 20000, 6, spanning, d);
            for (const char given : {char(0), d})
                for (Form f : {Form::plain, Form::bgzf}) {
                    const std::string bytes = encode(st.text, f);
                    const TempFile file(bytes);
                    qapp::ReadOptions how = qtest::study_options(file.path);
                    how.delimiter = given;
                    for (Path p : kPaths) {
                        SCOPED_TRACE(std::string("delimiter '") + d + "'" + (given ? " given" : " found") + ", " +
                                     name(f) + ", " + name(p) + (spanning ? ", spanning fields" : ""));
                        qtest::expect_study(read_via(p, bytes, file, how), st);
                    }
                }
        }
}

TEST(CliRead, FirstErrorNamedAlikeOnEveryPath) {
    const Study st = qtest::make_study(6000, 3);
    int64_t lines = 0;
    for (char c : st.text)
        lines += c == '\n';
    const std::string line = std::to_string(lines + 1);  // the line added below
    const std::string after = "rsA,chr1,99999999,0.25\nrsB,chr2,99999999,-0.25\n";
    struct Case {
        std::string record, rest, error;
        std::size_t max_record = std::size_t(1) << 28;
    };
    const std::string many(5000, 'x');
    const Case cases[] = {
        {"rsE,chr1,7,1.5x\n", after, line + ": '1.5x' is not a number (column 'z')"},
        // Records longer than the limit, refused by every path alike (quoted line ends in it, a
        // comment, the last record without a line end); a fault before the limit comes first.
        {"rs" + many + ",chr1,7,0.5\n", after, line + ": a record longer than 3000 bytes", 3000},
        {"\"rs\n" + many + "\",chr1,7,0.5\n", after, line + ": a record longer than 3000 bytes", 3000},
        {"# " + many + "\n", after, line + ": a record longer than 3000 bytes", 3000},
        {"rsE,chr1,7,0.5\n", "rs" + many, std::to_string(lines + 2) + ": a record longer than 3000 bytes", 3000},
        {"rs\x01" + many + "\n", after, line + ": a control byte (0x01) in the line: 'rs\\x01'", 3000},
        {"rs" + many.substr(0, 2987) + ",chr1,7,0.5\n", after, "", 3000},  // 3000 bytes: read
        {"rsE,chr1,7\n", after, line + ": 3 fields, the header has 4"},
        {"r\"sE,chr1,7,0.5\n", after, line + ": a quote inside an unquoted field: 'r\"'"},
        {"rsE,chr1,x7,0.5\n", after, line + ": the position 'x7' is not a finite number (column 'pos')"},
        {"rsE,chr1,-9223372036854775809,0.5\n", after,
         line + ": the position '-9223372036854775809' is an integer beyond the 64-bit range -(2^63 - 1) .. 2^63 - 1 "
                "(column 'pos'); give positions within it"},
        {"rsE, ,7,0.5\n", after, line + ": empty series field (column 'chrom')"},
        {"rsE,chr1,7,0.5\x01\n", after, line + ": a control byte (0x01) in the line: 'rsE,chr1,7,0.5\\x01'"},
        {"\"rsE,chr1,7,0.5\n", "rsA,chr1,8,0.25\n", line + ": a quoted field is never closed"},
    };
    for (const Case &c : cases)
        for (Form f : {Form::plain, Form::gzip, Form::bgzf}) {
            const std::string bytes = encode(st.text + c.record + c.rest, f);
            const TempFile file(bytes);
            qapp::ReadOptions how = qtest::study_options(file.path);
            how.max_record = c.max_record;
            for (Path p : kPaths) {
                SCOPED_TRACE(std::string(name(f)) + ", " + name(p) + ": " + c.error);
                EXPECT_EQ(error_via(p, bytes, file, how), c.error.empty() ? "" : file.path + ":" + c.error);
            }
        }
}

TEST(CliRead, FirstErrorOfEachDelimiterNamedAlikeOnEveryPath) {
    struct Case {
        char delimiter;
        std::string record, error;  // error "": reads
    };
    const Case cases[] = {
        {' ', "rsE   chr1 7\n", ": 3 fields, the header has 4"},
        {' ', "\"rs E\"x chr1 7 0.5\n", ": text after the closing quote of a field: '\"rs E\"x'"},
        {' ', "rsE chr1 7 1,5\n", ": '1,5' is not a number (column 'z'): a decimal comma? write a decimal point"},
        {' ', "  \"rs E\"\tchr1  7 0.5 \t \n", ""},
        {';', "rsE;chr1;7;1,5\n", ": '1,5' is not a number (column 'z'): a decimal comma? write a decimal point"},
        {';', "rsE;chr1;7\n", ": 3 fields, the header has 4"},
        {'\t', "rsE\tchr1\t7 0.5\n", ": 3 fields, the header has 4"},
    };
    for (const Case &c : cases) {
        const Study st = qtest::make_study(6000, 7, false, c.delimiter);
        int64_t lines = 0;
        for (char ch : st.text)
            lines += ch == '\n';
        // A bad record before the last; a good one last, in blocked gzip.
        const std::string data = c.error.empty() ? encode(st.text + c.record, Form::bgzf)
                                                 : st.text + c.record + "rsA chr1 99999999 0.25\n";
        const TempFile file(data);
        for (Path p : kPaths) {
            SCOPED_TRACE(std::string("delimiter '") + c.delimiter + "', " + name(p) + ": " + c.record);
            EXPECT_EQ(error_via(p, data, file, qtest::study_options(file.path)),
                      c.error.empty() ? "" : file.path + ":" + std::to_string(lines + 1) + c.error);
        }
    }
    // Two of tab, comma and semicolon on the header line: refused, on the header's line.
    for (const std::string head : {"snp,chrom\tpos,z", "snp;chrom,pos;z", "snp\tchrom;pos\tz"}) {
        const std::string bytes = "# comment\n" + head + "\nrs1,chr1,5,0.5\n";
        const TempFile file(bytes);
        for (Path p : kPaths) {
            SCOPED_TRACE(name(p) + (": " + head));
            const std::string e = error_via(p, bytes, file, qtest::study_options(file.path));
            EXPECT_EQ(e.rfind(file.path + ":2: both ", 0), 0u) << e;
            EXPECT_NE(e.find("ambiguous; choose with --delimiter tab, comma, semicolon or whitespace"), std::string::npos)
                << e;
        }
    }
}

// One gzip member of `text` whose header has every optional field: an extra field, a name, a
// comment and its own CRC16 (wrong with `bad_crc`).
std::string member_with_header_crc(const std::string &text, bool bad_crc) {
    std::string head("\x1f\x8b\x08\x1e\x01\x02\x03\x04\x00\x03", 10);
    head += std::string("\x06\x00" "XY" "\x02\x00" "ab", 8) + std::string("table.csv\0", 10) +
            std::string("made here\0", 10);
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(head.data()), uInt(head.size()))) ^
                         (bad_crc ? 0x100u : 0u);
    head += char(crc & 0xff);
    head += char((crc >> 8) & 0xff);
    return head + qtest::gzip_member(text).substr(10);  // zlib's header has 10 bytes, no flags
}

TEST(CliRead, DamagedGzipNamedAlikeOnEveryPath) {
    const Study st = qtest::make_study(6000, 4);
    enum class Damage { truncate, crc, length, header_crc, second_header_crc, garbage, trailing_magic, none };
    struct Case {
        Form form;
        Damage damage;
        const char *error;  // "": reads
    };
    const Case cases[] = {
        {Form::gzip, Damage::truncate, ": truncated gzip stream (it ends in the middle of the data)"},
        {Form::bgzf, Damage::truncate, ": truncated gzip stream (it ends in the middle of the data)"},
        {Form::gzip, Damage::crc, ": corrupt gzip stream (incorrect data check)"},
        {Form::bgzf, Damage::crc, ": corrupt gzip stream (incorrect data check)"},
        {Form::gzip, Damage::length, ": corrupt gzip stream (incorrect length check)"},
        // The header's own CRC, checked whatever inflates the data.
        {Form::gzip, Damage::header_crc, ": corrupt gzip stream (header crc mismatch)"},
        {Form::gzip_members, Damage::second_header_crc, ": corrupt gzip stream (header crc mismatch)"},
        {Form::gzip, Damage::none, ""},
        {Form::gzip, Damage::garbage, ": corrupt gzip stream (data after the end of the compressed stream)"},
        {Form::bgzf, Damage::garbage, ": corrupt gzip stream (data after the end of the compressed stream)"},
        {Form::gzip, Damage::trailing_magic, ": truncated gzip stream (it ends in the middle of the data)"},
    };
    const std::size_t half = st.text.find('\n', st.text.size() / 2) + 1;
    for (const Case &c : cases) {
        std::string bytes = encode(st.text, c.form);
        switch (c.damage) {
        case Damage::truncate: bytes.resize(bytes.size() - 100); break;
        case Damage::crc: {
            // The CRC32 of the (first) member: 8 bytes before its end.
            const std::size_t end = c.form == Form::bgzf ? std::size_t(uint8_t(bytes[16]) | uint8_t(bytes[17]) << 8) + 1
                                                         : bytes.size();
            bytes[end - 8] = char(bytes[end - 8] ^ 0x40);
            break;
        }
        case Damage::length: bytes[bytes.size() - 4] = char(bytes[bytes.size() - 4] ^ 1); break;
        case Damage::header_crc: bytes = member_with_header_crc(st.text, true); break;
        case Damage::second_header_crc:
            bytes = qtest::gzip_member(st.text.substr(0, half)) + member_with_header_crc(st.text.substr(half), true);
            break;
        case Damage::none: bytes = member_with_header_crc(st.text, false); break;
        case Damage::garbage: bytes += "trailing bytes"; break;
        case Damage::trailing_magic: bytes += "\x1f\x8b\x08"; break;
        }
        const TempFile file(bytes);
        for (Path p : kPaths) {
            SCOPED_TRACE(std::string(name(c.form)) + ", " + name(p) + ": " + c.error);
            // Where the text is read as it is inflated, rows before the fault read first; the
            // fault is the error all the same.
            EXPECT_EQ(error_via(p, bytes, file, qtest::study_options(file.path)), *c.error ? file.path + c.error : "");
        }
    }
}

TEST(CliRead, PiecesCutAtEverySize) {
    // Pieces of 1 to 70 bytes and a few more: a piece without a line end, a carry longer than
    // the room before the next piece, cuts inside quoted fields, "\r" at a piece's end.
    // Whitespace-aligned too: a cut inside a run of blanks, or between the blanks that end a
    // line and its line end.
    for (const char d : {',', ' '}) {
        const Study st = qtest::make_study(250, 5, false, d);
        for (Form f : {Form::plain, Form::gzip_members, Form::bgzf}) {
            const std::string bytes = encode(st.text, f);
            for (std::size_t piece = 1; piece < 100; piece += piece < 70 ? 1 : 29)
                for (int threads : {2, 3}) {
                    SCOPED_TRACE(std::string(name(f)) + ", pieces of " + std::to_string(piece) + ", " +
                                 std::to_string(threads) + " threads, delimiter '" + d + "'");
                    qtest::expect_study(
                        qapp::read_table_threads(std::make_unique<qapp::MemorySource>(bytes.data(), bytes.size()),
                                                 qtest::study_options("study"), threads, nullptr, piece),
                        st);
                }
        }
    }
}

// Reads `text` on one thread and in pieces of 7 bytes on three: the same table or error.
std::string read_both(const std::string &text, qapp::ReadOptions how, qapp::Table *t = nullptr) {
    how.name = "t";
    std::string e1, e2;
    try {
        auto src = qapp::open_table_bytes(std::make_unique<qapp::MemorySource>(text.data(), text.size()), "t", nullptr);
        if (t)
            *t = qapp::read_table(*src, how);
        else
            qapp::read_table(*src, how);
    } catch (const qapp::InputError &e) {
        e1 = e.what();
    }
    try {
        qapp::read_table_threads(std::make_unique<qapp::MemorySource>(text.data(), text.size()), how, 3, nullptr, 7);
    } catch (const qapp::InputError &e) {
        e2 = e.what();
    }
    EXPECT_EQ(e1, e2);
    return e1;
}

TEST(CliRead, HeaderTakenWhenAFieldIsNotANumber) {
    struct Case {
        std::string first;
        int header;        // --header: 1 yes, 0 no, -1 auto
        std::string want;  // the z column's name, "" without a header, or the error
    };
    const Case cases[] = {
        // Names that start like numbers, beside a z column: a header.
        {"-log10p,1000G_AF,.id,+strand,z", -1, "z"},
        {"1e5x,z", -1, "z"},
        // One field: a header only when it does not start like a number, so that a mistyped
        // first value is an error and not a name.
        {"score", -1, "score"},
        {"-log10p", -1, "t:1: '-log10p' is not a number (the z-value) (line 1 was taken for data as it starts like "
                        "a number; --header yes reads it as the header)"},
        {"-log10p", 1, "-log10p"},
        {"1.5x", -1, "t:1: '1.5x' is not a number (the z-value) (line 1 was taken for data as it starts like a "
                     "number; --header yes reads it as the header)"},
        // Values all: data, and two fields of data cannot be read.
        {"1.5,NA", -1, "t:1: 2 fields and no header line naming the columns (every field of line 1 reads as a value, "
                       "so it was taken for data; --header yes reads it as the header)"},
        {"1.5,z", 0, "t:1: 2 fields and no header line naming the columns"},
        {"nan,1e400", 1, "t:1: no column named 'z' (the header has 'nan', '1e400'); choose one with --column NAME"},
        {"chr1,2.5", -1, "t:1: no column named 'z' (the header has 'chr1', '2.5'); choose one with --column NAME (line "
                         "1 was taken for the header as its field 'chr1' is not a number; --header no reads it as "
                         "data)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first + ", --header " + std::to_string(c.header));
        // 20 rows of as many fields as the first line, the z-value last.
        const std::size_t commas = std::size_t(std::count(c.first.begin(), c.first.end(), ','));
        std::string text = c.first + "\n";
        for (int i = 0; i < 20; ++i) {
            for (std::size_t k = 0; k < commas; ++k)
                text += std::to_string(i) + ",";
            text += "0." + std::to_string(i) + "\n";
        }
        qapp::ReadOptions how;
        how.header = c.header;
        qapp::Table t;
        const std::string error = read_both(text, how, &t);
        if (c.want.rfind("t:", 0) == 0) {
            EXPECT_EQ(error, c.want);
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(t.header, !c.want.empty());
            EXPECT_EQ(t.z_column, c.want);
            EXPECT_EQ(t.rows, 20);
        }
    }
}

TEST(CliRead, DecimalCommaHintOnlyForAWholePair) {
    const std::string hint = "looks like a number with a decimal comma";
    struct Case {
        std::string text;
        bool hinted;
    };
    const Case cases[] = {
        {"id,z\n1,0.5\n2,0,5\n", true},
        {"id,z\n1,0.5\n2,-0,25\n", true},
        {"id,z\n1,0.5\n51,1.5,\n", false},  // a trailing comma
        {"id,z\n1,0.5\n51,1.5,7\n", false},
        {"id,z\n1,0.5\nx,0,5x\n", false},
        {"0,5\n1,25\n", true},
        {"0,5x\n1,25\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string error = read_both(c.text, qapp::ReadOptions());
        EXPECT_NE(error, "");
        EXPECT_EQ(error.find(hint) != std::string::npos, c.hinted) << error;
    }
}

TEST(CliRead, NumbersBelowTheRangeReadAsTheNearestDouble) {
    struct Case {
        const char *text;
        double want;  // compared bit for bit
    };
    const Case cases[] = {
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.00001e-320", 0.0},
        {"123e-99999999999999999999", 0.0},
        {"2.4703282292062327e-324", 0.0},          // just below half the smallest subnormal
        {"2.4703282292062328e-324", 0x1p-1074},    // just above: the smallest subnormal
        {"5e-324", 0x1p-1074},
        {"-1e-320", -1e-320},
        {"2.2250738585072011e-308", 2.2250738585072009e-308},
        {"1e-308", 1e-308},
        {"0e-999999", 0.0},
    };
    std::string text = "z\n";
    for (const Case &c : cases)
        text += std::string(c.text) + "\n";
    qapp::Table t;
    ASSERT_EQ(read_both(text, qapp::ReadOptions(), &t), "");
    ASSERT_EQ(t.rows, int64_t(sizeof cases / sizeof cases[0]));
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(qtest::bits(t.z[i]), qtest::bits(cases[i].want)) << cases[i].text;
    // Beyond the largest double it is still an error.
    for (const char *big : {"1e400", "-1.8e308", "0.1e310"})
        EXPECT_EQ(read_both(std::string("z\n1\n") + big + "\n", qapp::ReadOptions()),
                  std::string("t:3: '") + big + "' is beyond the range of a double (column 'z')");
}

// Bytes made up as they are asked for, so that a long stream costs no memory: byte i is a
// function of i. Fails with an InputError at `fail_at` if that is set.
class PatternSource : public qapp::ByteSource {
public:
    PatternSource(uint64_t size, uint64_t fail_at = UINT64_MAX) : size_(size), fail_at_(fail_at) {}
    static char at(uint64_t i) { return char((i * 131) ^ (i >> 9)); }
    std::size_t read(char *buf, std::size_t n) override {
        if (at_ >= fail_at_)
            throw qapp::InputError("pattern: read error at byte " + std::to_string(at_));
        // Odd sizes, never more than asked: the reader must make whole blocks of them.
        std::size_t k = std::size_t(std::min<uint64_t>({n, size_ - at_, fail_at_ - at_, 1 + (at_ * 7919) % 150001}));
        for (std::size_t i = 0; i < k; ++i)
            buf[i] = at(at_ + i);
        at_ += k;
        return k;
    }

private:
    uint64_t size_, fail_at_, at_ = 0;
};

TEST(CliReadAhead, HandsOverEveryByteInOrder) {
    // Several of its 4 MiB blocks, so that it fills its queue and waits.
    for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(5) << 20, (uint64_t(17) << 20) + 3}) {
        SCOPED_TRACE(size);
        auto src = qapp::read_ahead(std::make_unique<PatternSource>(size));
        std::vector<char> buf(65537);
        uint64_t got = 0, wrong = 0;
        for (std::size_t want = 1;; want = want * 3 % 65537 + 1) {
            const std::size_t r = src->read(buf.data(), want);
            if (r == 0)
                break;
            for (std::size_t i = 0; i < r; ++i)
                wrong += buf[i] != PatternSource::at(got + i);
            got += r;
        }
        EXPECT_EQ(got, size);
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(src->read(buf.data(), buf.size()), 0u);  // and stays at the end
    }
}

TEST(CliReadAhead, ErrorReachesTheReaderAfterTheBytesBeforeIt) {
    for (uint64_t fail_at : {uint64_t(0), uint64_t(100), uint64_t(9) << 20}) {
        SCOPED_TRACE(fail_at);
        auto src = qapp::read_ahead(std::make_unique<PatternSource>(uint64_t(64) << 20, fail_at));
        std::vector<char> buf(1 << 16);
        uint64_t got = 0, wrong = 0;
        std::string error;
        try {
            for (std::size_t r; (r = src->read(buf.data(), buf.size())) > 0; got += r)
                for (std::size_t i = 0; i < r; ++i)
                    wrong += buf[i] != PatternSource::at(got + i);
        } catch (const qapp::InputError &e) {
            error = e.what();
        }
        EXPECT_EQ(error, "pattern: read error at byte " + std::to_string(fail_at));
        EXPECT_LE(got, fail_at);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(CliReadAhead, LeftEarlyWhileItWaitsForRoom) {
    // The reader stops after a few bytes while the thread waits with its queue full: the
    // read-ahead's end must stop and join it.
    for (int reads : {0, 1, 100}) {
        auto src = qapp::read_ahead(std::make_unique<PatternSource>(uint64_t(1) << 30));
        char buf[4096];
        for (int i = 0; i < reads; ++i)
            ASSERT_GT(src->read(buf, sizeof buf), 0u);
        src.reset();
    }
}

std::string write(const qapp::Table &t, const qapp::Results &r, bool gzip, int threads) {
    std::string out;
    qapp::write_table(t, r, gzip, threads, [&](const char *p, std::size_t n) { out.append(p, n); });
    return out;
}

TEST(CliWrite, SameBytesOnEveryThreadCountAndTheyReadBack) {
    const Study &st = study();  // 70000 rows: three blocks of rows and a part
    const TempFile file(st.text);
    const qapp::Table t = read_via(Path::memory, st.text, file, qtest::study_options("study"));
    const qtest::FakeResults fake(t);
    const std::string plain = write(t, fake.results(), false, 1), gz = write(t, fake.results(), true, 1);
    EXPECT_EQ(inflate(gz), plain);
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(write(t, fake.results(), false, threads) == plain);
        EXPECT_TRUE(write(t, fake.results(), true, threads) == gz);
    }
    ASSERT_EQ(plain.substr(0, plain.find('\n') + 1), "chrom,snp,index,z,lfdr,reject,qvalue\n");

    // Each written column read back: the kept fields verbatim, every number to the bit, and
    // the dropped rows empty.
    for (const char *column : {"z", "lfdr", "qvalue", "reject"}) {
        SCOPED_TRACE(column);
        qapp::ReadOptions how;
        how.name = "out";
        how.column = column;
        how.keep = {"chrom", "snp", "index"};
        how.drop_missing = true;
        auto src = qapp::open_table_bytes(std::make_unique<qapp::MemorySource>(plain.data(), plain.size()), "out", nullptr);
        const qapp::Table back = qapp::read_table(*src, how);
        ASSERT_EQ(back.rows, t.rows);
        EXPECT_EQ(back.dropped, t.dropped);
        int64_t wrong = 0;
        for (int64_t r = 0, i = 0; r < t.rows; ++r) {
            const bool dropped = std::isnan(t.z[std::size_t(r)]);
            const double want = dropped ? t.z[std::size_t(r)]
                                : column[0] == 'z' ? t.z[std::size_t(r)]
                                : column[0] == 'l' ? fake.lfdr[std::size_t(i)]
                                : column[0] == 'q' ? fake.qvalue[std::size_t(i)]
                                                   : double(fake.reject[std::size_t(i)]);
            const double got = back.z[std::size_t(r)];
            wrong += !(dropped ? std::isnan(got) : qtest::bits(got) == qtest::bits(want)) ||
                     back.stored(r, 0) != st.chrom[std::size_t(r)] || back.stored(r, 1) != st.snp[std::size_t(r)] ||
                     back.stored(r, 2) != std::to_string(r + 1);
            i += !dropped;
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(CliWrite, ManyBlocksComeOutInOrder) {
    // Ten blocks of rows through two to five workers: every slot is filled and emptied
    // several times.
    const qapp::Table t = qtest::long_table(10 * 32768 - 5, 12);
    const qtest::FakeResults fake(t);
    for (bool gzip : {false, true}) {
        const std::string want = write(t, fake.results(), gzip, 1);
        for (int threads : {2, 3, 5}) {
            SCOPED_TRACE(std::string(gzip ? "gzip, " : "") + std::to_string(threads) + " threads");
            EXPECT_TRUE(write(t, fake.results(), gzip, threads) == want);
        }
    }
}

TEST(CliWrite, FailingSinkStopsTheWorkers) {
    const Study &st = study();
    const TempFile file(st.text);
    const qapp::Table t = read_via(Path::memory, st.text, file, qtest::study_options("study"));
    const qtest::FakeResults fake(t);
    for (int fail_at : {0, 1, 2, 3})  // the header, then each of the three blocks
        for (int threads : {1, 2, 8}) {
            SCOPED_TRACE(std::to_string(fail_at) + " writes, " + std::to_string(threads) + " threads");
            int calls = 0;
            std::string error;
            try {
                qapp::write_table(t, fake.results(), true, threads, [&](const char *, std::size_t) {
                    if (calls++ == fail_at)
                        throw qapp::OutputError("out: no space left on device");
                });
            } catch (const qapp::OutputError &e) {
                error = e.what();
            }
            EXPECT_EQ(error, "out: no space left on device");
            EXPECT_EQ(calls, fail_at + 1);
        }
}

} // namespace

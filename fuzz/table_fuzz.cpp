// libFuzzer target for quorvel-lfdr's input side: the first byte picks the reading options, the
// rest is a table (CSV, TSV, gzip or garbage). Reading must either succeed with a consistent
// table or fail with an InputError; a table that reads is fitted briefly and written out, and
// the fit must either refuse it or give lfdr and q-values in [0, 1]. Reading with small and
// large buffers must give the same table or the same error, and so must reading the text in
// memory in pieces on several threads, and reading the stream in pieces as it comes (plain,
// gzip of any members, blocked gzip, ending early), pieces of a size the input picks, on two or
// three threads.
#include "errors.h"
#include "source.h"
#include "table.h"
#include "writer.h"

#include <quorvel_fit.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The kept fields of every row, as the writer sees them: a text read in pieces stores them
// in its pieces' own stretches of the arena, with room left between.
static bool same_kept_fields(const qapp::Table &a, const qapp::Table &b) {
    if (a.rows != b.rows || a.stored_fields != b.stored_fields)
        return false;
    for (int64_t r = 0; r < a.rows; ++r)
        for (int s = 0; s < a.stored_fields; ++s)
            if (a.stored(r, s) != b.stored(r, s))
                return false;
    return true;
}

// Everything a table holds, to the bit, lines and kept fields included.
static bool same_table(const qapp::Table &t, const qapp::Table &v) {
    std::vector<int64_t> lt, lv;
    for (int64_t r = 0; r < t.rows; ++r)
        lt.push_back(t.line_of(r));
    for (int64_t r = 0; r < v.rows; ++r)
        lv.push_back(v.line_of(r));
    return lt == lv && t.rows == v.rows && t.series == v.series && t.series_names == v.series_names &&
           t.dropped == v.dropped && same_kept_fields(t, v) && t.kept_names == v.kept_names &&
           t.kept_source == v.kept_source && t.header == v.header && t.header_line == v.header_line &&
           t.z_column == v.z_column && t.columns == v.columns && t.stored_fields == v.stored_fields &&
           t.delimiter == v.delimiter && t.z.size() == v.z.size() &&
           std::memcmp(t.z.data(), v.z.data(), t.z.size() * sizeof(double)) == 0 &&
           t.position.size() == v.position.size() &&
           (t.position.empty() ||
            std::memcmp(t.position.data(), v.position.data(), t.position.size() * sizeof(double)) == 0) &&
           t.position_whole == v.position_whole;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    qapp::ReadOptions how;
    how.name = "fuzz";
    // Bits 0-1: detected, comma, tab, or (3) whitespace-aligned or semicolon by bit 6.
    how.delimiter = (sel & 3) == 1 ? ',' : (sel & 3) == 2 ? '\t' : (sel & 3) == 3 ? ((sel & 64) ? ' ' : ';') : 0;
    how.drop_missing = sel & 4;
    if (sel & 8)
        how.series = "chrom";
    if (sel & 16)
        how.position = "pos";
    if (sel & 32)
        how.keep = {"snp"};
    if (sel & 64)
        how.column = "z";
    const bool fit = sel & 128;
    // Read twice, with reads of 64 bytes and of 64 KiB: records that cross refills must read
    // exactly as records that do not, errors included.
    auto read = [&](std::size_t buffer, qapp::Table &out, std::string &error) {
        qapp::ReadOptions sp = how;
        sp.buffer = buffer;
        try {
            auto bytes = qapp::open_table_bytes(
                std::make_unique<qapp::MemorySource>(reinterpret_cast<const char *>(data + 1), size - 1), "fuzz",
                nullptr);
            out = qapp::read_table(*bytes, sp);
            return true;
        } catch (const qapp::InputError &e) {
            error = e.what();
            return false;
        }
    };
    qapp::Table t, u;
    std::string e1, e2;
    const bool ok1 = read(64, t, e1), ok2 = read(std::size_t(1) << 16, u, e2);
    // A corrupt gzip stream may be met before or after an error in the text it held, depending
    // on how far ahead the bytes were inflated; either error is right.
    const bool gzip_error = e1.find("gzip") != std::string::npos || e2.find("gzip") != std::string::npos;
    if (ok1 != ok2 || (e1 != e2 && !gzip_error))
        std::abort();
    // The input's text as the streaming reader inflates it; false (and the message) on a fault.
    auto stream_text = [&](std::string &text, std::string *error) {
        try {
            auto bytes = qapp::open_table_bytes(
                std::make_unique<qapp::MemorySource>(reinterpret_cast<const char *>(data + 1), size - 1), "fuzz",
                nullptr);
            char buf[4096];
            for (std::size_t r; (r = bytes->read(buf, sizeof buf)) > 0;)
                text.append(buf, r);
            return true;
        } catch (const qapp::InputError &e) {
            if (error)
                *error = e.what();
            return false;
        }
    };
    // The stream in pieces as it comes, on 2 or 3 threads, pieces of 1 to 96 bytes or of 4 KiB
    // (the input's size picks): the same table, or the same first error (either, where a gzip
    // fault comes after an error in the text: how far the text was read before the fault is
    // met depends on how it was cut).
    {
        const std::size_t piece = size % 5 == 0 ? 4096 : 1 + (size * 7919) % 96;
        qapp::Table w;
        std::string e6;
        bool ok6 = true;
        try {
            w = qapp::read_table_threads(
                std::make_unique<qapp::MemorySource>(reinterpret_cast<const char *>(data + 1), size - 1), how,
                2 + int(size % 2), nullptr, piece);
        } catch (const qapp::InputError &e) {
            e6 = e.what();
            ok6 = false;
        }
        if (!gzip_error && e6.find("gzip") == std::string::npos && (ok6 != ok1 || e6 != e1))
            std::abort();
        if (ok6 && ok1 && !same_table(t, w))
            std::abort();
    }
    // The text in memory, read in 2 to 5 pieces cut at line starts: the same table or error
    // (a gzip error is met before any text is read there).
    if (!gzip_error) {
        std::string text;
        const bool inflated = stream_text(text, nullptr);  // false: a gzip fault after the text's first error
        qapp::Table v;
        std::string e3;
        bool ok3 = true;
        try {
            v = qapp::read_table_text(text.data(), text.size(), how, 2 + int(size % 4), 0);
        } catch (const qapp::InputError &e) {
            e3 = e.what();
            ok3 = false;
        }
        if (inflated && (ok3 != ok1 || e3 != e1))
            std::abort();
        if (inflated && ok1 && !same_table(t, v))
            std::abort();
    }
    if (!ok1)
        return 0;
    if (t.rows != u.rows || t.series != u.series || t.series_names != u.series_names || t.dropped != u.dropped ||
        t.arena != u.arena || t.offsets != u.offsets || t.kept_names != u.kept_names || t.header != u.header ||
        t.delimiter != u.delimiter || std::memcmp(t.z.data(), u.z.data(), t.z.size() * sizeof(double)) != 0 ||
        t.position.size() != u.position.size() ||
        (!t.position.empty() &&
         std::memcmp(t.position.data(), u.position.data(), t.position.size() * sizeof(double)) != 0) ||
        t.position_whole != u.position_whole)
        std::abort();
    for (int64_t r = 0; r < t.rows; ++r)
        if (t.line_of(r) != u.line_of(r))
            std::abort();
    // The table is consistent.
    if (t.rows <= 0 || int64_t(t.z.size()) != t.rows)
        std::abort();
    if (!how.series.empty() && int64_t(t.series.size()) != t.rows)
        std::abort();
    for (int32_t c : t.series)
        if (c < 0 || std::size_t(c) >= t.series_names.size())
            std::abort();
    int64_t prev = 0;
    for (int64_t r = 0; r < t.rows; ++r) {
        const int64_t line = t.line_of(r);
        if (line <= prev)
            std::abort();
        prev = line;
        for (int s = 0; s < t.stored_fields; ++s)
            (void)t.stored(r, s);
    }
    const int64_t fitted = t.rows - int64_t(t.dropped.size());
    if (!fit || fitted == 0 || fitted > 4000 || !t.dropped.empty())
        return 0;
    quorvel_options o;
    quorvel_options_init(&o);
    o.max_iter = 5;
    o.threads = 1;
    o.components = 1;
    quorvel_result *res = nullptr;
    quorvel_error err;
    const int rc = quorvel_fit(t.z.data(), fitted, t.series.empty() ? nullptr : t.series.data(),
                               t.position.empty() ? nullptr : t.position.data(), &o, &res, &err);
    if (rc != QUORVEL_OK)
        return 0;
    const double *lfdr = quorvel_result_lfdr(res), *qv = quorvel_result_qvalue(res);
    for (int64_t i = 0; i < fitted; ++i)
        if (!(lfdr[i] >= 0 && lfdr[i] <= 1 && qv[i] >= 0 && qv[i] <= 1))
            std::abort();
    std::string out;
    qapp::write_table(t, qapp::Results{lfdr, qv, quorvel_result_reject(res)}, sel & 1, 1,
                      [&](const char *p, std::size_t n) { out.append(p, n); });
    quorvel_result_free(res);
    // The output reads back: the same rows, the kept fields verbatim, the same z bits.
    qapp::ReadOptions back;
    back.name = "output";
    back.delimiter = t.delimiter == ' ' ? '\t' : t.delimiter;  // written with tabs
    back.keep = t.kept_names;
    qapp::Table o2;
    try {
        auto again = qapp::open_table_bytes(std::make_unique<qapp::MemorySource>(out.data(), out.size()), "output",
                                            nullptr);
        o2 = qapp::read_table(*again, back);
    } catch (const qapp::InputError &) {
        std::abort();
    }
    if (o2.rows != t.rows || std::memcmp(o2.z.data(), t.z.data(), t.z.size() * sizeof(double)) != 0)
        std::abort();
    for (std::size_t k = 0; k < t.kept_names.size(); ++k)
        for (int64_t r = 0; r < t.rows; ++r) {
            const int src = t.kept_source[k];
            const std::string_view want = src < 0 ? std::string_view(t.series_names[std::size_t(t.series[std::size_t(r)])])
                                                  : t.stored(r, src);
            if (o2.stored(r, o2.kept_source[k]) != want)
                std::abort();
        }
    return 0;
}

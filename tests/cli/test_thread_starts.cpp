// The table library when the system gives fewer threads than asked, or none: built with thread
// starts that fail on request (QUORVEL_THREAD_START_FAULTS, common/threads.h), the writer, the
// reading in pieces, blocked gzip inflated on threads and the read-ahead must give what they
// give with every thread, neither ending the program nor waiting for a thread that never came.
#include "errors.h"
#include "source.h"
#include "system.h"
#include "table.h"
#include "table_fixture.h"
#include "threads.h"
#include "writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using qtest::Study;
using qtest::TempFile;

// Each test starts and ends with every thread start allowed.
class CliThreadStarts : public ::testing::Test {
protected:
    void SetUp() override { qcommon::thread_starts_left = -1; }
    void TearDown() override { qcommon::thread_starts_left = -1; }
};

const Study &study() {
    static const Study s = qtest::make_study(70000, 11);
    return s;
}

std::string write(const qapp::Table &t, const qapp::Results &r, bool gzip, int threads) {
    std::string out;
    qapp::write_table(t, r, gzip, threads, [&](const char *p, std::size_t n) { out.append(p, n); });
    return out;
}

TEST_F(CliThreadStarts, WriterWritesEveryBlockWithFewerWorkers) {
    const qapp::Table t = qtest::long_table(10 * 32768 - 5, 13);
    const qtest::FakeResults fake(t);
    for (bool gzip : {false, true}) {
        const std::string want = write(t, fake.results(), gzip, 1);
        for (long allowed : {0L, 1L, 2L}) {
            SCOPED_TRACE(std::string(gzip ? "gzip, " : "") + std::to_string(allowed) + " thread starts allowed");
            qcommon::thread_starts_left = allowed;
            EXPECT_TRUE(write(t, fake.results(), gzip, 6) == want);
            EXPECT_EQ(qcommon::thread_starts_left, 0);  // it did ask for more
            qcommon::thread_starts_left = -1;
        }
    }
}

TEST_F(CliThreadStarts, ReadingInPiecesAndBlockedGzipWithFewerThreads) {
    const TempFile plain(study().text), blocked(qtest::bgzf(study().text));
    for (long allowed : {0L, 1L, 2L})
        for (const TempFile *file : {&plain, &blocked}) {
            SCOPED_TRACE(std::to_string(allowed) + " thread starts allowed, " +
                         (file == &blocked ? "blocked gzip" : "plain"));
            qcommon::thread_starts_left = allowed;
            auto in = qapp::sys::open_input(file->path);
            const qapp::Table t = qapp::read_table_threads(std::make_unique<qapp::FileSource>(*in),
                                                           qtest::study_options("study"), 4, nullptr, 1 << 16);
            EXPECT_EQ(qcommon::thread_starts_left, 0);
            qcommon::thread_starts_left = -1;
            qtest::expect_study(t, study());
        }
}

TEST_F(CliThreadStarts, ReadAheadWithoutAThreadReadsTheSourceItself) {
    const std::string text = study().text;
    qcommon::thread_starts_left = 0;
    auto src = qapp::read_ahead(std::make_unique<qapp::MemorySource>(text.data(), text.size()));
    qcommon::thread_starts_left = -1;
    EXPECT_NE(dynamic_cast<qapp::MemorySource *>(src.get()), nullptr);
    const qapp::Table t = qapp::read_table(*src, qtest::study_options("study"));
    qtest::expect_study(t, study());
}

} // namespace

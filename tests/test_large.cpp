// Series just above 2^29 + 1 steps, where 4*(n-2) no longer fits a 32-bit index: calBeta and
// calGamma must reach the last transition blocks. Opt-in (CTest label "large"): the outputs
// alone are 8.6 GB for calBeta and 25.8 GB for calGamma.
//
// Inputs are untouched anonymous mappings, which read as zeros without using memory, with real
// values written only into the last few blocks. Outputs are backed by a sparse file in the
// working directory (MAP_SHARED), so that the kernel can write them back instead of holding
// them all in memory. The file is unlinked as soon as it is open: its space is freed when the
// mapping goes, however the test ends (a full disk kills it with SIGBUS, before any destructor).
#include "quorvel.h"
#include "reference.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::int64_t kN = (std::int64_t(1) << 29) + 3; // 4*(n-2) = 2^31 + 4
constexpr std::int64_t kTail = 64;                       // steps with real values at the end

class Mapping {
  public:
    // Zero-filled anonymous memory, or, with a file name, a sparse file mapped shared.
    explicit Mapping(std::int64_t doubles, const char *file = nullptr) : bytes_(doubles * 8) {
        int fd = -1;
        int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
        if (file) {
            fd = ::open(file, O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd < 0)
                return;
            ::unlink(file); // (the open descriptor, then the mapping, keep the file alive)
            if (::ftruncate(fd, bytes_) != 0) {
                ::close(fd);
                return;
            }
            flags = MAP_SHARED;
        }
        void *p = ::mmap(nullptr, std::size_t(bytes_), PROT_READ | PROT_WRITE, flags, fd, 0);
        if (fd >= 0)
            ::close(fd);
        if (p != MAP_FAILED)
            p_ = static_cast<double *>(p);
    }
    ~Mapping() {
        if (p_)
            ::munmap(p_, std::size_t(bytes_));
    }
    double *get() const { return p_; }

  private:
    std::int64_t bytes_;
    double *p_ = nullptr;
};

// Real values in the last kTail steps of every input.
void fill_tail(double *trans, double *f0, double *f1, double *scale, std::int64_t n) {
    qt::Rng rng(99);
    for (std::int64_t t = n - kTail; t < n; ++t) {
        f0[t] = 0.1 + rng.uniform();
        f1[t] = 0.1 + rng.uniform();
        if (scale)
            scale[t] = 0.5 + rng.uniform();
        if (t + 1 < n)
            for (int k = 0; k < 4; ++k)
                trans[4 * t + k] = 0.05 + 0.9 * rng.uniform();
    }
}

TEST(LibraryLargeSeries, BackwardReachesTheLastBlocks) {
    const int n = int(kN);
    Mapping trans(4 * (kN - 1)), f0(kN), f1(kN), scale(kN), beta(2 * kN, "large-beta.bin");
    ASSERT_TRUE(trans.get() && f0.get() && f1.get() && scale.get() && beta.get());
    fill_tail(trans.get(), f0.get(), f1.get(), scale.get(), kN);
    beta.get()[kN - 1] = 1;
    beta.get()[2 * kN - 1] = 1;
    calBeta(beta.get(), scale.get(), trans.get(), f0.get(), f1.get(), &n);

    // The reference over the tail alone: the last kTail rows depend only on the tail's inputs.
    const std::int64_t m = kTail, off = kN - kTail;
    std::vector<double> b(2 * m), T(trans.get() + 4 * off, trans.get() + 4 * (kN - 1));
    b[m - 1] = b[2 * m - 1] = 1;
    ref::beta(b.data(), scale.get() + off, T.data(), f0.get() + off, f1.get() + off, m);
    for (std::int64_t i = 0; i < m; ++i) {
        ASSERT_EQ(qt::bits(beta.get()[off + i]), qt::bits(b[i])) << "row " << off + i;
        ASSERT_EQ(qt::bits(beta.get()[kN + off + i]), qt::bits(b[m + i])) << "row " << off + i;
    }
    // Below the tail the transitions are zero, so rows are exactly zero down to row 0.
    EXPECT_EQ(beta.get()[0], 0.0);
    EXPECT_EQ(beta.get()[kN], 0.0);
}

TEST(LibraryLargeSeries, PosteriorReachesTheLastBlocks) {
    const int n = int(kN);
    Mapping alpha(2 * kN), beta(2 * kN), trans(4 * (kN - 1)), f0(kN), f1(kN);
    Mapping gamma(2 * kN, "large-gamma.bin"), xi(4 * (kN - 1), "large-xi.bin");
    ASSERT_TRUE(alpha.get() && beta.get() && trans.get() && f0.get() && f1.get() && gamma.get() && xi.get());
    fill_tail(trans.get(), f0.get(), f1.get(), nullptr, kN);
    qt::Rng rng(5);
    for (std::int64_t t = kN - kTail; t < kN; ++t)
        for (double *col : {alpha.get(), alpha.get() + kN, beta.get(), beta.get() + kN})
            col[t] = 0.01 + rng.uniform();
    gamma.get()[kN - 1] = gamma.get()[2 * kN - 1] = 7.0; // row n-1 must keep these
    calGamma(alpha.get(), beta.get(), trans.get(), f0.get(), f1.get(), gamma.get(), xi.get(), &n);

    // Moves kN-kTail .. kN-2 against the reference over the tail (its own n = kTail).
    const std::int64_t m = kTail, off = kN - kTail;
    std::vector<double> a(2 * m), b(2 * m), g(2 * m, 7.0), x(4 * (m - 1));
    for (std::int64_t i = 0; i < m; ++i) {
        a[i] = alpha.get()[off + i];
        a[m + i] = alpha.get()[kN + off + i];
        b[i] = beta.get()[off + i];
        b[m + i] = beta.get()[kN + off + i];
    }
    ref::gamma(a.data(), b.data(), trans.get() + 4 * off, f0.get() + off, f1.get() + off, g.data(), x.data(), m);
    for (std::int64_t i = 0; i < m; ++i) {
        ASSERT_TRUE(qt::same(gamma.get()[off + i], g[i])) << "row " << off + i;
        ASSERT_TRUE(qt::same(gamma.get()[kN + off + i], g[m + i])) << "row " << off + i;
    }
    for (std::int64_t i = 0; i < 4 * (m - 1); ++i)
        ASSERT_TRUE(qt::same(xi.get()[4 * off + i], x[i])) << "xi " << 4 * off + i;
    // The move into the tail has zero weights: 0/0.
    EXPECT_TRUE(std::isnan(xi.get()[4 * (off - 1)]));
}

} // namespace

// libFuzzer target: decodes a routine, a kernel, n and the arrays (special values are frequent),
// runs the kernel against exact-size arrays with sentinel guards, and requires every output to
// match the reference bit for bit (NaN by NaN-ness) and every other cell to be left alone.
#include "kernels.h"
#include "quorvel.h"
#include "reference.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qd = quorvel::detail;

namespace {

class Input {
  public:
    Input(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}
    std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    std::uint64_t bytes(int k) {
        std::uint64_t v = 0;
        for (int i = 0; i < k; ++i)
            v |= std::uint64_t(byte()) << (8 * i);
        return v;
    }
    // One double: mostly a special value or a short-coded ordinary one, sometimes raw bits.
    double value() {
        static const double special[] = {
            NAN, -NAN, INFINITY, -INFINITY, 0.0, -0.0, 0x1p-1074, -0x1p-1074, 0x1p-1022,
            0x1.fffffffffffffp-1023, 0x1.fffffffffffffp+1023, -1.0, 1.0, 0.5, 1e-200, 1e200};
        const std::uint8_t sel = byte();
        if (sel < 64)
            return special[sel % 16];
        if (sel < 96) {
            double x;
            const std::uint64_t b = bytes(8);
            std::memcpy(&x, &b, sizeof x);
            return x;
        }
        return double(bytes(2)) / 65536.0 * (sel & 1 ? -1.0 : 1.0) * (sel < 240 ? 1.0 : 0x1p-1000);
    }

  private:
    const std::uint8_t *p_, *end_;
};

const std::uint64_t kSentinelBits = 0x7ff4dead0000beefULL;

bool same(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, 8);
    std::memcpy(&y, &b, 8);
    return (std::isnan(a) && std::isnan(b)) || x == y;
}

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Exact-size storage (ASan sees any access past it) with sentinel cells on both sides.
struct Arr {
    static constexpr std::size_t kGuard = 4;
    std::vector<double> cells;
    std::size_t size;
    explicit Arr(std::size_t n) : size(n) {
        double s;
        std::memcpy(&s, &kSentinelBits, 8);
        cells.assign(n + 2 * kGuard, s);
    }
    double *p() { return cells.data() + kGuard; }
    void guards() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            std::uint64_t a, b;
            std::memcpy(&a, &cells[i], 8);
            std::memcpy(&b, &cells[kGuard + size + i], 8);
            check(a == kSentinelBits && b == kSentinelBits);
        }
    }
};

void fill(Input &in, Arr &a) {
    for (std::size_t i = 0; i < a.size; ++i)
        a.p()[i] = in.value();
}

void same_all(const double *got, const double *want, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        check(same(got[i], want[i]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t head = in.byte();
    const int routine = head & 3;
    const int kernel = (head >> 2) & 3; // exported, scalar, sse2, avx2
    const int inplace = (head >> 4) & 7; // lfdr: 1..4 writes over a column of alpha or beta
    int n = int(std::int16_t(in.bytes(2)));
    if (n > 300)
        n = n % 300;

    if (n < 2 && !(routine == 2 && n == 1)) {
        // Only n is read: every array may be null.
        calAlpha(nullptr, nullptr, nullptr, nullptr, nullptr, &n);
        calBeta(nullptr, nullptr, nullptr, nullptr, nullptr, &n);
        calGamma(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n);
        if (n < 1)
            calLfdr(nullptr, nullptr, nullptr, &n);
        return 0;
    }
    const std::size_t N = std::size_t(n), M = N > 1 ? 4 * (N - 1) : 0;
    Arr alpha(2 * N), beta(2 * N), scale(N), trans(M), f0(N), f1(N), lfdr(N), gamma(2 * N), xi(M);
    for (Arr *a : {&alpha, &beta, &scale, &trans, &f0, &f1, &lfdr, &gamma, &xi})
        fill(in, *a);
    // What the reference produces, from copies of the inputs.
    std::vector<double> ra(alpha.p(), alpha.p() + 2 * N), rb(beta.p(), beta.p() + 2 * N),
        rs(scale.p(), scale.p() + N), rl(lfdr.p(), lfdr.p() + N), rg(gamma.p(), gamma.p() + 2 * N),
        rx(xi.p(), xi.p() + M);
    const std::vector<double> a0(ra), b0(rb), s0(rs), t0(trans.p(), trans.p() + M), g0(rg);
    const std::vector<double> ff0(f0.p(), f0.p() + N), ff1(f1.p(), f1.p() + N);
    const bool avx2 = qd::cpu_has_avx2();

    switch (routine) {
    case 0:
        ref::alpha(ra.data(), rs.data(), trans.p(), f0.p(), f1.p(), n);
        if (kernel == 1)
            qd::alpha_scalar(alpha.p(), scale.p(), trans.p(), f0.p(), f1.p(), n);
        else
            calAlpha(alpha.p(), scale.p(), trans.p(), f0.p(), f1.p(), &n);
        same_all(alpha.p(), ra.data(), 2 * N);
        same_all(scale.p(), rs.data(), N);
        break;
    case 1:
        ref::beta(rb.data(), scale.p(), trans.p(), f0.p(), f1.p(), n);
        if (kernel == 1)
            qd::beta_scalar(beta.p(), scale.p(), trans.p(), f0.p(), f1.p(), n);
        else
            calBeta(beta.p(), scale.p(), trans.p(), f0.p(), f1.p(), &n);
        same_all(beta.p(), rb.data(), 2 * N);
        break;
    case 2: {
        ref::lfdr(alpha.p(), beta.p(), rl.data(), n);
        double *out = lfdr.p();
        if (inplace >= 1 && inplace <= 4)
            out = inplace == 1 ? alpha.p() : inplace == 2 ? alpha.p() + N
                : inplace == 3 ? beta.p() : beta.p() + N;
        if (kernel == 1)
            qd::lfdr_scalar(alpha.p(), beta.p(), out, n);
#if defined(QUORVEL_X86_64)
        else if (kernel == 2)
            qd::lfdr_sse2(alpha.p(), beta.p(), out, n);
        else if (kernel == 3 && avx2)
            qd::lfdr_avx2(alpha.p(), beta.p(), out, n);
#endif
        else
            calLfdr(alpha.p(), beta.p(), out, &n);
        same_all(out, rl.data(), N);
        if (out != lfdr.p()) {
            // Only the overwritten column may differ from the inputs.
            for (std::size_t i = 0; i < 2 * N; ++i) {
                if (!(alpha.p() + i >= out && alpha.p() + i < out + N))
                    check(same(alpha.p()[i], a0[i]));
                if (!(beta.p() + i >= out && beta.p() + i < out + N))
                    check(same(beta.p()[i], b0[i]));
            }
            rl.assign(lfdr.p(), lfdr.p() + N); // lfdr itself must be untouched
        }
        same_all(lfdr.p(), rl.data(), N);
        break;
    }
    case 3:
        ref::gamma(alpha.p(), beta.p(), trans.p(), f0.p(), f1.p(), rg.data(), rx.data(), n);
        if (kernel == 1)
            qd::gamma_scalar(alpha.p(), beta.p(), trans.p(), f0.p(), f1.p(), gamma.p(), xi.p(), n);
#if defined(QUORVEL_X86_64)
        else if (kernel == 2)
            qd::gamma_sse2(alpha.p(), beta.p(), trans.p(), f0.p(), f1.p(), gamma.p(), xi.p(), n);
        else if (kernel == 3 && avx2)
            qd::gamma_avx2(alpha.p(), beta.p(), trans.p(), f0.p(), f1.p(), gamma.p(), xi.p(), n);
#endif
        else
            calGamma(alpha.p(), beta.p(), trans.p(), f0.p(), f1.p(), gamma.p(), xi.p(), &n);
        same_all(gamma.p(), rg.data(), 2 * N); // row n-1 keeps its entry values
        same_all(xi.p(), rx.data(), M);
        break;
    }
    // Inputs are never written (but for the array a routine computes into).
    if (routine != 0) {
        same_all(scale.p(), s0.data(), N);
        if (!(routine == 2 && (inplace == 1 || inplace == 2)))
            same_all(alpha.p(), a0.data(), 2 * N);
    }
    if (routine != 1 && !(routine == 2 && (inplace == 3 || inplace == 4)))
        same_all(beta.p(), b0.data(), 2 * N);
    if (routine != 3)
        same_all(gamma.p(), g0.data(), 2 * N);
    same_all(trans.p(), t0.data(), M);
    same_all(f0.p(), ff0.data(), N);
    same_all(f1.p(), ff1.data(), N);
    for (const Arr *a : {&alpha, &beta, &scale, &trans, &f0, &f1, &lfdr, &gamma, &xi})
        a->guards();
    return 0;
}

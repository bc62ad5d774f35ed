// libFuzzer target: decodes a routine, a kernel, n and the arrays (special values are frequent),
// runs the kernel against arrays with sentinel guards, and requires every output to
// match the reference bit for bit (NaN by NaN-ness) and every other cell to be left alone.
// Seed corpus names (fuzz/corpus): rRkKnN is routine R (0 alpha, 1 beta, 2 lfdr, 3 gamma) on
// kernel K (0 exported, 1 portable, 2 SSE2, 3 AVX2, 4 AVX-512) with N steps; n_* are the
// short-series cases. A kernel the CPU lacks is replaced by the exported routine.
#include "cpu.h"
#include "kernels.h"
#include "quorvel.h"
#include "reference.h"
#include "support.h"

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
    // One double: mostly a special value (the tests' table) or a short-coded ordinary one,
    // sometimes raw bits.
    double value() {
        const std::uint8_t sel = byte();
        if (sel < 64)
            return qt::kSpecial[sel % qt::kSpecialCount];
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

using qt::same;
using Arr = qt::Guarded; // guard cells on both sides, each holding the sentinel

void check(bool ok) {
    if (!ok)
        std::abort();
}

void fill(Input &in, Arr &a) {
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = in.value();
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
    // exported, scalar, sse2, avx2; bit 7 set: avx512
    const int kernel = head & 0x80 ? 4 : (head >> 2) & 3;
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
    std::vector<double> ra(alpha.data(), alpha.data() + 2 * N), rb(beta.data(), beta.data() + 2 * N),
        rs(scale.data(), scale.data() + N), rl(lfdr.data(), lfdr.data() + N), rg(gamma.data(), gamma.data() + 2 * N),
        rx(xi.data(), xi.data() + M);
    const std::vector<double> a0(ra), b0(rb), s0(rs), t0(trans.data(), trans.data() + M), g0(rg);
    const std::vector<double> ff0(f0.data(), f0.data() + N), ff1(f1.data(), f1.data() + N);
    const bool avx2 = quorvel_cpu_avx2() != 0, avx512 = quorvel_cpu_level() >= QUORVEL_CPU_AVX512;

    switch (routine) {
    case 0:
        ref::alpha(ra.data(), rs.data(), trans.data(), f0.data(), f1.data(), n);
        if (kernel == 1)
            qd::alpha_scalar(alpha.data(), scale.data(), trans.data(), f0.data(), f1.data(), n);
        else
            calAlpha(alpha.data(), scale.data(), trans.data(), f0.data(), f1.data(), &n);
        same_all(alpha.data(), ra.data(), 2 * N);
        same_all(scale.data(), rs.data(), N);
        break;
    case 1:
        ref::beta(rb.data(), scale.data(), trans.data(), f0.data(), f1.data(), n);
        if (kernel == 1)
            qd::beta_scalar(beta.data(), scale.data(), trans.data(), f0.data(), f1.data(), n);
        else
            calBeta(beta.data(), scale.data(), trans.data(), f0.data(), f1.data(), &n);
        same_all(beta.data(), rb.data(), 2 * N);
        break;
    case 2: {
        ref::lfdr(alpha.data(), beta.data(), rl.data(), n);
        double *out = lfdr.data();
        if (inplace >= 1 && inplace <= 4)
            out = inplace == 1 ? alpha.data() : inplace == 2 ? alpha.data() + N
                : inplace == 3 ? beta.data() : beta.data() + N;
        if (kernel == 1)
            qd::lfdr_scalar(alpha.data(), beta.data(), out, n);
#if defined(QUORVEL_X86_64)
        else if (kernel == 2)
            qd::lfdr_sse2(alpha.data(), beta.data(), out, n);
        else if (kernel == 3 && avx2)
            qd::lfdr_avx2(alpha.data(), beta.data(), out, n);
        else if (kernel == 4 && avx512)
            qd::lfdr_avx512(alpha.data(), beta.data(), out, n);
#endif
        else
            calLfdr(alpha.data(), beta.data(), out, &n);
        same_all(out, rl.data(), N);
        if (out != lfdr.data()) {
            // Only the overwritten column may differ from the inputs.
            for (std::size_t i = 0; i < 2 * N; ++i) {
                if (!(alpha.data() + i >= out && alpha.data() + i < out + N))
                    check(same(alpha.data()[i], a0[i]));
                if (!(beta.data() + i >= out && beta.data() + i < out + N))
                    check(same(beta.data()[i], b0[i]));
            }
            rl.assign(lfdr.data(), lfdr.data() + N); // lfdr itself must be untouched
        }
        same_all(lfdr.data(), rl.data(), N);
        break;
    }
    case 3:
        ref::gamma(alpha.data(), beta.data(), trans.data(), f0.data(), f1.data(), rg.data(), rx.data(), n);
        if (kernel == 1)
            qd::gamma_scalar(alpha.data(), beta.data(), trans.data(), f0.data(), f1.data(), gamma.data(), xi.data(), n);
#if defined(QUORVEL_X86_64)
        else if (kernel == 2)
            qd::gamma_sse2(alpha.data(), beta.data(), trans.data(), f0.data(), f1.data(), gamma.data(), xi.data(), n);
        else if (kernel == 3 && avx2)
            qd::gamma_avx2(alpha.data(), beta.data(), trans.data(), f0.data(), f1.data(), gamma.data(), xi.data(), n);
        else if (kernel == 4 && avx512)
            qd::gamma_avx512(alpha.data(), beta.data(), trans.data(), f0.data(), f1.data(), gamma.data(), xi.data(), n);
#endif
        else
            calGamma(alpha.data(), beta.data(), trans.data(), f0.data(), f1.data(), gamma.data(), xi.data(), &n);
        same_all(gamma.data(), rg.data(), 2 * N); // row n-1 keeps its entry values
        same_all(xi.data(), rx.data(), M);
        break;
    }
    // Inputs are never written (but for the array a routine computes into).
    if (routine != 0) {
        same_all(scale.data(), s0.data(), N);
        if (!(routine == 2 && (inplace == 1 || inplace == 2)))
            same_all(alpha.data(), a0.data(), 2 * N);
    }
    if (routine != 1 && !(routine == 2 && (inplace == 3 || inplace == 4)))
        same_all(beta.data(), b0.data(), 2 * N);
    if (routine != 3)
        same_all(gamma.data(), g0.data(), 2 * N);
    same_all(trans.data(), t0.data(), M);
    same_all(f0.data(), ff0.data(), N);
    same_all(f1.data(), ff1.data(), N);
    for (const Arr *a : {&alpha, &beta, &scale, &trans, &f0, &f1, &lfdr, &gamma, &xi})
        check(a->guards_intact());
    return 0;
}

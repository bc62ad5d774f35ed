/* A minimal program built against an installed Quorvel: one full pass over three steps. */
#include <quorvel.h>
#include <stdio.h>

/* Seeds the first and last steps by hand, passes the same arrays through the four library calls in
   order, and returns 0 only if every lfdr lies strictly between 0 and 1. */
int main(void) {
    int n = 3;
    double f0[] = {0.4, 0.3, 0.1}, f1[] = {0.1, 0.2, 0.35};
    double trans[] = {0.9, 0.2, 0.1, 0.8, 0.9, 0.2, 0.1, 0.8};
    double alpha[6], beta[6], scale[3], lfdr[3], gamma[6], xi[8];
    /* Both states start with weight 0.5: scale[0] = 1 / (0.2 + 0.05) = 4, so alpha[0] = 0.8 and
       alpha[3] = 0.2, which sum to 1. */
    scale[0] = 1.0 / (0.5 * f0[0] + 0.5 * f1[0]);
    alpha[0] = 0.5 * f0[0] * scale[0];
    alpha[3] = 0.5 * f1[0] * scale[0];
    calAlpha(alpha, scale, trans, f0, f1, &n);
    /* Each state has n consecutive entries, so 2 and 5 are the last step of either state. */
    beta[2] = beta[5] = 1.0;
    calBeta(beta, scale, trans, f0, f1, &n);
    calLfdr(alpha, beta, lfdr, &n);
    calGamma(alpha, beta, trans, f0, f1, gamma, xi, &n);
    /* The negated test also fails on NaN, which compares false with both bounds. */
    for (int t = 0; t < n; ++t)
        if (!(lfdr[t] > 0.0 && lfdr[t] < 1.0))
            return 1;
    printf("lfdr %.6f %.6f %.6f\n", lfdr[0], lfdr[1], lfdr[2]);
    return 0;
}

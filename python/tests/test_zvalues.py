"""z-values from summary statistics (quorvel.z_from_p, z_from_beta, z_from_or and fit's p=,
sign=, beta=, se=, odds_ratio=): the quantile's accuracy over p from 1 down to the smallest
positive double against 200-bit arithmetic (mpmath), z -> p -> z, the fit of p-values against
the fit of their z-values, the refusals, and the warning for p-values given as z-values."""
import math
import warnings

import numpy as np
import pytest

import quorvel
from conftest import close, hmm_z

pytestmark = pytest.mark.usefixtures("engine")

try:
    import mpmath
except ImportError:  # only the accuracy tests need it
    mpmath = None
needs_mpmath = pytest.mark.skipif(mpmath is None, reason="needs mpmath for the 200-bit references "
                                  "(Debian: python3-mpmath)")


def exact_quantile(p):
    """Phi^-1(1 - p/2) in 200-bit arithmetic: erfinv where 1 - p is exact in the working
    precision, else the root of log(erfc(x / sqrt 2)) = log p (well conditioned in the tail)."""
    with mpmath.workprec(1200):
        p = mpmath.mpf(float(p))
        if p == 1:
            return mpmath.mpf(0)
        if p > 0.5:
            return mpmath.sqrt(2) * mpmath.erfinv(1 - p)
    with mpmath.workprec(200):
        lp = mpmath.log(p)
        start = mpmath.sqrt(-2 * mpmath.log(p / 2))
        return mpmath.findroot(lambda x: mpmath.log(mpmath.erfc(x / mpmath.sqrt(2))) - lp, start)


def ulps(got, exact):
    got = float(got)
    if exact == 0:
        return 0.0 if got == 0 else math.inf
    return float(abs(mpmath.mpf(got) - exact)) / math.ulp(abs(got))


@needs_mpmath
def test_quantile_accuracy_to_the_smallest_double():
    rng = np.random.default_rng(20)
    p = np.concatenate([
        2.0 ** rng.uniform(-1074, 0, 1200),       # every binade from 5e-324 to 1
        rng.uniform(0, 1, 300),                   # the middle region and its edge at 0.15
        1 - rng.uniform(0, 1e-6, 50),             # just below 1
        np.nextafter(0.15, [0, 1]), [5e-324, 1e-323, 2.2250738585072014e-308, 1e-300,
                                     0.15, 0.5, 1.0, np.nextafter(1, 0)]])
    p = p[(p > 0) & (p <= 1)]
    z = quorvel.z_from_p(p, np.ones_like(p))
    worst = {}
    for pi, zi in zip(p, z):
        e = ulps(zi, exact_quantile(pi))
        band = "p < 1e-300" if pi < 1e-300 else "1e-300 <= p < 0.15" if pi < 0.15 else "p >= 0.15"
        worst[band] = max(worst.get(band, 0.0), e)
    # AS 241 in double arithmetic: about 6 ulps at worst over the whole range (a coefficient
    # copied wrong would cost orders of magnitude more).
    assert max(worst.values()) <= 8, worst
    assert quorvel.z_from_p(5e-324, 1) == pytest.approx(38.48540833556734, rel=1e-15)


@needs_mpmath
def test_log_of_ratios_within_one_ulp():
    rng = np.random.default_rng(21)
    x = np.concatenate([2.0 ** rng.uniform(-1074, 1024, 600), rng.uniform(0.5, 2, 300),
                        1 + rng.uniform(-1e-6, 1e-6, 100), [5e-324, 1.0, 2.0, 1.7976931348623157e308]])
    x = x[np.isfinite(x) & (x > 0)]
    got = quorvel.z_from_or(x, 1.0)
    with mpmath.workprec(200):
        worst = max(ulps(g, mpmath.log(mpmath.mpf(float(v)))) for g, v in zip(got, x))
    assert worst < 1, worst


def p_of(z):
    """The two-sided p-value of each z: erfc(|z| / sqrt 2), within an ulp or two."""
    return np.array([math.erfc(abs(v) / math.sqrt(2)) for v in z])


def test_z_p_z_round_trip():
    # p >= 1e-300 (|z| <= 37); |z| >= 0.01, where one ulp of p near 1 still fixes z to 1e-13.
    rng = np.random.default_rng(22)
    z = rng.uniform(0.01, 37, 2000) * rng.choice([-1.0, 1.0], 2000)
    p = p_of(z)
    assert p.min() >= 1e-300
    close(quorvel.z_from_p(p, z), z, 1e-12)
    close(quorvel.z_from_p(p, np.sign(z)), z, 1e-12)
    se = rng.uniform(0.01, 2, z.size)
    close(quorvel.z_from_beta(z * se, se), z, 1e-15)
    close(quorvel.z_from_or(np.exp(z * se / 40), se / 40), z, 1e-12)


@pytest.mark.filterwarnings("ignore::quorvel.QuorvelWarning")
def test_fit_of_p_values_is_the_fit_of_their_z_values():
    z, _ = hmm_z(3000, seed=23)
    z = np.where(np.abs(z) < 0.01, np.copysign(0.01, z), z)
    lab = np.where(np.arange(z.size) % 3 == 0, "b", "a")
    # plain EM: the fit moves as smoothly as its z-values (extrapolated steps magnify their
    # last-bit differences to about 1e-10 of the lfdr)
    ref = quorvel.fit(z, series=lab, accelerate=False)
    se = np.random.default_rng(24).uniform(0.02, 0.3, z.size)
    p = p_of(z)
    for kw in (dict(p=p, sign=z * se), dict(p=p, sign=np.where(z > 0, 1.0, -1.0)),
               dict(p=p, odds_ratio=np.exp(z * se)), dict(beta=z * se, se=se),
               dict(odds_ratio=np.exp(z * se), se=se)):
        r = quorvel.fit(series=lab, accelerate=False, **kw)
        close(r.lfdr, ref.lfdr, 1e-12)
        assert np.array_equal(r.reject, ref.reject)
    # fit(p=, sign=) is fit of z_from_p's z-values, bit for bit.
    a = quorvel.fit(p=p, sign=z, series=lab)
    b = quorvel.fit(quorvel.z_from_p(p, z), series=lab)
    assert a.lfdr.tobytes() == b.lfdr.tobytes() and a.qvalue.tobytes() == b.qvalue.tobytes()


def test_zeros_shapes_and_signs():
    assert math.copysign(1, quorvel.z_from_p(1.0, -2.0)) == 1.0      # p = 1: +0 whatever the sign
    assert math.copysign(1, quorvel.z_from_p(1.0, 0.0)) == 1.0
    assert math.copysign(1, quorvel.z_from_beta(-0.0, 1.0)) == 1.0
    z = quorvel.z_from_p([[0.05, 0.01], [0.2, 1.0]], -1)            # broadcast, shape kept
    assert z.shape == (2, 2) and np.all(z[:, 0] < 0)
    assert isinstance(quorvel.z_from_p(0.05, 1), float)
    assert quorvel.z_from_p(0.05, odds_ratio=0.8) == -quorvel.z_from_p(0.05, odds_ratio=1.25)
    big = np.random.default_rng(25).uniform(1e-300, 1, 100_000)
    assert quorvel.z_from_p(big, 1, threads=1).tobytes() == quorvel.z_from_p(big, 1, threads=7).tobytes()


REFUSALS = [
    (lambda: quorvel.z_from_p([0.5, 2.0], [1, 1]), "z_from_p: p-value 1 is 2: p-values lie in (0, 1]"),
    (lambda: quorvel.z_from_p([0.5, 0.0], [1, 1]), "z_from_p: p-value 1 is 0: p-values lie in (0, 1], and"),
    (lambda: quorvel.z_from_p([np.nan], [1]), "z_from_p: p-value 0 is NaN"),
    (lambda: quorvel.z_from_p([0.5, 0.03], [1, 0]), "z_from_p: sign 1 is 0 while the p-value is 0.03 < 1"),
    (lambda: quorvel.z_from_p([0.5], [np.nan]), "z_from_p: sign 0 is NaN: an effect must be a finite number"),
    (lambda: quorvel.z_from_p([0.5], odds_ratio=[-1]), "z_from_p: odds ratio 0 is -1: a ratio must be positive"),
    (lambda: quorvel.z_from_p([0.5]), "z_from_p: give the signs as sign="),
    (lambda: quorvel.z_from_p([0.5], [1], odds_ratio=[2]), "z_from_p: give the signs as sign="),
    (lambda: quorvel.z_from_p([0.5, 0.1, 0.2], [1, 1]), "z_from_p: p has shape (3,) and sign (2,)"),
    (lambda: quorvel.z_from_p(["0.5"], [1]), "p: holds strings"),
    (lambda: quorvel.z_from_p([0.5], [True]), "sign: holds booleans"),
    (lambda: quorvel.z_from_p([0.5], [1], threads=-1), "z_from_p: threads must be 1 .. 1024 or 0"),
    (lambda: quorvel.z_from_beta([1, 2], [0.5, 0]), "z_from_beta: se 1 is 0: a standard error must be"),
    (lambda: quorvel.z_from_beta([np.inf], [1]), "z_from_beta: beta 0 is inf: an effect must be a finite"),
    (lambda: quorvel.z_from_beta([1e300], [1e-300]), "z_from_beta: z-value 0 = beta / se is inf, beyond"),
    (lambda: quorvel.z_from_or([0.0], [1]), "z_from_or: odds ratio 0 is 0: a ratio must be positive"),
    (lambda: quorvel.fit(p=[0.5] * 100, beta=[1] * 100), "fit: give the z-values as z=, or p= with sign="),
    (lambda: quorvel.fit([0.5] * 100, p=[0.5] * 100, sign=[1] * 100), "(got p, sign, z)"),
    (lambda: quorvel.fit(), "(got none of them)"),
    (lambda: quorvel.fit(beta=[1.0] * 99 + [np.nan], se=[1.0] * 100), "fit: beta 99 is NaN"),
]


@pytest.mark.parametrize("call, message", REFUSALS, ids=[m for _, m in REFUSALS])
def test_refusals(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert message in str(e.value)


def test_p_values_given_as_z_values_are_questioned():
    z, _ = hmm_z(600, seed=26)
    p = p_of(z)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        quorvel.fit(p)
    texts = [str(x.message) for x in w if issubclass(x.category, quorvel.QuorvelWarning)]
    assert any("every z-value lies in [0, 1]: are these p-values?" in t and "sign=" in t
               for t in texts), texts
    for kw in (dict(z=z), dict(p=p, sign=z)):
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            quorvel.fit(**kw)
        assert not any("are these p-values" in str(x.message) for x in w)

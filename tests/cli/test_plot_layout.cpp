// The study plot's layout without drawing: natural order of names (the mitochondrion last),
// short labels that stay distinct, series widths to one scale with a least width, tick labels
// in k/M/G, and where series labels go (one row, two staggered rows, rotated).
#include "plot_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace qapp::plot;

int sign(int v) { return (v > 0) - (v < 0); }

TEST(PlotLayout, NaturalCompare) {
    struct Case {
        const char *a, *b;
        int want;
    };
    const Case cases[] = {
        {"chr2", "chr10", -1},       {"chr10", "chr9", 1},          {"chr22", "chrX", -1},
        {"22", "X", -1},             {"X", "Y", -1},                {"chr1", "chr1_random", -1},
        {"chr1_random", "chr10", -1}, {"ctg9", "ctg10", -1},        {"x1y2", "x1y10", -1},
        {"7", "007", -1},            {"007", "08", -1},             {"a", "B", -1},
        {"A", "a", -1},              {"", "a", -1},                 {"chr1", "chr1", 0},
        {"s99999999999999999999", "s100000000000000000000", -1},  // beyond any integer type
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sign(natural_compare(c.a, c.b)), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(natural_compare(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
    }
}

// Names given in a shuffled order come back in their natural order, the mitochondrion last.
TEST(PlotLayout, PlotOrderWhateverTheInputOrder) {
    std::vector<std::vector<std::string>> studies;
    std::vector<std::string> plain, chr, words = {"geneA2", "geneA10", "GeneB", "geneC1"};
    for (int i = 1; i <= 22; ++i) {
        plain.push_back(std::to_string(i));
        chr.push_back("chr" + std::to_string(i));
    }
    for (const char *s : {"X", "Y", "MT"}) {
        plain.push_back(s);
        chr.push_back(std::string("chr") + (s[0] == 'M' ? "M" : s));
    }
    studies = {plain, chr, words};
    std::mt19937 rng(7);
    for (const auto &want : studies) {
        for (int round = 0; round < 5; ++round) {
            std::vector<std::string> given = want;
            std::shuffle(given.begin(), given.end(), rng);
            std::vector<std::string> got;
            for (int32_t k : plot_order(given))
                got.push_back(given[std::size_t(k)]);
            EXPECT_EQ(got, want);
        }
    }
}

TEST(PlotLayout, ShortLabels) {
    struct Case {
        std::vector<std::string> names, want;
        std::string prefix, suffix;
    };
    const std::string h = "Homo_sapiens.GRCh38.dna.chromosome.";
    const Case cases[] = {
        {{h + "1", h + "2", h + "10", h + "X", h + "MT"}, {"1", "2", "10", "X", "MT"}, h, ""},
        // Never inside a number: chr1 and chr10 share "chr1".
        {{"chr1", "chr10", "chr11"}, {"1", "10", "11"}, "chr", ""},
        {{"chr10", "chr11", "chr12"}, {"10", "11", "12"}, "chr", ""},
        {{"chr1", "chr2", "chrX", "chrM"}, {"1", "2", "X", "M"}, "chr", ""},
        {{"ctg001", "ctg002", "ctg010"}, {"001", "002", "010"}, "ctg", ""},
        // Never inside a word.
        {{"alpha", "alps"}, {"alpha", "alps"}, "", ""},
        {{"sample1.bam", "sample2.bam"}, {"1", "2"}, "sample", ".bam"},
        {{"chr1_random", "chr2_random"}, {"1", "2"}, "chr", "_random"},
        // Every label keeps a character.
        {{"a", "ab"}, {"a", "ab"}, "", ""},
        {{"x", "x"}, {"x", "x"}, "", ""},
        {{"only_one_name_here_and_long"}, {"only_one_name_here_and_long"}, "", ""},
        // Too long: cut in the middle.
        {{"alpha_contig_0_assembly", "bravo_contig_37_assembly"}, {"alpha_contig_0", "bravo_..tig_37"}, "", "_assembly"},
    };
    for (const auto &c : cases) {
        const Labels got = short_labels(c.names);
        EXPECT_EQ(got.text, c.want) << c.names[0];
        EXPECT_EQ(got.prefix, c.prefix) << c.names[0];
        EXPECT_EQ(got.suffix, c.suffix) << c.names[0];
    }
}

// Long names that differ only in their middle: the labels keep as much as they need to stay
// distinct, and no more than the limit where that is enough.
TEST(PlotLayout, ShortLabelsStayDistinct) {
    std::vector<std::string> names;
    for (int i = 0; i < 22; ++i)
        names.push_back("assembly_" + std::string(12, 'a') + std::to_string(i) + std::string(12, 'b') + "_" +
                        std::to_string(100 - i) + "_scaffold");
    const Labels got = short_labels(names);
    EXPECT_EQ(std::set<std::string>(got.text.begin(), got.text.end()).size(), names.size());
    for (const auto &t : got.text)
        EXPECT_LT(t.size(), names[0].size()) << t;
    std::vector<std::string> roomy;
    for (int i = 0; i < 22; ++i)
        roomy.push_back("Homo_sapiens.chromosome." + std::to_string(i + 1) + ".GRCh38.primary_assembly");
    const Labels chr = short_labels(roomy, 14);
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(chr.text[std::size_t(i)], std::to_string(i + 1));
    EXPECT_EQ(chr.prefix, "Homo_sapiens.chromosome.");
    EXPECT_EQ(chr.suffix, ".GRCh38.primary_assembly");
}

TEST(PlotLayout, SeriesWidths) {
    struct Case {
        std::vector<double> extent;
        double width, min_width;
    };
    const Case cases[] = {
        {{248e6, 16569, 0, 57e6}, 800, 3},  // a tiny and an empty series held at the least width
        {{1, 1, 1}, 90, 3},
        {{0, 0}, 50, 3},                    // nothing has an extent: all alike
        {{10, 1}, 10, 6},                   // the least width does not fit: all alike
        {{100, 12, 1}, 100, 10},            // holding one makes another fall below: held too
    };
    for (const auto &c : cases) {
        const std::vector<double> w = series_widths(c.extent, c.width, c.min_width);
        ASSERT_EQ(w.size(), c.extent.size());
        EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), c.width, 1e-9 * c.width);
        const bool alike = c.min_width * double(w.size()) >= c.width ||
                           std::all_of(c.extent.begin(), c.extent.end(), [](double e) { return e == 0; });
        double scale = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (alike) {
                EXPECT_DOUBLE_EQ(w[i], c.width / double(w.size()));
                continue;
            }
            EXPECT_GE(w[i], c.min_width * (1 - 1e-12));
            if (w[i] > c.min_width * (1 + 1e-12)) {  // drawn to scale: one scale for all of them
                if (scale == 0)
                    scale = w[i] / c.extent[i];
                EXPECT_NEAR(w[i] / c.extent[i], scale, 1e-12 * scale);
            } else {  // held: its extent at the common scale would be narrower
                EXPECT_DOUBLE_EQ(w[i], c.min_width);
            }
        }
        if (!alike && scale > 0)
            for (std::size_t i = 0; i < w.size(); ++i)
                if (w[i] == c.min_width)
                    EXPECT_LE(c.extent[i] * scale, c.min_width);
    }
}

TEST(PlotLayout, TickLabels) {
    struct Case {
        double largest, step, v;
        const char *want;
    };
    const Case cases[] = {
        {248e6, 100e6, 200e6, "200M"}, {1.5e6, 5e5, 1.5e6, "1.5M"}, {1.5e6, 5e5, 5e5, "0.5M"},
        {16000, 5000, 15000, "15k"},   {16000, 50, 250, "250"},     {900, 200, 400, "400"},
        {3e9, 1e9, 2e9, "2G"},         {3e9, 5e7, 2.5e9, "2500M"},  {248e6, 100e6, 0, "0M"},
        {1, 0.1, 0.3, "0.3"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tick_label(c.v, tick_format(c.largest, c.step)), c.want) << c.v;
    // Round steps: 1, 2, 2.5 or 5 times a power of ten, at least what was asked, at most 2.5 times.
    for (double least : {0.3, 1.0, 1.01, 2.01, 2.51, 7.0, 23.0, 2.6e8}) {
        const double s = round_step(least);
        EXPECT_GE(s, least * (1 - 1e-12));
        EXPECT_LE(s, least * 2.5);
        const double m = s / std::pow(10.0, std::floor(std::log10(s) + 1e-12));
        EXPECT_TRUE(std::fabs(m - 1) < 1e-9 || std::fabs(m - 2) < 1e-9 || std::fabs(m - 2.5) < 1e-9 ||
                    std::fabs(m - 5) < 1e-9)
            << s;
    }
    // Ticks: multiples of one round step, inside [lo, hi] and covering it to within a step.
    for (const auto &[lo, hi] : std::vector<std::pair<double, double>>{{0, 3000}, {1, 3000}, {-4.6, 5.9}, {137, 16569}}) {
        const std::vector<double> t = ticks(lo, hi, 8);
        ASSERT_GE(t.size(), 2u);
        const double step = t[1] - t[0];
        EXPECT_GE(t.front(), lo - 1e-9 * step);
        EXPECT_LE(t.back(), hi + 1e-9 * step);
        EXPECT_LT(t.front() - lo, step);
        EXPECT_LT(hi - t.back(), step);
        for (double v : t)
            EXPECT_NEAR(v / step - std::round(v / step), 0, 1e-9) << v;
    }
}

TEST(PlotLayout, PlaceLabels) {
    // Room for all: one row.
    LabelPlan p = place_labels({10, 50, 90}, {20, 20, 20}, 0, 100, 12);
    EXPECT_EQ(p.mode, LabelPlan::one_row);
    EXPECT_EQ(p.row, (std::vector<int>{0, 0, 0}));
    // A narrow neighbour goes to the second row, its leader clear of the first row's labels.
    p = place_labels({10, 50, 63, 95}, {20, 20, 10, 10}, 0, 100, 12);
    EXPECT_EQ(p.mode, LabelPlan::staggered);
    EXPECT_EQ(p.row, (std::vector<int>{0, 0, 1, 0}));
    // Its leader would cross a label of the first row: rotated instead.
    p = place_labels({10, 45, 58, 95}, {20, 30, 10, 10}, 0, 100, 12);
    EXPECT_EQ(p.mode, LabelPlan::rotated);
    EXPECT_EQ(p.row, (std::vector<int>{0, 0, 0, 0}));
    // Rotated and still too many: every label drawn keeps the pitch from the last drawn.
    std::vector<double> centre, width;
    for (int i = 0; i < 40; ++i) {
        centre.push_back(5 + 5 * i);
        width.push_back(60);
    }
    p = place_labels(centre, width, 0, 400, 12);
    EXPECT_EQ(p.mode, LabelPlan::rotated);
    double last = -1e9;
    int drawn = 0;
    for (std::size_t i = 0; i < centre.size(); ++i)
        if (p.row[i] == 0) {
            EXPECT_GE(centre[i] - last, 12);
            last = centre[i];
            ++drawn;
        }
    EXPECT_EQ(p.row[0], 0);
    EXPECT_EQ(drawn, 14);  // at 5 pixels apart, every third one
}

} // namespace

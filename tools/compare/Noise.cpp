#include "Noise.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace vel::compare {

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

std::vector<double> Resample(const std::vector<double>& values, std::mt19937_64& random) {
    std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
    std::vector<double> drawn(values.size());
    for (double& value : drawn) value = values[pick(random)];
    return drawn;
}

// The value at share q of the sorted values, interpolated between neighbours.
double Quantile(const std::vector<double>& sorted, double q) {
    const double at = q * static_cast<double>(sorted.size() - 1);
    const size_t below = static_cast<size_t>(std::floor(at));
    const size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (at - static_cast<double>(below));
}

}  // namespace

FigureTest TestFigure(const std::vector<double>& before, const std::vector<double>& after, uint64_t seed) {
    FigureTest test;
    test.before = Median(before);
    test.after = Median(after);
    test.difference = test.after - test.before;
    test.noiseMeasured = before.size() >= 2 && after.size() >= 2;
    if (!test.noiseMeasured) return test;
    std::mt19937_64 random(seed);
    std::vector<double> differences(kResamples);
    for (double& difference : differences) difference = Median(Resample(after, random)) - Median(Resample(before, random));
    std::sort(differences.begin(), differences.end());
    test.low = Quantile(differences, (1 - kIntervalLevel) / 2);
    test.high = Quantile(differences, 1 - (1 - kIntervalLevel) / 2);
    // The permutation test: under no difference, which run is before and which after is chance. Its
    // statistic is the difference of the means: a few runs' medians take too few values to test.
    std::vector<double> pooled(before);
    pooled.insert(pooled.end(), after.begin(), after.end());
    const auto mean = [](auto from, auto to) { return std::accumulate(from, to, 0.0) / static_cast<double>(to - from); };
    const double observed = std::fabs(mean(after.begin(), after.end()) - mean(before.begin(), before.end()));
    // Differences this close to the observed one count as as large: a sum's rounding is no effect.
    const double slack = 1e-9 * std::max(1.0, observed);
    int asLarge = 0;
    for (int i = 0; i < kResamples; ++i) {
        std::shuffle(pooled.begin(), pooled.end(), random);
        const auto split = pooled.begin() + static_cast<std::ptrdiff_t>(before.size());
        if (std::fabs(mean(split, pooled.end()) - mean(pooled.begin(), split)) >= observed - slack) ++asLarge;
    }
    test.p = (1.0 + asLarge) / (1.0 + kResamples);
    return test;
}

void ApplyHolm(std::vector<FigureTest>& tests, double level) {
    std::vector<size_t> order;
    for (size_t i = 0; i < tests.size(); ++i)
        if (tests[i].noiseMeasured) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return tests[a].p < tests[b].p; });
    const size_t m = order.size();
    for (size_t rank = 0; rank < m; ++rank) {
        FigureTest& test = tests[order[rank]];
        if (test.p > level / static_cast<double>(m - rank)) break;
        test.beyondNoise = true;
    }
}

}  // namespace vel::compare

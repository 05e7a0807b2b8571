// Whether a figure differs between two sets of runs beyond the runs' own noise: the difference of
// the medians, a bootstrap interval of it, and a permutation test's p-value (of the difference of
// the means, which a few runs' medians are too coarse to test), adjusted for the many figures
// compared at once with Holm's method. With n runs a side the smallest p-value is about
// 2 / C(2n, n): three runs a side can never show a difference, six can. Every random draw comes from one seeded generator, so
// the same runs and seed give the same output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel::compare {

inline constexpr int kResamples = 2000;         // bootstrap resamples and random permutations
inline constexpr double kIntervalLevel = 0.95;  // of the bootstrap interval
inline constexpr double kFamilyLevel = 0.05;    // the chance, over all figures, of claiming a difference in error

double Median(std::vector<double> values);

struct FigureTest {
    double before = 0, after = 0;  // the medians
    double difference = 0;         // after - before
    bool noiseMeasured = false;    // both sides had two runs or more
    double low = 0, high = 0;      // the bootstrap interval of the difference, when measured
    double p = 1;                  // the permutation test's p-value (two-sided), when measured
    bool beyondNoise = false;      // set by Holm over all the figures
};

// One figure's test; seed makes the draws. Each side has at least one value.
FigureTest TestFigure(const std::vector<double>& before, const std::vector<double>& after, uint64_t seed);

// Holm's step-down method over the tests whose noise was measured: marks beyondNoise on those that
// it rejects at the family-wise level.
void ApplyHolm(std::vector<FigureTest>& tests, double level = kFamilyLevel);

}  // namespace vel::compare

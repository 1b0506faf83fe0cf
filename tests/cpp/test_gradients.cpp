// Tests of ProbGradient gradients per leaf name and of the leaf-fitting step.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "circuit/gradients.h"
#include "circuit/reactive.h"

namespace nelvar {
namespace {

// Leaves a (0.2) and b (0.3), one target t over the row {a, b}.  The vector
// length is 1 + number of leaves, as for compiled models.
ReactiveCircuit<ProbGradient> two_leaf_product() {
    // The value size is 3: slot 0 is the probability, and slots 1 and 2 are the derivatives for
    // leaf 0 and leaf 1.
    ReactiveCircuit<ProbGradient> circuit(3);
    circuit.add_leaf(Vector{0.2, 0.0, 0.0}, "a", 0.0);
    circuit.add_leaf(Vector{0.3, 0.0, 0.0}, "b", 0.0);
    circuit.add_sum_product({{0, 1}}, "t");
    return circuit;
}

TEST(Gradients, ProductOfTwoLeaves) {
    ReactiveCircuit<ProbGradient> circuit = two_leaf_product();
    const UnpackedGradients unpacked = unpack_gradients(circuit.update(), circuit.leafs);
    ASSERT_EQ(unpacked.size(), 1u);
    const TargetGradients& t = unpacked.at("t");
    // t = 0.2 × 0.3 = 0.06. The derivative for a is b's value, 0.3, and the derivative for b is
    // a's value, 0.2.
    EXPECT_NEAR(t.probability, 0.06, 1e-15);
    EXPECT_EQ(t.gradients.size(), 2u);
    EXPECT_NEAR(t.gradients.at("a"), 0.3, 1e-15);
    EXPECT_NEAR(t.gradients.at("b"), 0.2, 1e-15);

    // Nothing invalid: nothing to unpack.
    EXPECT_TRUE(unpack_gradients(circuit.update(), circuit.leafs).empty());
}

// Leaf i's gradient is read from slot i + 1. "short" has fewer slots than 1 + 3 leaves and is
// skipped. "a" names leaves 0 and 2, and slot 3 (3.0) overwrites slot 1 (1.0).
TEST(Gradients, UnpackSkipsShortVectorsAndLaterNamesWin) {
    ReactiveCircuit<ProbGradient> circuit(4);
    circuit.add_leaf(Vector{0.1, 0.0, 0.0, 0.0}, "a", 0.0);
    circuit.add_leaf(Vector{0.1, 0.0, 0.0, 0.0}, "b", 0.0);
    circuit.add_leaf(Vector{0.1, 0.0, 0.0, 0.0}, "a", 0.0);
    const ResultMap results{{"full", Vector{0.5, 1.0, 2.0, 3.0}}, {"short", Vector{0.5, 1.0}}};

    const UnpackedGradients unpacked = unpack_gradients(results, circuit.leafs);
    ASSERT_EQ(unpacked.size(), 1u);
    EXPECT_EQ(unpacked.at("full").probability, 0.5);
    EXPECT_EQ(unpacked.at("full").gradients, (LeafGradients{{"a", 3.0}, {"b", 2.0}}));
}

TEST(Fit, StepsClampsAndSelects) {
    struct Case {
        const char* what;
        LeafGradients gradients;
        std::optional<std::vector<std::string>> atoms;
        double a, b;  // probabilities afterwards
    };
    // lr = 0.1, loss = 2.0: each step is 0.2 x gradient.
    const Case cases[] = {
        {"one leaf", {{"a", 0.5}}, std::nullopt, 0.1, 0.3},
        {"clamped to [0, 1]", {{"a", -10.0}, {"b", 10.0}}, std::nullopt, 1.0, 0.0},
        {"atoms select", {{"a", 0.5}, {"b", 0.5}}, std::vector<std::string>{"b"}, 0.2, 0.2},
        {"empty atoms", {{"a", 0.5}, {"b", 0.5}}, std::vector<std::string>{}, 0.2, 0.3},
        {"unknown names", {{"zzz", 1.0}, {"b", -0.5}}, std::vector<std::string>{"zzz", "b", "qqq"}, 0.2, 0.4},
        {"below the update threshold", {{"a", 0.004}}, std::nullopt, 0.2, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReactiveCircuit<ProbGradient> circuit = two_leaf_product();
        circuit.update();
        // Recorded so an untouched leaf can be shown to keep its frequency.
        const double frequency_a = circuit.leafs[0].frequency;

        fit(circuit, c.gradients, 0.1, 2.0, c.atoms, 5.0);

        EXPECT_NEAR(circuit.leafs[0].value[0], c.a, 1e-12);
        EXPECT_NEAR(circuit.leafs[1].value[0], c.b, 1e-12);
        // Applied values keep the full dual layout with the leaf's own seed.
        EXPECT_EQ(circuit.leafs[0].value, (Vector{circuit.leafs[0].value[0], 1.0, 0.0}));
        EXPECT_EQ(circuit.leafs[1].value, (Vector{circuit.leafs[1].value[0], 0.0, 1.0}));

        const bool changed = c.a != 0.2 || c.b != 0.3;
        // The circuit gets invalid entries only when a leaf value actually moved.
        EXPECT_EQ(circuit.invalid.empty(), !changed);
        if (c.a == 0.2) EXPECT_EQ(circuit.leafs[0].frequency, frequency_a);

        // The next update shows the new probability and gradients.
        const UnpackedGradients after = unpack_gradients(circuit.update(), circuit.leafs);
        // With a changed leaf, the next update reports t = a × b, with gradient b for a and a for
        // b. Otherwise update reports nothing.
        if (changed) {
            ASSERT_EQ(after.count("t"), 1u);
            EXPECT_NEAR(after.at("t").probability, c.a * c.b, 1e-12);
            EXPECT_NEAR(after.at("t").gradients.at("a"), c.b, 1e-12);
            EXPECT_NEAR(after.at("t").gradients.at("b"), c.a, 1e-12);
        } else {
            EXPECT_TRUE(after.empty());
        }
    }
}

// Every gradient entry of random sums of products matches a central finite
// difference of the LogProb probability, also after leaves are lifted and
// dropped (which must not change any value).
TEST(Gradients, MatchFiniteDifferencesOfLogProb) {
    // A fixed seed makes every trial reproducible.
    std::mt19937 rng(20240611);
    // Keeping probabilities away from 0 and 1 keeps p ± h inside the range.
    std::uniform_real_distribution<double> probability(0.05, 0.95);
    constexpr double h = 1e-5;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        const std::uint32_t leaves = 2 + rng() % 5;
        std::vector<double> p(leaves);
        for (double& x : p) x = probability(rng);
        std::vector<SumProduct> formulas(1 + rng() % 3);
        for (SumProduct& formula : formulas) {
            formula.resize(1 + rng() % 4);
            for (auto& row : formula) {
                for (std::uint32_t i = 0; i < leaves; ++i)
                    if (rng() % 2) row.push_back(i);
                // Every row is a nonempty set of distinct leaf indices, so no leaf repeats within
                // a product.
                if (row.empty()) row.push_back(rng() % leaves);
            }
        }

        ReactiveCircuit<ProbGradient> dual(1 + leaves);
        ReactiveCircuit<LogProb> plain(1);
        // Set to 0 so that no perturbation of size h is held back from the results.
        plain.update_threshold = 0.0;
        for (std::uint32_t i = 0; i < leaves; ++i) {
            std::vector<double> raw(1 + leaves, 0.0);
            raw[0] = p[i];
            dual.add_leaf(Vector(raw), "leaf" + std::to_string(i), 0.0);
            plain.add_leaf(Vector{p[i]}, "leaf" + std::to_string(i), 0.0);
        }
        for (std::size_t t = 0; t < formulas.size(); ++t) {
            dual.add_sum_product(formulas[t], "t" + std::to_string(t));
            plain.add_sum_product(formulas[t], "t" + std::to_string(t));
        }
        dual.update_dependencies();
        dual.lift_leaf(rng() % leaves);
        dual.drop_leaf(rng() % leaves);
        plain.full_update();

        const UnpackedGradients unpacked = unpack_gradients(dual.full_update(), dual.leafs);
        ASSERT_EQ(unpacked.size(), formulas.size());
        for (std::uint32_t i = 0; i < leaves; ++i) {
            plain.update_leaf(i, Vector{p[i] + h}, 1.0);
            const ResultMap up = plain.full_update();
            plain.update_leaf(i, Vector{p[i] - h}, 2.0);
            const ResultMap down = plain.full_update();
            // Puts the leaf back to p[i] before the next leaf is perturbed, so each difference
            // moves one leaf only.
            plain.update_leaf(i, Vector{p[i]}, 3.0);
            for (const auto& [token, target] : unpacked) {
                const double difference = (up.at(token)[0] - down.at(token)[0]) / (2 * h);
                EXPECT_NEAR(target.gradients.at("leaf" + std::to_string(i)), difference, 1e-6) << token;
            }
        }
        // The unperturbed LogProb results must equal the dual probabilities.
        const ResultMap values = plain.full_update();
        for (const auto& [token, target] : unpacked) EXPECT_NEAR(target.probability, values.at(token)[0], 1e-12);
    }
}

}  // namespace
}  // namespace nelvar

// Tests of the channel manager and the signal wiring of parsed models: leaf
// order, thresholds, cause leaves, channels and writer lookup.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "channels/ipc_reader.h"
#include "channels/manager.h"
#include "circuit/semiring.h"
#include "model/nelvar.h"

#include "model_support.h"
#include "thread_support.h"

using namespace nelvar;
using namespace nelvar::test_support;

namespace {

// A parsed model wired into a fresh circuit, without compiling targets.
template <class S = Fuzzy>
Nelvar<S> wired(const std::string& text, std::size_t value_size = 1) {
    // The shared circuit gets the same value_size as the Nelvar, so every leaf value has that many
    // entries; setup_signals then makes the leaves, the threshold registry and the readers that
    // the tests below inspect.
    Nelvar<S> nelvar(Model::from_str(text), value_size, std::make_shared<Guarded<ReactiveCircuit<S>>>(value_size));
    nelvar.setup_signals();
    return nelvar;
}

// Leaf values in leaf-index order, so position i lines up with names_of(nelvar)[i]; get_value() is
// read back as plain doubles for comparison.
template <class S>
std::vector<std::vector<double>> values(Nelvar<S>& nelvar) {
    // The lock is held until the function returns, so the whole snapshot is taken while no other
    // holder of the lock changes a leaf.
    auto rc = nelvar.manager.circuit->lock();
    std::vector<std::vector<double>> out;
    for (const auto& leaf : rc->leafs) out.push_back(leaf.get_value().to_std());
    return out;
}

// One source each of Probability, Number and Categorical; x is compared at 5 twice (as 5 and as
// 5.0) and at 10, which gives two distinct thresholds and three intervals.
const char* kMixedSources = R"(
a <- source("/a", Probability).
x <- source("/x", Number).
{s1, s2} <- source("/s", Categorical).
p if a, x > 5, x < 5.0.
q if x > 10.
)";

}  // namespace

TEST(Wiring, LeafOrderThresholdsAndReaders) {
    // Taken before wiring so that the difference in reader_count counts only the readers this
    // model adds.
    const std::size_t before = settled_reader_count();
    auto nelvar = wired(kMixedSources, 2);
    // A Probability source gets a leaf and its complement, x one leaf per interval, and each
    // category its own leaf, in statement order.
    EXPECT_EQ(names_of(nelvar), (std::vector<std::string>{"a", "-a", "u_x_0", "u_x_1", "u_x_2", "s1", "s2"}));
    // With value_size 2 every leaf holds two entries: a starts false and -a true, and only the
    // lowest interval of x starts at 1.
    EXPECT_EQ(values(nelvar), (std::vector<std::vector<double>>{
                                  {0, 0}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}));

    // Each comparison keeps its own registry entry even when thresholds coincide: x > 5 and x <
    // 5.0 are two entries, while sorted_thresholds merges them to the two values 5 and 10.
    const auto& registry = nelvar.model.threshold_registry.at("x");
    ASSERT_EQ(registry.size(), 3u);
    EXPECT_EQ(registry[0].name, "x_gt_5");
    EXPECT_TRUE(registry[0].greater);
    EXPECT_EQ(registry[1].name, "x_lt_5");
    EXPECT_FALSE(registry[1].greater);
    EXPECT_EQ(registry[2].threshold, 10.0);
    EXPECT_EQ(sorted_thresholds(registry), (std::vector<double>{5, 10}));

    EXPECT_EQ(nelvar.manager.dual_readers.size(), 1u);
    EXPECT_EQ(nelvar.manager.categorical_readers.size(), 2u);
    // Three new readers, matching the one dual reader and the two categorical readers counted just
    // above.
    EXPECT_EQ(reader_count(), before + 3);
    EXPECT_TRUE(nelvar.parameter_groups.empty());
}

TEST(Wiring, ParameterizedComparisonsAreGroundedPerSource) {
    auto nelvar = wired(R"(
temp(room1) <- source("/temp/room1", Number).
temp(room2) <- source("/temp/room2", Density).
hot(X) <- P(0.8) if room(X), temp(X) > 30.
cold(room1) if temp(room1) < 10.
)");
    // room1 has two thresholds (10 and 30), so three intervals; room2 is compared only at 30, so
    // two.
    EXPECT_EQ(names_of(nelvar), (std::vector<std::string>{"u_temp_room1_0", "u_temp_room1_1", "u_temp_room1_2",
                                                       "u_temp_room2_0", "u_temp_room2_1"}));
    const auto& room1 = nelvar.model.threshold_registry.at("temp(room1)");
    ASSERT_EQ(room1.size(), 2u);
    // The ground comparison from the cold clause comes first although the hot clause is written
    // before it.
    EXPECT_EQ(room1[0].name, "temp_room1_lt_10");  // ground comparisons first
    EXPECT_EQ(room1[1].name, "temp_room1_gt_30");
    // A variable head gets no cause leaf here: its groundings come from the solver.
    EXPECT_TRUE(nelvar.parameter_groups.empty());
}

TEST(Wiring, GroundCauseLeavesCountPerHead) {
    auto nelvar = wired<LogProb>(R"(
wet <- P(0.9) if rain.
wet <- P(0.2) if cloudy.
p(a) <- P(0.5).
p(b) <- P(0.25).
dry if not wet.
)");
    EXPECT_EQ(names_of(nelvar), (std::vector<std::string>{"wet_cause_0", "-wet_cause_0", "wet_cause_1", "-wet_cause_1",
                                                       "p_a_cause_0", "-p_a_cause_0", "p_b_cause_0", "-p_b_cause_0"}));
    const auto got = values(nelvar);
    // Each cause leaf holds its clause's P and its complement one minus P, so wet's first cause
    // reads 0.9 and 0.1.
    const double want[] = {0.9, 0.1, 0.2, 0.8, 0.5, 0.5, 0.25, 0.75};
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i][0], want[i], 1e-12) << names_of(nelvar)[i];
    EXPECT_EQ(nelvar.parameter_groups.at("wet#0"), (std::vector<std::string>{"wet_cause_0"}));
    EXPECT_EQ(nelvar.parameter_groups.at("wet#1"), (std::vector<std::string>{"wet_cause_1"}));
    // p(a) and p(b) each get cause index 0 of their own head text, and both land in the one group
    // p#0.
    EXPECT_EQ(nelvar.parameter_groups.at("p#0"), (std::vector<std::string>{"p_a_cause_0", "p_b_cause_0"}));
}

TEST(Wiring, UncomparedNumberSourceHasNoLeafAndAnUnreadWriter) {
    const std::size_t before = settled_reader_count();
    auto nelvar = wired(R"(n <- source("/n", Number).)");
    EXPECT_TRUE(names_of(nelvar).empty());
    // The registry has an entry for n, but it is empty, so no interval leaf and no reader are
    // made.
    EXPECT_TRUE(nelvar.model.threshold_registry.at("n").empty());
    EXPECT_EQ(reader_count(), before);

    // A writer is still made for the source, with no thresholds.
    TypedWriter writer = nelvar.make_writer_for("n");
    ASSERT_EQ(writer.kind, TypedWriter::Kind::Number);
    const auto& number = std::get<IpcNumberIntervalWriter>(writer.writer);
    EXPECT_TRUE(number.thresholds().empty());
    EXPECT_NO_THROW(number.write(Vector{1.0}, 1.0));  // into a queue without reader
}

TEST(Wiring, WriterForEachDataType) {
    auto nelvar = wired(R"(
p <- source("/p", Probability).
b <- source("/b", Boolean).
x <- source("/x", Number).
d <- source("/d", Density).
y if p, b, x > 10, x < 2, d > 1.
)");
    EXPECT_EQ(nelvar.make_writer_for("p").kind, TypedWriter::Kind::Probability);
    EXPECT_EQ(nelvar.make_writer_for("b").kind, TypedWriter::Kind::Boolean);
    TypedWriter x = nelvar.make_writer_for("x");
    ASSERT_EQ(x.kind, TypedWriter::Kind::Number);
    // The comparisons x > 10 and x < 2 reach the writer as ascending thresholds.
    EXPECT_EQ(std::get<IpcNumberIntervalWriter>(x.writer).thresholds(), (std::vector<double>{2, 10}));
    TypedWriter d = nelvar.make_writer_for("d");
    ASSERT_EQ(d.kind, TypedWriter::Kind::Density);
    EXPECT_EQ(std::get<IpcDensityIntervalWriter>(d.writer).thresholds(), (std::vector<double>{1}));

    // Looked up by atom, never by channel.
    try {
        // The lookup takes the atom text, so the channel name throws instead of finding p.
        nelvar.make_writer_for("/p");
        FAIL() << "a channel name found a source";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Source '/p' not found");
    }

    // The writer reaches the source's reader: both leaves change.
    std::get<IpcWriter>(nelvar.make_writer_for("p").writer).write(Vector{0.75}, 1.0);
    EXPECT_TRUE(eventually([&] {
        auto v = values(nelvar);
        return v[0] == std::vector<double>{0.75} && v[1] == std::vector<double>{0.25};
    }));
}

TEST(Manager, LaterWiringOnAChannelReplacesTheReader) {
    auto circuit = std::make_shared<Guarded<ReactiveCircuit<Fuzzy>>>(1);
    Manager<Fuzzy> manager(circuit);
    const std::uint32_t a = manager.create_leaf("a", Vector{0.0});
    const std::uint32_t not_a = manager.create_leaf("-a", Vector{1.0});
    const std::uint32_t other = manager.create_leaf("o", Vector{0.0});
    // Leaf indices are handed out from zero in creation order.
    EXPECT_EQ((std::vector<std::uint32_t>{a, not_a, other}), (std::vector<std::uint32_t>{0, 1, 2}));

    const std::size_t before = settled_reader_count();
    manager.read_dual(a, not_a, "/a");
    EXPECT_EQ(reader_count(), before + 1);
    // A second wiring on /a replaces the sender the dual reader listened to.
    manager.read(other, "/a", false);
    // The dual reader lost its only sending end; the new one took the channel.
    EXPECT_TRUE(eventually([&] { return reader_count() == before + 1; }));
    manager.get_or_create_sender("/a").send({Vector{0.5}, 1.0});
    EXPECT_TRUE(eventually([&] { return circuit->lock()->leafs[other].value == Vector{0.5}; }));
    // The message reached only the newer reader's leaf; a keeps its starting value.
    EXPECT_EQ(circuit->lock()->leafs[a].value, Vector{0.0});
}

TEST(Manager, UnknownChannelGetsAQueueWithoutReader) {
    Manager<Fuzzy> manager(std::make_shared<Guarded<ReactiveCircuit<Fuzzy>>>(1));
    MessageSender first = manager.get_or_create_sender("/nobody");
    // The queue exists but has no receiver, so send reports false.
    EXPECT_FALSE(first.send({Vector{1.0}, 1.0}));  // nobody receives
    EXPECT_EQ(manager.senders.size(), 1u);
    MessageSender second = manager.get_or_create_sender("/nobody");
    // The second lookup reuses the stored sender instead of adding another.
    EXPECT_EQ(manager.senders.size(), 1u);
    EXPECT_FALSE(second.send({Vector{1.0}, 1.0}));
}

// Tests of the channel writers: interval encodings of numbers and
// distributions, distribution parsing, timestamps and sending without reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "channels/ipc_writer.h"

using namespace nelvar;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A writer's channel with the receiving end kept for inspection.
struct Channel {
    MessageSender sender;
    MessageReceiver receiver;
    Channel() {
        auto [s, r] = make_channel<ChannelMessage>();
        sender = std::move(s);
        receiver = std::move(r);
    }
    ChannelMessage take() {
        ChannelMessage m;
        EXPECT_EQ(receiver.try_recv(m), RecvStatus::Item);
        return m;
    }
};

void expect_near_all(const Vector& got, const std::vector<double>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "entry " << i;
}

}  // namespace

TEST(Thresholds, SortedWithNearDuplicatesDropped) {
    EXPECT_EQ(normalize_thresholds({10, 5, 5.0 + 1e-13, 7, 5}), (std::vector<double>{5, 7, 10}));
    // Distinct by at least the epsilon: both kept.
    EXPECT_EQ(normalize_thresholds({1.0, 1.0 + 2e-12}).size(), 2u);
    Channel c;
    IpcNumberIntervalWriter w(c.sender, {10, 5, 10});
    EXPECT_EQ(w.thresholds(), (std::vector<double>{5, 10}));
}

TEST(NumberWriter, OneHotIntervalBlocks) {
    struct Case {
        std::vector<double> thresholds;
        std::vector<double> values;
        std::vector<double> message;
    };
    const Case cases[] = {
        // A value equal to a threshold belongs to the interval below it.
        {{5, 10}, {3, 5, 7, 12}, {1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {{5}, {kNaN}, {0, 1}},
        {{5, 10}, {kNaN, 10}, {0, 0, 0, 1, 1, 0}},
        {{}, {1, -2, kNaN}, {1, 1, 1}},
        {{-1, 1}, {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
         {1, 0, 0, 0, 0, 1}},
        // Unsorted and duplicated thresholds encode like their sorted set.
        {{10, 5, 5}, {6}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        Channel ch;
        IpcNumberIntervalWriter w(ch.sender, c.thresholds);
        EXPECT_EQ(w.encode(Vector(c.values)), Vector(c.message));
    }
}

TEST(DensityWriter, IntervalProbabilities) {
    struct Case {
        std::string name;
        std::vector<double> thresholds;
        std::vector<std::vector<double>> params;
        std::vector<double> message;
        double tolerance;
    };
    const double e1 = std::exp(-1.0), e2 = std::exp(-2.0);
    const Case cases[] = {
        {"Normal", {0}, {{0}, {1}}, {0.5, 0.5}, 1e-7},
        {"normal", {-1, 1}, {{0}, {1}}, {0.158655254, 0.682689492, 0.158655254}, 1e-6},
        {"exponential", {1, 2}, {{1}}, {1 - e1, e1 - e2, e2}, 1e-12},
        {"exponential", {-1, 1}, {{2}}, {0, 1 - std::exp(-2.0), std::exp(-2.0)}, 1e-12},
        {"uniform", {0.5}, {{0, 0}, {1, 2}}, {0.5, 0.25, 0.5, 0.75}, 1e-15},
        // low == high is a step at that point, without a division.
        {"uniform", {1, 2}, {{1}, {1}}, {0, 1, 0}, 0},
        {"LOGNORMAL", {-1, 1}, {{0}, {1}}, {0, 0.5, 0.5}, 1e-7},
        // A zero spread at its own mean gives NaN, sent as 0 on both sides.
        {"normal", {0}, {{0}, {0}}, {0, 0}, 0},
        {"normal", {-1, 0, 1}, {{0}, {0}}, {0, 0, 0, 0}, 0},
        // A zero spread away from the mean is a clean step.
        {"normal", {1}, {{0}, {0}}, {1, 0}, 0},
        // No thresholds: the whole mass in the one interval.
        {"normal", {}, {{0, 1}, {1, 1}}, {1.0}, 0},
        // Parameter vectors are paired up to the shortest; extra vectors are ignored.
        {"uniform", {0.5}, {{0, 0, 9}, {1, 2}, {7}}, {0.5, 0.25, 0.5, 0.75}, 1e-15},
        // The t <= 0 shortcut keeps the slot count of the other thresholds.
        {"lognormal", {-1, 1}, {{0, 0}, {1}}, {0, 0.5, 0.5}, 1e-7},
        // A spread of -0 is a spread of 0: the mass stays on the mean's side.
        {"normal", {980, 1000.5}, {{990}, {-0.0}}, {0, 1, 0}, 0},
        {"lognormal", {980, 1000.5}, {{6.9}, {-0.0}}, {0, 1, 0}, 0},
        // Finite parameters whose differences overflow a double.
        {"uniform", {0}, {{-1e308}, {1e308}}, {0.5, 0.5}, 1e-15},
        {"normal", {-1e308}, {{1e308}, {1e308}}, {0.022750132, 0.977249868}, 1e-6},
        {"normal", {0}, {{0}, {1.7e308}}, {0.5, 0.5}, 1e-7},
    };
    for (const Case& c : cases) {
        Channel ch;
        IpcDensityIntervalWriter w(ch.sender, c.thresholds);
        std::vector<Vector> params(c.params.begin(), c.params.end());
        SCOPED_TRACE(c.name);
        expect_near_all(w.encode(VectorDistribution::parse(c.name, params)), c.message, c.tolerance);
    }
}

TEST(DensityWriter, ErfIsTheFixedApproximation) {
    // 7.1.26 at 0 is not exactly 0 (1 - 0.999999999...), and odd in z.
    EXPECT_NEAR(approx_erf(0.0), 0.0, 1e-8);
    EXPECT_NEAR(approx_erf(1.0), 0.8427007929, 2e-7);
    EXPECT_EQ(approx_erf(-0.7), -approx_erf(0.7));
    EXPECT_EQ(approx_erf(std::numeric_limits<double>::infinity()), 1.0);
    const double tau = 1.0 / (1.0 + 0.3275911 * 0.5);
    const double expected =
        1.0 - tau * (0.254829592 + tau * (-0.284496736 + tau * (1.421413741 + tau * (-1.453152027 + tau * 1.061405429)))) *
                  std::exp(-0.25);
    EXPECT_EQ(approx_erf(0.5), expected);
}

TEST(DistributionParse, ErrorsAreValueErrorsWithExactTexts) {
    struct Case {
        std::string name;
        std::size_t n_params;
        std::string message;
    };
    const Case cases[] = {
        {"Gamma", 2, "Unknown distribution 'gamma'. Supported: normal, lognormal, exponential, uniform"},
        {"", 2, "Unknown distribution ''. Supported: normal, lognormal, exponential, uniform"},
        {"log-normal", 2, "Unknown distribution 'log-normal'. Supported: normal, lognormal, exponential, uniform"},
        {"normal", 1, "Normal requires [[means], [stds]]"},
        {"LogNormal", 1, "LogNormal requires [[log_means], [log_stds]]"},
        {"uniform", 0, "Uniform requires [[lows], [highs]]"},
        {"Exponential", 0, "Exponential requires [[rates]]"},
        // The name is checked before the count.
        {"beta", 0, "Unknown distribution 'beta'. Supported: normal, lognormal, exponential, uniform"},
    };
    for (const Case& c : cases) {
        try {
            VectorDistribution::parse(c.name, std::vector<Vector>(c.n_params, Vector{1.0}));
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(VectorDistribution::parse("ExPoNeNtIaL", {Vector{1.0}}).kind, VectorDistribution::Kind::Exponential);
}

TEST(IpcWriter, MessagesCarryGivenOrWallClockTimestamps) {
    Channel c;
    IpcWriter w(c.sender);
    w.write(Vector{0.25, 0.5}, 42.5);
    ChannelMessage m = c.take();
    EXPECT_EQ(m.value, (Vector{0.25, 0.5}));
    EXPECT_EQ(m.timestamp, 42.5);

    const double before = unix_timestamp();
    w.write(Vector{1.0}, std::nullopt);
    const double after = unix_timestamp();
    m = c.take();
    EXPECT_GE(m.timestamp, before);
    EXPECT_LE(m.timestamp, after);
    // Seconds since the epoch, not a monotonic clock reading.
    EXPECT_GT(m.timestamp, 1.6e9);

    IpcNumberIntervalWriter number(c.sender, {0});
    number.write(Vector{-1.0, 1.0}, 7.0);
    m = c.take();
    EXPECT_EQ(m.value, (Vector{1, 0, 0, 1}));
    EXPECT_EQ(m.timestamp, 7.0);

    IpcDensityIntervalWriter density(c.sender, {});
    density.write(VectorDistribution::parse("normal", {Vector{0.0}, Vector{1.0}}), std::nullopt);
    m = c.take();
    EXPECT_EQ(m.value, (Vector{1.0}));
    EXPECT_GE(m.timestamp, before);
}

TEST(IpcWriter, CopiesAreSendingEndsThatKeepTheChannelOpen) {
    Channel c;
    {
        IpcWriter w(c.sender);
        c.sender.reset();
        IpcWriter copy = w;
        copy.write(Vector{1.0}, 1.0);
    }
    ChannelMessage m;
    EXPECT_EQ(c.receiver.try_recv(m), RecvStatus::Item);
    EXPECT_EQ(c.receiver.try_recv(m), RecvStatus::Disconnected);
}

TEST(IpcWriter, SendingWithoutReceiverIsSilent) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    { MessageReceiver gone = std::move(receiver); }
    IpcWriter w(sender);
    IpcNumberIntervalWriter number(sender, {1, 2});
    IpcDensityIntervalWriter density(sender, {1});
    for (int i = 0; i < 3; ++i) {
        EXPECT_NO_THROW(w.write(Vector{0.5}, std::nullopt));
        EXPECT_NO_THROW(number.write(Vector{1.5}, 1.0));
        EXPECT_NO_THROW(density.write(VectorDistribution::parse("exponential", {Vector{1.0}}), std::nullopt));
    }
}

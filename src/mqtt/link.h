// Nelvar MQTT link: one broker connection over libmosquitto whose network
// thread feeds source topics straight into their writers (decoded in C++,
// no interpreter involved), reconnects with a growing delay, resubscribes,
// drops stale and repeated messages and counts bad payloads; and a publisher
// thread that evaluates the model and publishes the targets whose values
// changed, retained, coalesced to a rate per target.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channels/ipc_writer.h"
#include "circuit/reactive.h"
#include "mqtt/payload.h"

struct mosquitto;
struct mosquitto_message;

namespace nelvar {

// A bad payload is reported at most once per topic in this many seconds.
inline constexpr double kBadReportInterval = 60.0;
// Reports kept for the owner to take; older ones give way beyond this.
inline constexpr std::size_t kMaxLinkReports = 256;
// With no message, the publisher still looks for changes this often (for
// values the model's own user wrote), in seconds.
inline constexpr double kIdleUpdateInterval = 0.1;
// After finding no change, the publisher waits this long before the next
// update() (seconds).
inline constexpr double kQuietAfterNothing = 0.001;
// How long the publisher waits for the readers to apply what the network
// thread wrote before it calls update() anyway (seconds).
inline constexpr double kSettleTimeout = 0.5;

// The model's update(): every target's current value, as decoded values,
// after evaluating what changed (`full`: after evaluating everything).
// Called on the publisher thread.
using TargetUpdate = std::function<ResultMap(bool full)>;

// Why the publisher stopped: the kind of error the update threw
// ("InternalError" for a poisoned circuit) and its message.
struct PublisherFailure {
    std::string kind;
    std::string message;
};

struct MqttOptions {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string client_id;
    int keepalive = 30;
    std::optional<std::string> username;
    std::optional<std::string> password;
    // TLS is on when any of these is set or `tls` is true; without a CA file
    // the system's certificate authorities are trusted.
    std::optional<std::string> cafile;
    std::optional<std::string> certfile;
    std::optional<std::string> keyfile;
    bool tls = false;
    // The delay before the next connection attempt starts at the first and
    // doubles after each failed attempt up to the second (seconds).
    double min_delay = 0.1;
    double max_delay = 10.0;
};

// Something the owner should log: Python logging's levels (20 info,
// 30 warning, 40 error) and the text.
struct LinkReport {
    int level = 30;
    std::string text;
};

// Counters of one source topic since start.
struct SourceCounters {
    std::string topic;
    std::string kind;
    std::uint64_t received = 0;
    std::uint64_t applied = 0;
    std::uint64_t bad = 0;
    std::uint64_t stale = 0;
};

// Invariants:
// - Sources are added before `start()` and never change while the threads
//   run, so the network and publisher threads read the topic map without a
//   lock; `close()` keeps the final counts and clears it under `mutex_`
//   after joining them, and `counters()` reads either under `mutex_`.  Each source's last-applied state
//   is touched by the network thread only.
// - Counters are atomics, read by `counters()` from any thread.
// - Targets are set before `start()`; after it only the publisher thread
//   touches them.
// - `close()` (also run by the destructor) stops and joins both threads,
//   then drops every writer and the update, so the channels' readers and
//   the circuit may go.
class MqttLink {
public:
    // Throws ValueError for options libmosquitto refuses (a key file without
    // a certificate file, say).
    explicit MqttLink(MqttOptions options);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Subscribes `topic` for `writer`; its payloads must fit `shape`.
    // Throws Error after `start()` or for a topic added twice.
    void add_source(const std::string& topic, TypedWriter writer, PayloadShape shape);

    // Publishes the targets of `update` after `start()`: `topics` maps a
    // target channel to its topic; a target's value goes out when it
    // changes, at most `rate` times a second (newer values coalesce), and
    // again after every reconnection.  Before `start()` only.
    void set_targets(TargetUpdate update, std::map<std::string, std::string> topics, double rate);

    // Starts the network thread, which connects and keeps reconnecting
    // until `close()`, and the publisher thread when targets are set.
    // Throws Error when started twice.
    void start();
    // Stops and joins both threads (disconnecting cleanly), then drops the
    // writers and the update.  Safe to call more than once.
    void close();

    // True once connected with the subscriptions confirmed; false on timeout.
    bool wait_connected(double timeout_seconds);
    bool connected() const { return connected_.load(); }
    // Waits until a report is ready or the link closes; true when a report is ready.
    bool wait_reports(double timeout_seconds);
    // Target publications so far.
    std::uint64_t published() const { return published_.load(); }
    // Set once the update failed and the publisher stopped.
    std::optional<PublisherFailure> failure() const;
    // Successful connections so far (a reconnect raises it).
    std::uint64_t connects() const { return connects_.load(); }

    // Publishes at QoS 0; false when not connected (nothing is queued).
    bool publish(const std::string& topic, std::string_view payload, bool retain);

    // Takes the reports gathered since the last call.  A bad payload's report
    // is queued before its count shows in counters().
    std::vector<LinkReport> take_reports();
    // Per source topic, in the order added; after `close()` the final counts.
    std::vector<SourceCounters> counters() const;

private:
    struct Source {
        Source(std::string topic, TypedWriter writer, PayloadShape shape)
            : topic(std::move(topic)), writer(std::move(writer)), shape(std::move(shape)) {
            // A few kilobytes of form and names, and room for a long number
            // (with blanks around it)
            // per entry of the longest vector, for up to four vectors (a
            // density's parameters).
            std::size_t longest = 0;
            for (std::size_t length : this->shape.lengths) longest = std::max(longest, length);
            largest_payload = 4096 + 256 * 4 * longest;
        }
        std::string topic;
        TypedWriter writer;
        PayloadShape shape;
        std::size_t largest_payload = 0;
        std::atomic<std::uint64_t> received{0};
        std::atomic<std::uint64_t> applied{0};
        std::atomic<std::uint64_t> bad{0};
        std::atomic<std::uint64_t> stale{0};
        // Network thread only.
        std::optional<double> last_timestamp;
        std::string last_payload;
        bool applied_once = false;
        std::optional<std::chrono::steady_clock::time_point> bad_reported_at;
        std::uint64_t bad_since_report = 0;
        std::optional<std::chrono::steady_clock::time_point> stale_reported_at;
        std::uint64_t stale_since_report = 0;
    };

    struct Target {
        std::string topic;
        std::optional<std::string> value;  // the JSON list last evaluated
        double timestamp = 0.0;
        bool pending = false;
        std::optional<std::chrono::steady_clock::time_point> published_at;
    };

    struct TopicHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);

    void run();
    void run_publisher();
    std::vector<SourceCounters> read_counters() const;  // under mutex_
    // Keeps the values that differ from the last ones kept; true when any did.
    bool store(const ResultMap& values);
    void publish_due();
    // Waits until the readers of the sources applied what was written, at
    // most until `deadline`.
    void settle(std::chrono::steady_clock::time_point deadline);
    // Waits for a message until `deadline`; true when one was applied.
    bool wait_activity(std::chrono::steady_clock::time_point deadline);
    void handle(Source& source, std::string_view payload, bool retained);
    void bad(Source& source, const std::string& reason);
    void dropped_stale(Source& source, double timestamp);
    void report(int level, std::string text);
    void signal_activity();
    // Waits up to `seconds` unless the link is closing; false when closing.
    bool pause(double seconds);
    bool pause_until(std::chrono::steady_clock::time_point deadline);
    std::string where() const;

    MqttOptions options_;
    mosquitto* client_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Source>, TopicHash, std::equal_to<>> sources_;
    std::vector<std::string> topics_;  // in the order added
    std::thread thread_;
    bool started_ = false;

    TargetUpdate update_;
    std::map<std::string, Target> targets_;  // publisher thread only, once started
    std::chrono::duration<double> interval_{0.0};
    std::thread publisher_;
    std::atomic<std::uint64_t> published_{0};
    std::optional<PublisherFailure> failure_;  // under mutex_

    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> activity_{false};
    std::atomic<std::uint64_t> connects_{0};
    // Network thread only: the current session got a CONNACK (accepted or not).
    bool session_answered_ = false;
    bool session_up_ = false;
    std::optional<std::chrono::steady_clock::time_point> connect_problem_at_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<LinkReport> reports_;
    std::vector<SourceCounters> final_counters_;  // set by close()
};

}  // namespace nelvar

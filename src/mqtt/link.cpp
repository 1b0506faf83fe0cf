// Nelvar MQTT link: the libmosquitto client, its network thread (connect,
// loop, reconnect with a doubling delay), the per-message hot path from a
// source topic's payload to its writer, and the publisher thread that turns
// the model's changed targets into retained JSON publications.
#include "mqtt/link.h"

#include <mosquitto.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/number_text.h"

namespace nelvar {

namespace {

constexpr int kInfo = 20;
constexpr int kWarning = 30;
constexpr int kError = 40;
// How long one pass of the network loop waits for traffic, so that a close
// is seen within this time (milliseconds).
constexpr int kLoopWaitMs = 100;

void init_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

const char* or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// What a broker's refusal of a connection (the CONNACK return code of MQTT
// 3.1.1) means, with a hint of what to check.
std::string refusal_text(int rc) {
    switch (rc) {
        case 1: return "Unsupported protocol version (the broker does not speak MQTT 3.1.1)";
        case 2: return "Client identifier not valid (choose another client id)";
        case 3: return "Server unavailable";
        case 4: return "Bad user name or password";
        case 5: return "Not authorized (check the user name and password)";
        default: break;
    }
    return "refusal code " + std::to_string(rc);
}

using Clock = std::chrono::steady_clock;

// Waits longer than this are as good as for ever, and stay inside the
// clock's 64-bit count of nanoseconds (about 292 years), which a longer wait
// (a rate of 1e-11 per second) would overflow.
constexpr double kLongestWait = 1e9;  // seconds, about 32 years

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::clamp(value, 0.0, kLongestWait)));
}

// A number as JSON: the shortest text that reads back as the same double,
// with ".0" after a whole number written without exponent (as Python writes
// floats, so readers that type JSON numbers see a float); null for a value
// that is not finite (JSON has no infinity).
void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string json_list(const Vector& value) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        append_number(out, value[i]);
    }
    return out + "]";
}

const MessageSender& sender_of(const TypedWriter& writer) {
    switch (writer.kind) {
        case TypedWriter::Kind::Density: return std::get<IpcDensityIntervalWriter>(writer.writer).sender();
        case TypedWriter::Kind::Number: return std::get<IpcNumberIntervalWriter>(writer.writer).sender();
        case TypedWriter::Kind::Categorical: return std::get<CategoricalWriterData>(writer.writer).writer.sender();
        default: break;
    }
    return std::get<IpcWriter>(writer.writer).sender();
}

double seconds_since(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
}

}  // namespace

MqttLink::MqttLink(MqttOptions options) : options_(std::move(options)) {
    init_library_once();
    // A client id that libmosquitto refuses is checked here: its own refusal
    // in mosquitto_new closes descriptors it never opened (standard input).
    if (!options_.client_id.empty() &&
        (options_.client_id.size() > 65535 ||
         mosquitto_validate_utf8(options_.client_id.data(), static_cast<int>(options_.client_id.size())) !=
             MOSQ_ERR_SUCCESS))
        throw ValueError("client id: MQTT takes printable UTF-8 text of at most 65535 bytes, without control "
                         "characters");
    client_ = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(), true, this);
    if (client_ == nullptr) throw Error("could not create the MQTT client (out of memory or a bad client id)");
    mosquitto_threaded_set(client_, true);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    auto refuse = [&](const std::string& what, int rc) {
        mosquitto_destroy(client_);
        client_ = nullptr;
        throw ValueError(what + ": " + mosquitto_strerror(rc));
    };
    if (options_.username) {
        const int rc = mosquitto_username_pw_set(client_, options_.username->c_str(), or_null(options_.password));
        if (rc != MOSQ_ERR_SUCCESS) refuse("the MQTT user name or password was refused", rc);
    }
    if (options_.cafile || options_.certfile || options_.tls) {
        if (!options_.cafile) {
            const int rc = mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            if (rc != MOSQ_ERR_SUCCESS) refuse("cannot use the system's certificate authorities for TLS", rc);
        }
        if (options_.cafile || options_.certfile) {
            const int rc = mosquitto_tls_set(client_, or_null(options_.cafile), nullptr, or_null(options_.certfile),
                                             or_null(options_.keyfile), nullptr);
            if (rc != MOSQ_ERR_SUCCESS)
                refuse("cannot set up TLS (check that the CA, certificate and key files exist and are readable)", rc);
        }
    }
    mosquitto_connect_callback_set(client_, &MqttLink::on_connect);
    mosquitto_disconnect_callback_set(client_, &MqttLink::on_disconnect);
    mosquitto_subscribe_callback_set(client_, &MqttLink::on_subscribe);
    mosquitto_message_callback_set(client_, &MqttLink::on_message);
}

MqttLink::~MqttLink() {
    close();
    if (client_ != nullptr) mosquitto_destroy(client_);
}

void MqttLink::add_source(const std::string& topic, TypedWriter writer, PayloadShape shape) {
    if (started_) throw Error("sources must be added before the MQTT link starts");
    if (sources_.count(topic) != 0) throw Error("topic '" + topic + "' is subscribed twice");
    sources_.emplace(topic, std::make_unique<Source>(topic, std::move(writer), std::move(shape)));
    topics_.push_back(topic);
}

void MqttLink::set_targets(TargetUpdate update, std::map<std::string, std::string> topics, double rate) {
    if (started_) throw Error("targets must be set before the MQTT link starts");
    if (!(rate > 0) || !std::isfinite(rate)) throw ValueError("rate must be a positive number of publications per second");
    update_ = std::move(update);
    targets_.clear();
    for (auto& [channel, topic] : topics) targets_[channel].topic = std::move(topic);
    interval_ = std::chrono::duration<double>(1.0 / rate);
}

void MqttLink::start() {
    if (started_) throw Error("the MQTT link is already started");
    started_ = true;
    thread_ = std::thread([this] { run(); });
    if (update_) publisher_ = std::thread([this] { run_publisher(); });
}

void MqttLink::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (publisher_.joinable()) publisher_.join();
    if (thread_.joinable()) thread_.join();
    connected_ = false;
    {
        // counters() may run on another thread meanwhile; it reports the
        // final counts from now on.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!sources_.empty()) final_counters_ = read_counters();
        sources_.clear();
    }
    update_ = nullptr;
}

bool MqttLink::wait_connected(double timeout_seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(std::clamp(timeout_seconds, 0.0, kLongestWait)),
                             [&] { return connected_.load() || stop_.load(); }) &&
           connected_.load();
}

bool MqttLink::wait_reports(double timeout_seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(std::clamp(timeout_seconds, 0.0, kLongestWait)),
                             [&] { return !reports_.empty() || stop_.load(); }) &&
           !reports_.empty();
}

std::optional<PublisherFailure> MqttLink::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

bool MqttLink::publish(const std::string& topic, std::string_view payload, bool retain) {
    if (!connected_) return false;
    const int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 0, retain);
    return rc == MOSQ_ERR_SUCCESS;
}

std::vector<LinkReport> MqttLink::take_reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LinkReport> taken(std::make_move_iterator(reports_.begin()), std::make_move_iterator(reports_.end()));
    reports_.clear();
    return taken;
}

std::vector<SourceCounters> MqttLink::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_.empty() ? final_counters_ : read_counters();
}

std::vector<SourceCounters> MqttLink::read_counters() const {
    std::vector<SourceCounters> all;
    for (const std::string& topic : topics_) {
        auto found = sources_.find(topic);
        if (found == sources_.end()) continue;
        const Source& source = *found->second;
        all.push_back({topic, writer_kind_name(source.writer.kind), source.received.load(), source.applied.load(),
                       source.bad.load(), source.stale.load()});
    }
    return all;
}

std::string MqttLink::where() const { return options_.host + ":" + std::to_string(options_.port); }

void MqttLink::report(int level, std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reports_.size() >= kMaxLinkReports) reports_.pop_front();
        reports_.push_back({level, std::move(text)});
    }
    changed_.notify_all();
}

void MqttLink::signal_activity() {
    if (activity_.exchange(true)) return;  // the owner has not taken the last one yet
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

bool MqttLink::pause(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::duration<double>(std::clamp(seconds, 0.0, kLongestWait)),
                              [&] { return stop_.load(); });
}

bool MqttLink::pause_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_until(lock, deadline, [&] { return stop_.load(); });
}

bool MqttLink::wait_activity(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return activity_.load() || stop_.load(); });
    return activity_.exchange(false);
}

// ---- the network thread ----

void MqttLink::run() {
    double delay = options_.min_delay;
    bool first = true;
    while (!stop_) {
        session_answered_ = session_up_ = false;
        int rc = first ? mosquitto_connect_async(client_, options_.host.c_str(), options_.port, options_.keepalive)
                       : mosquitto_reconnect_async(client_);
        first = false;
        while (rc == MOSQ_ERR_SUCCESS && !stop_) rc = mosquitto_loop(client_, kLoopWaitMs, 1);
        if (stop_) break;
        const bool was_up = session_up_;
        connected_ = false;
        if (was_up) {
            delay = options_.min_delay;
        } else if (!session_answered_) {
            // Never got an answer: report it at most once per minute.
            if (!connect_problem_at_ || seconds_since(*connect_problem_at_) >= kBadReportInterval) {
                connect_problem_at_ = std::chrono::steady_clock::now();
                std::string reason = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
                report(kWarning, "MQTT broker " + where() + " cannot be reached (" + reason +
                                     "; check the host, the port and that the broker runs); retrying");
            }
        }
        if (!pause(delay)) break;
        if (!was_up) delay = std::min(delay * 2, options_.max_delay);
    }
    if (session_up_ || session_answered_) {
        mosquitto_disconnect(client_);
        // Lets the DISCONNECT packet go out; the loop ends once the socket is closed.
        for (int i = 0; i < 5 && mosquitto_loop(client_, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
    }
    connected_ = false;
}

void MqttLink::on_connect(mosquitto* client, void* self_pointer, int rc) {
    auto* self = static_cast<MqttLink*>(self_pointer);
    self->session_answered_ = true;
    if (rc != 0) {
        if (!self->connect_problem_at_ || seconds_since(*self->connect_problem_at_) >= kBadReportInterval) {
            self->connect_problem_at_ = std::chrono::steady_clock::now();
            self->report(kWarning, "MQTT broker " + self->where() + " refused the connection: " +
                                       refusal_text(rc) + "; retrying");
        }
        return;
    }
    self->session_up_ = true;
    if (++self->connects_ > 1) self->report(kInfo, "reconnected to MQTT broker " + self->where());
    if (self->topics_.empty()) {
        on_subscribe(client, self_pointer, 0, 0, nullptr);
        return;
    }
    std::vector<char*> topics;
    for (std::string& topic : self->topics_) topics.push_back(topic.data());
    const int sub = mosquitto_subscribe_multiple(client, nullptr, static_cast<int>(topics.size()), topics.data(), 0, 0,
                                                 nullptr);
    if (sub != MOSQ_ERR_SUCCESS)
        self->report(kError, "could not subscribe the source topics at MQTT broker " + self->where() + ": " +
                                 mosquitto_strerror(sub));
}

void MqttLink::on_disconnect(mosquitto*, void* self_pointer, int rc) {
    auto* self = static_cast<MqttLink*>(self_pointer);
    self->connected_ = false;
    if (self->session_up_ && !self->stop_ && rc != 0)
        self->report(kWarning, "lost the connection to MQTT broker " + self->where() + " (" + mosquitto_strerror(rc) +
                                   "); reconnecting");
}

void MqttLink::on_subscribe(mosquitto*, void* self_pointer, int, int count, const int* granted) {
    auto* self = static_cast<MqttLink*>(self_pointer);
    std::string refused;
    for (int i = 0; i < count && i < static_cast<int>(self->topics_.size()); ++i) {
        if (granted[i] < 0 || granted[i] > 2) refused += (refused.empty() ? "" : ", ") + self->topics_[i];
    }
    if (!refused.empty())
        self->report(kError, "MQTT broker " + self->where() + " refused the subscription of " + refused +
                                 "; check its access rules");
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->connected_ = true;
        self->activity_ = true;
    }
    self->changed_.notify_all();
}

void MqttLink::on_message(mosquitto*, void* self_pointer, const mosquitto_message* message) {
    auto* self = static_cast<MqttLink*>(self_pointer);
    auto found = self->sources_.find(std::string_view(message->topic));
    if (found == self->sources_.end()) return;
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0);
    self->handle(*found->second, payload, message->retain);
}

// The hot path: decode, drop what is stale or a retained repeat, write.
void MqttLink::handle(Source& source, std::string_view payload, bool retained) {
    source.received.fetch_add(1, std::memory_order_relaxed);
    // Decoding holds every number of a payload at once: a payload far longer
    // than any this source can take is refused before it is read.
    if (payload.size() > source.largest_payload) {
        bad(source, "the payload has " + std::to_string(payload.size()) + " bytes, more than any payload of this "
                    "source needs (at most " + std::to_string(source.largest_payload) + ")");
        return;
    }
    Observation observation;
    try {
        observation = decode_payload(source.shape, payload);
    } catch (const PayloadError& error) {
        bad(source, error.what());
        return;
    }
    const bool stale = observation.timestamp && source.last_timestamp && *observation.timestamp < *source.last_timestamp;
    // A retained message delivered again on (re)subscription that the channel already applied.
    const bool repeat = retained && source.applied_once && payload == source.last_payload &&
                        (!observation.timestamp || observation.timestamp == source.last_timestamp);
    if (stale || repeat) {
        source.stale.fetch_add(1, std::memory_order_relaxed);
        // A retained repeat comes after every reconnection and is expected;
        // readings stamped before the newest applied one are not, and one
        // stamped in the future holds back every later reading: said once
        // per topic per minute.
        if (stale) dropped_stale(source, *observation.timestamp);
        return;
    }
    try {
        send_observation(source.writer, observation);
    } catch (const ValueError& error) {
        bad(source, error.what());
        return;
    } catch (const std::exception& error) {
        // Never let the network thread die on one message.
        report(kError, "writing a message of " + source.topic + " failed: " + error.what());
        bad(source, error.what());
        return;
    }
    if (observation.timestamp) source.last_timestamp = observation.timestamp;
    source.last_payload.assign(payload.data(), payload.size());
    source.applied_once = true;
    source.applied.fetch_add(1, std::memory_order_relaxed);
    signal_activity();
}

// ---- the publisher thread ----

void MqttLink::run_publisher() {
    auto fail = [&](const char* kind, const char* message) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = PublisherFailure{kind, message};
        }
        // A poisoned circuit: nothing more can be published; serve ends on it.
        report(kError, std::string("stopped publishing the targets: the model failed: ") + kind + ": " + message);
    };
    auto evaluate = [&](bool full) -> std::optional<ResultMap> {
        try {
            return update_(full);
        } catch (const InternalError& error) {
            fail("InternalError", error.what());
        } catch (const std::exception& error) {
            fail("RuntimeError", error.what());
        }
        return std::nullopt;
    };
    std::optional<ResultMap> values = evaluate(true);
    if (!values) return;
    store(*values);
    Clock::time_point quiet_until = Clock::now();
    std::uint64_t connects_seen = 0;
    while (!stop_) {
        if (Clock::now() < quiet_until && !pause_until(quiet_until)) break;
        const Clock::time_point now = Clock::now();
        Clock::time_point deadline = now + seconds(kIdleUpdateInterval);
        if (connected_) {
            for (const auto& [channel, target] : targets_) {
                if (!target.pending) continue;
                deadline = std::min(deadline, target.published_at ? *target.published_at + seconds(interval_.count())
                                                                  : now);
            }
        }
        if (wait_activity(deadline)) settle(Clock::now() + seconds(kSettleTimeout));
        if (stop_) break;
        const std::uint64_t connects = connects_.load();
        if (connects != connects_seen) {
            // The broker may have lost the retained values (a restart
            // without persistence): publish every target's value again.
            connects_seen = connects;
            for (auto& [channel, target] : targets_) {
                target.pending = target.value.has_value();
                target.published_at.reset();
            }
        }
        values = evaluate(false);
        if (!values) return;
        const bool changed = store(*values);
        // After taking a change, the next evaluation waits for the targets'
        // next slot (newer values coalesce meanwhile); after finding nothing,
        // it waits a little before looking again.
        quiet_until = Clock::now() + seconds(changed ? interval_.count() : kQuietAfterNothing);
        publish_due();
    }
}

void MqttLink::settle(Clock::time_point deadline) {
    for (const auto& [topic, source] : sources_) {
        const std::shared_ptr<ChannelProgress>& progress = sender_of(source->writer).progress();
        if (progress && !progress->wait_until(progress->sent(), deadline)) return;
    }
}

bool MqttLink::store(const ResultMap& values) {
    const double now = unix_timestamp();
    bool changed = false;
    for (const auto& [channel, value] : values) {
        auto found = targets_.find(channel);
        if (found == targets_.end()) continue;
        Target& target = found->second;
        std::string text = json_list(value);
        if (target.value == text) continue;
        target.value = std::move(text);
        target.timestamp = now;
        target.pending = true;
        changed = true;
    }
    return changed;
}

void MqttLink::publish_due() {
    if (!connected_) return;  // kept pending; the newest value goes out after the reconnect
    const Clock::time_point now = Clock::now();
    for (auto& [channel, target] : targets_) {
        if (!target.pending || (target.published_at && now < *target.published_at + seconds(interval_.count())))
            continue;
        std::string payload = "{\"value\": " + *target.value + ", \"timestamp\": ";
        append_number(payload, target.timestamp);
        payload += "}";
        if (!publish(target.topic, payload, true)) return;  // the connection went away; retried after the reconnect
        target.pending = false;
        target.published_at = now;
        published_.fetch_add(1);
    }
}

// The report goes out before the counter moves: whoever sees the count has
// the report waiting in take_reports().
void MqttLink::dropped_stale(Source& source, double timestamp) {
    ++source.stale_since_report;
    if (source.stale_reported_at && seconds_since(*source.stale_reported_at) < kBadReportInterval) return;
    source.stale_reported_at = std::chrono::steady_clock::now();
    report(kWarning, "dropped " + std::to_string(source.stale_since_report) + " reading(s) on " + source.topic +
                         " stamped before the newest one applied (" + shortest_text(timestamp) + " < " +
                         shortest_text(*source.last_timestamp) +
                         "); a reading stamped in the future holds back every later one");
    source.stale_since_report = 0;
}

void MqttLink::bad(Source& source, const std::string& reason) {
    ++source.bad_since_report;
    if (!source.bad_reported_at || seconds_since(*source.bad_reported_at) >= kBadReportInterval) {
        source.bad_reported_at = std::chrono::steady_clock::now();
        report(kWarning, "dropped " + std::to_string(source.bad_since_report) + " bad payload(s) on " + source.topic +
                             " (" + writer_kind_name(source.writer.kind) + " source): " + reason);
        source.bad_since_report = 0;
    }
    source.bad.fetch_add(1);
}

}  // namespace nelvar

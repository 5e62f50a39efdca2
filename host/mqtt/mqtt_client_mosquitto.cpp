// The MQTT connection on libmosquitto, driven by a thread of our own: it
// calls mosquitto_loop (which sends, receives and keeps the session alive)
// and does the reconnecting itself, so that every failure - a refusal, a
// TLS error, a broker gone - leads to the same capped back-off instead of
// ending the loop. Other threads publish in libmosquitto's threaded mode,
// which wakes the loop to write.
#include "mqtt/mqtt_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace korvel1::host {

namespace {

constexpr int64_t kFirstBackoffMs = 500;
// Doubling from 500 gives 1000, 2000, 4000, 8000 and 16000; the next step, 32000, is cut to this.
constexpr int64_t kMaxBackoffMs = 30000;
// Longest wait of one mosquitto_loop call on a quiet connection, and so roughly how late
// connect_once notices a stop.
constexpr int kLoopSliceMs = 100;
constexpr auto kStopFlushTime = std::chrono::seconds(2);

// The broker's refusal of a connection (MQTT 3.1.1 CONNACK codes).
std::string refusal_text(int code) {
    switch (code) {
    case 1:
        return "it does not speak MQTT 3.1.1";
    case 2:
        return "it does not accept the client identifier";
    case 3:
        return "the server is unavailable";
    case 4:
        return "wrong user name or password (check the user name in --mqtt and "
               "--mqtt-password-file)";
    case 5:
        return "not authorised (check the user name in --mqtt and --mqtt-password-file)";
    }
    return "refusal code " + std::to_string(code);
}

// Takes the first line without its line end, so "secret\r\n" gives "secret"; other trailing blanks
// stay part of it. An empty file is no failure and gives an empty line.
bool read_first_line(const std::string &path, std::string &line) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::getline(file, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return true;
}

// What a TLS connection that failed before the broker answered most likely
// lacked; libmosquitto's own words do not say.
std::string tls_hint(const MqttSettings &s, int rc) {
    if (!s.tls) return "";
    if (rc == MOSQ_ERR_TLS)
        return " (is the broker's certificate signed by " +
               (s.ca_file.empty() ? std::string("a system authority") : s.ca_file) +
               ", and for this host name?)";
    // With TLS 1.3 the client's handshake can finish before the broker rejects the missing
    // certificate, so the refusal shows up as a lost connection and not as a TLS error.
    if (rc == MOSQ_ERR_CONN_LOST && s.cert_file.empty())
        return " (a broker that asks for a client certificate closes the connection: "
               "--mqtt-cert, --mqtt-key)";
    return "";
}

// An empty path means the option was not given, which passes.
bool readable(const std::string &path) { return path.empty() || std::ifstream(path).good(); }

// The library must be initialised before any other call to it, and once for the process however
// many clients start; call_once makes a second starter wait until the first is through.
void init_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

// Shared between the connection's thread, which executes run(), and the callers of MqttClient.
// quit is under the mutex, the session flag and the counts are atomic, and mosq is set before the
// thread starts and stays fixed until the destructor, so neither side needs a lock to use it.
struct MqttClient::State {
    MqttSettings settings;
    std::string will_topic;
    std::vector<std::string> subscriptions;
    MqttSessionHandler &handler;
    std::function<void(const std::string &)> note;
    std::string where; // the broker, for the messages

    mosquitto *mosq = nullptr;
    std::thread thread;

    std::mutex mutex; // guards quit
    std::condition_variable wake;
    bool quit = false;

    // What publish() and room() go by. It differs from session_seen, which stays true after the
    // session has ended so that run() can choose the next wait.
    std::atomic<bool> session{false};
    std::atomic<size_t> outstanding{0}; // handed over, not yet written
    std::atomic<uint64_t> connects{0}, refused{0}, failed{0}, lost{0}, published{0}, dropped{0},
        received{0};

    // The connection's thread only.
    uint64_t bd_seq = 0;
    bool session_seen = false;  // the broker accepted this attempt
    std::set<std::string> said; // problems reported, each once

    State(const MqttSettings &s, std::string topic, std::vector<std::string> topics,
          MqttSessionHandler &h, std::function<void(const std::string &)> n)
        : settings(s), will_topic(std::move(topic)), subscriptions(std::move(topics)), handler(h),
          note(std::move(n)), where(broker_text(s)) {}

    bool quitting() {
        std::lock_guard<std::mutex> lock(mutex);
        return quit;
    }

    // Waits up to ms; true when the stop came first.
    bool wait_for(int64_t ms) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before sleeping as well, so a stop that came earlier returns at
        // once, and a spurious wake-up does not end the wait.
        return wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return quit; });
    }

    void say_once(const std::string &text) {
        // insert reports whether the text was new. A broker that is down for an hour gives one
        // line and not one for each attempt, while a different reason is a different text and is
        // reported.
        if (said.insert(text).second) note(text);
    }

    bool configure(std::string &error);
    void run();
    void connect_once(bool first);
    void flush_and_disconnect();
    void end_session();

    // libmosquitto hands back as self the State pointer given to mosquitto_new.
    static void on_connect(mosquitto *, void *self, int code);
    static void on_message(mosquitto *, void *self, const mosquitto_message *message);
    static void on_publish(mosquitto *, void *self, int);
};

bool MqttClient::State::configure(std::string &error) {
    const MqttSettings &s = settings;
    // Tried here first so that the error can name the file at fault.
    for (const std::string *path : {&s.ca_file, &s.cert_file, &s.key_file})
        if (!readable(*path)) {
            error = "cannot read the MQTT TLS file '" + *path + "': " + std::strerror(errno);
            return false;
        }
    std::string password;
    if (!s.password_file.empty() && !read_first_line(s.password_file, password)) {
        error =
            "cannot read the MQTT password file '" + s.password_file + "': " + std::strerror(errno);
        return false;
    }
    init_library_once();
    // Group g1 and node n1 give korvel1-g1-n1. The pair must be unique at a broker, which closes
    // an existing connection when another client arrives with the same identifier.
    const std::string client_id = "korvel1-" + s.group + "-" + s.node;
    // true asks for a clean session: the broker keeps no subscriptions from one connection to the
    // next, which is why on_connect makes them every time.
    mosq = mosquitto_new(client_id.c_str(), true, this);
    if (mosq == nullptr) {
        error = std::string("cannot make the MQTT client: ") + std::strerror(errno);
        return false;
    }
    mosquitto_threaded_set(mosq, true);
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_message_callback_set(mosq, on_message);
    mosquitto_publish_callback_set(mosq, on_publish);
    // Without a password file nullptr is passed, so no password is sent at all; an empty file
    // sends an empty one. MQTT 3.1.1 allows no password without a user name, so the call is
    // skipped when there is none.
    if (!s.user.empty() &&
        mosquitto_username_pw_set(mosq, s.user.c_str(),
                                  s.password_file.empty() ? nullptr : password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        error = "cannot use the MQTT user name '" + s.user + "'";
        return false;
    }
    if (s.tls) {
        if (s.ca_file.empty()) mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        const int rc =
            mosquitto_tls_set(mosq, s.ca_file.empty() ? nullptr : s.ca_file.c_str(), nullptr,
                              s.cert_file.empty() ? nullptr : s.cert_file.c_str(),
                              s.key_file.empty() ? nullptr : s.key_file.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS && !(s.ca_file.empty() && rc == MOSQ_ERR_INVAL)) {
            error = std::string("cannot set up TLS for MQTT: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    return true;
}

void MqttClient::State::on_connect(mosquitto *mosq, void *self, int code) {
    auto &state = *static_cast<State *>(self);
    // A refused attempt leaves session_seen false, so run() lengthens the next wait.
    if (code != 0) {
        ++state.refused;
        state.say_once("mqtt: the broker at " + state.where + " refused the connection: " +
                       refusal_text(code) + "; trying again with back-off");
        return;
    }
    for (const std::string &topic : state.subscriptions)
        mosquitto_subscribe(mosq, nullptr, topic.c_str(), 0);
    state.session_seen = true;
    // Cleared before session goes true, because from then on other threads may add to it and their
    // messages would be wiped from the count.
    state.outstanding = 0;
    ++state.connects;
    state.note("mqtt: connected to " + state.where + " (bdSeq " + std::to_string(state.bd_seq) +
               ")");
    state.said.clear(); // a later problem is news again
    // Must come before session_began: publish() drops everything while this is false, including
    // what the handler publishes from inside that call.
    state.session = true;
    state.handler.session_began(state.bd_seq);
}

void MqttClient::State::on_message(mosquitto *, void *self, const mosquitto_message *message) {
    auto &state = *static_cast<State *>(self);
    ++state.received;
    // The view points into libmosquitto's message, which is freed after this callback, so a
    // handler that needs the payload later must copy it. An empty message may carry a null
    // pointer, with length 0.
    state.handler.message(message->topic,
                          std::string_view(static_cast<const char *>(message->payload),
                                           static_cast<size_t>(std::max(message->payloadlen, 0))));
}

void MqttClient::State::on_publish(mosquitto *, void *self, int) {
    auto &state = *static_cast<State *>(self);
    size_t waiting = state.outstanding.load();
    // Takes one off but stops at 0, since the count may have been cleared in the meantime; a plain
    // decrement there would wrap to a huge number and make publish() drop everything. A failed
    // exchange reloads waiting.
    while (waiting > 0 && !state.outstanding.compare_exchange_weak(waiting, waiting - 1)) {
    }
}

// One connection from its attempt to its end.
void MqttClient::State::connect_once(bool first) {
    // The will travels in the connection request, so it has to be set anew before each attempt to
    // carry the current bd_seq.
    const std::string will = handler.will_payload(bd_seq);
    mosquitto_will_set(mosq, will_topic.c_str(), static_cast<int>(will.size()), will.data(), 1,
                       false);
    session_seen = false;
    errno = 0;
    // The first attempt gives libmosquitto the address and keepalive, which later ones reuse.
    int rc = first ? mosquitto_connect_async(mosq, settings.host.c_str(), settings.port,
                                             settings.keepalive_s)
                   : mosquitto_reconnect_async(mosq);
    while (rc == MOSQ_ERR_SUCCESS && !quitting())
        rc = mosquitto_loop(mosq, kLoopSliceMs, 1);
    // Stopped with the connection still sound: the session is left open for flush_and_disconnect.
    if (quitting() && rc == MOSQ_ERR_SUCCESS) return;
    std::string reason =
        rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : std::string(mosquitto_strerror(rc));
    // libmosquitto's texts end in a full stop, which would look odd inside the brackets of the
    // messages below.
    if (reason.ends_with('.')) reason.pop_back();
    // Tells a session that was lost from an attempt that never became one; they are counted and
    // worded differently.
    if (session_seen) {
        end_session();
        if (!quitting())
            note("mqtt: the connection to " + where + " was lost (" + reason + "); reconnecting");
        return;
    }
    if (rc == MOSQ_ERR_CONN_REFUSED) return; // said by on_connect
    ++failed;
    say_once("mqtt: cannot connect to " + where + ": " + reason + tls_hint(settings, rc) +
             "; trying again with back-off (up to 0.5 s, doubling to 30 s)");
}

// session goes false first, so that publishers turn away before the waiting messages are moved to
// dropped: with 5 unwritten, dropped grows by 5. Since only a session that had begun gets here,
// failed attempts reuse their bd_seq; after 255 comes 0.
void MqttClient::State::end_session() {
    session = false;
    dropped += outstanding.exchange(0);
    ++lost;
    // The next session's will and births carry the next number.
    bd_seq = (bd_seq + 1) % 256;
    handler.session_ended();
}

// Attempts one connection after another until the stop. Failures in a row wait 250 to 500 ms, then
// 500 to 1000 ms, and so on up to 15 to 30 s.
void MqttClient::State::run() {
    int64_t backoff_ms = kFirstBackoffMs;
    bool first = true;
    // Each wait is drawn from its upper half, so that the nodes of a plant
    // whose broker came back do not all reconnect and publish births at once.
    std::minstd_rand jitter(std::random_device{}());
    while (!quitting()) {
        connect_once(first);
        first = false;
        if (quitting()) break;
        // After a session the wait is back at its shortest, and the doubling below is skipped for
        // this round.
        if (session_seen) backoff_ms = kFirstBackoffMs;
        std::uniform_int_distribution<int64_t> wait(backoff_ms / 2, backoff_ms);
        if (wait_for(wait(jitter))) break;
        if (!session_seen) backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
    }
    flush_and_disconnect();
}

// What was handed over goes out before the DISCONNECT, which tells the
// broker to drop the will.
void MqttClient::State::flush_and_disconnect() {
    if (!session) return;
    mosquitto_disconnect(mosq);
    const auto until = std::chrono::steady_clock::now() + kStopFlushTime;
    // Goes on until the loop reports that the connection is closed or the time is up; the last
    // slice may run slightly past it.
    while (std::chrono::steady_clock::now() < until &&
           mosquitto_loop(mosq, kLoopSliceMs, 1) == MOSQ_ERR_SUCCESS) {
    }
    session = false;
    // Messages not reported as written by now count as dropped. An end reached here adds nothing
    // to lost and does not call session_ended.
    dropped += outstanding.exchange(0);
}

MqttClient::MqttClient(const MqttSettings &settings, std::string will_topic,
                       std::vector<std::string> subscriptions, MqttSessionHandler &handler,
                       std::function<void(const std::string &)> note)
    : state_(std::make_unique<State>(settings, std::move(will_topic), std::move(subscriptions),
                                     handler, std::move(note))) {}

MqttClient::~MqttClient() {
    // The thread must be joined before mosq is destroyed, as it may still be inside
    // mosquitto_loop.
    stop();
    if (state_->mosq) mosquitto_destroy(state_->mosq);
}

bool MqttClient::available() { return true; }

bool MqttClient::start(std::string &error) {
    // Runs on the caller's thread, so a bad file or setting is reported by start() itself, and
    // mosq is complete before the new thread touches it.
    if (!state_->configure(error)) return false;
    state_->thread = std::thread([this] { state_->run(); });
    return true;
}

bool MqttClient::publish(const std::string &topic, const std::string &payload) {
    State &s = *state_;
    if (!s.session) {
        ++s.dropped;
        return false;
    }
    // Claims a place before publishing, so that threads cannot pass the limit together: at 1023
    // one of two callers gets 1023 and goes on, the other gets 1024 and backs out. Counting first
    // also matters because on_publish may run before mosquitto_publish returns.
    if (s.outstanding.fetch_add(1) >= kMaxOutstanding) {
        --s.outstanding;
        ++s.dropped;
        return false;
    }
    // QoS 0 and not retained: the broker confirms nothing, and on_publish follows once the message
    // is written.
    const int rc = mosquitto_publish(s.mosq, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        --s.outstanding;
        ++s.dropped;
        return false;
    }
    ++s.published;
    return true;
}

size_t MqttClient::room() const {
    if (!state_->session) return 0;
    const size_t waiting = state_->outstanding.load();
    // Rejected publishers push the count above the limit for a moment, and the subtraction would
    // then wrap. The answer is a snapshot; another thread may use the room first.
    return waiting >= kMaxOutstanding ? 0 : kMaxOutstanding - waiting;
}

// Setting quit under the mutex keeps wait_for from missing the wake-up between its check and its
// sleep. quit is never reset, so a stop is final. Not to be called from the handler, whose thread
// cannot join itself.
void MqttClient::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->quit = true;
    }
    state_->wake.notify_all();
    // Not joinable when the thread never started or was already joined, which makes a second call
    // harmless.
    if (state_->thread.joinable()) state_->thread.join();
}

MqttClientCounters MqttClient::counters() const {
    const State &s = *state_;
    // The order must follow the fields of MqttClientCounters. Each value is read on its own, so
    // the numbers may be a message apart while the connection runs.
    return {s.connects, s.refused, s.failed, s.lost, s.published, s.dropped, s.received};
}

} // namespace korvel1::host

// The Modbus RTU server on libmodbus's RTU backend and a POSIX serial line.
// One thread waits for the first byte of a request in slices of 100 ms (so
// a stop is seen quickly); libmodbus then reads the rest of the frame,
// byte by byte within kByteTimeoutUs, checks the unit and the CRC, and the
// frame goes to the same RequestHandler as a TCP one. libmodbus frames by
// function code, not by the line's silence, so after any frame it drops the
// line is flushed: the rest of a garbled frame is never read as a request.
#include "modbus/modbus_rtu_server.h"

#include <modbus.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "modbus/request_handler.h"

namespace korvel1::host {

namespace {

constexpr int kSliceMs = 100;
// Between the bytes of one frame; far longer than 1.5 characters at any
// rate, since a pseudo-terminal or a USB adapter delivers bytes in bursts.
constexpr uint32_t kByteTimeoutUs = 50000;
// libmodbus waits this long before it flushes after some refusals.
constexpr uint32_t kFlushWaitUs = 20000;

} // namespace

struct ModbusRtuServer::State {
    ModbusSettings settings;
    ModbusRtuSettings rtu;
    ModbusPlc &plc;
    std::function<void(const std::string &)> note;

    modbus_t *ctx = nullptr; // owns the line; the server thread only, once started
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::atomic<uint64_t> answered{0}, refused{0}, broadcasts{0}, other_units{0}, bad_crc{0},
        malformed{0};

    State(const ModbusSettings &s, const ModbusRtuSettings &r, ModbusPlc &p,
          std::function<void(const std::string &)> n)
        : settings(s), rtu(r), plc(p), note(std::move(n)) {}

    void serve();
    void receive_one(RequestHandler &handler, uint8_t *frame, bool &reported);
    void dropped(std::atomic<uint64_t> &counter, const char *what, bool &reported);
};

ModbusRtuServer::ModbusRtuServer(const ModbusSettings &settings, const ModbusRtuSettings &rtu,
                                 ModbusPlc &plc, std::function<void(const std::string &)> note)
    : state_(std::make_unique<State>(settings, rtu, plc, std::move(note))) {}

ModbusRtuServer::~ModbusRtuServer() { stop(); }

bool ModbusRtuServer::available() { return true; }

bool ModbusRtuServer::start(std::string &error) {
    State &s = *state_;
    const ModbusRtuSettings &rtu = s.rtu;
    s.ctx = modbus_new_rtu(rtu.device.c_str(), static_cast<int>(rtu.baud), rtu.parity,
                           rtu.data_bits, rtu.stop_bits);
    if (s.ctx == nullptr) {
        error = "cannot set up Modbus RTU on " + rtu.device + " at " + line_settings_text(rtu) +
                ": " + modbus_strerror(errno);
        return false;
    }
    modbus_set_slave(s.ctx, rtu.unit);
    modbus_set_byte_timeout(s.ctx, 0, kByteTimeoutUs);
    modbus_set_response_timeout(s.ctx, 0, kFlushWaitUs);
    // Flushes the line after a bad CRC.
    modbus_set_error_recovery(s.ctx, MODBUS_ERROR_RECOVERY_PROTOCOL);
    if (modbus_connect(s.ctx) < 0) {
        error = "cannot open " + rtu.device + " for Modbus RTU: " + modbus_strerror(errno);
        modbus_free(s.ctx);
        s.ctx = nullptr;
        return false;
    }
    s.thread = std::thread([&s] { s.serve(); });
    return true;
}

void ModbusRtuServer::stop() {
    State &s = *state_;
    if (s.ctx == nullptr) return;
    s.stopping.store(true, std::memory_order_release);
    if (s.thread.joinable()) s.thread.join();
    modbus_close(s.ctx);
    modbus_free(s.ctx);
    s.ctx = nullptr;
}

ModbusRtuCounters ModbusRtuServer::counters() const {
    const State &s = *state_;
    ModbusRtuCounters c;
    c.answered = s.answered.load(std::memory_order_relaxed);
    c.refused = s.refused.load(std::memory_order_relaxed);
    c.broadcasts = s.broadcasts.load(std::memory_order_relaxed);
    c.other_units = s.other_units.load(std::memory_order_relaxed);
    c.bad_crc = s.bad_crc.load(std::memory_order_relaxed);
    c.malformed = s.malformed.load(std::memory_order_relaxed);
    return c;
}

void ModbusRtuServer::State::serve() {
    RequestHandler handler(ctx, *settings.map, settings.read_only);
    uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    bool reported = false;
    while (!stopping.load(std::memory_order_acquire)) {
        pollfd waiting{modbus_get_socket(ctx), POLLIN, 0};
        const int ready = poll(&waiting, 1, kSliceMs);
        if (ready < 0 && errno != EINTR) {
            note("modbus rtu: cannot read " + rtu.device + " any more: " + modbus_strerror(errno));
            return;
        }
        // A line whose other end closed (a pseudo-terminal) reports hang-up
        // until it is opened again: wait a slice rather than spin.
        if (ready > 0 && (waiting.revents & POLLIN) == 0) {
            poll(nullptr, 0, kSliceMs);
            continue;
        }
        if (ready > 0) receive_one(handler, frame, reported);
    }
}

void ModbusRtuServer::State::dropped(std::atomic<uint64_t> &counter, const char *what,
                                     bool &reported) {
    counter.fetch_add(1, std::memory_order_relaxed);
    modbus_flush(ctx);
    if (!reported)
        note(std::string("modbus rtu: dropped ") + what + " on " + rtu.device +
             " (further ones are counted without a note)");
    reported = true;
}

void ModbusRtuServer::State::receive_one(RequestHandler &handler, uint8_t *frame, bool &reported) {
    const int length = modbus_receive(ctx, frame);
    if (length == 0) {
        // libmodbus drops a frame for another unit whole.
        other_units.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (length < 0) {
        if (errno == EMBBADCRC)
            dropped(bad_crc, "a frame with a bad CRC", reported);
        else
            dropped(malformed, "a malformed frame", reported);
        return;
    }
    WrittenInputs written;
    switch (handler.handle(frame, length, plc.image(), written)) {
    case RequestOutcome::Answered:
        answered.fetch_add(1, std::memory_order_relaxed);
        break;
    case RequestOutcome::Refused:
        refused.fetch_add(1, std::memory_order_relaxed);
        break;
    case RequestOutcome::Broadcast:
        broadcasts.fetch_add(1, std::memory_order_relaxed);
        break;
    case RequestOutcome::Malformed:
    case RequestOutcome::SendFailed:
        dropped(malformed, "a malformed frame", reported);
        break;
    }
    if (!written.items.empty()) plc.write(written);
}

} // namespace korvel1::host

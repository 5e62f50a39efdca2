// korvel1-host's Modbus request handler with any frame, as modbus_receive
// could deliver it, in either mode and with or without a cycle's values.
// Replies go through libmodbus into one end of a socket pair and are read
// back from the other. Whatever the bytes: a dropped frame gets no reply, an
// answered or refused one gets exactly one with the request's transaction
// id, only an answered write in read-write mode reports written inputs, and
// those are inputs of the map with values a client can give them.
#include <modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "modbus/request_handler.h"

namespace {

namespace host = korvel1::host;

void require(bool condition) {
    if (!condition) std::abort();
}

struct Pair {
    int server = -1, client = -1;
    modbus_t *ctx = nullptr;
    Pair() {
        int ends[2];
        require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0);
        server = ends[0];
        client = ends[1];
        ctx = modbus_new_tcp("127.0.0.1", 0);
        require(ctx != nullptr);
        modbus_set_socket(ctx, server);
        // libmodbus waits this long before it flushes after some refusals;
        // nothing more can arrive on the pair.
        modbus_set_response_timeout(ctx, 0, 1);
    }
};

Pair &pair() {
    static Pair p;
    return p;
}

// Bytes the handler sent since the last call.
int drain(uint8_t *into, int room) {
    int total = 0;
    for (;;) {
        const ssize_t n = read(pair().client, into + total, static_cast<size_t>(room - total));
        if (n <= 0) return total;
        total += static_cast<int>(n);
        require(total < room);
    }
}

bool is_input_of_the_map(const host::ModbusMap &map, const host::InputWrite &w) {
    for (const host::MapEntry &e : map.entries()) {
        if (!e.writable || e.index != w.index) continue;
        return e.table == host::ModbusTable::Coils ? w.value <= 1 : true;
    }
    return false;
}

bool is_write_function(uint8_t function) {
    return function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10 ||
           function == 0x16 || function == 0x17;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    korvel1::fuzz::Input input(data, size);
    const uint8_t mode = input.byte();
    const bool read_only = mode & 1;
    const host::ModbusMap &map = *host::ModbusMap::builtin();
    host::ProcessImage image = host::ProcessImage::sized_for(map);
    image.sequence = (mode & 2) ? 0 : 1;
    input.fill(image.coils.data(), image.coils.size());
    for (uint8_t &bit : image.coils)
        bit &= 1;
    input.fill(reinterpret_cast<uint8_t *>(image.holding_registers.data()),
               image.holding_registers.size() * sizeof(uint16_t));
    // modbus_receive never delivers more than one ADU.
    uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH];
    const std::vector<uint8_t> bytes = input.bytes(sizeof frame);
    if (!bytes.empty()) std::memcpy(frame, bytes.data(), bytes.size());
    const int length = static_cast<int>(bytes.size());

    host::RequestHandler handler(pair().ctx, map, read_only);
    host::WrittenInputs written;
    written.items.resize(99); // must be reset by the handler
    const host::RequestOutcome outcome = handler.handle(frame, length, image, written);
    uint8_t reply[4096];
    const int replied = drain(reply, sizeof reply);

    require(written.items.size() <= map.writable_count());
    for (const host::InputWrite &w : written.items)
        require(is_input_of_the_map(map, w));
    switch (outcome) {
    case host::RequestOutcome::Malformed:
    case host::RequestOutcome::SendFailed:
    case host::RequestOutcome::Broadcast: // RTU only
        require(written.items.empty() && replied == 0);
        break;
    case host::RequestOutcome::Refused:
        require(written.items.empty());
        [[fallthrough]];
    case host::RequestOutcome::Answered:
        require(replied >= 9 && replied <= MODBUS_TCP_MAX_ADU_LENGTH);
        require(reply[0] == frame[0] && reply[1] == frame[1]);
        if (!written.items.empty())
            require(!read_only && image.sequence != 0 && is_write_function(frame[7]));
        break;
    }
    return 0;
}

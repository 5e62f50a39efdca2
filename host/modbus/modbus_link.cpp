#include "modbus/modbus_link.h"

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

template <size_t N>
void add_traces(const std::array<uint32_t, N> &variables, std::vector<Change> &changes) {
    for (uint32_t index : variables)
        changes.push_back(Change::trace(index));
}

template <size_t N, typename T>
bool copy_values(const Frame &publish, const std::array<uint32_t, N> &variables, T *out) {
    for (size_t n = 0; n < N; ++n) {
        const RawValue *value = publish.find(variables[n]);
        if (value == nullptr) return false;
        if (value->type_code == kBoolCode)
            out[n] = static_cast<T>(truth(*value) ? 1 : 0);
        else
            out[n] = static_cast<T>(value->bytes[0] | value->bytes[1] << 8);
    }
    return true;
}

RawValue raw_value(uint32_t index, uint16_t value) {
    RawValue raw{catalogue()[index].type_code, {}};
    raw.bytes[0] = static_cast<uint8_t>(value & 0xFF);
    if (raw.type_code == kWordCode) raw.bytes[1] = static_cast<uint8_t>(value >> 8);
    return raw;
}

} // namespace

bool image_from_frame(const Frame &publish, ProcessImage &image) {
    ProcessImage next;
    if (!copy_values(publish, kCoilVariables, next.coils.data()) ||
        !copy_values(publish, kDiscreteInputVariables, next.discrete_inputs.data()) ||
        !copy_values(publish, kHoldingRegisterVariables, next.holding_registers.data()) ||
        !copy_values(publish, kInputRegisterVariables, next.input_registers.data()))
        return false;
    next.input_registers[kTickLowRegister] = static_cast<uint16_t>(publish.tick & 0xFFFF);
    next.input_registers[kTickHighRegister] = static_cast<uint16_t>(publish.tick >> 16);
    next.tick = publish.tick;
    next.sequence = publish.sequence;
    image = next;
    return true;
}

ModbusLink::ModbusLink(PlcDriver &driver) : driver_(driver) {}

std::vector<Change> ModbusLink::traces() {
    std::vector<Change> changes;
    add_traces(kCoilVariables, changes);
    add_traces(kDiscreteInputVariables, changes);
    add_traces(kHoldingRegisterVariables, changes);
    add_traces(kInputRegisterVariables, changes);
    return changes;
}

void ModbusLink::on_fill(const Frame &publish) {
    ProcessImage image;
    const bool complete = image_from_frame(publish, image);
    std::vector<Change> changes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (complete) image_ = image;
        for (uint32_t index = 0; index < pending_.size(); ++index) {
            Pending &p = pending_[index];
            if (!p.written) continue;
            changes.push_back(Change::set(index, raw_value(index, p.value), Holder::modbus()));
            p.written = false;
        }
    }
    // Applied by the driver right after this fill, before the next cycle.
    if (!changes.empty()) driver_.request(changes);
}

ProcessImage ModbusLink::image() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}

void ModbusLink::write(const WrittenInputs &written) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t n = 0; n < written.count; ++n) {
        const InputWrite &w = written.items[n];
        if (w.index >= pending_.size()) continue;
        pending_[w.index] = {true, w.value};
    }
}

} // namespace korvel1::host

/*
 * Turns each fill of the debug thread into a Modbus process image and carries client writes the
 * other way. on_fill builds next_ outside the lock, swaps it with image_ under mutex_, then sends
 * the writes gathered since the last fill to the driver as changes. write() only queues values in
 * pending_, which on_fill moves to handed_ for one fill. image() returns a copy with both laid
 * over it, so a client reads back its own write before a fill shows it.
 */
#include "modbus/modbus_link.h"

#include <algorithm>
#include <limits>

#include "values/catalogue.h"
#include "values/values.h"

namespace korvel1::host {

namespace {

// width registers from address on, most significant word first unless low_first.
void put_words(std::vector<uint16_t> &table, uint32_t address, uint64_t value, uint32_t width,
               bool low_first) {
    // For 0x00012345 in two registers, high word first gives 0x0001, 0x2345 and low_first gives
    // 0x2345, 0x0001. The table must already reach address + width - 1, as nothing is checked
    // here.
    for (uint32_t n = 0; n < width; ++n) {
        const uint32_t shift = 16 * (low_first ? n : width - 1 - n);
        table[address + n] = static_cast<uint16_t>(value >> shift);
    }
}

uint32_t saturated_u32(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// TIME as unsigned milliseconds: a negative duration reads as 0.
uint64_t time_words(const RawValue &value, bool nanoseconds) {
    const int64_t ns = time_ns(value);
    // The cast keeps the bit pattern, so a negative duration goes out in two's complement instead
    // of as 0.
    if (nanoseconds) return static_cast<uint64_t>(ns);
    // The division drops part milliseconds: 1999999 ns reads as 1. Longer durations than 32 bits
    // of milliseconds hold, about 49.7 days, stay at the maximum.
    return ns <= 0 ? 0 : saturated_u32(static_cast<uint64_t>(ns / 1000000));
}

uint16_t register_value(const RawValue &value) {
    // Sign extension lets a client read the register as a signed 16-bit number: byte 0xFF (-1)
    // becomes 0xFFFF, not 0x00FF.
    if (value.type_code == kSintCode)
        return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(value.bytes[0])));
    return static_cast<uint16_t>(value.bytes[0] | value.bytes[1] << 8);
}

uint64_t figure_value(MapSource source, uint32_t tick, const CycleFigures &figures) {
    switch (source) {
    case MapSource::Tick:
        return tick;
    case MapSource::CyclesRun:
        return static_cast<uint32_t>(figures.run); // a counter: wraps
    case MapSource::CyclesLost:
        return static_cast<uint32_t>(figures.lost);
    case MapSource::LatenessP99Us:
        // A measurement, unlike the counters, saturates: a wrapped value would pass for a small
        // lateness.
        return saturated_u32(figures.lateness_p99_ns / 1000);
    case MapSource::Variable:
        break;
    }
    return 0;
}

// One template serves const and writable images. Every table but HoldingRegisters yields the input
// registers, so callers must sort out the bit tables first.
template <typename Image> auto &registers_of(Image &image, ModbusTable table) {
    return table == ModbusTable::HoldingRegisters ? image.holding_registers : image.input_registers;
}

RawValue raw_value(uint32_t index, uint16_t value) {
    RawValue raw{catalogue()[index].type_code, {}};
    raw.bytes[0] = static_cast<uint8_t>(value & 0xFF);
    // Only a WORD takes the high byte; for other types it is dropped, so 0x01FF written to a SINT
    // leaves 0xFF, which is -1.
    if (raw.type_code == kWordCode) raw.bytes[1] = static_cast<uint8_t>(value >> 8);
    return raw;
}

} // namespace

// Returns false at the first mapped variable the frame lacks, leaving image half updated with its
// old tick and sequence; the caller must not publish it then.
bool image_from_frame(const Frame &publish, const ModbusMap &map, const CycleFigures &figures,
                      ProcessImage &image) {
    for (const MapEntry &e : map.entries()) {
        if (e.source != MapSource::Variable) {
            put_words(image.input_registers, e.address,
                      figure_value(e.source, publish.tick, figures), e.width, e.low_word_first);
            continue;
        }
        const RawValue *value = publish.find(e.index);
        if (value == nullptr) return false;
        switch (e.table) {
        case ModbusTable::Coils:
            image.coils[e.address] = truth(*value) ? 1 : 0;
            break;
        case ModbusTable::DiscreteInputs:
            image.discrete_inputs[e.address] = truth(*value) ? 1 : 0;
            break;
        case ModbusTable::HoldingRegisters:
        case ModbusTable::InputRegisters:
            if (value->type_code == kTimeCode)
                put_words(registers_of(image, e.table), e.address,
                          time_words(*value, e.nanoseconds), e.width, e.low_word_first);
            else
                registers_of(image, e.table)[e.address] = register_value(*value);
            break;
        }
    }
    image.tick = publish.tick;
    image.sequence = publish.sequence;
    return true;
}

// next_ and image_ are sized through the member map_, as the parameter has been moved from, so
// map_ must be declared before them.
ModbusLink::ModbusLink(PlcDriver &driver, std::shared_ptr<const ModbusMap> map,
                       std::function<CycleFigures()> figures)
    : driver_(driver), map_(std::move(map)), figures_(std::move(figures)),
      next_(ProcessImage::sized_for(*map_)), image_(ProcessImage::sized_for(*map_)),
      pending_(kVariableCount), handed_(kVariableCount) {}

// These traces must be active, or image_from_frame misses a value and no new image is published.
std::vector<Change> ModbusLink::traces(const ModbusMap &map) {
    std::vector<Change> changes;
    for (const MapEntry &e : map.entries())
        if (e.source == MapSource::Variable) changes.push_back(Change::trace(e.index));
    return changes;
}

void ModbusLink::on_fill(const Frame &publish) {
    const CycleFigures figures =
        map_->uses_cycle_figures() && figures_ ? figures_() : CycleFigures{};
    const bool complete = image_from_frame(publish, *map_, figures, next_);
    std::vector<Change> changes;
    {
        // The lock ends before the driver is called, so mutex_ is never held across request().
        std::lock_guard<std::mutex> lock(mutex_);
        // The old image becomes the next buffer, sparing an allocation. After an incomplete fill,
        // clients keep the previous image.
        if (complete) std::swap(image_, next_);
        // Writes handed over at the previous fill are dropped here, before this fill's writes take
        // their place.
        if (any_handed_) std::fill(handed_.begin(), handed_.end(), Pending{});
        any_handed_ = false;
        for (uint32_t index = 0; index < pending_.size(); ++index) {
            Pending &p = pending_[index];
            if (!p.written) continue;
            changes.push_back(Change::set(index, raw_value(index, p.value), Holder::modbus()));
            handed_[index] = p;
            any_handed_ = true;
            p.written = false;
        }
    }
    // Applied by the driver right after this fill, before the next cycle.
    if (!changes.empty()) driver_.request(changes);
}

void ModbusLink::on_stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The tables keep their last values; the next complete fill swaps in an image with its own
    // sequence.
    image_.sequence = 0;
}

ProcessImage ModbusLink::image() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ProcessImage image = image_;
    // Laid over the copy only, so image_ keeps what the fill reported. overlay() and latest() rely
    // on the caller holding mutex_ and must not lock it again.
    overlay(image);
    return image;
}

void ModbusLink::write(const WrittenInputs &written) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const InputWrite &w : written.items) {
        if (w.index >= pending_.size()) continue;
        // A masked write builds on latest(): 0x1234 with and_mask 0xFF00 and or_mask 0x0056 gives
        // 0x1256, and a second one before the next fill starts from 0x1256.
        const MapEntry *entry =
            w.masked ? map_->writable_at(ModbusTable::HoldingRegisters, w.address) : nullptr;
        // Applied here, under the lock, so that two clients' mask writes
        // in one cycle both count.
        const uint16_t value =
            entry != nullptr
                ? static_cast<uint16_t>((latest(*entry) & w.and_mask) | (w.or_mask & ~w.and_mask))
                : w.value;
        // One slot per variable: of several writes between two fills, the last one reaches the
        // PLC.
        pending_[w.index] = {true, value};
    }
}

// What the PLC holds after a write of value: a SINT keeps the low byte and
// reads back sign-extended, a BOOL is 0 or 1.
uint16_t ModbusLink::latest(const MapEntry &entry) const {
    // The newest value wins: a queued write, then one handed over at the last fill, then the
    // image.
    const Pending &p = pending_[entry.index].written ? pending_[entry.index] : handed_[entry.index];
    if (p.written) {
        const RawValue raw = raw_value(entry.index, p.value);
        if (entry.table == ModbusTable::Coils || entry.table == ModbusTable::DiscreteInputs)
            return truth(raw) ? 1 : 0;
        return register_value(raw);
    }
    if (entry.table == ModbusTable::Coils) return image_.coils[entry.address];
    if (entry.table == ModbusTable::DiscreteInputs) return image_.discrete_inputs[entry.address];
    return registers_of(image_, entry.table)[entry.address];
}

void ModbusLink::overlay(ProcessImage &image) const {
    if (!any_handed_ &&
        std::none_of(pending_.begin(), pending_.end(), [](const Pending &p) { return p.written; }))
        return;
    for (const MapEntry &e : map_->entries()) {
        // Only inputs are written, and they take one address each.
        if (e.source != MapSource::Variable || e.width != 1) continue;
        // The test goes by variable, so one mapped at several addresses shows the write at each of
        // them.
        if (!pending_[e.index].written && !handed_[e.index].written) continue;
        const uint16_t value = latest(e);
        switch (e.table) {
        case ModbusTable::Coils:
            image.coils[e.address] = static_cast<uint8_t>(value);
            break;
        case ModbusTable::DiscreteInputs:
            image.discrete_inputs[e.address] = static_cast<uint8_t>(value);
            break;
        case ModbusTable::HoldingRegisters:
        case ModbusTable::InputRegisters:
            registers_of(image, e.table)[e.address] = value;
            break;
        }
    }
}

} // namespace korvel1::host

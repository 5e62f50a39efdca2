/*
 * Writes variable values over time as a VCD waveform file. After open, declare writes the header
 * and gives each variable, then each extra signal, an identifier by position; sample relies on
 * those same positions to write what changed since the last text written for each signal. The
 * first sample dumps all signals, later ones just the differences, and close adds a final
 * timestamp. set_header_extras has to come before declare, which sizes the change tracking and
 * writes the header from it.
 */
#include "output/vcd_writer.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "os/file_error.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

int vcd_width(uint32_t type_code) {
    return type_code == kBoolCode ? 1 : static_cast<int>(value_size(type_code) * 8);
}

// The lowest width bits of word without leading zeros ("0" for none).
std::string word_bits(uint64_t word, int width) {
    // Shifting a 64-bit word by 64 is undefined, so a full-width word skips the mask. The mask
    // matters for negative numbers: -1 in 16 bits gives sixteen ones, not 64.
    if (width < 64) word &= (uint64_t{1} << width) - 1u;
    char text[64];
    int length = 0;
    // Starts at the highest set bit: 5 has 61 leading zeros, so bit starts at 2 and the text is
    // "101". Zero starts at bit 0 and still yields one digit.
    for (int bit = word == 0 ? 0 : 63 - std::countl_zero(word); bit >= 0; --bit)
        text[length++] = (word >> bit) & 1u ? '1' : '0';
    return std::string(text, static_cast<size_t>(length));
}

// The value as a two's complement bit string without leading zeros.
std::string bits(const RawValue &value) {
    uint64_t word = 0;
    if (value.type_code == kTimeCode) {
        word = static_cast<uint64_t>(time_ns(value));
    } else {
        // Fills the low bytes of the zeroed word, which relies on a little-endian host and a value
        // of at most 8 bytes.
        std::memcpy(&word, value.bytes.data(), value_size(value.type_code));
    }
    return word_bits(word, vcd_width(value.type_code));
}

} // namespace

bool VcdWriter::open(const std::string &path, std::string &error) {
    // Cleared first so that an older error is not reported as the reason this open failed.
    errno = 0;
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_) {
        error = "cannot create the VCD file '" + path + "': " + file_error_reason(path, errno);
        return false;
    }
    failure_.name("the VCD file '" + path + "'");
    return true;
}

std::string VcdWriter::identifier(size_t n) {
    // Printable characters '!' .. '~', least significant first.
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + n % 94));
        n /= 94;
    } while (n-- > 0);
    // The decrement in the loop condition makes ids of different lengths distinct: 0 gives "!", 93
    // gives "~", 94 gives "!!" and 95 gives "\"!".
    return id;
}

void VcdWriter::set_header_extras(std::string comment, std::string scope,
                                  std::vector<VcdExtra> extras) {
    comment_ = std::move(comment);
    extra_scope_ = std::move(scope);
    extras_ = std::move(extras);
}

void VcdWriter::declare(const std::vector<uint32_t> &indices, const std::string &date) {
    indices_ = indices;
    // Extras take the slots after the variables, matching their identifiers; last_value_ covers
    // the variables alone.
    last_.assign(indices.size() + extras_.size(), std::string());
    last_value_.assign(indices.size(), std::nullopt);
    file_ << "$date " << date << " $end\n"
          << "$version korvel1-host $end\n";
    if (!comment_.empty()) file_ << "$comment " << comment_ << " $end\n";
    file_ << "$timescale 1 us $end\n"
          << "$scope module KORVEL1 $end\n";
    std::string open_block;
    for (size_t n = 0; n < indices.size(); ++n) {
        const Variable &v = catalogue()[indices[n]];
        const size_t dot = v.name.find('.');
        const std::string block = dot == std::string::npos ? std::string() : v.name.substr(0, dot);
        const std::string leaf = dot == std::string::npos ? v.name : v.name.substr(dot + 1);
        // Neighbours with the same prefix before the first dot share one scope. A change of prefix
        // closes the open scope before the next one starts, and a name without a dot sits directly
        // under KORVEL1.
        if (block != open_block) {
            if (!open_block.empty()) file_ << "$upscope $end\n";
            if (!block.empty()) file_ << "$scope module " << block << " $end\n";
            open_block = block;
        }
        file_ << "$var wire " << vcd_width(v.type_code) << ' ' << identifier(n) << ' ' << leaf
              << " $end\n";
    }
    if (!open_block.empty()) file_ << "$upscope $end\n";
    file_ << "$upscope $end\n";
    if (!extras_.empty()) {
        file_ << "$scope module " << extra_scope_ << " $end\n";
        for (size_t k = 0; k < extras_.size(); ++k)
            file_ << "$var wire " << extras_[k].width << ' ' << identifier(indices.size() + k)
                  << ' ' << extras_[k].name << " $end\n";
        file_ << "$upscope $end\n";
    }
    file_ << "$enddefinitions $end\n";
    failure_.check(file_);
}

std::string VcdWriter::change_text(size_t n, const std::optional<RawValue> &value) const {
    const uint32_t code = catalogue()[indices_[n]].type_code;
    if (code == kBoolCode) return value ? (truth(*value) ? "1" : "0") : "x";
    // A vector value needs the blank before its identifier, while a one-bit value is followed by
    // it directly. A missing value is written as x in both forms.
    return "b" + (value ? bits(*value) : std::string("x")) + " ";
}

void VcdWriter::sample(uint64_t time_us, const std::vector<std::optional<RawValue>> &values,
                       const std::vector<uint64_t> &extras) {
    if (!file_.is_open()) return;
    // Timestamps must grow; a publish in the same unit joins the previous one.
    if (last_time_ && time_us < *last_time_) time_us = *last_time_;
    // Noted even when nothing changed, so that close knows how far the recording reached.
    last_sample_ = time_us;
    std::string changes;
    for (size_t n = 0; n < indices_.size() && n < values.size(); ++n) {
        // Comparing the raw values first avoids building a text for each unchanged variable.
        if (dumped_ && values[n] == last_value_[n]) continue;
        last_value_[n] = values[n];
        // Values of the same text (two TRUE bytes) still make no change.
        std::string text = change_text(n, values[n]);
        if (dumped_ && text == last_[n]) continue;
        changes += text;
        changes += identifier(n);
        changes += '\n';
        last_[n] = std::move(text);
    }
    for (size_t k = 0; k < extras_.size() && k < extras.size(); ++k) {
        const int width = extras_[k].width;
        const std::string text = width == 1 ? std::string(extras[k] ? "1" : "0")
                                            : "b" + word_bits(extras[k], width) + " ";
        const size_t n = indices_.size() + k;
        if (dumped_ && text == last_[n]) continue;
        last_[n] = text;
        changes += text + identifier(n) + "\n";
    }
    if (changes.empty() && dumped_) return;
    // Changes that fall in the same microsecond as the last ones written go under the timestamp
    // already in the file.
    if (!last_time_ || time_us != *last_time_) file_ << '#' << time_us << '\n';
    last_time_ = time_us;
    if (!dumped_) {
        file_ << "$dumpvars\n" << changes << "$end\n";
        dumped_ = true;
    } else {
        file_ << changes;
    }
    failure_.check(file_);
}

void VcdWriter::close() {
    if (!file_.is_open()) return;
    // Without this last timestamp the waveform would end at the last change instead of the last
    // sample. last_time_ is set by then, because sample assigns it before dumped_.
    if (dumped_ && last_sample_ && *last_sample_ != *last_time_) {
        file_ << '#' << *last_sample_ << '\n';
        last_time_ = last_sample_;
    }
    file_.close();
    // Checked after closing, since buffered output may fail only when the close flushes it.
    failure_.check(file_);
}

} // namespace korvel1::host

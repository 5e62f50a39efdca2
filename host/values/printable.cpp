/*
 * Renders text printable by copying harmless bytes and spelling control bytes as four characters;
 * 0x1B becomes \x1b.
 */
#include "values/printable.h"

namespace korvel1::host {

std::string escape_control_bytes(std::string_view text, bool keep_line_breaks) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 on would be negative and pass for control bytes
        // below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        const bool control = byte < 0x20 || byte == 0x7F;
        if (!control || c == '\t' || (keep_line_breaks && c == '\n')) {
            out += c;
            continue;
        }
        out += "\\x";
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

} // namespace korvel1::host

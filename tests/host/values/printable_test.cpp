// Text from outside on a terminal: control bytes shown, never sent raw.
#include <gtest/gtest.h>

#include <string>

#include "values/printable.h"

namespace {

using korvel1::host::escape_control_bytes;

// Runs sample texts through escape_control_bytes and compares the shown form, with control bytes
// turned into a backslash, x and two hex digits.
TEST(Printable, ControlBytesAreShownAsHexAndTextStaysAsItIs) {
    const struct {
        std::string text;
        // Spares the newline only: with it on, "two\nlines\r" keeps its \n but still shows \x0d. A
        // tab stays even with it off.
        bool keep_line_breaks;
        std::string shown;
    } cases[] = {
        {"IN08", false, "IN08"},
        {"IN\x1b[31mX", false, "IN\\x1b[31mX"},
        {std::string("a\0b", 3), false, "a\\x00b"},
        {"bell\a del\x7f", false, "bell\\x07 del\\x7f"},
        {"tab\tstays", false, "tab\tstays"},
        {"two\nlines\r", true, "two\nlines\\x0d"},
        {"two\nlines", false, "two\\x0alines"},
        {"gr\xc3\xbc\xc3\x9f", false, "gr\xc3\xbc\xc3\x9f"}, // UTF-8 stays
        {"back\\slash", false, "back\\slash"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(escape_control_bytes(c.text, c.keep_line_breaks), c.shown);
    }
}

} // namespace

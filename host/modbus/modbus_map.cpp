// The map's parser, its checks and its two printed forms. Sections:
//   - the built-in map, as text
//   - words: tables, figures, options
//   - MapParser: one line at a time, then the checks across lines
//   - ModbusMap: lookups, text and JSON
#include "modbus/modbus_map.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "os/user_file.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

// Far beyond any map of this application; a bound on what a mistaken path
// (a log, a disk image) can cost.
constexpr size_t kMaxMapBytes = 16u << 20;

// Clients of earlier builds rely on these addresses: an extension of the
// built-in map only ever appends.
constexpr const char *kBuiltinMap =
    R"(# The inputs, writable: a write sets the input like a wired one.
coil 0 IN00
coil 1 IN01
coil 2 IN02
coil 3 IN03
coil 4 IN04
coil 5 IN05
coil 6 IN06
coil 7 IN07
coil 8 IN08
coil 9 IN09
coil 10 IN10
coil 11 IN11
coil 12 IN12
coil 13 IN13
# The outputs, then the step latches.
discrete 0 OUT00
discrete 1 OUT01
discrete 2 OUT02
discrete 3 OUT03
discrete 4 OUT04
discrete 5 OUT05
discrete 6 OUT06
discrete 7 OUT07
discrete 8 OUT08
discrete 9 OUT09
discrete 10 STEP1
discrete 11 STEP2
discrete 12 STEP3
discrete 13 STEP4
discrete 14 STEP5
discrete 15 STEP6
discrete 16 STEP7
discrete 17 STEP8
holding 0 INW0
holding 1 INW1
input 0 OUTW0
input 1 OUTW1
# The tick of the cycle the values come from.
input 2 tick low-word-first
)";

// In the order of ModbusTable: line() casts a word's position here to the enum, and printing
// indexes the list by it, so "holding" at position 2 is HoldingRegisters. Reorder both or neither.
constexpr const char *kTableWords[kModbusTableCount] = {"coil", "discrete", "holding", "input"};

struct FigureWord {
    const char *name;
    MapSource source;
};
// place() reads these names and figure_word() prints them, so one row serves both directions; a
// figure without a row could neither be parsed nor printed by name.
constexpr FigureWord kFigures[] = {
    {"tick", MapSource::Tick},
    {"cycles_run", MapSource::CyclesRun},
    {"cycles_lost", MapSource::CyclesLost},
    {"lateness_p99_us", MapSource::LatenessP99Us},
};

const char *figure_word(MapSource source) {
    for (const FigureWord &f : kFigures)
        if (f.source == source) return f.name;
    return "";
}

bool is_bit_table(ModbusTable table) {
    return table == ModbusTable::Coils || table == ModbusTable::DiscreteInputs;
}

bool is_writable_table(ModbusTable table) {
    return table == ModbusTable::Coils || table == ModbusTable::HoldingRegisters;
}

// Splits at runs of blanks and tabs, so no word is ever empty. The words are views into line and
// stay valid just as long as its text does.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        const size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t')
            ++at;
        if (at > start) words.push_back(line.substr(start, at - start));
    }
    return words;
}

// What the options of a line, or of a defaults line, say.
struct LineOptions {
    bool read_only = false;
    bool low_word_first = false;
    bool nanoseconds = false;
    // Whether a line named an order or width itself. The values alone cannot tell, since false is
    // also what high-word-first and ms32 set.
    bool order_given = false, width_given = false;
};

} // namespace

// Reads the lines of one text into a map; the first fault ends it.
class MapParser {
  public:
    // Keeps references to both: the name and the map must outlive the parser.
    MapParser(const std::string &name, ModbusMap &map) : name_(name), map_(map) {}

    bool line(std::string_view text, uint32_t number);
    bool finish();
    const std::string &error() const { return error_; }

  private:
    // Returns false so that a check can record its reason and leave in one statement; callers pass
    // the false on up to parse(), which then takes error().
    bool fail(uint32_t line, const std::string &reason) {
        error_ = name_ + ":" + std::to_string(line) + ": " + reason;
        return false;
    }
    bool read_options(const std::vector<std::string_view> &words, size_t from, uint32_t line,
                      LineOptions &options);
    bool place(MapEntry &entry, std::string_view name, const LineOptions &options);
    bool place_variable(MapEntry &entry, uint32_t index, const LineOptions &options);

    const std::string &name_;
    ModbusMap &map_;
    LineOptions defaults_;
    std::string error_;
};

// Applies the words from position `from` on top of what options already holds, so a caller can
// start from defaults. When two words contradict each other the last one counts: "ms32 ns64"
// leaves nanoseconds set.
bool MapParser::read_options(const std::vector<std::string_view> &words, size_t from, uint32_t line,
                             LineOptions &options) {
    for (size_t n = from; n < words.size(); ++n) {
        const std::string_view word = words[n];
        if (word == "read-only") {
            options.read_only = true;
        } else if (word == "low-word-first" || word == "high-word-first") {
            options.low_word_first = word == "low-word-first";
            options.order_given = true;
        } else if (word == "ms32" || word == "ns64") {
            options.nanoseconds = word == "ns64";
            options.width_given = true;
        } else {
            return fail(line, "unknown option '" + std::string(word) +
                                  "' (read-only, low-word-first, high-word-first, ms32, ns64)");
        }
    }
    return true;
}

bool MapParser::line(std::string_view text, uint32_t number) {
    const size_t hash = text.find('#');
    if (hash != std::string_view::npos) text = text.substr(0, hash);
    const std::vector<std::string_view> words = words_of(text);
    if (words.empty()) return true;
    if (words[0] == "defaults") {
        // Works on a copy of the current defaults, so defaults lines add up: "defaults ns64"
        // followed by "defaults low-word-first" leaves both in force for the entries below.
        // Entries above keep what they were parsed with.
        LineOptions options = defaults_;
        if (!read_options(words, 1, number, options)) return false;
        if (options.read_only)
            return fail(number, "read-only is an option of an entry, not of defaults");
        defaults_ = options;
        return true;
    }
    const auto table = std::find_if(std::begin(kTableWords), std::end(kTableWords),
                                    [&](const char *w) { return words[0] == w; });
    if (table == std::end(kTableWords))
        return fail(number, "unknown table '" + std::string(words[0]) +
                                "' (coil, discrete, holding, input or defaults)");
    if (words.size() < 3) return fail(number, "expected TABLE ADDRESS VARIABLE [OPTIONS]");
    uint32_t address = 0;
    const std::string_view digits = words[1];
    // from_chars takes neither a sign nor leading blanks for an unsigned number and stops at the
    // first character that is no digit. Hence the comparison of end below: "12x" parses as 12 but
    // ends early and is refused.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), address);
    // Two ways to be too large: 70000 fits the 32-bit variable and fails the comparison, while
    // 99999999999 does not fit and comes back as out of range.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && address > 65535))
        return fail(number, "address " + std::string(digits) + " is past 65535");
    if (ec != std::errc() || end != digits.data() + digits.size())
        return fail(number, "address '" + std::string(digits) + "' is not a number 0..65535");
    LineOptions options = defaults_;
    // Values inherited from a defaults line stay, but do not count as stated by this entry.
    // Otherwise, after "defaults ns64", each BOOL or WORD entry would be refused for carrying a
    // TIME option, and each cycle figure for ns64.
    options.order_given = options.width_given = false;
    if (!read_options(words, 3, number, options)) return false;
    MapEntry entry;
    entry.table = static_cast<ModbusTable>(table - std::begin(kTableWords));
    entry.address = static_cast<uint16_t>(address);
    entry.line = number;
    if (!place(entry, words[2], options)) return false;
    // Can be checked only after place(), which sets the width. A TIME with ns64 at 65532 ends
    // exactly on 65535 and passes; at 65533 it would reach 65536 and is refused.
    if (address + entry.width - 1 > 65535)
        return fail(number, std::string(words[2]) + " takes addresses " + std::to_string(address) +
                                ".." + std::to_string(address + entry.width - 1) + ", past 65535");
    map_.entries_.push_back(entry);
    return true;
}

// Resolves the name and fills in the rest of the entry; table, address and line must be set
// before, as the checks and messages use them. Figure names are tried first, so a variable of the
// same name could not be reached.
bool MapParser::place(MapEntry &entry, std::string_view name, const LineOptions &options) {
    const std::string word(name);
    for (const FigureWord &figure : kFigures) {
        if (name != figure.name) continue;
        if (entry.table != ModbusTable::InputRegisters)
            return fail(entry.line, word + " is a cycle figure: it goes in input registers");
        // An inherited ns64 is ignored here, and a stated ms32 passes because it asks for the two
        // registers a figure takes anyway.
        if (options.width_given && options.nanoseconds)
            return fail(entry.line, word + " takes two registers; ns64 is for TIME variables");
        // index keeps its default 0 for a figure, which is also a valid variable index: look at
        // source before using index.
        entry.source = figure.source;
        entry.width = 2;
        entry.low_word_first = options.low_word_first;
        return true;
    }
    const std::optional<uint32_t> index = find_variable(name);
    if (!index) return fail(entry.line, unknown_variable_message(name));
    return place_variable(entry, *index, options);
}

bool MapParser::place_variable(MapEntry &entry, uint32_t index, const LineOptions &options) {
    const Variable &v = catalogue()[index];
    const std::string table = kTableWords[static_cast<size_t>(entry.table)];
    entry.index = index;
    const bool is_bool = v.type_code == kBoolCode;
    // Refuses both mismatches at once: a BOOL in a register table and any other type in a bit
    // table.
    if (is_bool != is_bit_table(entry.table))
        return fail(entry.line, v.name + " is " + type_name(v.type_code) + ": it does not fit " +
                                    table +
                                    " (BOOL goes in coil or discrete, other types in "
                                    "holding or input)");
    if ((options.order_given || options.width_given) && v.type_code != kTimeCode)
        return fail(entry.line, "word order and ms32/ns64 are for TIME variables and cycle "
                                "figures, and " +
                                    v.name + " is " + type_name(v.type_code));
    // Other types keep the entry's defaults: one address, and no word order even when a defaults
    // line set one.
    if (v.type_code == kTimeCode) {
        entry.nanoseconds = options.nanoseconds;
        entry.width = entry.nanoseconds ? 4 : 2;
        entry.low_word_first = options.low_word_first;
    }
    if (options.read_only && !is_writable_table(entry.table))
        return fail(entry.line, table + " is read-only anyway; read-only is for coil and holding");
    // Decided by the table and the option alone; the role check that follows then makes sure that
    // whatever is writable is an input.
    entry.writable = is_writable_table(entry.table) && !options.read_only;
    if (entry.writable && v.role != Role::Input)
        return fail(entry.line, v.name +
                                    " is computed by the program, which would overwrite a "
                                    "client's write at the next cycle: mark it read-only, or "
                                    "place it in " +
                                    (is_bool ? "discrete" : "input"));
    return true;
}

// The checks across lines: no two entries share an address of a table.
bool MapParser::finish() {
    // Sorting puts possible overlaps side by side, so comparing neighbours is enough. Being
    // stable, it keeps entries with the same address in the order of the text.
    std::stable_sort(map_.entries_.begin(), map_.entries_.end(),
                     [](const MapEntry &a, const MapEntry &b) {
                         return a.table != b.table ? a.table < b.table : a.address < b.address;
                     });
    const std::vector<MapEntry> &entries = map_.entries_;
    for (size_t n = 1; n < entries.size(); ++n) {
        const MapEntry &before = entries[n - 1], &entry = entries[n];
        // The sum is computed as int, so an entry ending on 65535 gives 65536 and does not wrap. A
        // two-register entry at holding 10 reaches 12: a neighbour at 12 is fine, one at 11
        // overlaps.
        if (before.table != entry.table || before.address + before.width <= entry.address) continue;
        // Sorted order is by address, not by line, so the lines are compared again: the fault is
        // reported at the entry that came second in the text, pointing back to the first.
        const MapEntry &later = before.line > entry.line ? before : entry;
        const MapEntry &earlier = before.line > entry.line ? entry : before;
        const std::string where = std::string(kTableWords[static_cast<size_t>(entry.table)]) + " " +
                                  std::to_string(entry.address);
        return fail(later.line,
                    (before.address == entry.address ? "duplicate address " + where
                                                     : "address " + where + " overlaps the entry") +
                        " of line " + std::to_string(earlier.line));
    }
    // Must follow the sort, because the lookup tables built there store positions in entries_.
    map_.finish();
    return true;
}

// Derives the extents and the write lookup from entries_. Any later insertion or reordering of
// entries_ would leave the stored positions pointing at the wrong entries.
void ModbusMap::finish() {
    extent_.fill(0);
    for (const MapEntry &e : entries_) {
        uint32_t &extent = extent_[static_cast<size_t>(e.table)];
        // A two-register entry at 10 gives an extent of 12. An entry ending on 65535 gives 65536,
        // which needs more than 16 bits.
        extent = std::max<uint32_t>(extent, e.address + e.width);
    }
    // One list for each table, the read-only ones too, so writable_at() can index by any table; a
    // table without writable entries keeps an empty list.
    writable_.assign(kModbusTableCount, {});
    writable_count_ = 0;
    for (size_t n = 0; n < entries_.size(); ++n) {
        const MapEntry &e = entries_[n];
        if (!e.writable) continue;
        std::vector<int32_t> &by_address = writable_[static_cast<size_t>(e.table)];
        // The first writable entry of a table sizes its list to the full extent, with -1 for
        // addresses no client may write; for later entries the size already fits and nothing
        // changes.
        by_address.resize(extent(e.table), -1);
        // Only inputs are writable, and they take one address each.
        by_address[e.address] = static_cast<int32_t>(n);
        ++writable_count_;
    }
}

std::shared_ptr<const ModbusMap> ModbusMap::parse(std::string_view text, const std::string &name,
                                                  std::string &error) {
    // Filled through the parser, then handed out as const: holders share one map that no longer
    // changes.
    auto map = std::make_shared<ModbusMap>();
    MapParser parser(name, *map);
    uint32_t number = 0;
    size_t at = 0;
    // With <=, text that does not end in a newline still gets its last line, and text that does
    // yields one more empty line, which the parser skips. Lines count from 1.
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        // Words are split at blanks and tabs only, so the carriage return of a Windows line end
        // would otherwise stick to the last word, and its name or option would not be recognized.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!parser.line(line, ++number)) {
            error = parser.error();
            return nullptr;
        }
        at = end + 1;
    }
    if (!parser.finish()) {
        error = parser.error();
        return nullptr;
    }
    if (map->entries_.empty()) {
        error = name + ":1: the map has no entries";
        return nullptr;
    }
    return map;
}

std::shared_ptr<const ModbusMap> ModbusMap::load(const std::string &path, std::string &error) {
    std::string text, reason;
    if (!read_user_file(path, kMaxMapBytes, text, reason)) {
        error = "cannot read the Modbus map '" + path + "': " + reason;
        return nullptr;
    }
    return parse(text, path, error);
}

std::shared_ptr<const ModbusMap> ModbusMap::builtin() {
    // Parsed at the first call, once even when threads race for it, and shared by every caller.
    // The error text is dropped, so a fault put into kBuiltinMap shows only as a null map.
    static const std::shared_ptr<const ModbusMap> map = [] {
        std::string error;
        return parse(kBuiltinMap, "built-in map", error);
    }();
    return map;
}

const MapEntry *ModbusMap::writable_at(ModbusTable table, uint32_t address) const {
    const std::vector<int32_t> &by_address = writable_[static_cast<size_t>(table)];
    // The size check covers addresses past the extent and tables with nothing writable, whose
    // lists are empty; -1 covers gaps and read-only entries.
    if (address >= by_address.size() || by_address[address] < 0) return nullptr;
    return &entries_[static_cast<size_t>(by_address[address])];
}

// Tick does not count, though it is placed like the other figures: the built-in map, whose one
// figure is the tick, gives false.
bool ModbusMap::uses_cycle_figures() const {
    return std::any_of(entries_.begin(), entries_.end(), [](const MapEntry &e) {
        return e.source != MapSource::Variable && e.source != MapSource::Tick;
    });
}

namespace {

std::string entry_name(const MapEntry &e) {
    return e.source == MapSource::Variable ? catalogue()[e.index].name : figure_word(e.source);
}

// True for TIME variables and cycle figures, the entries wider than one address, which are also
// those the parser lets name a word order.
bool has_word_order(const MapEntry &e) { return e.width > 1; }

std::string entry_comment(const MapEntry &e) {
    std::string comment;
    if (e.source == MapSource::Variable) {
        const Variable &v = catalogue()[e.index];
        comment = type_name(v.type_code);
        if (v.type_code == kTimeCode) comment += e.nanoseconds ? " in ns" : " in ms";
    } else {
        comment = "cycle figure";
    }
    if (e.writable) comment += ", writable";
    return comment;
}

} // namespace

// Prints each entry with its own options and no defaults line, so a line means the same wherever
// it is moved. ms32 is left out, being what the parser assumes without defaults.
std::string ModbusMap::text() const {
    std::string out = "# korvel1-host Modbus map: TABLE ADDRESS VARIABLE [OPTIONS]\n"
                      "# 0-based addresses; coil and holding entries of inputs are writable\n";
    for (const MapEntry &e : entries_) {
        std::string options;
        if (has_word_order(e)) options += e.low_word_first ? " low-word-first" : " high-word-first";
        if (e.width == 4) options += " ns64";
        // Without this word, parsing the printed text would make an input's entry writable and
        // refuse the entry of a computed variable.
        if (is_writable_table(e.table) && !e.writable) options += " read-only";
        char line[160];
        std::snprintf(line, sizeof line, "%-8s %5u  %-18s %-28s # %s\n", table_word(e.table),
                      e.address, entry_name(e).c_str(), options.c_str(), entry_comment(e).c_str());
        out += line;
    }
    return out;
}

std::string ModbusMap::json() const {
    nlohmann::json entries = nlohmann::json::array();
    for (const MapEntry &e : entries_) {
        // Pairs that each start with a string make the library build an object here rather than an
        // array.
        nlohmann::json o{{"table", table_word(e.table)},
                         {"address", e.address},
                         {"addresses", e.width},
                         {"name", entry_name(e)},
                         {"writable", e.writable}};
        if (e.source == MapSource::Variable) {
            o["index"] = e.index;
            o["type"] = type_name(catalogue()[e.index].type_code);
        } else {
            o["figure"] = true;
        }
        if (has_word_order(e)) o["word_order"] = e.low_word_first ? "low-first" : "high-first";
        // The width alone would also match cycle figures, which get no unit; among variables it
        // leaves those of type TIME.
        if (e.width > 1 && e.source == MapSource::Variable) o["unit"] = e.nanoseconds ? "ns" : "ms";
        entries.push_back(std::move(o));
    }
    return entries.dump(2) + "\n";
}

const char *table_word(ModbusTable table) { return kTableWords[static_cast<size_t>(table)]; }

// Gaps between mapped addresses get their zeroes too, so an address indexes its table directly.
// For the built-in map that is 14 coils, 18 discrete inputs, 2 holding registers and 4 input
// registers, the tick at 2 taking 2 and 3.
ProcessImage ProcessImage::sized_for(const ModbusMap &map) {
    ProcessImage image;
    image.coils.assign(map.extent(ModbusTable::Coils), 0);
    image.discrete_inputs.assign(map.extent(ModbusTable::DiscreteInputs), 0);
    image.holding_registers.assign(map.extent(ModbusTable::HoldingRegisters), 0);
    image.input_registers.assign(map.extent(ModbusTable::InputRegisters), 0);
    return image;
}

} // namespace korvel1::host

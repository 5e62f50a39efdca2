// A strict reader of the Value Change Dumps that korvel1-host writes: it
// checks the structure (sections, scopes, identifiers, growing timestamps,
// widths) and collects every variable's changes.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace korvel1::test {

// The dump's text is read word by word: first the header, whose $var entries become signals keyed
// by identifier, then the timestamps and value changes, each change added to its signal under the
// latest time. The first breach of the structure ends the reading with ok false and a reason in
// error. Tests check ok first and then look up signals by their dotted path.
struct VcdSignal {
    std::string path; // "KORVEL1.STEP1", "KORVEL1.TON0.PT"
    int width = 0;
    std::vector<std::pair<uint64_t, std::string>> changes; // time, value ("1", "0", "x", "b101")
};

// After a failure the other fields hold whatever was read before the fault, so they mean something
// only when ok is true.
struct VcdFile {
    bool ok = false;
    std::string error;
    std::string timescale;
    uint64_t end_time = 0;                    // the last timestamp
    std::map<std::string, VcdSignal> signals; // by identifier

    // The map is keyed by identifier, so a path needs a walk through all entries. The pointer
    // leads into this object and lasts no longer than it; an unknown path gives null.
    const VcdSignal *find(const std::string &path) const {
        for (const auto &entry : signals)
            if (entry.second.path == path) return &entry.second;
        return nullptr;
    }
};

// Words are split at any white space, so line breaks have no meaning to this reader.
inline VcdFile read_vcd(const std::string &text) {
    VcdFile vcd;
    std::istringstream in(text);
    std::string word;
    std::vector<std::string> scopes;
    bool definitions_done = false, dumpvars_seen = false;
    // Minus one means no timestamp yet; the first one may then be #0.
    int64_t time = -1;
    // Returns a copy of the result, so that each check can end the reading with a single return.
    auto fail = [&vcd](const std::string &why) {
        vcd.ok = false;
        vcd.error = why;
        return vcd;
    };
    // Collects the words up to $end; false means that the text ran out first.
    auto until_end = [&in](std::vector<std::string> &words) {
        std::string w;
        while (in >> w && w != "$end")
            words.push_back(w);
        return w == "$end";
    };
    while (in >> word) {
        if (!definitions_done) {
            std::vector<std::string> words;
            if (word == "$date" || word == "$version" || word == "$comment") {
                if (!until_end(words)) return fail(word + " without $end");
            } else if (word == "$timescale") {
                if (!until_end(words) || words.empty()) return fail("bad $timescale");
                // The parts are joined without a space, so "1 us" and "1us" both read as "1us".
                for (const auto &w : words)
                    vcd.timescale += w;
            } else if (word == "$scope") {
                if (!until_end(words) || words.size() != 2 || words[0] != "module")
                    return fail("bad $scope");
                scopes.push_back(words[1]);
            } else if (word == "$upscope") {
                if (!until_end(words) || scopes.empty()) return fail("unbalanced $upscope");
                scopes.pop_back();
            } else if (word == "$var") {
                // The four words are type, width, identifier and name; a bit range set apart as a
                // fifth is refused.
                if (!until_end(words) || words.size() != 4) return fail("bad $var");
                if (scopes.empty()) return fail("$var outside a scope");
                VcdSignal signal;
                signal.width = std::stoi(words[1]);
                // With KORVEL1 and TON0 open, the name PT becomes KORVEL1.TON0.PT.
                for (const auto &s : scopes)
                    signal.path += s + ".";
                signal.path += words[3];
                if (signal.width < 1 || vcd.signals.count(words[2]))
                    return fail("bad or repeated identifier " + words[2]);
                vcd.signals[words[2]] = signal;
            } else if (word == "$enddefinitions") {
                if (!until_end(words) || !scopes.empty())
                    return fail("$enddefinitions inside a scope");
                definitions_done = true;
            } else {
                return fail("unexpected '" + word + "' in the header");
            }
            continue;
        }
        if (word == "$dumpvars") {
            // The initial values need a time to belong to, so a timestamp must come first.
            if (dumpvars_seen || time < 0) return fail("$dumpvars misplaced");
            dumpvars_seen = true;
            continue;
        }
        // This closes $dumpvars, whose values are read like any later change.
        if (word == "$end") continue;
        if (word[0] == '#') {
            const int64_t t = std::stoll(word.substr(1));
            // A repeated timestamp is accepted; only a smaller one is refused.
            if (t < time) return fail("timestamps go back at " + word);
            time = t;
            vcd.end_time = static_cast<uint64_t>(t);
            continue;
        }
        if (time < 0) return fail("a value change before the first timestamp");
        std::string value, id;
        // A vector is two words, "b101 !", while a scalar and its identifier are one, "1!".
        if (word[0] == 'b') {
            value = word;
            if (!(in >> id)) return fail("vector change without identifier");
        } else {
            value = word.substr(0, 1);
            id = word.substr(1);
        }
        const auto it = vcd.signals.find(id);
        if (it == vcd.signals.end()) return fail("change of undeclared identifier " + id);
        const bool scalar = value.size() == 1;
        if (scalar != (it->second.width == 1))
            return fail("change of the wrong width for " + it->second.path);
        // The leading b is not a bit: "b101" counts as three. Fewer bits than the width are fine,
        // since leading zeros may be left out.
        if (!scalar && static_cast<int>(value.size()) - 1 > it->second.width)
            return fail("vector too wide");
        it->second.changes.emplace_back(static_cast<uint64_t>(time), value);
    }
    if (!definitions_done) return fail("no $enddefinitions");
    if (!dumpvars_seen) return fail("no $dumpvars");
    // The only place that sets ok, reached after all checks have passed.
    vcd.ok = true;
    return vcd;
}

} // namespace korvel1::test

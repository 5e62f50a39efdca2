// Sections: replies and checks; the read endpoints; the writing endpoints;
// the dispatcher; tokens.
#include "web/web_api.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <span>
#include <sstream>
#include <string_view>

#include "os/user_file.h"
#include "values/command_words.h"
#include "web/event_stream.h"
#include "web/page_assets.h"
#include "web/value_history.h"
#include "web/value_json.h"

namespace korvel1::host {

namespace {

using nlohmann::json;

// ---- Replies and checks ------------------------------------------------------

// Texts from the request (a path, a name) may be any bytes: they are
// echoed with invalid UTF-8 replaced, never thrown over.
std::string dumped(const json &body) {
    // An indent of -1 keeps the text on one line. The library's default handler is the strict one,
    // which throws on invalid UTF-8.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The last field of a reply lists the methods a path takes. check_head() fills it for a 405; here
// it stays empty.
ApiReply json_reply(int status, const json &body) {
    return {status, "application/json", dumped(body), {}};
}

ApiReply refusal(int status, const std::string &message) {
    return json_reply(status, json{{"error", message}});
}

// Compares without stopping at the first difference, so that the time an
// answer takes says nothing about how much of a guess was right.
bool same_token(const std::string &given, const std::string &expected) {
    // A difference in length is noted here and not returned at once, so the loop below still runs
    // over the whole given text.
    unsigned difference = given.size() == expected.size() ? 0 : 1;
    for (size_t n = 0; n < given.size(); ++n)
        difference |= static_cast<unsigned char>(given[n]) ^
                      static_cast<unsigned char>(expected[n % expected.size()]);
    return difference == 0 && !expected.empty();
}

// Digits only, at least one, at most max_digits.
bool all_digits(std::string_view text, size_t max_digits) {
    // These limits let the callers run std::stoi() without a throw: it throws on empty text and on
    // numbers too large for an int, while three or five digits fit.
    if (text.empty() || text.size() > max_digits) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// 127.0.0.0/8 written as four decimal numbers of 0..255.
bool loopback_ipv4(std::string_view name) {
    if (!name.starts_with("127.")) return false;
    int parts = 0;
    while (true) {
        const size_t dot = name.find('.');
        const std::string_view part = name.substr(0, dot);
        if (!all_digits(part, 3) || std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// "127.0.0.1:8080", "localhost", "[::1]:8080": a loopback name and at most
// a port, nothing before or after either.
bool loopback_host(std::string_view host) {
    // Splits the text in two: name gets the host, and host keeps what follows it. "[::1]:8080"
    // becomes "[::1]" and ":8080"; "localhost" leaves an empty rest.
    std::string_view name = host;
    if (host.starts_with("[")) {
        // An IPv6 address has colons of its own, so its end is found by the bracket. The brackets
        // stay in the name, as the comparison at the end expects them.
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        host.remove_prefix(close + 1);
    } else {
        // Cutting at the first colon means a bare "::1" gives an empty name with a rest that is no
        // port, so IPv6 without brackets is refused.
        name = host.substr(0, host.find(':'));
        host.remove_prefix(name.size());
    }
    // Whatever follows the name must be a colon and one to five digits up to 65535. A lone ":"
    // fails because all_digits() wants at least one digit.
    if (!host.empty()) {
        if (host[0] != ':' || !all_digits(host.substr(1), 5) ||
            std::stoi(std::string(host.substr(1))) > 65535)
            return false;
    }
    std::string lower(name);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The whole name must match, so "localhost.example" does not pass. An empty Host also ends
    // here as false.
    return lower == "[::1]" || lower == "localhost" || loopback_ipv4(name);
}

// The body as a JSON object, or the refusal that says why not.
std::optional<ApiReply> parse_body(const std::string &body, json &out) {
    if (body.size() > kMaxBodyBytes)
        return refusal(413, "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    // With exceptions switched off, bad JSON comes back as a discarded value. Valid JSON that is
    // no object, such as a list or a number, is refused as well, because the callers look up
    // fields by name.
    out = json::parse(body, nullptr, false);
    if (out.is_discarded() || !out.is_object())
        return refusal(400, "the body must be a JSON object, e.g. {\"name\": \"IN08\", "
                            "\"value\": \"TRUE\"}");
    return std::nullopt;
}

// The variable a body names in "name" (a name or an index, as on the
// command line).
std::optional<ApiReply> named_variable(const json &body, uint32_t &index) {
    const auto name = body.find("name");
    // Negative numbers and fractions are refused here, before the lookup; an unsigned number is
    // taken as an index.
    if (name == body.end() || !(name->is_string() || name->is_number_unsigned()))
        return refusal(400, "give the variable as \"name\", e.g. {\"name\": \"IN08\"}");
    // Both forms become text so that one lookup serves them: "name": 8 is searched as "8", just as
    // "name": "8" is.
    const std::string text =
        name->is_string() ? name->get<std::string>() : std::to_string(name->get<uint64_t>());
    const std::optional<uint32_t> found = find_variable(text);
    if (!found) return refusal(400, unknown_variable_message(text));
    index = *found;
    return std::nullopt;
}

// A value as text for the value parser: JSON true/false and numbers are
// taken as the command line would write them.
std::optional<std::string> value_text(const json &value) {
    // Strings pass unchanged, true becomes "TRUE" and 5 becomes "5". A fraction such as 1.5, null,
    // a list or an object has no text form here; the empty answer makes body_assignment() refuse
    // with 400.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "TRUE" : "FALSE";
    if (value.is_number_integer()) return value.dump();
    return std::nullopt;
}

// ---- Read endpoints ------------------------------------------------------------

json value_json(const Frame &frame, uint32_t index, const RawValue &value) {
    // The index is used as a position in the catalogue, so it must come from a frame or from
    // find_variable() and not straight from a request.
    const Variable &variable = catalogue()[index];
    json item{{"index", index},
              {"name", variable.name},
              {"type", type_name(variable.type_code)},
              {"value", format_value(value)},
              {"number", value_number(value)}};
    // Holders are read from the frame's own layout and not from a fresh plc_.holds(). A key is
    // left out when the variable has no such holder, so a client tests for its presence.
    if (const auto by = frame.layout->forced_by.find(index); by != frame.layout->forced_by.end())
        item["forced_by"] = by->second.name();
    if (const auto by = frame.layout->set_by.find(index); by != frame.layout->set_by.end())
        item["set_by"] = by->second.name();
    return item;
}

// The figures of the status line: run and seen always, the library's
// measurements when it keeps them.
json cycles_json(const CycleFigures &c) {
    json cycles{{"measured", c.measured}, {"run", c.run}, {"seen", c.seen}};
    // Without measurements the remaining fields are left out, not sent as zeros, so a client must
    // look at "measured" before it reads them.
    if (!c.measured) return cycles;
    cycles["lost"] = c.lost;
    cycles["period_ns"] = {{"armed", c.armed_period_ns},
                           {"min", c.period_min_ns},
                           {"mean", c.period_mean_ns},
                           {"max", c.period_max_ns}};
    cycles["jitter_max_ns"] = c.jitter_max_ns;
    cycles["lateness_ns"] = {
        {"p50", c.lateness_p50_ns}, {"p99", c.lateness_p99_ns}, {"max", c.lateness_max_ns}};
    cycles["work_ns"] = {{"min", c.work_min_ns}, {"mean", c.work_mean_ns}, {"max", c.work_max_ns}};
    return cycles;
}

// The path must match an asset's path exactly. The null answer is what tells check_head() and
// route() to go on to the API routes.
const PageAsset *find_asset(const std::string &path) {
    for (const PageAsset &asset : page_assets())
        if (path == asset.path) return &asset;
    return nullptr;
}

} // namespace

// history may be null: WebApi::history() then answers 501, and the other endpoints do not use it.
WebApi::WebApi(ApiSettings settings, WebPlc &plc, const EventStream &events,
               const ValueHistory *history)
    : settings_(std::move(settings)), plc_(plc), events_(events), history_(history) {}

ApiReply WebApi::variables() const {
    json list = json::array();
    for (const Variable &variable : catalogue())
        list.push_back(variable_json(variable));
    return json_reply(200, list);
}

// Rendered once per fill, on the first request after it, and shared by the
// requests until the next: a frame's values do not change, and building
// their JSON costs far more than answering.
ApiReply WebApi::values() const {
    const FramePtr frame = plc_.latest();
    // Before the first frame there is nothing to show, which is a passing state: hence 503 and not
    // an empty list.
    if (!frame) return refusal(503, "no cycle has published values yet");
    std::lock_guard<std::mutex> lock(values_mutex_);
    // Compares for "another frame", not for a newer one. A request that fetched its frame earlier
    // but got the lock later renders its own frame again, so the text and rendered_frame_ still
    // belong together.
    if (rendered_frame_ != frame) {
        rendered_values_ = render_values(*frame);
        // Set after the text is stored: if rendering threw, the old text would not pass for this
        // frame's.
        rendered_frame_ = frame;
    }
    // The text is copied into the reply while the lock is still held, so another request cannot
    // replace it halfway through.
    return {200, "application/json", rendered_values_, {}};
}

std::string WebApi::render_values(const Frame &frame) const {
    json list = json::array();
    const std::vector<uint32_t> &indices = frame.indices();
    // Indices and values are parallel lists; the shorter one ends the loop, so neither is read
    // past its end.
    for (size_t n = 0; n < indices.size() && n < frame.values.size(); ++n)
        list.push_back(value_json(frame, indices[n], frame.values[n]));
    // "fills" is read from the PLC while rendering. Requests that share the text therefore get the
    // same count, the one from the first request after the fill.
    return dumped(json{{"sequence", frame.sequence},
                       {"tick", frame.tick},
                       {"time_ns", frame.time_ns},
                       {"fills", plc_.fills()},
                       {"values", list}});
}

ApiReply WebApi::stats() const {
    const json cycles = cycles_json(plc_.cycle_figures());
    const FramePtr latest = plc_.latest();
    const StreamFigures stream = events_.figures();
    // handle() counts a request before it routes it, so "requests" already includes the one being
    // answered here.
    const ApiFigures api = figures();
    // "tick" is null until a first frame exists, which keeps it apart from a real tick 0. The
    // uptime is cut to whole milliseconds.
    return json_reply(200, json{{"cycles", cycles},
                                {"host",
                                 {{"fills", plc_.fills()},
                                  {"tick", latest ? json(latest->tick) : json(nullptr)},
                                  {"uptime_ms", plc_.elapsed_ns() / 1000000}}},
                                {"web",
                                 {{"requests", api.requests},
                                  {"refused", api.refused},
                                  {"turned_away", api.turned_away},
                                  {"streams_open", stream.subscribers},
                                  {"streams_opened", stream.opened},
                                  {"events_sent", stream.broadcasts},
                                  {"slow_streams_dropped", stream.slow_dropped}}}});
}

// Every hold: forced ones first, then values set over Modbus or the web.
ApiReply WebApi::forces() const {
    // A local copy, so both loops below and all their items describe the same state of the holds.
    const ValueHolds holds = plc_.holds();
    json list = json::array();
    // Forces and set values get the same fields and differ in "kind" alone, so a client can show
    // both in one list. Times are those of the run, cut to whole milliseconds.
    const auto add = [&list](uint32_t index, const Hold &hold, const char *kind) {
        json item{{"index", index},
                  {"name", catalogue()[index].name},
                  {"kind", kind},
                  {"value", format_value(hold.value)},
                  {"by", hold.by.name()},
                  {"since_ms", hold.since.time_ns / 1000000},
                  {"since_tick", hold.since.tick}};
        // "before" is left out when the hold recorded no earlier value; a client must not expect
        // it on every item.
        if (hold.before) item["before"] = format_value(*hold.before);
        list.push_back(std::move(item));
    };
    for (const auto &[index, hold] : holds.forces())
        add(index, hold, "forced");
    for (const auto &[index, hold] : holds.sets())
        add(index, hold, "set");
    return json_reply(200, json{{"forces", std::move(list)}});
}

// ---- Writing endpoints -----------------------------------------------------------

// {"name": "IN08", "value": "TRUE"}: parsed as the command line parses
// IN08=TRUE, with the same messages.
namespace {

// The checks run from the outside in: the body, then the name, then the value, then whether the
// value suits the type. The first failure is the answer, and out is written only after all have
// passed.
std::optional<ApiReply> body_assignment(const std::string &text, Assignment &out) {
    json body;
    uint32_t index = 0;
    if (auto refused = parse_body(text, body)) return refused;
    if (auto refused = named_variable(body, index)) return refused;
    const auto value = body.find("value");
    const std::optional<std::string> value_words =
        value == body.end() ? std::nullopt : value_text(*value);
    if (!value_words)
        return refusal(400, "give the value as \"value\", e.g. {\"name\": \"IN08\", \"value\": "
                            "\"TRUE\"}");
    // Rebuilds the command line's form from the catalogue's name, so a variable given by index
    // takes the same way: IN08 with the JSON value true becomes "IN08=TRUE". A JSON 1 gives
    // "IN08=1", which a BOOL also accepts.
    const ParsedAssignment parsed = parse_assignment(catalogue()[index].name + "=" + *value_words);
    if (!parsed.ok) return refusal(400, parsed.error);
    out = parsed.assignment;
    return std::nullopt;
}

} // namespace

ApiReply WebApi::force(const std::string &text) {
    Assignment a;
    if (auto refused = body_assignment(text, a)) return *refused;
    // Holder::web() records who asked, which is the name that "forced_by" and "by" show later.
    plc_.request({Change::force(a.index, a.value, Holder::web())});
    // The reply formats the parsed value and not the request's text, so "1" sent for a BOOL comes
    // back as "TRUE".
    return json_reply(
        200, json{{"forced", catalogue()[a.index].name}, {"value", format_value(a.value)}});
}

// {"name": "IN08"} releases one force, {"name": "all"} (or {"all": true})
// every one; with "restore": true each goes back to its value from before
// the force, through the console's own release --restore and its answer.
ApiReply WebApi::release(const std::string &text) {
    json body;
    if (auto refused = parse_body(text, body)) return *refused;
    const auto restore_field = body.find("restore");
    // A "restore" of another type, such as the string "true", is refused rather than taken as
    // false: otherwise the force would go without the restore that was asked for.
    if (restore_field != body.end() && !restore_field->is_boolean())
        return refusal(400, "\"restore\" is true or false");
    const bool restore = restore_field != body.end() && *restore_field == true;
    const auto all_field = body.find("all");
    const auto name_field = body.find("name");
    // Checked before the name is looked up, so the name "all" never reaches find_variable(). An
    // "all" that is not true is ignored, and "name" then decides.
    const bool all = (all_field != body.end() && *all_field == true) ||
                     (name_field != body.end() && *name_field == "all");
    if (all) {
        // Restoring goes through commissioned() and gets the console's answer; a plain release is
        // a direct request to the PLC. The two therefore reply with different fields.
        if (restore) return commissioned("release --restore all", "released");
        plc_.request({Change::release_all(false)});
        return json_reply(200, json{{"released", "all"}, {"restore", false}});
    }
    uint32_t index = 0;
    if (auto refused = named_variable(body, index)) return *refused;
    if (restore) return commissioned("release --restore " + catalogue()[index].name, "released");
    const FramePtr latest = plc_.latest();
    // Read before the release is requested. It tells what the latest frame showed, and is false
    // when there is no frame yet; a variable that was not forced is no error.
    const bool was_forced = latest && latest->is_forced(index);
    plc_.request({Change::release(index, false)});
    return json_reply(200, json{{"released", catalogue()[index].name},
                                {"was_forced", was_forced},
                                {"restore", false}});
}

// A console line carried out as the console does it; its answer as
// {"answer": text} with `key` naming what it did, a refusal as {"error": text}.
ApiReply WebApi::commissioned(const std::string &line, const char *key) {
    // Three failures get three statuses: 400 when the line does not parse, 501 when this run gives
    // no answer to such actions, and 409 when the console's code refuses it in the present state.
    const Action action = parse_action(line, Place::Prompt);
    if (action.kind == ActionKind::Invalid) return refusal(400, action.text);
    const std::optional<std::string> answer = plc_.commission(action);
    if (!answer) return refusal(501, "this run cannot carry out '" + line + "'");
    // The console marks a refusal by its first seven characters, "error: ". They are cut off
    // because refusal() already puts the text under "error".
    if (answer->starts_with("error: ")) return refusal(409, answer->substr(7));
    return json_reply(200, json{{key, true}, {"answer", *answer}});
}

ApiReply WebApi::plc_state() const { return json_reply(200, json{{"running", plc_.running()}}); }

// {"running": false} stops the PLC in place (the final cycle saves),
// {"running": true} starts it again, as the console's plc stop / plc start.
ApiReply WebApi::plc(const std::string &text) {
    json body;
    if (auto refused = parse_body(text, body)) return *refused;
    const auto running = body.find("running");
    // The type is checked first, so that the comparison below can only see true or false; a string
    // "false" is refused and starts nothing.
    if (running == body.end() || !running->is_boolean())
        return refusal(400, "give the state as \"running\", e.g. {\"running\": false}");
    ApiReply reply = commissioned(*running == true ? "plc start" : "plc stop", "done");
    // Replaces the generic "done" with the state read after the command, so the reply has the same
    // "running" field as GET /api/plc. Refusals pass through unchanged.
    if (reply.status == 200) {
        json answer = json::parse(reply.body);
        answer.erase("done");
        answer["running"] = plc_.running();
        reply.body = dumped(answer);
    }
    return reply;
}

namespace {

// One word for the console's line: no blanks or control characters, no option.
bool plain_word(const std::string &word) {
    // The word is pasted into a console line, where a blank would split it and a leading "-" would
    // make it look like an option. "500ms" passes; "1s --vcd" does not.
    if (word.empty() || word.size() > 64 || word.starts_with("-")) return false;
    for (char c : word)
        if (static_cast<unsigned char>(c) <= ' ') return false;
    return true;
}

std::optional<std::string> text_field(const json &body, const char *name, const char *fallback) {
    const auto field = body.find(name);
    // A missing field gives the fallback, a field of the wrong type gives nothing. The caller can
    // so use a default for the one and refuse the other.
    if (field == body.end()) return std::string(fallback);
    if (!field->is_string()) return std::nullopt;
    return field->get<std::string>();
}

} // namespace

// {"condition": "rise STEP1", "pre": "500ms", "post": "500ms"}: the
// console's capture, its file named by the host (web-capture-N.vcd in the
// working directory), never by the request.
ApiReply WebApi::capture(const std::string &text) {
    json body;
    if (auto refused = parse_body(text, body)) return *refused;
    // The empty fallback makes a missing condition fail the check below, while missing times fall
    // back to one second each.
    const std::optional<std::string> condition = text_field(body, "condition", "");
    const std::optional<std::string> pre = text_field(body, "pre", "1s");
    const std::optional<std::string> post = text_field(body, "post", "1s");
    // The condition may hold several words, as in "rise STEP1", so plain_word() does not fit.
    // Blanks are allowed here, but other control characters are not, as the text becomes part of
    // one line.
    bool words = condition && !condition->empty() && condition->size() <= 200;
    if (words)
        for (char c : *condition)
            words = words && static_cast<unsigned char>(c) >= ' ';
    // A "--" inside the condition could be read as one more option of the capture line, such as a
    // second --vcd, and the file is to be named by the host alone.
    words = words && condition->find("--") == std::string::npos;
    if (!words)
        return refusal(400, "give the trigger as \"condition\", e.g. {\"condition\": \"rise "
                            "STEP1\", \"pre\": \"500ms\", \"post\": \"500ms\"}");
    if (!pre || !post || !plain_word(*pre) || !plain_word(*post))
        return refusal(400, "\"pre\" and \"post\" are times such as \"500ms\" or \"2s\"");
    // Held from choosing the number until the capture is listed; otherwise two requests could pick
    // the same id and with it the same file.
    std::lock_guard lock(captures_mutex_);
    // Counts on from the last entry and not from the list's size: old entries are erased, so with
    // ids 5 to 8 left the size would give 5 again, while this gives 9.
    const uint32_t id = captures_.empty() ? 1 : captures_.back().id + 1;
    const std::string file = "web-capture-" + std::to_string(id) + ".vcd";
    // Taken before the new capture is armed, because afterwards the PLC's facts may describe the
    // new one and the state of the previous one would be lost.
    const CaptureFacts before = plc_.capture();
    ApiReply reply = commissioned("capture " + *condition + " --pre " + *pre + " --post " + *post +
                                      " --vcd " + file,
                                  "armed");
    // A refused capture is not listed and uses up no number; the next request tries the same id
    // again.
    if (reply.status != 200) return reply;
    // Freezes the previous capture's state when it has none yet. If the PLC's facts named another
    // file, that capture had already been replaced and is marked "ended".
    if (!captures_.empty() && captures_.back().final_state.empty())
        captures_.back().final_state =
            before.file == captures_.back().file ? before.state : "ended";
    captures_.push_back({id, *condition, *pre, *post, file, {}});
    // One entry is added per call, so erasing one is enough to keep the limit. An erased capture
    // can no longer be fetched: capture_file() serves listed ones only.
    if (captures_.size() > kMaxWebCaptures) captures_.erase(captures_.begin());
    json answer = json::parse(reply.body);
    answer["id"] = id;
    answer["vcd"] = "/api/captures/" + std::to_string(id) + ".vcd";
    reply.body = dumped(answer);
    return reply;
}

namespace {

std::string capture_state(const WebCapture &capture, const CaptureFacts &now) {
    // A frozen state wins. Without one, the PLC's facts count only if they are about this
    // capture's file; a different file means another capture has taken its place.
    if (!capture.final_state.empty()) return capture.final_state;
    return now.file == capture.file ? now.state : "ended";
}

} // namespace

// Every capture asked over the web, newest last, with its state; a written
// one with the link to its VCD.
ApiReply WebApi::captures() const {
    const CaptureFacts now = plc_.capture();
    std::lock_guard lock(captures_mutex_);
    json list = json::array();
    for (const WebCapture &capture : captures_) {
        const std::string state = capture_state(capture, now);
        json item{{"id", capture.id},
                  {"condition", capture.condition},
                  {"pre", capture.pre},
                  {"post", capture.post},
                  {"state", state}};
        // The link appears only in the state in which capture_file() would serve the file; in any
        // other state that path answers 404.
        if (state == "written")
            item["vcd"] = "/api/captures/" + std::to_string(capture.id) + ".vcd";
        list.push_back(std::move(item));
    }
    return json_reply(200, json{{"captures", std::move(list)}});
}

// GET /api/history?names=A,B&seconds=S (names=all for every variable; S
// 1..600, 60 when not given): each variable's value at the window's start
// and its changes since, times in ms of the run as the event stream has them.
ApiReply WebApi::history(const ApiRequest &request) const {
    const auto names = request.query.find("names");
    if (names == request.query.end() || names->second.empty())
        return refusal(400, "give the variables as ?names=IN08,STEP1 (or names=all)");
    std::vector<uint32_t> indices;
    // The word "all" stands for the whole catalogue only when it is the entire text; in a list
    // such as "all,IN08" it is looked up as a name.
    if (names->second == "all") {
        for (const Variable &variable : catalogue())
            indices.push_back(variable.index);
    } else {
        // For "A,B" the first round takes A and goes on at 2; the second finds no comma, uses the
        // size 3 as the end, takes B and sets start to 4, which ends the loop. Empty names, as in
        // "A,,B", are skipped.
        for (size_t start = 0; start <= names->second.size();) {
            const size_t comma = std::min(names->second.find(',', start), names->second.size());
            const std::string name = names->second.substr(start, comma - start);
            start = comma + 1;
            if (name.empty()) continue;
            const std::optional<uint32_t> found = find_variable(name);
            // One unknown name refuses the whole request. The name is cut to 64 characters, so a
            // long query does not come back in full.
            if (!found) return refusal(400, unknown_variable_message(name.substr(0, 64)));
            indices.push_back(*found);
        }
    }
    int64_t seconds = 60;
    if (const auto given = request.query.find("seconds"); given != request.query.end()) {
        const std::string &text = given->second;
        const bool digits = !text.empty() && text.size() <= 4 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        // At most four digits reach std::stoll(), so it cannot throw. Anything else becomes 0,
        // which the range check below refuses, so bad text and numbers out of range share one
        // message.
        seconds = digits ? std::stoll(text) : 0;
        if (seconds < 1 || seconds > kHistorySeconds)
            return refusal(400, "?seconds= is 1.." + std::to_string(kHistorySeconds));
    }
    // Comes after the checks of the query, so a malformed request gets its 400 even where no
    // history is kept.
    if (!history_) return refusal(501, "this server keeps no history");
    const auto [kept_from, newest] = history_->span();
    // The window ends at the newest fill, not at the present moment. With the newest at 700 s and
    // 60 asked, it starts at 640 s; if the history is only kept from 660 s, it starts there.
    const int64_t from = std::max(kept_from, newest - seconds * 1000000000);
    json list = json::array();
    for (const auto &[index, series] : history_->series(indices, from)) {
        json changes = json::array();
        // Times become milliseconds with a fraction, so 1500000 ns is sent as 1.5 and changes
        // within one millisecond stay apart.
        for (const auto &[time_ns, number] : series.changes)
            changes.push_back(json::array({static_cast<double>(time_ns) / 1e6, number}));
        // "start" is null when no value is known at the window's start, which differs from a known
        // 0. The series come ordered by index, and a variable named twice appears once.
        list.push_back(json{{"index", index},
                            {"name", catalogue()[index].name},
                            {"start", series.known ? json(series.start) : json(nullptr)},
                            {"changes", std::move(changes)}});
    }
    return json_reply(200, json{{"from_ms", static_cast<double>(from) / 1e6},
                                {"to_ms", static_cast<double>(newest) / 1e6},
                                {"kept_from_ms", static_cast<double>(kept_from) / 1e6},
                                {"series", std::move(list)}});
}

// GET /api/captures/N.vcd: the file, once written.
ApiReply WebApi::capture_file(const std::string &path) const {
    // Relies on route_matches(): the path has this prefix, ends in ".vcd" and has at least one
    // character between. So "/api/captures/3.vcd" gives "3.vcd" and then "3", and the size minus 4
    // cannot wrap.
    const std::string name = path.substr(std::string_view("/api/captures/").size());
    const std::string number = name.substr(0, name.size() - 4);
    uint32_t id = 0;
    // Up to eight digits are accepted, at most 99999999, which fits 32 bits and keeps std::stoul()
    // from throwing.
    bool digits = !number.empty() && number.size() < 9;
    for (char c : number)
        digits = digits && c >= '0' && c <= '9';
    if (digits) id = static_cast<uint32_t>(std::stoul(number));
    const CaptureFacts now = plc_.capture();
    std::lock_guard lock(captures_mutex_);
    for (const WebCapture &capture : captures_) {
        // The number only selects an entry of the list. The file that is opened is the name stored
        // there, so no part of the request's path reaches the file system.
        if (!digits || capture.id != id) continue;
        const std::string state = capture_state(capture, now);
        if (state != "written")
            return refusal(404, std::string("capture ")
                                    .append(number)
                                    .append(" is ")
                                    .append(state)
                                    .append("; its VCD is not written"));
        std::string content, reason;
        // Asks for one byte more than the limit, so that a file that is too large shows as such in
        // the check below and is not sent cut off.
        if (!read_user_file(capture.file, kMaxCaptureBytes + 1, content, reason))
            return refusal(404, std::string("capture ")
                                    .append(number)
                                    .append(": ")
                                    .append(capture.file)
                                    .append(": ")
                                    .append(reason));
        if (content.size() > kMaxCaptureBytes)
            return refusal(413, "capture " + number + " is larger than " +
                                    std::to_string(kMaxCaptureBytes >> 20) + " MiB; take it from " +
                                    capture.file);
        return {200, "text/plain; charset=utf-8", std::move(content), {}};
    }
    return refusal(404, "no such capture: " + name.substr(0, 40));
}

// {"name": "IN09", "value": "TRUE"}: for one cycle, not forced.
ApiReply WebApi::write(const std::string &text) {
    Assignment a;
    if (auto refused = body_assignment(text, a)) return *refused;
    // Goes out as a write and not as a force, so the variable is not held afterwards. The "cycles"
    // in the reply is the length asked for, not a measurement.
    plc_.request({Change::write(a.index, a.value, Holder::web())});
    return json_reply(200, json{{"written", catalogue()[a.index].name},
                                {"value", format_value(a.value)},
                                {"cycles", 1}});
}

// {"name": "IN12", "ms": 100}: TRUE for that long, then back; over a running
// pulse it lengthens that one.
ApiReply WebApi::pulse(const std::string &text) {
    json body;
    uint32_t index = 0;
    if (auto refused = parse_body(text, body)) return *refused;
    if (auto refused = named_variable(body, index)) return *refused;
    const Variable &variable = catalogue()[index];
    // A pulse sets TRUE and then goes back, which has a meaning for a BOOL alone; the other types
    // are refused before the length is looked at.
    if (variable.type_code != kBoolCode)
        return refusal(400, "pulse " + variable.name + ": only a BOOL can be pulsed (" +
                                variable.name + " is " + type_name(variable.type_code) + ")");
    const auto ms = body.find("ms");
    // The type is checked before the comparisons, so these compare integers. A fraction such as
    // 100.5, a string, 0 and negative lengths are all refused.
    if (ms == body.end() || !ms->is_number_integer() || *ms < 1 || *ms > kMaxPulseMs)
        return refusal(400, "give the pulse's length as \"ms\", 1.." + std::to_string(kMaxPulseMs));
    plc_.request({Change::pulse(index, ms->get<int64_t>(), Holder::web())});
    return json_reply(200, json{{"pulsed", variable.name}, {"ms", *ms}});
}

// ---- The dispatcher ----------------------------------------------------------------

std::optional<ApiReply> WebApi::check_host(const ApiRequest &request) const {
    // With loopback_host_only switched off, any Host is accepted. Otherwise the name in the
    // request decides, not the address it came from: a page from elsewhere whose name resolves to
    // this machine still sends its own name.
    if (!settings_.loopback_host_only || loopback_host(request.host)) return std::nullopt;
    return refusal(403, "the monitor answers only requests addressed to this machine's "
                        "loopback address (Host: " +
                            request.host.substr(0, 64) + ")");
}

// Read-only first: there a token does not help.
std::optional<ApiReply> WebApi::check_write(const ApiRequest &request) const {
    if (settings_.read_only)
        return refusal(403, "the web monitor is read-only (--http-read-only): nothing was changed");
    // A missing token is 401 and a wrong one 403, so a client can tell "ask for the token" from
    // "this token is not right".
    if (!request.token)
        return refusal(401, std::string("send the token that korvel1-host printed at start in "
                                        "the header ") +
                                kTokenHeader + "; nothing was changed");
    if (!same_token(*request.token, settings_.token))
        return refusal(403, "wrong token; nothing was changed");
    return std::nullopt;
}

bool WebApi::is_stream(const ApiRequest &request) const {
    // Only an exact GET is a stream. Any other method on this path takes the ordinary way through
    // handle().
    return request.method == "GET" && request.path == kEventsPath;
}

std::optional<ApiReply> WebApi::check_stream(const ApiRequest &request) {
    // A stream request is counted here because it does not pass through handle(); sending one
    // request through both would count it twice.
    requests_.fetch_add(1, std::memory_order_relaxed);
    std::optional<ApiReply> refused = check_host(request);
    if (refused) refused_.fetch_add(1, std::memory_order_relaxed);
    return refused;
}

ApiReply WebApi::handle(const ApiRequest &request) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    ApiReply reply = route(request);
    // Refusals are told by the status alone, so an endpoint only has to answer 400 or above to be
    // counted.
    if (reply.status >= 400) refused_.fetch_add(1, std::memory_order_relaxed);
    return reply;
}

// Every route of the API: the method it takes, its path, and what answers
// it. A path that is neither here nor a page asset is 404; a method the
// path does not take is 405. HEAD is answered as GET.
std::span<const WebApi::Route> WebApi::routes() {
    // check_head() asks for the token on POST routes alone, so an endpoint that changes anything
    // must be entered as POST. A path with two methods has two entries, as /api/plc does. The last
    // field marks a path whose '*' stands for one segment.
    static constexpr Route kRoutes[] = {
        {"GET", "/api/variables", [](WebApi &api, const ApiRequest &) { return api.variables(); }},
        {"GET", "/api/values", [](WebApi &api, const ApiRequest &) { return api.values(); }},
        {"GET", "/api/stats", [](WebApi &api, const ApiRequest &) { return api.stats(); }},
        // The stream is the server's own (check_stream); a backend without one says so.
        {"GET", kEventsPath,
         [](WebApi &, const ApiRequest &) {
             return refusal(501, "this server has no event stream");
         }},
        {"POST", "/api/force", [](WebApi &api, const ApiRequest &r) { return api.force(r.body); }},
        {"POST", "/api/release",
         [](WebApi &api, const ApiRequest &r) { return api.release(r.body); }},
        {"POST", "/api/pulse", [](WebApi &api, const ApiRequest &r) { return api.pulse(r.body); }},
        {"POST", "/api/write", [](WebApi &api, const ApiRequest &r) { return api.write(r.body); }},
        {"GET", "/api/forces", [](WebApi &api, const ApiRequest &) { return api.forces(); }},
        {"GET", "/api/plc", [](WebApi &api, const ApiRequest &) { return api.plc_state(); }},
        {"POST", "/api/plc", [](WebApi &api, const ApiRequest &r) { return api.plc(r.body); }},
        {"POST", "/api/capture",
         [](WebApi &api, const ApiRequest &r) { return api.capture(r.body); }},
        {"GET", "/api/captures", [](WebApi &api, const ApiRequest &) { return api.captures(); }},
        {"GET", "/api/history", [](WebApi &api, const ApiRequest &r) { return api.history(r); }},
        {"GET", "/api/captures/*.vcd",
         [](WebApi &api, const ApiRequest &r) { return api.capture_file(r.path); }, true},
    };
    return kRoutes;
}

std::vector<std::pair<std::string, std::string>> WebApi::route_names() {
    std::vector<std::pair<std::string, std::string>> names;
    // A pattern is listed as it stands, with its '*', and a path with two methods appears twice.
    for (const Route &route : routes())
        names.emplace_back(route.method, route.path);
    return names;
}

bool WebApi::route_matches(const Route &route, const std::string &path) {
    if (!route.pattern) return path == route.path;
    const std::string_view pattern = route.path;
    const size_t star = pattern.find('*');
    const std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
    // Asks for at least one character in place of the '*', and keeps head and tail from
    // overlapping: "/api/captures/.vcd" has exactly the 14 and 4 characters of the two and is
    // refused.
    if (path.size() <= head.size() + tail.size()) return false;
    if (!path.starts_with(head) || !path.ends_with(tail)) return false;
    // The '*' may not span a slash, so "/api/captures/a/b.vcd" does not match.
    return path.find('/', head.size()) == std::string::npos;
}

// Everything that the request line and the headers decide, so that the
// body of a refused request is never read.
std::optional<ApiReply> WebApi::check_head(const ApiRequest &request) const {
    // The host comes first, so a request with a foreign Host learns nothing about paths, methods
    // or tokens.
    if (auto refused = check_host(request)) return refused;
    const bool reading = request.method == "GET" || request.method == "HEAD";
    // Page assets are looked up before the routes, in the same order as in route(), so both
    // functions agree on what a path means.
    if (find_asset(request.path) != nullptr) {
        if (!reading)
            return ApiReply{405, "application/json", dumped(json{{"error", "use GET"}}), "GET"};
        return std::nullopt;
    }
    std::string allow; // the methods the path takes
    for (const Route &route : routes()) {
        // The search goes on after a match with the wrong method. DELETE on /api/plc passes both
        // entries and collects "GET, POST"; a POST there notes GET first and then finds its own
        // entry.
        if (!route_matches(route, request.path)) continue;
        const std::string_view method = route.method;
        if (request.method == method || (reading && method == "GET")) {
            if (method == "POST") return check_write(request);
            return std::nullopt;
        }
        allow += (allow.empty() ? "" : ", ") + std::string(method);
    }
    // No collected method means that no route has this path: 404. Otherwise the path exists and
    // the 405 names the methods that it takes.
    if (allow.empty()) return refusal(404, "no such path: " + request.path.substr(0, 200));
    return ApiReply{405, "application/json", dumped(json{{"error", "use " + allow}}), allow};
}

std::optional<ApiReply> WebApi::check_before_body(const ApiRequest &request) {
    std::optional<ApiReply> refused = check_head(request);
    // Counts refusals only. A request that passes is counted by handle() later, so each one is
    // counted once if the caller stops after a refusal.
    if (refused) {
        requests_.fetch_add(1, std::memory_order_relaxed);
        refused_.fetch_add(1, std::memory_order_relaxed);
    }
    return refused;
}

ApiReply WebApi::refuse_body(int status) {
    // The body failed before handle() could be called, so the request and its refusal are both
    // counted here.
    requests_.fetch_add(1, std::memory_order_relaxed);
    refused_.fetch_add(1, std::memory_order_relaxed);
    if (status == 413)
        return refusal(413, "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    if (status == 415)
        return refusal(415, "a request's body may not be compressed (Content-Encoding); send it "
                            "as it is");
    return refusal(400, "the body ended before its announced end");
}

ApiReply WebApi::route(const ApiRequest &request) {
    // Checks the head again, even if check_before_body() already did, so that no caller can reach
    // an endpoint past the host and token checks.
    if (auto refused = check_head(request)) return *refused;
    if (const PageAsset *asset = find_asset(request.path))
        return {200,
                asset->content_type,
                std::string(reinterpret_cast<const char *>(asset->data), asset->size),
                {}};
    // The same matching rule as in check_head(); the two must change together, or a request let
    // through there would find no route here.
    const bool reading = request.method == "GET" || request.method == "HEAD";
    for (const Route &route : routes()) {
        const std::string_view method = route.method;
        if (route_matches(route, request.path) &&
            (request.method == method || (reading && method == "GET")))
            return route.answer(*this, request);
    }
    // check_head found a route for every request it let through.
    return refusal(404, "no such path: " + request.path.substr(0, 200));
}

ApiFigures WebApi::figures() const {
    // The values must follow the order of ApiFigures' fields. The three loads are separate, so
    // under load they may stem from slightly different moments; as plain counters they need no
    // stronger ordering.
    return {requests_.load(std::memory_order_relaxed), refused_.load(std::memory_order_relaxed),
            turned_away_.load(std::memory_order_relaxed)};
}

std::string error_body(const std::string &message) { return dumped(json{{"error", message}}); }

// ---- Tokens ------------------------------------------------------------------------

std::string make_token() {
    std::random_device source;
    std::string token;
    char digits[9];
    for (int n = 0; n < 4; ++n) {
        // Eight hex digits and the closing zero fill the nine characters. The padding keeps small
        // numbers at full width, 171 as "000000ab", so the token has 32 characters in all.
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(source()));
        token += digits;
    }
    return token;
}

bool read_token_file(const std::string &path, std::string &token, std::string &error) {
    std::string content, reason;
    if (!read_user_file(path, 4096, content, reason)) {
        error = "--http-token-file " + path + ": cannot be read: " + reason;
        return false;
    }
    // Trimmed before the checks, so that a line end after the token does not count as part of it.
    const std::string trimmed(trim(content));
    bool printable = !trimmed.empty();
    for (char c : trimmed)
        printable = printable && c > ' ' && c < 127;
    if (!printable || trimmed.size() < 16) {
        // The message names the file but not what was in it, so a mistyped token does not end up
        // in the output.
        error = "--http-token-file " + path +
                ": expected one token of at least 16 printable characters without blanks";
        return false;
    }
    // Written only on success; after a failure the caller's token is unchanged and error holds the
    // reason.
    token = trimmed;
    return true;
}

} // namespace korvel1::host

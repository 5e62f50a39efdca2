// The web monitor's routes without a socket, against a fake PLC that
// records what it was asked: what each endpoint answers, and that every
// refusal (token, read-only, name, value, size, Host) changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "values/catalogue.h"
#include "values/command_words.h"
#include "web/event_stream.h"
#include "web/value_history.h"
#include "web/web_api.h"

namespace {

using korvel1::host::Action;
using korvel1::host::ActionKind;
using korvel1::host::ApiReply;
using korvel1::host::ApiRequest;
using korvel1::host::ApiSettings;
using korvel1::host::CaptureFacts;
using korvel1::host::Change;
using korvel1::host::ChangeKind;
using korvel1::host::CycleFigures;
using korvel1::host::EventStream;
using korvel1::host::Frame;
using korvel1::host::FrameLayout;
using korvel1::host::FramePtr;
using korvel1::host::Holder;
using korvel1::host::RawValue;
using korvel1::host::WebApi;
using nlohmann::json;

// Has the form that make_token() gives, 32 lower-case hex digits. The wrong-token case below
// differs from it in the last digit alone, so a comparison that stops early would let that case
// through.
constexpr const char *kToken = "0123456789abcdef0123456789abcdef";

// Answers from public fields that a test sets, and records what it is given without acting on it.
// Writes arrive by two ways: request() takes value changes and returns nothing, while commission()
// takes console actions and returns their answer text. A check that nothing happened has to look
// at the list of the way concerned.
class FakePlc : public korvel1::host::WebPlc {
  public:
    FramePtr latest() const override { return frame; }
    uint64_t fills() const override {
        // The method is const, so the counter has to be mutable.
        ++fills_asked;
        // Follows the frame's own sequence, so putting in a frame with a higher sequence is enough
        // to look like a new fill; without a frame it is 0.
        return frame ? frame->sequence : 0;
    }
    // A fixed 1.5 s, which /api/stats must report as 1500 ms.
    int64_t elapsed_ns() const override { return 1500000000; }
    CycleFigures cycle_figures() const override { return figures; }
    void request(const std::vector<Change> &changes) override {
        // Appends, so a test can send several requests and then check their changes in the order
        // sent.
        requested.insert(requested.end(), changes.begin(), changes.end());
    }
    std::optional<std::string> commission(const Action &action) override {
        commissioned.push_back(action);
        // The same answer for whatever action comes. The tests use three kinds: plain text for
        // success, text beginning with "error: " for a refusal (409), and no value for a run that
        // cannot do it (501).
        return answer;
    }
    bool running() const override { return plc_running; }
    CaptureFacts capture() const override { return facts; }

    FramePtr frame;
    mutable int fills_asked = 0; // once for each body of /api/values made
    std::vector<Action> commissioned;
    std::optional<std::string> answer = "done";
    bool plc_running = true;
    CaptureFacts facts;
    CycleFigures figures;
    std::vector<Change> requested;
};

// IN08 forced TRUE by the web, OUTW0 = 1234, TON0.PT = 2 s.
FramePtr sample_frame() {
    auto layout = std::make_shared<FrameLayout>();
    const uint32_t in08 = *korvel1::host::find_variable("IN08");
    const uint32_t outw0 = *korvel1::host::find_variable("OUTW0");
    const uint32_t pt = *korvel1::host::find_variable("TON0.PT");
    // The values further down are matched to these indices by position, so both lists must keep
    // the same order and length.
    layout->indices = {in08, outw0, pt};
    // Who forces a variable is kept in the layout under the variable's index, not beside its value
    // in the frame.
    layout->forced_by[in08] = Holder::web();
    auto frame = std::make_shared<Frame>();
    // Sequence and tick differ on purpose of the checks: a body that mixed them up would show 42
    // fills or tick 41.
    frame->sequence = 41;
    frame->tick = 42;
    frame->time_ns = 820000000;
    frame->layout = layout;
    RawValue on{korvel1::host::kBoolCode, {}};
    on.bytes[0] = 1;
    RawValue word{korvel1::host::kWordCode, {}};
    // Low byte first: 1234 is 0x04D2, so the bytes are 0xD2 and 0x04.
    word.bytes[0] = 1234 & 0xFF;
    word.bytes[1] = 1234 >> 8;
    frame->values = {on, word, korvel1::host::time_from_ns(2000000000)};
    return frame;
}

class WebApiTest : public ::testing::Test {
  protected:
    // The defaults carry the right token and a loopback Host, so a test names just what it varies.
    // A token of std::nullopt means that the header is absent, which is not the same as an empty
    // one: the first is answered with 401, the second with 403.
    ApiReply ask(const std::string &method, const std::string &path, const std::string &body = {},
                 std::optional<std::string> token = kToken,
                 const std::string &host = "127.0.0.1:8080") {
        return api().handle(ApiRequest{method, path, std::move(token), host, body});
    }
    WebApi &api() {
        // Built at the first request, so a test can still change the settings before it. A test
        // that changes them after a request resets api_ first, and the next call builds a new
        // WebApi from them. Changes to plc need no reset.
        if (!api_) api_ = std::make_unique<WebApi>(settings, plc, events);
        return *api_;
    }
    // Throws when the body is not JSON, which fails the test. Use it for JSON replies; the page,
    // its scripts and a VCD are compared as plain text.
    static json body_of(const ApiReply &reply) { return json::parse(reply.body); }

    // A POST that must be refused with its status and a part of its error text.
    struct Refusal {
        const char *what;
        std::string path, body;
        std::optional<std::string> token;
        int status;
        std::string message;
    };
    // Checks the replies alone. That nothing was queued or commissioned is for the caller to check
    // afterwards, with both lists empty beforehand if the test has already sent writes that
    // succeeded.
    void expect_refused(const std::vector<Refusal> &refusals) {
        for (const Refusal &r : refusals) {
            SCOPED_TRACE(r.what);
            const ApiReply reply = ask("POST", r.path, r.body, r.token);
            EXPECT_EQ(reply.status, r.status);
            // A part of the message is enough, so the cases name the field, header or variable
            // that the text must mention and leave the rest of the wording free.
            EXPECT_NE(body_of(reply)["error"].get<std::string>().find(r.message), std::string::npos)
                << reply.body;
        }
    }

    // In order: the token, read-only off, and the check for loopback Host names on.
    ApiSettings settings{kToken, false, true};
    FakePlc plc;
    EventStream events;
    // Declared last, so it is destroyed first, while the plc and events it was built with still
    // exist.
    std::unique_ptr<WebApi> api_;
};

TEST_F(WebApiTest, VariablesListEveryIndexWithNameTypeAndRole) {
    const ApiReply reply = ask("GET", "/api/variables");
    ASSERT_EQ(reply.status, 200);
    const json list = body_of(reply);
    ASSERT_EQ(list.size(), korvel1::host::kVariableCount);
    // The position in the list is the variable's index, which the lookups by step1 and pt below
    // rely on. Comparing the whole object also fails on a key too many or too few.
    EXPECT_EQ(list[8], (json{{"index", 8}, {"name", "IN08"}, {"type", "BOOL"}, {"role", "input"}}));
    const uint32_t step1 = *korvel1::host::find_variable("STEP1");
    EXPECT_EQ(list[step1]["role"], "step latch");
    const uint32_t pt = *korvel1::host::find_variable("TON0.PT");
    EXPECT_EQ(list[pt]["role"], "block field");
    EXPECT_EQ(list[pt]["type"], "TIME");
}

TEST_F(WebApiTest, ValuesAnswerTheLatestFrameWithWhoHoldsWhat) {
    // No frame has been put in yet, so there are no values to answer with: the reply is 503, not
    // an empty list.
    EXPECT_EQ(ask("GET", "/api/values").status, 503);
    plc.frame = sample_frame();
    const ApiReply reply = ask("GET", "/api/values");
    ASSERT_EQ(reply.status, 200);
    const json body = body_of(reply);
    EXPECT_EQ(body["tick"], 42);
    EXPECT_EQ(body["time_ns"], 820000000);
    EXPECT_EQ(body["fills"], 41);
    ASSERT_EQ(body["values"].size(), 3u);
    EXPECT_EQ(body["values"][0]["name"], "IN08");
    EXPECT_EQ(body["values"][0]["value"], "TRUE");
    EXPECT_EQ(body["values"][0]["forced_by"], "web");
    EXPECT_EQ(body["values"][1]["number"], 1234);
    // A variable that nobody forces has no such key at all, so a reader must test for its
    // presence.
    EXPECT_FALSE(body["values"][1].contains("forced_by"));
    EXPECT_EQ(body["values"][2]["value"], "T#2s");
    // A TIME is given twice: as text for reading, and as a number in nanoseconds, so 2 s is
    // 2000000000.
    EXPECT_EQ(body["values"][2]["number"], 2000000000);
}

TEST_F(WebApiTest, TheValuesOfOneFillAreRenderedOnceForEveryRequest) {
    plc.frame = sample_frame();
    const std::string first = ask("GET", "/api/values").body;
    for (int n = 0; n < 20; ++n)
        EXPECT_EQ(ask("GET", "/api/values").body, first);
    // The first request and the 20 after it make 21, yet the fill number was asked for once, when
    // the body was made. The later ones got that body again.
    EXPECT_EQ(plc.fills_asked, 1);
    // A copy with the next sequence stands for a new fill and leaves the first frame as it was.
    // Both share one layout, since copying a frame copies the pointer to it.
    auto next = std::make_shared<Frame>(*plc.frame);
    next->sequence = 42;
    next->tick = 43;
    plc.frame = next;
    const ApiReply reply = ask("GET", "/api/values");
    EXPECT_EQ(body_of(reply)["tick"], 43) << "a new fill, a new body";
    EXPECT_EQ(plc.fills_asked, 2);
}

TEST_F(WebApiTest, StatsCarryTheCycleFiguresWhenTheLibraryHasThem) {
    // The figures are not marked as measured here, so the reply must hold the two counts and
    // nothing else. The comparison with the whole object would fail if periods or lateness
    // appeared as zeros.
    plc.figures.run = 37; // ticks advanced, from a library without statistics
    plc.figures.seen = 36;
    json cycles = body_of(ask("GET", "/api/stats"))["cycles"];
    EXPECT_EQ(cycles, (json{{"measured", false}, {"run", 37}, {"seen", 36}}));

    CycleFigures figures;
    // Each figure gets a number of its own, so two figures swapped in the reply cannot go
    // unnoticed.
    figures.measured = true;
    figures.run = 500;
    figures.seen = 497;
    figures.lost = 2;
    figures.armed_period_ns = 20000000;
    figures.period_min_ns = 19000000;
    figures.period_mean_ns = 20000100;
    figures.period_max_ns = 21500000;
    figures.jitter_max_ns = 1500000;
    figures.lateness_p50_ns = 60000;
    figures.lateness_p99_ns = 90000;
    figures.lateness_max_ns = 1400000;
    figures.work_min_ns = 8000;
    figures.work_mean_ns = 12000;
    figures.work_max_ns = 700000;
    plc.figures = figures;
    const json body = body_of(ask("GET", "/api/stats"));
    EXPECT_EQ(
        body["cycles"],
        (json{{"measured", true},
              {"run", 500},
              {"seen", 497},
              {"lost", 2},
              {"period_ns",
               {{"armed", 20000000}, {"min", 19000000}, {"mean", 20000100}, {"max", 21500000}}},
              {"jitter_max_ns", 1500000},
              {"lateness_ns", {{"p50", 60000}, {"p99", 90000}, {"max", 1400000}}},
              {"work_ns", {{"min", 8000}, {"mean", 12000}, {"max", 700000}}}}));
    // 1500000000 ns from the fake, divided by 1000000.
    EXPECT_EQ(body["host"]["uptime_ms"], 1500);
    // This is the second request to the same WebApi, so the count has reached two at least.
    EXPECT_GE(body["web"]["requests"], 2);
}

TEST_F(WebApiTest, ForceReleaseAndPulseQueueTheirChanges) {
    // The name is in lower case and still finds IN08, index 8. The three forces also give the
    // value in three JSON kinds, a string, a number and a boolean, and each is accepted.
    ASSERT_EQ(ask("POST", "/api/force", R"({"name":"in08","value":"TRUE"})").status, 200);
    ASSERT_EQ(ask("POST", "/api/force", R"({"name":"INW1","value":321})").status, 200);
    ASSERT_EQ(ask("POST", "/api/force", R"({"name":"IN09","value":true})").status, 200);
    ASSERT_EQ(ask("POST", "/api/release", R"({"name":"IN09"})").status, 200);
    ASSERT_EQ(ask("POST", "/api/release", R"({"all":true})").status, 200);
    ASSERT_EQ(ask("POST", "/api/pulse", R"({"name":"IN12","ms":100})").status, 200);
    // Six requests, one change each, in the order sent; the positions checked below depend on it.
    ASSERT_EQ(plc.requested.size(), 6u);
    EXPECT_EQ(plc.requested[0].kind, ChangeKind::Force);
    EXPECT_EQ(plc.requested[0].index, 8u);
    EXPECT_EQ(plc.requested[0].by, Holder::web());
    EXPECT_EQ(plc.requested[0].value,
              korvel1::host::parse_value(korvel1::host::kBoolCode, "TRUE").value);
    // The JSON number 321 must end as the same raw word as the text "321" read by parse_value(),
    // so a force by number and one by text cannot differ.
    EXPECT_EQ(plc.requested[1].value,
              korvel1::host::parse_value(korvel1::host::kWordCode, "321").value);
    EXPECT_EQ(plc.requested[2].index, 9u);
    EXPECT_EQ(plc.requested[3].kind, ChangeKind::Release);
    EXPECT_EQ(plc.requested[3].index, 9u);
    EXPECT_EQ(plc.requested[4].kind, ChangeKind::ReleaseAll);
    EXPECT_EQ(plc.requested[5].kind, ChangeKind::Pulse);
    EXPECT_EQ(plc.requested[5].index, 12u);
    // 100 ms times 1000000 is 100000000 ns.
    EXPECT_EQ(plc.requested[5].length_ns, 100000000);
    EXPECT_EQ(plc.requested[5].by, Holder::web());
    EXPECT_FALSE(plc.requested[5].from_ns) << "from the fill it goes in at";
}

// Each refused write: its status, a word of its message, and no change.
TEST_F(WebApiTest, RefusedWritesChangeNothing) {
    // Valid in itself, so the cases that use it can be refused for their token alone.
    const std::string good = R"({"name":"IN08","value":"TRUE"})";
    // An absent token is 401 and a wrong one 403, also when it is empty or a mere beginning of the
    // right one. Texts for bad names and values come from the functions that parse assignments, so
    // the web must word them the same way. The last body is padded with kMaxBodyBytes characters,
    // which the JSON around them takes over the limit.
    expect_refused({
        {"no token", "/api/force", good, std::nullopt, 401, "X-Korvel1-Token"},
        {"wrong token", "/api/force", good, "0123456789abcdef0123456789abcdee", 403, "wrong token"},
        {"short token", "/api/pulse", R"({"name":"IN12","ms":100})", "0123", 403, "wrong token"},
        {"empty token", "/api/release", R"({"all":true})", "", 403, "wrong token"},
        {"unknown name", "/api/force", R"({"name":"IN99","value":"TRUE"})", kToken, 400,
         korvel1::host::unknown_variable_message("IN99")},
        {"bad BOOL", "/api/force", R"({"name":"IN08","value":"maybe"})", kToken, 400,
         korvel1::host::parse_assignment("IN08=maybe").error},
        {"word too big", "/api/force", R"({"name":"INW0","value":70000})", kToken, 400,
         korvel1::host::parse_assignment("INW0=70000").error},
        {"bad TIME", "/api/force", R"({"name":"TON0.PT","value":"T#5x"})", kToken, 400,
         korvel1::host::parse_assignment("TON0.PT=T#5x").error},
        {"no value", "/api/force", R"({"name":"IN08"})", kToken, 400, "\"value\""},
        {"value of no kind", "/api/force", R"({"name":"IN08","value":[1]})", kToken, 400,
         "\"value\""},
        {"not JSON", "/api/force", "IN08=TRUE", kToken, 400, "JSON object"},
        {"JSON but no object", "/api/force", "[1,2]", kToken, 400, "JSON object"},
        {"no name", "/api/release", "{}", kToken, 400, "\"name\""},
        {"pulse of a word", "/api/pulse", R"({"name":"INW0","ms":100})", kToken, 400,
         "only a BOOL"},
        {"pulse too long", "/api/pulse", R"({"name":"IN12","ms":600000})", kToken, 400, "\"ms\""},
        {"pulse of no length", "/api/pulse", R"({"name":"IN12","ms":0})", kToken, 400, "\"ms\""},
        {"body too large", "/api/force",
         R"({"name":"IN08","value":"TRUE","pad":")" +
             std::string(korvel1::host::kMaxBodyBytes, 'x') + "\"}",
         kToken, 413, "larger than"},
    });
    // Nothing clears the list between the cases, so one check at the end covers them together.
    EXPECT_TRUE(plc.requested.empty());
}

TEST_F(WebApiTest, ReadOnlyRefusesEveryWriteEvenWithTheTokenAndStillAnswersReads) {
    // Set before the first request, so the WebApi is built with it and needs no reset.
    settings.read_only = true;
    for (const char *path :
         {"/api/force", "/api/release", "/api/pulse", "/api/write", "/api/plc", "/api/capture"}) {
        // One body with the fields of all six endpoints, so none of them can refuse it for a
        // missing field. The token is the right one too, which leaves read-only as the reason for
        // the 403.
        const ApiReply reply = ask("POST", path,
                                   R"({"name":"IN12","value":"TRUE","ms":5,"running":false,)"
                                   R"("condition":"rise STEP1","restore":true})");
        EXPECT_EQ(reply.status, 403) << path;
        EXPECT_NE(reply.body.find("read-only"), std::string::npos);
    }
    // Both lists count, because some of these paths queue a change and others commission an
    // action.
    EXPECT_TRUE(plc.requested.empty());
    EXPECT_TRUE(plc.commissioned.empty());
    EXPECT_EQ(ask("GET", "/api/variables").status, 200);
}

TEST_F(WebApiTest, UnknownPathsAre404AndWrongMethods405) {
    EXPECT_EQ(ask("GET", "/api/valuez").status, 404);
    EXPECT_EQ(ask("GET", "/etc/passwd").status, 404);
    EXPECT_EQ(ask("GET", "/../monitor.js").status, 404);
    EXPECT_EQ(ask("POST", "/api/nothing", "{}").status, 404);
    // Bytes that are no UTF-8 come back replaced in the message, not thrown over.
    const ApiReply odd = ask("GET", "/\xe8p\x03\xff");
    EXPECT_EQ(odd.status, 404);
    // Parsed with exceptions off, a body that is not JSON gives a discarded value, so the test
    // fails at this line instead of throwing.
    EXPECT_FALSE(json::parse(odd.body, nullptr, false).is_discarded());
    // The escape is decoded by the JSON parser into a valid letter outside ASCII. The request is
    // well formed, and it is the unknown name that makes it 400.
    const ApiReply odd_name = ask("POST", "/api/release", "{\"name\": \"IN\\u00e8\"}");
    EXPECT_EQ(odd_name.status, 400);
    const ApiReply get_force = ask("GET", "/api/force");
    // The path exists, so the answer is 405 and says which method to use; 404 is kept for paths
    // that are not served under any method.
    EXPECT_EQ(get_force.status, 405);
    EXPECT_EQ(get_force.allow, "POST");
    EXPECT_EQ(ask("POST", "/api/values", "{}").status, 405);
    EXPECT_EQ(ask("DELETE", "/").status, 405);
    EXPECT_EQ(ask("OPTIONS", "/api/force").status, 405);
    EXPECT_TRUE(plc.requested.empty());
}

// The table is the whole API: each of its routes answers its own method
// (the event stream is the server's, so the API alone says 501), a route
// asked with another method names the one it takes, and nothing else is served.
TEST_F(WebApiTest, EveryRouteOfTheTableAnswersItsMethodAndOnlyIt) {
    using Routes = std::vector<std::pair<std::string, std::string>>;
    const Routes expected{
        {"GET", "/api/variables"}, {"GET", "/api/values"},  {"GET", "/api/stats"},
        {"GET", "/api/events"},    {"POST", "/api/force"},  {"POST", "/api/release"},
        {"POST", "/api/pulse"},    {"POST", "/api/write"},  {"GET", "/api/forces"},
        {"GET", "/api/plc"},       {"POST", "/api/plc"},    {"POST", "/api/capture"},
        {"GET", "/api/captures"},  {"GET", "/api/history"}, {"GET", "/api/captures/*.vcd"}};
    // Compared as a list, so the order counts as well. A route added to the API has to be added
    // here, and if it takes a POST it also needs a body below and a new count at the end. ASSERT
    // stops the test, since the loop runs over this list.
    ASSERT_EQ(WebApi::route_names(), expected);
    // Without a frame /api/values would answer 503 instead of the 200 expected in the loop.
    plc.frame = sample_frame();
    const std::map<std::string, std::string> bodies{
        {"/api/force", R"({"name": "IN08", "value": true})"},
        {"/api/release", R"({"name": "IN08"})"},
        {"/api/pulse", R"({"name": "IN12", "ms": 100})"},
        {"/api/write", R"({"name": "INW1", "value": 5})"},
        {"/api/plc", R"({"running": false})"},
        {"/api/capture", R"({"condition": "rise STEP1"})"}};
    // The routes whose answer here is not 200. The pattern with its literal * is no capture's
    // name, so it is 404, and /api/history is asked without any names, so it is 400.
    const std::map<std::string, int> statuses{
        {"/api/events", 501}, {"/api/captures/*.vcd", 404}, {"/api/history", 400}};
    for (const auto &[method, path] : expected) {
        SCOPED_TRACE(std::string(method).append(" ").append(path));
        const auto body = bodies.find(path);
        const auto status = statuses.find(path);
        const ApiReply reply = ask(method, path, body == bodies.end() ? "" : body->second);
        EXPECT_EQ(reply.status, status == statuses.end() ? 200 : status->second) << reply.body;
        if (method == "GET") {
            // HEAD must give the status of GET on each GET route, including those that do not
            // answer 200.
            EXPECT_EQ(ask("HEAD", path).status, reply.status);
        }
        const std::string other_method = method == "GET" ? "POST" : "GET";
        if (std::count(expected.begin(), expected.end(), std::pair(other_method, path)))
            continue; // /api/plc: read with GET, changed with POST
        // Asked with the method that the path does not take. These requests must queue nothing
        // either, or the counts after the loop would be too high.
        const ApiReply other = ask(other_method, path, "{}");
        EXPECT_EQ(other.status, 405);
        EXPECT_EQ(other.allow, method);
        EXPECT_EQ(body_of(other)["error"], "use " + method);
    }
    const ApiReply put = ask("PUT", "/api/plc", "{}");
    EXPECT_EQ(put.status, 405);
    // A path with two routes lists both of its methods, while the paths in the loop above name
    // one.
    EXPECT_EQ(put.allow, "GET, POST");
    EXPECT_EQ(plc.requested.size(), 4u) << "force, release, pulse and write each queued one change";
    EXPECT_EQ(plc.commissioned.size(), 2u) << "plc and capture went to the console's code";
    const ApiReply unknown = ask("GET", "/api/nothing");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(body_of(unknown)["error"], "no such path: /api/nothing");
}

TEST_F(WebApiTest, ThePageAndItsScriptsAreServedFromThemselves) {
    const ApiReply page = ask("GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("monitor.js"), std::string::npos);
    // Nothing is taken from elsewhere: no address with a scheme in the page.
    EXPECT_EQ(page.body.find("http://"), std::string::npos);
    EXPECT_EQ(page.body.find("https://"), std::string::npos);
    const ApiReply script = ask("GET", "/monitor.js");
    ASSERT_EQ(script.status, 200);
    EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(ask("GET", "/trend.js").status, 200);
    EXPECT_EQ(ask("GET", "/monitor.css").status, 200);
}

TEST_F(WebApiTest, OnLoopbackOnlyLoopbackHostNamesAreAnswered) {
    for (const char *host :
         {"127.0.0.1:8080", "localhost:8080", "127.0.0.1", "[::1]:8080", "localhost"})
        EXPECT_EQ(ask("GET", "/api/variables", {}, kToken, host).status, 200) << host;
    // Near misses for the parser: a loopback name as the beginning of a longer one, text after the
    // closing bracket, a missing bracket, a port that is empty, not a number or above 65535, an
    // address part above 255, and the short form 127.1. An empty Host is refused as well.
    for (const char *host :
         {"evil.example:8080", "", "127.0.0.1.evil.example", "localhost.evil:80", "[::2]:8080",
          "[::1]evil.example", "127.0.0.1:80:evil", "127.0.0.1:", "127.0.0.1:8o", "127.1",
          "127.0.0.256", "127.0.0.1.", "localhost:99999", "[::1", "[::1]:", "127.0.0.1 :80"}) {
        EXPECT_EQ(ask("GET", "/api/variables", {}, kToken, host).status, 403) << host;
        // Complete and with the right token, so the Host alone is the reason for the 403.
        EXPECT_EQ(
            ask("POST", "/api/force", R"({"name":"IN08","value":"TRUE"})", kToken, host).status,
            403);
        // check_stream() returns a reply when the stream must not open and nothing when it may.
        // Neither call passes a token: with a loopback Host the stream is allowed without one.
        EXPECT_TRUE(api().check_stream({"GET", "/api/events", std::nullopt, host, {}}).has_value());
    }
    EXPECT_TRUE(plc.requested.empty());
    EXPECT_FALSE(api().check_stream({"GET", "/api/events", std::nullopt, "127.0.0.1:1", {}}));

    settings.loopback_host_only = false;
    // The old WebApi was built with the check on, so it is dropped, and the next ask() builds one
    // without it.
    api_.reset();
    EXPECT_EQ(ask("GET", "/api/variables", {}, kToken, "plc-box:8080").status, 200);
}

TEST(WebToken, FreshTokensAre32HexDigitsAndDiffer) {
    const std::string a = korvel1::host::make_token(), b = korvel1::host::make_token();
    EXPECT_EQ(a.size(), 32u);
    // Finding no character outside the set means that the token is made of lower-case hex digits
    // alone.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(WebToken, ATokenFileHoldsOneTokenOfSixteenOrMoreCharacters) {
    struct Case {
        // The first case has spaces before the token and a line end after it, and both are trimmed
        // off, which leaves 23 characters. The others fail for being too short, for spaces inside,
        // and for being empty.
        const char *content;
        bool ok;
    } cases[] = {{"  secret-token-0123456789\n", true},
                 {"short\n", false},
                 {"two words here 1234567890", false},
                 {"", false}};
    for (const Case &c : cases) {
        {
            // Binary mode writes the line end exactly as given on each platform, and "w" empties
            // what the case before left. The file is closed before it is read, since the text may
            // sit in the buffer until then.
            FILE *file = std::fopen("token.txt", "wb");
            ASSERT_NE(file, nullptr);
            std::fputs(c.content, file);
            std::fclose(file);
        }
        // New strings for each case, so a token or an error left by the one before cannot make a
        // check pass.
        std::string token, error;
        EXPECT_EQ(korvel1::host::read_token_file("token.txt", token, error), c.ok) << c.content;
        if (c.ok)
            EXPECT_EQ(token, "secret-token-0123456789");
        else
            EXPECT_NE(error.find("--http-token-file"), std::string::npos);
    }
    std::string token, error;
    // A file that cannot be opened counts as a failure too, so no file of this name may lie in the
    // working directory.
    EXPECT_FALSE(korvel1::host::read_token_file("missing.txt", token, error));
}

} // namespace

namespace {

class WebCommissionTest : public WebApiTest {};

TEST_F(WebCommissionTest, WriteAndReleaseWithRestoreGoWhereTheConsolesGo) {
    // A write without restore takes the way of a force, as a queued change. A release takes one of
    // two ways: plain, it is queued; with "restore" it becomes a console action, whose answer text
    // is passed back in the reply.
    ASSERT_EQ(ask("POST", "/api/write", R"({"name":"IN09","value":true})").status, 200);
    ASSERT_EQ(ask("POST", "/api/release", R"({"name":"all"})").status, 200);
    plc.answer = "released IN10, back to FALSE";
    const ApiReply one = ask("POST", "/api/release", R"({"name":"IN10","restore":true})");
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(body_of(one)["answer"], "released IN10, back to FALSE");
    // "name":"all" and "all":true mean the same, with restore and without it, so the two requests
    // here give two equal actions.
    ASSERT_EQ(ask("POST", "/api/release", R"({"name":"all","restore":true})").status, 200);
    ASSERT_EQ(ask("POST", "/api/release", R"({"all":true,"restore":true})").status, 200);
    ASSERT_EQ(plc.requested.size(), 2u);
    EXPECT_EQ(plc.requested[0].kind, ChangeKind::Write);
    EXPECT_EQ(plc.requested[0].index, 9u);
    EXPECT_EQ(plc.requested[0].by, Holder::web());
    EXPECT_EQ(plc.requested[1].kind, ChangeKind::ReleaseAll);
    ASSERT_EQ(plc.commissioned.size(), 3u);
    EXPECT_EQ(plc.commissioned[0].kind, ActionKind::ReleaseRestore);
    EXPECT_EQ(plc.commissioned[0].variables, std::vector<uint32_t>{10});
    EXPECT_EQ(plc.commissioned[1].kind, ActionKind::ReleaseAllRestore);
    EXPECT_EQ(plc.commissioned[2].kind, ActionKind::ReleaseAllRestore);

    // Emptied, so the checks after the refusals see what the refusals did and not the five
    // requests above.
    plc.commissioned.clear();
    plc.requested.clear();
    expect_refused({
        {"write without the token", "/api/write", R"({"name":"IN09","value":true})", std::nullopt,
         401, "X-Korvel1-Token"},
        {"write of a bad value", "/api/write", R"({"name":"IN09","value":"maybe"})", kToken, 400,
         "IN09"},
        {"write without a value", "/api/write", R"({"name":"IN09"})", kToken, 400, "\"value\""},
        {"restore of no kind", "/api/release", R"({"name":"IN09","restore":"yes"})", kToken, 400,
         "\"restore\""},
    });
    EXPECT_TRUE(plc.requested.empty());
    EXPECT_TRUE(plc.commissioned.empty());
    settings.read_only = true;
    // Needed for read_only to count, as requests have already been answered by a WebApi built
    // without it.
    api_.reset();
    EXPECT_EQ(ask("POST", "/api/write", R"({"name":"IN09","value":true})").status, 403);
}

class HoldingPlc : public FakePlc {
  public:
    // WebPlc has a holds() of its own, which FakePlc leaves as it is. This class replaces it so
    // that a test can fill in the holds.
    korvel1::host::ValueHolds holds() const override { return held; }
    korvel1::host::ValueHolds held;
};

TEST(WebForces, ForcesListEachHoldWithItsSourceAndSinceWhen) {
    HoldingPlc plc;
    korvel1::host::HoldEffect effect;
    RawValue on{korvel1::host::kBoolCode, {}};
    on.bytes[0] = 1;
    const RawValue off{korvel1::host::kBoolCode, {}};
    // The pair is the tick and the time in nanoseconds at which the hold began: tick 3 and
    // 60000000 ns, reported as 60 ms. The last argument is the value before the force, which the
    // reply gives as "before".
    plc.held.force(8, on, Holder::command_line(), effect, {3, 60000000}, off);
    plc.held.set(0, on, Holder::modbus(), effect, {50, 1000000000});
    EventStream events;
    // Read-only, and the request below brings no token: listing the holds is a read and needs
    // neither permission.
    WebApi api(ApiSettings{kToken, true, true}, plc, events);
    const ApiReply reply =
        api.handle(ApiRequest{"GET", "/api/forces", std::nullopt, "127.0.0.1", {}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json list = json::parse(reply.body)["forces"];
    ASSERT_EQ(list.size(), 2u);
    // IN08 has index 8 and IN00 index 0, so the list is not sorted by index.
    EXPECT_EQ(list[0]["name"], "IN08");
    EXPECT_EQ(list[0]["kind"], "forced");
    EXPECT_EQ(list[0]["value"], "TRUE");
    EXPECT_EQ(list[0]["by"], "command line");
    EXPECT_EQ(list[0]["since_ms"], 60);
    EXPECT_EQ(list[0]["since_tick"], 3);
    EXPECT_EQ(list[0]["before"], "FALSE");
    EXPECT_EQ(list[1]["name"], "IN00");
    EXPECT_EQ(list[1]["kind"], "set");
    EXPECT_EQ(list[1]["by"], "Modbus");
    EXPECT_FALSE(list[1].contains("before"));
}

// plc stop / plc start: the console's commands and answers; the state to read.
TEST_F(WebCommissionTest, PlcStopsAndStartsThroughTheConsolesCommands) {
    plc.answer = "plc: stopped after tick 7 (final cycle run, retained values saved)";
    // The fake does not act on a stop, so the test itself sets the state that the replies are to
    // report.
    plc.plc_running = false;
    const ApiReply stop = ask("POST", "/api/plc", R"({"running":false})");
    ASSERT_EQ(stop.status, 200) << stop.body;
    EXPECT_EQ(body_of(stop)["answer"], *plc.answer);
    EXPECT_EQ(body_of(stop)["running"], false);
    EXPECT_EQ(body_of(ask("GET", "/api/plc"))["running"], false);
    // The prefix "error: " makes the reply a 409 and is cut off, so the error field holds just the
    // rest of the text.
    plc.answer = "error: something the console refused";
    const ApiReply refused = ask("POST", "/api/plc", R"({"running":true})");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(body_of(refused)["error"], "something the console refused");
    // The refused start is recorded as well: it reached the console's side and was refused there,
    // unlike the cases below, which must not get that far.
    ASSERT_EQ(plc.commissioned.size(), 2u);
    EXPECT_EQ(plc.commissioned[0].kind, ActionKind::PlcStop);
    EXPECT_EQ(plc.commissioned[1].kind, ActionKind::PlcStart);

    plc.commissioned.clear();
    expect_refused(
        {{"no state", "/api/plc", "{}", kToken, 400, "\"running\""},
         {"state of no kind", "/api/plc", R"({"running":"no"})", kToken, 400, "\"running\""},
         {"without the token", "/api/plc", R"({"running":false})", std::nullopt, 401,
          "X-Korvel1-Token"}});
    EXPECT_TRUE(plc.commissioned.empty());
    plc.answer.reset(); // a run that cannot
    EXPECT_EQ(ask("POST", "/api/plc", R"({"running":false})").status, 501);
}

// A capture is the console's, in a file the host names; the list follows
// the run's capture and links the VCD once written.
TEST_F(WebCommissionTest, CapturesAreArmedListedAndDownloadedOnceWritten) {
    const ApiReply armed =
        ask("POST", "/api/capture", R"({"condition":"rise STEP1","pre":"500ms","post":"250ms"})");
    ASSERT_EQ(armed.status, 200) << armed.body;
    EXPECT_EQ(body_of(armed)["id"], 1);
    EXPECT_EQ(body_of(armed)["vcd"], "/api/captures/1.vcd");
    ASSERT_EQ(plc.commissioned.size(), 1u);
    // A reference into the vector. The next capture request may move its elements, so it must not
    // be used after that.
    const Action &capture = plc.commissioned[0];
    EXPECT_EQ(capture.kind, ActionKind::Capture);
    EXPECT_EQ(capture.capture.condition.indices(),
              std::vector<uint32_t>{*korvel1::host::find_variable("STEP1")});
    // The text "500ms" arrives as the number 500, and "250ms" as 250.
    EXPECT_EQ(capture.capture.pre_ms, 500);
    EXPECT_EQ(capture.capture.post_ms, 250);
    EXPECT_EQ(capture.capture.vcd_path, "web-capture-1.vcd");

    // No capture runs behind the fake, so the test sets the facts by hand, with the file name that
    // the first capture was given.
    plc.facts.file = "web-capture-1.vcd";
    plc.facts.state = "armed";
    json list = body_of(ask("GET", "/api/captures"))["captures"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["state"], "armed");
    EXPECT_EQ(list[0]["condition"], "rise STEP1");
    EXPECT_FALSE(list[0].contains("vcd"));
    // The id is already known, but the file can be had only once the state is "written".
    EXPECT_EQ(ask("GET", "/api/captures/1.vcd").status, 404);

    {
        // Written to the working directory under the name that the API chose, and in binary mode,
        // so the download can be compared byte for byte.
        FILE *file = std::fopen("web-capture-1.vcd", "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("$date x $end\n", file);
        std::fclose(file);
    }
    plc.facts.state = "written";
    list = body_of(ask("GET", "/api/captures"))["captures"];
    EXPECT_EQ(list[0]["vcd"], "/api/captures/1.vcd");
    const ApiReply vcd = ask("GET", "/api/captures/1.vcd");
    EXPECT_EQ(vcd.status, 200);
    EXPECT_EQ(vcd.body, "$date x $end\n");
    // The checks that follow need the recorded state and not the file.
    std::remove("web-capture-1.vcd");
    ASSERT_EQ(ask("POST", "/api/capture", R"({"condition":"fall STEP2"})").status, 200);
    list = body_of(ask("GET", "/api/captures"))["captures"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["state"], "written") << "kept as it was when the next one came";
    EXPECT_EQ(plc.commissioned[1].capture.vcd_path, "web-capture-2.vcd");
    // An id never given out, one that is no number, one with a further path part, and an empty
    // one: each is a 404, and none may lead to a file.
    for (const char *path : {"/api/captures/9.vcd", "/api/captures/x.vcd", "/api/captures/1/2.vcd",
                             "/api/captures/.vcd"})
        EXPECT_EQ(ask("GET", path).status, 404) << path;

    plc.commissioned.clear();
    // Options inside the condition or "pre" are refused under the name of that field, so a request
    // cannot bring in a file name of its own. A single word such as "soon" passes that check and
    // is then refused as a time, with a message about --pre.
    expect_refused({
        {"no condition", "/api/capture", "{}", kToken, 400, "\"condition\""},
        {"a file of its own", "/api/capture", R"({"condition":"rise STEP1 --vcd /tmp/x.vcd"})",
         kToken, 400, "\"condition\""},
        {"a pre with words", "/api/capture", R"({"condition":"rise STEP1","pre":"1s --vcd x"})",
         kToken, 400, "\"pre\""},
        {"bad pre", "/api/capture", R"({"condition":"rise STEP1","pre":"soon"})", kToken, 400,
         "--pre"},
        {"unknown variable", "/api/capture", R"({"condition":"rise NOPE"})", kToken, 400, "NOPE"},
    });
    EXPECT_TRUE(plc.commissioned.empty());
}

// The history of a run: each named variable's start and changes over the
// window asked; names and seconds refused with what they take.
TEST(WebHistory, HistoryAnswersTheNamedVariablesOverTheWindowAsked) {
    // Built without the fixture, because this WebApi also takes a history as its fourth argument.
    FakePlc plc;
    EventStream events;
    korvel1::host::ValueHistory history;
    auto layout = std::make_shared<FrameLayout>();
    const uint32_t in08 = *korvel1::host::find_variable("IN08");
    layout->indices = {in08};
    RawValue on{korvel1::host::kBoolCode, {}}, off{korvel1::host::kBoolCode, {}};
    on.bytes[0] = 1;
    for (int n = 0; n < 4; ++n) {
        Frame frame;
        frame.layout = layout;
        frame.time_ns = int64_t{n} * 30000000000; // 0, 30, 60, 90 s
        // Odd steps are TRUE: FALSE at 0 s, TRUE at 30 s, FALSE at 60 s and TRUE at 90 s. Each
        // frame after the first therefore adds one change.
        frame.values = {n % 2 ? on : off};
        history.add(frame);
    }
    WebApi api(ApiSettings{kToken, false, true}, plc, events, &history);
    const auto ask = [&api](std::map<std::string, std::string> query) {
        ApiRequest request{"GET", "/api/history", std::nullopt, "127.0.0.1", {}};
        // The query is held apart from the path, already split into names and values, so the tests
        // give it as a map.
        request.query = std::move(query);
        return api.handle(request);
    };
    const ApiReply reply = ask({{"names", "in08"}, {"seconds", "45"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json body = json::parse(reply.body);
    // The window ends at the newest change, 90 s, and reaches back the 45 s asked. At 45 s the
    // variable was TRUE, which gives the start, and the changes at 60 s and 90 s follow. The
    // change at 30 s lies before the window and is not listed.
    EXPECT_EQ(body["from_ms"], 45000.0);
    EXPECT_EQ(body["to_ms"], 90000.0);
    EXPECT_EQ(body["kept_from_ms"], 0.0);
    ASSERT_EQ(body["series"].size(), 1u);
    EXPECT_EQ(body["series"][0]["name"], "IN08");
    EXPECT_EQ(body["series"][0]["start"], 1) << "TRUE since 30 s";
    EXPECT_EQ(body["series"][0]["changes"], json::parse("[[60000.0, 0], [90000.0, 1]]"));
    const ApiReply all = ask({{"names", "all"}});
    ASSERT_EQ(all.status, 200);
    // "all" gives a series for variables that were never traced too, although the layout holds
    // IN08 alone.
    EXPECT_EQ(json::parse(all.body)["series"].size(), korvel1::host::kVariableCount);
    EXPECT_EQ(json::parse(all.body)["from_ms"], 30000.0) << "60 s when not asked";
    using Query = std::map<std::string, std::string>;
    // One unknown name refuses the whole request, even beside a good one. For the seconds, 0, 601
    // and -5 are out of range, while 45 was accepted above.
    const std::vector<std::pair<Query, std::string>> refusals{
        {{}, "?names="},
        {{{"names", "IN08,NOPE"}}, "NOPE"},
        {{{"names", "IN08"}, {"seconds", "0"}}, "?seconds="},
        {{{"names", "IN08"}, {"seconds", "601"}}, "?seconds="},
        {{{"names", "IN08"}, {"seconds", "-5"}}, "?seconds="}};
    for (const auto &[query, message] : refusals) {
        const ApiReply refused = ask(query);
        EXPECT_EQ(refused.status, 400) << message;
        EXPECT_NE(refused.body.find(message), std::string::npos) << refused.body;
    }
}

} // namespace

// korvel1-host's web routes with any request: method, path, token, Host
// header and body from the input, in read-write or read-only mode. Whatever
// the bytes: every reply has a known status and a JSON body for the API;
// only an answered write with the right token in read-write mode, from a
// loopback Host, queues changes or a pulse, and then only of variables of
// the catalogue.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "values/catalogue.h"
#include "web/event_stream.h"
#include "web/page_assets.h"
#include "web/value_history.h"
#include "web/web_api.h"

namespace korvel1::host {

// The host's build embeds the page; here a stand-in of one file.
std::span<const PageAsset> page_assets() {
    // The array also holds the terminating zero, so sizeof is 14 for these 13 characters and the
    // asset's size leaves that one out. Both arrays are static because the returned span only
    // points at them.
    static const unsigned char kPage[] = "<html></html>";
    static const PageAsset kAssets[] = {{"/", "text/html", kPage, sizeof kPage - 1}};
    return kAssets;
}

} // namespace korvel1::host

namespace {

namespace host = korvel1::host;

// Ends the process in every build, whereas assert would vanish under NDEBUG. The fuzzer takes the
// abort as a crash and keeps the input that led to it.
void require(bool condition) {
    if (!condition) std::abort();
}

const char *const kToken = "0123456789abcdef0123456789abcdef";

// Stands in for the PLC and checks each order as it arrives, so a bad one aborts inside
// api.handle, before any reply is looked at. With no frame from latest(), the routes have to
// answer without current values.
class RecordingPlc : public host::WebPlc {
  public:
    host::FramePtr latest() const override { return nullptr; }
    uint64_t fills() const override { return 0; }
    int64_t elapsed_ns() const override { return 0; }
    host::CycleFigures cycle_figures() const override { return {}; }
    void request(const std::vector<host::Change> &changes) override {
        for (const host::Change &change : changes) {
            require(change.index < host::kVariableCount);
            // The bounds are in nanoseconds: 1000000 is 1 ms, and kMaxPulseMs is scaled by the
            // same factor. Other kinds of change have no length to check.
            if (change.kind == host::ChangeKind::Pulse)
                require(change.length_ns >= 1000000 &&
                        change.length_ns <= host::kMaxPulseMs * 1000000);
        }
        // Adds the number of changes, not of calls, so a request with an empty list leaves the
        // count at 0.
        changes_ += changes.size();
    }
    // Only the console's commissioning commands, a capture only into a file
    // the host names.
    std::optional<std::string> commission(const host::Action &action) override {
        using Kind = host::ActionKind;
        require(action.kind == Kind::PlcStop || action.kind == Kind::PlcStart ||
                action.kind == Kind::ReleaseRestore || action.kind == Kind::ReleaseAllRestore ||
                action.kind == Kind::Capture);
        if (action.kind == Kind::Capture)
            require(action.capture.vcd_path.starts_with("web-capture-"));
        // Shares the counter with request(), so the single check at the end of the run covers both
        // ways of acting on the PLC.
        ++changes_;
        // One kind is refused and the others succeed, which takes the API through both outcomes.
        return (action.kind == Kind::PlcStart) ? "error: refused" : "done";
    }
    size_t changes_ = 0;
};

// Takes one byte for the length, then that many bytes. The remainder keeps the length within
// 0..longest: with longest 40, a byte of 100 gives 100 % 41 = 18.
std::string text(korvel1::fuzz::Input &input, size_t longest) {
    const std::vector<uint8_t> bytes = input.bytes(input.byte() % (longest + 1));
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// The order of the reads below is the format of the inputs. Moving one changes what every stored
// input means.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    korvel1::fuzz::Input input(data, size);
    // Bits 3 to 7 each switch one thing, while the method uses the whole byte. 0x74 is 116, and
    // 116 % 5 = 1 gives POST; its bits choose a listed path, the right token, the loopback Host
    // and read-write mode.
    const uint8_t choices = input.byte();
    static const char *const kMethods[] = {"GET", "POST", "HEAD", "PUT", "OPTIONS"};
    static const char *const kPaths[] = {"/api/force",
                                         "/api/release",
                                         "/api/pulse",
                                         "/api/values",
                                         "/api/variables",
                                         "/api/stats",
                                         "/api/events",
                                         "/",
                                         "/api/write",
                                         "/api/forces",
                                         "/api/plc",
                                         "/api/capture",
                                         "/api/captures",
                                         "/api/captures/1.vcd",
                                         "/api/captures/x.vcd",
                                         "/api/captures/1/.vcd",
                                         "/api/history"};
    host::ApiRequest request;
    // The three low bits switch nothing else, and their eight consecutive values cover all five
    // remainders, so each method can meet each setting of the upper bits.
    request.method = kMethods[choices % 5];
    // The 17 is the number of entries in kPaths and has to change with it.
    request.path = (choices & 0x08) ? text(input, 40) : kPaths[input.byte() % 17];
    // Three cases: no token at all, the right one, or text from the input.
    if (choices & 0x10) request.token = (choices & 0x20) ? kToken : text(input, 40);
    request.host = (choices & 0x40) ? "127.0.0.1:8080" : text(input, 30);
    const bool read_only = choices & 0x80;
    if (request.path == "/api/history") {
        request.query["names"] = text(input, 40);
        request.query["seconds"] = text(input, 6);
    }
    // Has to be the last read, since it uses up whatever is left.
    const std::vector<uint8_t> body = input.bytes(input.remaining());
    request.body.assign(body.begin(), body.end());

    // New for each input, so changes_ starts at 0 and counts this request alone.
    RecordingPlc plc;
    host::EventStream events;
    // A history of two fills of the first variables.
    static host::ValueHistory history;
    // The initialiser runs on the first call only. Later inputs find the same two fills, 20 ms
    // apart, with the first variable going from 0 to 1.
    static const bool filled = [] {
        auto layout = std::make_shared<host::FrameLayout>();
        layout->indices = {0, 1};
        for (int n = 0; n < 2; ++n) {
            host::Frame frame;
            frame.layout = layout;
            frame.time_ns = n * 20000000;
            frame.values.resize(2);
            frame.values[0].type_code = host::kBoolCode;
            frame.values[0].bytes[0] = static_cast<uint8_t>(n);
            frame.values[1].type_code = host::kBoolCode;
            history.add(frame);
        }
        return true;
    }();
    require(filled);
    host::WebApi api(host::ApiSettings{kToken, read_only, true}, plc, events, &history);
    const host::ApiReply reply = api.handle(request);
    static const int kStatuses[] = {200, 400, 401, 403, 404, 405, 409, 413, 501, 503};
    bool known = false;
    for (int status : kStatuses)
        known = known || reply.status == status;
    require(known);
    if (reply.content_type == "application/json") {
        // The last argument turns exceptions off; a body that is not JSON comes back as a
        // discarded value instead.
        const nlohmann::json parsed = nlohmann::json::parse(reply.body, nullptr, false);
        require(!parsed.is_discarded());
        // contains() is false for anything but an object, so an error reply must be an object with
        // this key.
        if (reply.status >= 400) require(parsed.contains("error"));
    }
    // The token is tested for presence before it is read. The check works one way: a request that
    // may write need not have changed anything.
    const bool may_write = !read_only && request.token && *request.token == kToken &&
                           request.method == "POST" && reply.status == 200;
    if (!may_write) require(plc.changes_ == 0);
    return 0;
}

/*
 * Decodes a scripted caption run, feeds its snapshots to the desktop model on time and collects
 * measurements for a JSON report. Input is checked completely before a benchmark exists, so the
 * replay relies on ordered frame times and bounded sizes. After start, step applies what is due
 * and sets one timer for the next frame, while the record calls append to lists that report later
 * reads. writeReport ends the replay for good; the model is held weakly throughout.
 */
#include "desktop/CaptionBenchmark.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "desktop/DesktopModelPort.hpp"
#include "Records/Json.hpp"
#include "Records/RecordCoding.hpp"

namespace TavikDesktop {

using TavikServices::JSON;

namespace {

// Never returns, which lets integer end on this call without a value to return.
[[noreturn]] void corrupt(const std::string& rule) { throw std::runtime_error("the input is corrupt: " + rule); }

// "duration_ms" → "durationMs"; a key without "_" stays as it is.
std::string camelCase(std::string_view key) {
    std::string out;
    // The flag outlasts repeated underscores, so "a__b" becomes "aB". A character other than a
    // lower-case letter is copied unchanged and still clears it: "at_1x" becomes "at1x".
    bool upper = false;
    for (char c : key) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out.push_back(upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
        upper = false;
    }
    return out;
}

// Renames the keys of this one level; nested values keep their own spelling. If an object holds
// both "at_ms" and "atMs", they collapse into one key and the one visited last wins.
JSON::Object camelKeys(const JSON& json, const char* record) {
    const auto* object = json.asObject();
    if (!object) corrupt(std::string(record) + " is not an object");
    JSON::Object out;
    for (const auto& [key, value] : *object) out[camelCase(key)] = value;
    return out;
}

// A null counts as absent, the same as a missing key. An unsigned value is converted only up to
// INT64_MAX, because a larger one would not fit the signed result.
std::optional<std::int64_t> integer(const JSON::Object& o, const char* name) {
    auto it = o.find(name);
    if (it == o.end() || it->second.isNull()) return std::nullopt;
    if (auto* u = it->second.asUint(); u && *u <= std::uint64_t(INT64_MAX)) return std::int64_t(*u);
    if (auto* i = it->second.asInt()) return *i;
    corrupt(std::string(name) + " is not an integer");
}

std::int64_t required(const JSON::Object& o, const char* name) {
    auto value = integer(o, name);
    if (!value) corrupt(std::string(name) + " is missing");
    return *value;
}

void writeNumbers(TavikServices::JsonWriter& w, const char* key, const auto& values) {
    w.key(key);
    w.beginArray();
    for (const auto& value : values) w.value(value);
    w.endArray();
}

} // namespace

// Reads the structure first and checks the ranges afterwards, so a wrong type is reported ahead of
// a wrong value. Unknown keys are ignored.
CaptionBenchmark::Input CaptionBenchmark::decodeInput(std::string_view text) {
    JSON json;
    try {
        json = JSON::parse(text);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("the input is not JSON: ") + error.what());
    }
    const auto o = camelKeys(json, "the input");
    Input input;
    input.durationMs = required(o, "durationMs");
    input.historyLimit = required(o, "historyLimit");
    if (auto it = o.find("scriptedActions"); it != o.end() && !it->second.isNull()) {
        if (!it->second.asBool()) corrupt("scripted_actions is not a Bool");
        input.scriptedActions = *it->second.asBool();
    }
    if (auto it = o.find("lingerSeconds"); it != o.end() && !it->second.isNull()) {
        const JSON& v = it->second;
        // The parser keeps fractions and integers as different kinds, so 5.0 and 5 arrive through
        // different accessors and each must be tried.
        if (auto* d = v.asDouble()) input.lingerSeconds = *d;
        else if (auto* u = v.asUint()) input.lingerSeconds = double(*u);
        else if (auto* i = v.asInt()) input.lingerSeconds = double(*i);
        else corrupt("linger_seconds is not a number");
    }
    if (auto it = o.find("appearance"); it != o.end() && !it->second.isNull()) {
        try {
            input.appearance = readCaptionAppearance(JSON::object(camelKeys(it->second, "appearance")));
        } catch (const TavikServices::JsonError& error) {
            corrupt(std::string("appearance: ") + error.what());
        }
    }
    auto frames = o.find("frames");
    if (frames == o.end() || !frames->second.asArray()) corrupt("frames is missing");
    for (const auto& element : *frames->second.asArray()) {
        const auto frame = camelKeys(element, "a frame");
        auto snapshot = frame.find("snapshot");
        if (snapshot == frame.end()) corrupt("a frame has no snapshot");
        Frame decoded;
        decoded.atMs = required(frame, "atMs");
        // The value is passed on as it was parsed: camelKeys renamed the frame's own keys, not
        // those inside the snapshot, which the record decoder reads itself.
        try {
            decoded.snapshot = TavikServices::decodeJson<TavikServices::EngineSnapshot>(snapshot->second);
        } catch (const std::exception& error) {
            corrupt(std::string("a frame's snapshot: ") + error.what());
        }
        input.frames.push_back(std::move(decoded));
    }

    if (input.durationMs < 1000 || input.durationMs > 300000) corrupt("duration_ms must be within 1000...300000");
    if (input.historyLimit < 1 || input.historyLimit > 200) corrupt("history_limit must be within 1...200");
    // The bounds hold for a stated value only. Without one, lingerSeconds() derives it from the
    // duration and may go beyond 30: 300000 ms gives 305 seconds.
    if (input.lingerSeconds && !(std::isfinite(*input.lingerSeconds) && *input.lingerSeconds >= 1 && *input.lingerSeconds <= 30))
        corrupt("linger_seconds must be within 1...30");
    if (input.frames.size() > 3000) corrupt("at most 3000 frames");
    // Equal times are allowed and keep their input order. step depends on this order, since it
    // looks at the next frame alone to decide whether to wait.
    std::int64_t previous = 0;
    for (const auto& frame : input.frames) {
        if (frame.atMs < 0 || frame.atMs > input.durationMs) corrupt("at_ms must be within 0...duration_ms");
        if (frame.atMs < previous) corrupt("at_ms must not go back");
        previous = frame.atMs;
    }
    return input;
}

CaptionBenchmark::Input CaptionBenchmark::readInput(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::string text;
    char buffer[1 << 16];
    // The last chunk is usually short, which makes read report failure although bytes have
    // arrived. The count test keeps that tail; the following read yields zero bytes and ends the
    // loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, std::size_t(in.gcount()));
        // Checked per chunk, so an oversized file is given up at most 64 KiB past the limit
        // instead of being loaded whole.
        if (text.size() > maxInputBytes) throw std::runtime_error(path.string() + " is too large (more than 33554432 bytes)");
    }
    // Reaching the end also sets the stream's fail state; bad singles out a real read error, which
    // would otherwise pass for a shorter file.
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return decodeInput(text);
}

std::shared_ptr<CaptionBenchmark> CaptionBenchmark::fromEnvironment(const std::map<std::string, std::string>& environment,
                                                                    std::shared_ptr<tavik::platform::MainExecutor> main,
                                                                    tavik::platform::ClockRef uptime) {
    auto variable = environment.find("TAVIK_CAPTION_BENCHMARK");
    if (variable == environment.end()) return nullptr;
    const std::filesystem::path path = variable->second;
    try {
        auto input = readInput(path);
        // Made absolute first: the parent of a bare "input.json" would be an empty path, and a
        // later change of the working directory would move the report.
        return std::make_shared<CaptionBenchmark>(std::move(input), std::filesystem::absolute(path).parent_path(), main, uptime);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Invalid caption benchmark: %s\n", error.what());
        std::fflush(stderr);
        std::abort();
    }
}

// The start time taken here is provisional; start replaces it. The timer runs on the same clock as
// now(), so due times can be handed to it directly.
CaptionBenchmark::CaptionBenchmark(Input input, std::filesystem::path directory,
                                   std::shared_ptr<tavik::platform::MainExecutor> main, tavik::platform::ClockRef uptime)
    : input_(std::move(input)), directory_(std::move(directory)), main_(main), uptime_(uptime), timer_(uptime, main),
      startedAt_(uptime->now().seconds()) {}

// Unless stated, five seconds more than the replay lasts: 60000 ms gives 65 seconds.
double CaptionBenchmark::lingerSeconds() const {
    return input_.lingerSeconds.value_or(double(input_.durationMs) / 1000 + 5);
}

// The flag is set before the model is called, so a nested call does nothing. The clock is read
// after the configuration, so time spent there does not make the first frames late.
void CaptionBenchmark::start(const std::shared_ptr<DesktopModelPort>& model) {
    if (started_) return;
    started_ = true;
    model->configureForBenchmark(input_.appearance, input_.historyLimit, lingerSeconds());
    model_ = model;
    startedAt_ = now();
    step();
}

void CaptionBenchmark::step() {
    auto model = model_.lock();
    if (!model || stopped_) return;
    // Every frame that is due, in input order, in this turn; a late frame is applied at once.
    while (next_ < input_.frames.size()) {
        // Due times count from the start, not from the previous frame, so delays do not add up.
        // With a start at 100 s, a frame at 1500 ms is due at 101.5 s.
        const double due = startedAt_ + double(input_.frames[next_].atMs) / 1000;
        if (due > now()) {
            // A pending timer must not keep the benchmark alive. This requires the object to be
            // owned by a shared_ptr, as fromEnvironment creates it.
            std::weak_ptr<CaptionBenchmark> weak = weak_from_this();
            timer_.reschedule(due, [weak] {
                if (auto benchmark = weak.lock()) benchmark->step();
            });
            return;
        }
        // The index moves on before the call is entered, so a step nested inside it would not
        // apply the same frame twice.
        model->applyEngineSnapshot(input_.frames[next_++].snapshot);
        // Applying a snapshot can run other code; if that wrote the report, no further frame may
        // follow.
        if (stopped_) return;
    }
}

void CaptionBenchmark::recordPublish(std::size_t payloadBytes, double startedAt) {
    // `startedAt` must come from now(), as both are seconds of one clock. Both lists grow
    // together, so equal positions describe the same publish.
    publishUS_.push_back((now() - startedAt) * 1'000'000);
    payloadBytes_.push_back(payloadBytes);
}

void CaptionBenchmark::recordPointer(PointerRecord record) {
    if (!recordsPointer()) return;
    pointerEvents_.emplace_back((now() - startedAt_) * 1000, std::move(record));
}

// The writer emits keys in the order of the calls, so a new key has to be inserted at its
// alphabetical place by hand.
std::string CaptionBenchmark::report(const std::optional<WindowState>& window) const {
    TavikServices::JsonWriter w;
    w.beginObject(); // keys in sorted order
    w.key("linger_seconds");
    w.value(lingerSeconds());
    w.key("note");
    w.value(std::string_view("Synthetic snapshots; no capture or inference"));
    writeNumbers(w, "payload_bytes", payloadBytes_);
    w.key("pointer_events");
    w.beginArray();
    for (const auto& [atMs, record] : pointerEvents_) {
        w.beginObject(); // keys in sorted order
        w.key("accepts_input");
        w.value(record.acceptsInput);
        w.key("app_active");
        w.value(record.appActive);
        w.key("at_ms");
        w.value(atMs);
        w.key("buttons");
        w.value(record.buttons);
        w.key("event");
        w.value(std::string_view(record.event));
        w.key("hovered");
        w.value(record.hovered);
        w.key("own_window");
        w.value(record.ownWindow);
        w.key("selection_id");
        w.value(record.selectionId);
        w.key("selection_phase");
        w.value(static_cast<std::uint64_t>(record.selectionPhase));
        w.key("x");
        w.value(record.x);
        w.key("y");
        w.value(record.y);
        w.endObject();
    }
    w.endArray();
    writeNumbers(w, "publish_including_app_decode_us", publishUS_);
    w.key("screen_max_fps");
    w.value(window ? window->screenMaxFps : std::int64_t(0));
    w.key("window_alpha");
    // Minus one marks the absence of a window, because zero is also the alpha of a fully
    // transparent one.
    if (window) w.value(window->alpha);
    else w.value(std::int64_t(-1));
    w.key("window_key");
    w.value(window && window->key);
    w.key("window_occlusion");
    w.value(window ? window->occlusion : std::int64_t(0));
    w.key("window_visible");
    w.value(window && window->visible);
    w.endObject();
    return std::move(w).text();
}

// Stops the replay before collecting, so no later frame is applied. The text goes to a temporary
// file in the same directory and is then renamed, so a reader finds either the earlier report or
// the complete new one, not a partial one. The process id keeps two processes from sharing a
// temporary file.
void CaptionBenchmark::writeReport(const std::optional<WindowState>& window) {
    stopped_ = true;
    timer_.cancel();
    try {
        const std::string text = report(window);
        const auto target = directory_ / "native.json";
        const auto temporary = directory_ / ("native.json." + std::to_string(::getpid()) + ".tmp");
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
            // Closed before the check, since buffered bytes may fail to reach the disk only at
            // this point.
            out.close();
            if (!out) {
                std::filesystem::remove(temporary);
                return;
            }
        }
        std::filesystem::rename(temporary, target);
    } catch (const std::exception&) {
        // No report; shut-down goes on.
    }
}

} // namespace TavikDesktop

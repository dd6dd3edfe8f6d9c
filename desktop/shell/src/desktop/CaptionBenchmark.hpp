#pragma once

// Replays scripted engine snapshots into the desktop model at fixed times, so that the normal
// publication sends them to the application; times every call of the application's message
// callback and writes the report "native.json" beside the input at shut-down. Switched on by
// TAVIK_CAPTION_BENCHMARK (the input's path). Main thread only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "captions/CaptionExpiryTimer.hpp"
#include "Records/EngineRecords.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"

namespace TavikDesktop {

class DesktopModelPort;

class CaptionBenchmark : public std::enable_shared_from_this<CaptionBenchmark> {
public:
    static constexpr std::uintmax_t maxInputBytes = 33554432;

    struct Frame {
        std::int64_t atMs = 0;
        TavikServices::EngineSnapshot snapshot;
    };
    struct Input {
        std::int64_t durationMs = 0;
        std::int64_t historyLimit = 0;
        std::vector<Frame> frames;
        std::optional<bool> scriptedActions;
        std::optional<double> lingerSeconds;
        std::optional<CaptionAppearance> appearance;
    };

    // The overlay window's state for the report; none without a window.
    struct WindowState {
        bool visible = false;
        double alpha = 0;
        std::int64_t occlusion = 0;
        bool key = false;
        std::int64_t screenMaxFps = 0;
    };

    // Throws std::runtime_error naming what is wrong with the file.
    static Input readInput(const std::filesystem::path& path);
    // Keys in snake case, or in camel case where the name has no "_".
    static Input decodeInput(std::string_view text);

    // Loads the input named by TAVIK_CAPTION_BENCHMARK in `environment`; none without it. A bad input
    // stops the process with "Invalid caption benchmark: " and the reason.
    static std::shared_ptr<CaptionBenchmark> fromEnvironment(const std::map<std::string, std::string>& environment,
                                                             std::shared_ptr<tavik::platform::MainExecutor> main,
                                                             tavik::platform::ClockRef uptime);

    CaptionBenchmark(Input input, std::filesystem::path directory, std::shared_ptr<tavik::platform::MainExecutor> main,
                     tavik::platform::ClockRef uptime);

    const Input& input() const { return input_; }
    double lingerSeconds() const;
    // Whether the harness scripts hover and the real pointer is ignored.
    bool scripted() const { return input_.scriptedActions.value_or(true); }
    bool forcedHover = false;

    // One pointer diagnostic: a cursor change ("cursor:" and the shape, or "cursor:released") or a
    // mouse event ("local:" or "global:" and the event type's number, the numbering of the
    // report's first platform: 1/2 left down/up, 3/4 right, 5 moved, 6/7 left/right dragged,
    // 25/26/27 other down/up/dragged).
    struct PointerRecord {
        std::string event;
        double x = 0, y = 0;           // the pointer in the overlay view, from its top-left corner
        std::int64_t buttons = 0;      // bit set: 1 left, 2 right, 4 other
        bool ownWindow = false;        // cursor records: the desktop shows its own cursor; mouse records: the overlay's event
        bool hovered = false;
        bool acceptsInput = false;
        std::uint64_t selectionId = 0;
        std::uint32_t selectionPhase = 0;
        bool appActive = false;
    };
    // Whether pointer diagnostics are recorded: only when the real pointer drives the overlay.
    bool recordsPointer() const { return !scripted(); }
    // Stamps the record with the time since the replay's start; nothing while scripted.
    void recordPointer(PointerRecord record);

    // Starts the replay once per process.
    void start(const std::shared_ptr<DesktopModelPort>& model);
    bool started() const { return started_; }
    double now() const { return uptime_->now().seconds(); }
    void recordPublish(std::size_t payloadBytes, double startedAt);
    // Stops the replay and writes the report; a failure writes nothing.
    void writeReport(const std::optional<WindowState>& window);
    // The report's text.
    std::string report(const std::optional<WindowState>& window) const;

    const std::vector<double>& publishMicroseconds() const { return publishUS_; }

private:
    void step();

    Input input_;
    std::filesystem::path directory_;
    std::shared_ptr<tavik::platform::MainExecutor> main_;
    tavik::platform::ClockRef uptime_;
    CaptionExpiryTimer timer_;
    std::weak_ptr<DesktopModelPort> model_;
    bool started_ = false;
    bool stopped_ = false;
    std::size_t next_ = 0;
    std::vector<double> publishUS_;
    std::vector<std::uint64_t> payloadBytes_;
    std::vector<std::pair<double, PointerRecord>> pointerEvents_; // with milliseconds since the start
    double startedAt_ = 0;
};

} // namespace TavikDesktop

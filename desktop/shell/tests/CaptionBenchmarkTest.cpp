/*
 * Exercises the caption benchmark from its JSON input to its written report. The first tests
 * decode inputs and pin the limits; the replay fixture then joins a benchmark, a desktop and a
 * fake model, so that the snapshots the model gets and the messages sent to the application can be
 * read back. Time comes from a virtual clock and work runs on a manual main loop, so nothing
 * happens until a test moves the clock and drains the loop. The report is read from native.json
 * after the desktop shuts down.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/CaptionBenchmark.hpp"
#include "desktop/Desktop.hpp"
#include "FakeDesktopModel.hpp"
#include "test_support/QtApplication.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikDesktop;

namespace {

// The members are spliced in just before "frames", so a non-empty text must end with its own
// comma. The fixed values are valid ones, which leaves the added part as the only possible cause
// of a refusal.
std::string input(const std::string& members, const std::string& frames = "[]") {
    return R"({"duration_ms":60000,"history_limit":200,)" + members + R"("frames":)" + frames + "}";
}

std::string frame(int atMs, int version) {
    return R"({"at_ms":)" + std::to_string(atMs) + R"(,"snapshot":{"version":)" + std::to_string(version) +
           R"(,"sources":[],"captions":[]}})";
}

TEST(CaptionBenchmarkInputTest, EveryBrokenRuleIsRefused) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Numeric cases sit just outside a limit: 999 and 300001 ms for the duration, 0 and 201 for
    // the history. The late frame is at 60001 ms because input() sets a duration of 60000. The
    // frames at 500 and 499 both lie within that duration, so only their order is wrong.
    const Case cases[] = {
        {"duration 999", R"({"duration_ms":999,"history_limit":1,"frames":[]})"},
        {"duration 300001", R"({"duration_ms":300001,"history_limit":1,"frames":[]})"},
        {"history 0", R"({"duration_ms":1000,"history_limit":0,"frames":[]})"},
        {"history 201", R"({"duration_ms":1000,"history_limit":201,"frames":[]})"},
        {"linger 0.5", input(R"("linger_seconds":0.5,)")},
        {"linger 31", input(R"("linger_seconds":31,)")},
        {"frame at -1", input("", "[" + frame(-1, 1) + "]")},
        {"frame after the duration", input("", "[" + frame(60001, 1) + "]")},
        {"frame before its predecessor", input("", "[" + frame(500, 1) + "," + frame(499, 2) + "]")},
        {"no frames", R"({"duration_ms":1000,"history_limit":1})"},
        {"not JSON", "{"},
        {"a frame without a snapshot", input("", R"([{"at_ms":0}])")},
    };
    for (const auto& c : cases) {
        // All cases share one expectation line, so the trace is what tells a failing case apart.
        SCOPED_TRACE(c.name);
        EXPECT_THROW(CaptionBenchmark::decodeInput(c.text), std::runtime_error);
    }

    // The times 0 to 3000 ms rise and stay inside the 60000 ms duration, so the number of frames
    // is the only thing left to refuse.
    std::string many = "[";
    for (int i = 0; i < 3001; ++i) many += (i ? "," : "") + frame(i, i + 1);
    EXPECT_THROW(CaptionBenchmark::decodeInput(input("", many + "]")), std::runtime_error);
}

TEST(CaptionBenchmarkInputTest, KeysMayBeSnakeOrCamelCaseAndTheLingerDefaultsToTheDurationPlusFive) {
    // Two frames at time 0 are accepted: the order rule refuses a step back, not equal times.
    const auto snake = CaptionBenchmark::decodeInput(
        input(R"("scripted_actions":false,"appearance":{"original_font_size":24,"line_spacing":"compact"},)",
              "[" + frame(0, 1) + "," + frame(0, 2) + "]"));
    EXPECT_EQ(snake.frames.size(), 2u);
    EXPECT_EQ(snake.scriptedActions, false);
    // An assertion that ends the test here, since the next lines dereference the appearance.
    ASSERT_TRUE(snake.appearance);
    EXPECT_EQ(snake.appearance->originalFontSize, 24);
    EXPECT_EQ(snake.appearance->lineSpacing, "compact");

    const auto camel = CaptionBenchmark::decodeInput(R"({"durationMs":60000,"historyLimit":3,"frames":[]})");
    EXPECT_EQ(camel.historyLimit, 3);
    auto main = std::make_shared<tavik::platform::ManualMainLoop>();
    CaptionBenchmark benchmark(camel, ".", main, std::make_shared<tavik::platform::VirtualClock>());
    // The input names no linger, so it follows from the duration: 60000 ms are 60 seconds, plus 5
    // gives 65.
    EXPECT_EQ(benchmark.lingerSeconds(), 65);
}

TEST(CaptionBenchmarkInputTest, AnInputOfExactly32MiBIsReadAndOneByteMoreIsTooLarge) {
    const tavik::test_support::TemporaryFolder folder("tavik-benchmark-size");
    const auto path = folder / "input.json";
    const std::string body = R"({"duration_ms":1000,"history_limit":1,"frames":[]})";
    {
        // JSON allows white space after the value, so padding with spaces reaches the exact size
        // and keeps the text valid. The block closes the stream, which flushes the file before it
        // is read.
        std::ofstream out(path, std::ios::binary);
        out << body << std::string(CaptionBenchmark::maxInputBytes - body.size(), ' ');
    }
    EXPECT_NO_THROW(CaptionBenchmark::readInput(path));
    {
        // Appending keeps the first content, so the file is now one byte over the limit.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << ' ';
    }
    // Caught by hand because the message is checked as well as the type; the added failure reports
    // a call that does not throw.
    try {
        CaptionBenchmark::readInput(path);
        ADD_FAILURE() << "an oversized input was read";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("too large"), std::string::npos) << error.what();
    }
}

TEST(CaptionBenchmarkDeathTest, AnInvalidInputStopsTheProcessWithItsReason) {
    auto main = std::make_shared<tavik::platform::ManualMainLoop>();
    auto clock = std::make_shared<tavik::platform::VirtualClock>();
    // Without the variable there is no benchmark, and that is not an error.
    EXPECT_FALSE(CaptionBenchmark::fromEnvironment({}, main, clock));
    // The statement runs in a child process, so its exit does not end the test run. The expected
    // text is matched as a pattern against what the child writes to standard error.
    EXPECT_DEATH(CaptionBenchmark::fromEnvironment({{"TAVIK_CAPTION_BENCHMARK", "/nonexistent/input.json"}}, main, clock),
                 "Invalid caption benchmark: cannot read /nonexistent/input.json");
}

class CaptionBenchmarkReplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tavik::test_support::ensureQtApplication(); }
    void SetUp() override {
        // Offsets in milliseconds from the start of the replay: one frame at once, two sharing
        // 500, one at 1000.
        auto decoded = CaptionBenchmark::decodeInput(
            input("", "[" + frame(0, 1) + "," + frame(500, 2) + "," + frame(500, 3) + "," + frame(1000, 4) + "]"));
        benchmark = std::make_shared<CaptionBenchmark>(decoded, directory, main, clock);
        desktop = std::make_shared<Desktop>(model, main, std::make_shared<tavik::platform::MemorySettingsStore>(), clock);
        // The benchmark is set before bootstrap, and the message list is emptied before it too, so
        // whatever bootstrap publishes is counted by the tests.
        desktop->setBenchmark(benchmark);
        messages.clear();
        desktop->bootstrap(receive, nullptr);
    }

    // Takes a time on the clock's own scale, not an offset from the replay's start. Moving the
    // clock alone is not enough: the loop has to be drained for due work to run.
    void at(double seconds) {
        clock->advanceTo(tavik::platform::Instant::fromSeconds(seconds));
        main->runUntilIdle();
    }
    std::vector<std::uint64_t> applied() const {
        std::vector<std::uint64_t> versions;
        for (const auto& snapshot : model->applied) versions.push_back(snapshot.version);
        return versions;
    }

    static std::int32_t receive(const std::uint8_t* json, std::intptr_t length) {
        messages.push_back(nlohmann::json::parse(json, json + length));
        return 1;
    }
    // Static because the desktop takes a plain function that cannot carry the fixture. It
    // therefore outlives each test, and SetUp empties it.
    static inline std::vector<nlohmann::json> messages;

    // Declared before the directory, which is initialised from it; being first, it is also
    // destroyed last, after the benchmark and the desktop that use the path.
    tavik::test_support::TemporaryFolder folder{"tavik-benchmark"};
    std::filesystem::path directory = folder.path();
    std::shared_ptr<FakeDesktopModel> model = std::make_shared<FakeDesktopModel>();
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    std::shared_ptr<CaptionBenchmark> benchmark;
    std::shared_ptr<Desktop> desktop;
};

TEST_F(CaptionBenchmarkReplayTest, FramesAreAppliedWhenDueAndTheReplayRunsOnce) {
    // Starting at 2 rather than 0 shows that frame times count from the start of the replay: the
    // offset of 500 ms falls due at 2.5 and that of 1000 ms at 3.
    at(2);
    desktop->benchmarkStart();
    EXPECT_EQ(model->generation_, 1u);
    EXPECT_EQ(model->preferences_.appearance.lingerSeconds, 65);
    EXPECT_EQ(model->preferences_.appearance.historyLimit, 200);
    // The frame at offset 0 is applied within benchmarkStart itself; the loop has not run since.
    EXPECT_EQ(applied(), (std::vector<std::uint64_t>{1}));
    at(2.499);
    EXPECT_EQ(applied().size(), 1u);
    at(2.5);
    EXPECT_EQ(applied(), (std::vector<std::uint64_t>{1, 2, 3})) << "equal times, one turn, input order";
    at(3);
    EXPECT_EQ(applied(), (std::vector<std::uint64_t>{1, 2, 3, 4}));

    // A second start would have replayed all four frames again by 10 seconds, so an unchanged
    // count shows that it was ignored.
    desktop->benchmarkStart();
    at(10);
    EXPECT_EQ(applied().size(), 4u);
}

TEST_F(CaptionBenchmarkReplayTest, ShutDownStopsTheReplayAndWritesTheReport) {
    desktop->benchmarkStart();
    // By 0.6 seconds the frames at 0 and both at 500 ms are applied, and the one at 1000 ms is
    // still waiting.
    at(0.6);
    // Counted before the shut-down, because the report's samples cover the messages up to that
    // point.
    const auto published = messages.size();
    desktop->shutdown();
    at(5);
    EXPECT_EQ(applied().size(), 3u) << "the frame after the shut-down is not applied";

    std::ifstream in(directory / "native.json");
    ASSERT_TRUE(in);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto report = nlohmann::json::parse(text);
    // "Synthetic" has nine letters, so the first space of the text must come directly after that
    // word.
    EXPECT_EQ(text.find(' '), text.find("Synthetic") + 9) << "no white space but in the note";
    EXPECT_EQ(report["publish_including_app_decode_us"].size(), published) << "one sample per message before the report";
    EXPECT_EQ(report["payload_bytes"].size(), published);
    EXPECT_EQ(report["pointer_events"], nlohmann::json::array());
    EXPECT_EQ(report["linger_seconds"], 65);
    // Without a window.
    EXPECT_EQ(report["window_visible"], false);
    EXPECT_EQ(report["window_alpha"], -1);
    EXPECT_EQ(report["window_occlusion"], 0);
    EXPECT_EQ(report["window_key"], false);
    EXPECT_EQ(report["screen_max_fps"], 0);
    EXPECT_EQ(text.substr(0, 18), R"({"linger_seconds":)") << "sorted keys";
}

TEST_F(CaptionBenchmarkReplayTest, TheScriptedHoverExpandsTheOverlayAndAnEmptyFrameLeavesItsPlace) {
    QWindow window;
    window.resize(300, 80);
    desktop->attach(&window);
    desktop->benchmarkVisibility(true);
    const auto frame = desktop->overlay()->frame();
    // Dropping earlier messages makes sure that the hover state read below was published because
    // of benchmarkFrame.
    messages.clear();
    desktop->benchmarkFrame(5, 5, 0, 50, true);
    EXPECT_EQ(desktop->overlay()->frame(), frame);
    // Stops the test here, as back() on an empty list is undefined.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["hovered"], true);
    desktop->benchmarkFrame(5, 5, 0, 50, false);
    EXPECT_EQ(messages.back()["hovered"], false);
}

TEST(CaptionBenchmarkPointerTest, OnlyARealPointerRunRecordsCursorAndMouseEvents) {
    tavik::test_support::ensureQtApplication();
    const tavik::test_support::TemporaryFolder folder("tavik-pointer");
    const auto directory = folder / "run";
    // Both passes make the same pointer moves and differ only in the input, so a difference in the
    // report comes from the scripted setting.
    for (const bool scripted : {true, false}) {
        SCOPED_TRACE(scripted);
        std::filesystem::create_directories(directory);
        auto main = std::make_shared<tavik::platform::ManualMainLoop>();
        auto clock = std::make_shared<tavik::platform::VirtualClock>();
        auto model = std::make_shared<FakeDesktopModel>();
        // The scripted pass leaves the member out, so it also covers the default.
        auto benchmark = std::make_shared<CaptionBenchmark>(
            CaptionBenchmark::decodeInput(input(scripted ? "" : R"("scripted_actions":false,)")), directory, main, clock);
        auto desktop = std::make_shared<Desktop>(model, main, std::make_shared<tavik::platform::MemorySettingsStore>(), clock);
        desktop->setBenchmark(benchmark);
        // A fixed answer keeps the real keyboard's state out of the result.
        desktop->pointer().setAltProbe([] { return false; });
        QWindow window;
        window.resize(300, 80);
        desktop->attach(&window);
        desktop->bootstrap([](const std::uint8_t*, std::intptr_t) { return std::int32_t(1); }, nullptr);
        desktop->benchmarkVisibility(true);
        // This is where the 250 ms expected in the first event comes from.
        clock->advanceTo(tavik::platform::Instant::fromSeconds(0.25));
        // Over caption text, then a click of the left button.
        const float text[4] = {10, 10, 100, 30};
        // The point (20, 20) lies inside the text rectangle given to hitRegions; setPos wants
        // screen coordinates, hence the mapping.
        QCursor::setPos(window.mapToGlobal(QPoint(20, 20)));
        desktop->hitRegions(text, 1, text, 1, desktop->currentRevision());
        desktop->pointer().localPointerEvent(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, QPointF(20, 20), QPointF());
        // On release no button is held any more, so the held buttons are empty while the changed
        // button is still the left one.
        desktop->pointer().localPointerEvent(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, QPointF(20, 20), QPointF());
        // Writes the report, so it must come before native.json is opened.
        desktop->shutdown();
        std::ifstream in(directory / "native.json");
        const auto events = nlohmann::json::parse(in)["pointer_events"];
        if (scripted) {
            EXPECT_EQ(events, nlohmann::json::array());
        } else {
            std::vector<std::string> names;
            for (const auto& event : events) names.push_back(event["event"]);
            // The cursor entry comes first, then one entry each for the press and the release.
            EXPECT_EQ(names, (std::vector<std::string>{"cursor:text", "local:1", "local:2"}));
            ASSERT_FALSE(events.empty());
            const auto& first = events.front();
            EXPECT_EQ(first["at_ms"], 250);
            EXPECT_EQ(first["x"], 20);
            EXPECT_EQ(first["own_window"], true);
            EXPECT_EQ(first["hovered"], true);
            EXPECT_EQ(first["accepts_input"], true);
            // Pins the number of members, so adding or dropping one in an event fails here.
            EXPECT_EQ(first.size(), 11u);
        }
        // The next pass starts with an empty directory and cannot read this pass's report by
        // mistake.
        std::filesystem::remove_all(directory);
    }
}

} // namespace

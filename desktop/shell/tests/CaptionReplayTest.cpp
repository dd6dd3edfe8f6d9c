/*
 * Checks that replaying recorded caption input prints the same messages as a live desktop
 * publishes. Each Step holds one event in two forms, a line of input text and a call on the
 * desktop model; replay() feeds the text to CaptionReplay, while published() makes the calls on a
 * virtual clock and a manual main loop. The two message lists are then compared. Further tests
 * cover errors with their line numbers, the choice of interface language, and stored preferences
 * that can be read only in part.
 */
#include "desktop/CaptionReplay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

#include "CaptionTestSupport.hpp"
#include "DesktopModelTestSupport.hpp"
#include "desktop/Desktop.hpp"
#include "desktop/DesktopModelAdapter.hpp"
#include "preferences/AppPreferences.hpp"
#include "Records/RecordCoding.hpp"

using namespace TavikDesktop;
using CaptionTest::caption;
using CaptionTest::translated;
using TavikServices::Caption;
using TavikServices::EngineSnapshot;

namespace {

struct Replayed {
    std::vector<std::string> messages;
    std::vector<std::string> diagnostics;
};

// No stored text stands for a first run with nothing saved. Passing no localization leaves the
// choice of language to the replay, which then goes by the stored preferences and the environment.
Replayed replay(const std::string& input, std::optional<std::string> stored,
                std::optional<DesktopLocalization> localization = DesktopLocalization::keys()) {
    // Declared before the replay because the callbacks write into it by reference and it has to
    // outlive them.
    Replayed result;
    DiagnosticSink::Outputs diagnostics{nullptr, [&](const std::string& line) { result.diagnostics.push_back(line); }};
    CaptionReplay replay(std::move(stored), std::move(localization),
                         [&](const std::string& message) { result.messages.push_back(message); }, diagnostics);
    std::istringstream in(input);
    replay.run(in);
    return result;
}

// The preferences pass through their stored text form, so the replay loads them instead of
// receiving the object.
std::vector<std::string> replayed(const std::string& input, const AppPreferences& preferences) {
    return replay(input, writePreferences(preferences)).messages;
}

// An empty result means that no error was raised. Another exception type is not caught and fails
// the test by itself.
std::string errorOf(const std::string& input) {
    try {
        replayed(input, AppPreferences::defaults(""));
        return "";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// One line of the replay's input, and what a session hands the desktop model for it.
struct Step {
    double at;
    std::string member; // the input line's member besides "at"
    std::function<void(DesktopModel&)> apply;
};

Step start(double at) {
    return {at, "\"start\": true", [](DesktopModel& model) { model.startReplayedSession(); }};
}

// The text and the call are made from the same snapshot, so they cannot drift apart. The call
// keeps its own copy, because the step is applied after this function has returned.
Step snapshot(double at, std::uint64_t version, std::vector<Caption> captions) {
    EngineSnapshot engine = CaptionTest::snapshot(std::move(captions));
    engine.version = version;
    return {at, "\"snapshot\": " + TavikServices::toJsonText(engine),
            [engine](DesktopModel& model) { model.applySnapshot(engine); }};
}

// The text names source 0 while the structure sets only the session and the time, so both forms
// agree only as long as the structure's defaults mean the same source.
Step speech(double at, std::uint64_t session, double observedAt) {
    TavikServices::SpeechActivity activity;
    activity.session = session;
    activity.observedAt = observedAt;
    return {at,
            "\"speech\": {\"source\": 0, \"session\": " + std::to_string(session) +
                ", \"observed_at\": " + std::to_string(observedAt) + "}",
            [activity](DesktopModel& model) { model.speechActivityCallback(model.generation())(activity); }};
}

// std::to_string writes six decimals, so 100.4 becomes 100.400000. A step time with finer digits
// would differ between the text and the live run.
std::string inputOf(const std::vector<Step>& steps) {
    std::string input;
    for (const auto& step : steps) input += "{\"at\": " + std::to_string(step.at) + ", " + step.member + "}\n";
    return input;
}

// What the application receives from the desktop object over the desktop model.
struct Application {
    static inline std::vector<std::string> messages;
    static std::int32_t receive(const std::uint8_t* json, std::intptr_t length) {
        // The length is given separately, so the text is copied by it and not up to a terminating
        // zero.
        messages.emplace_back(reinterpret_cast<const char*>(json), static_cast<std::size_t>(length));
        return 1;
    }
};

// The steps handed to the desktop as a session would at their times, the steps of one time in one
// turn of the main loop and every timer in a turn of its own; then until no timer is left.
std::vector<std::string> published(support::ModelFixture& fixture, const std::vector<Step>& steps) {
    auto desktop = std::make_shared<Desktop>(std::make_shared<DesktopModelAdapter>(fixture.model, fixture.main), fixture.main,
                                             fixture.store, fixture.clock);
    desktop->setLocalization(DesktopLocalization::keys());
    Application::messages.clear();
    desktop->bootstrap(Application::receive, nullptr);
    // Drains the loop, then visits each deadline up to the target in order, with a turn for each.
    // The next deadline is asked for again after every turn, so a timer set by another timer is
    // also met. Without a target it goes on until no deadline is left.
    auto until = [&](std::optional<tavik::platform::Instant> target) {
        fixture.main->runUntilIdle();
        for (auto next = fixture.clock->nextDeadline(); next && (!target || *next <= *target); next = fixture.clock->nextDeadline()) {
            fixture.clock->advanceTo(*next);
            fixture.main->runUntilIdle();
        }
        // The last move runs nothing: deadlines up to the target have been handled, and the step
        // about to be applied belongs to this time.
        if (target) fixture.clock->advanceTo(*target);
    };
    for (const auto& step : steps) {
        const auto at = tavik::platform::Instant::fromSeconds(step.at);
        // Of the two steps at 100.4 the first moves the clock there; for the second the time is no
        // longer ahead, so the loop is not run between them and both fall into one turn.
        if (at > fixture.clock->now()) until(at);
        step.apply(*fixture.model);
    }
    // Captions still on show after the last step have yet to expire, and those messages belong to
    // the result.
    until(std::nullopt);
    // The fixture's model outlives the desktop made here, so its change callback is taken off
    // before the desktop goes.
    fixture.model->didChange = nullptr;
    return Application::messages;
}

} // namespace

TEST(CaptionReplayTest, PrintsWhatTheDesktopPublishesToTheApplication) {
    // Captions growing, two in one turn, speech keeping them, their expiry, a second session.
    const std::vector<Step> steps = {
        start(100.0),
        snapshot(100.0, 1, {caption(1, "Hello", "partial")}),
        snapshot(100.4, 2, {caption(1, "Hello there", "partial")}),
        snapshot(100.4, 3, {caption(1, "Hello there.")}),
        speech(104.0, 1, 103.8),
        snapshot(110.0, 4, {translated(caption(1, "Hello there."), "你好。"), caption(2, "Again", "partial")}),
        start(120.0),
        snapshot(120.5, 1, {caption(1, "Two")}),
    };
    support::ModelFixture fixture;
    fixture.make();
    const auto expected = published(fixture, steps);
    // Uses the preferences of the live run's model, so both sides work with the same settings.
    const auto printed = replayed(inputOf(steps), fixture.model->preferences());
    // A wrong count does not stop the test: the loop compares what both lists have, which shows
    // where they part.
    EXPECT_EQ(printed.size(), expected.size());
    for (std::size_t i = 0; i < std::min(printed.size(), expected.size()); ++i)
        EXPECT_EQ(printed[i], expected[i]) << "message " << i;
}

TEST(CaptionReplayTest, BadLinesAreNamed) {
    EXPECT_EQ(errorOf("{\"at\": 1, \"start\": true}\n\nnot json\n").rfind("line 3: ", 0), 0u);
    EXPECT_EQ(errorOf("{\"start\": true}\n"), "line 1: missing \"at\"");
    EXPECT_EQ(errorOf("{\"at\": 5}\n{\"at\": 4}\n"), "line 2: \"at\" goes back in time");
    EXPECT_EQ(errorOf("{\"at\": 5, \"snapshot\": {\"version\": 1}}\n").rfind("line 1: ", 0), 0u);
}

TEST(CaptionReplayTest, StartsPublishOnceEach) {
    // The first message, then one per session start.
    EXPECT_EQ(replayed("{\"at\": 1, \"start\": true}\n{\"at\": 2, \"start\": true}\n", AppPreferences::defaults("")).size(), 3u);
}

namespace {

// Sets the locale environment for one test and puts it back.
class LocaleEnvironment {
public:
    explicit LocaleEnvironment(const char* all) {
        // All four variables are saved and cleared, so that LC_ALL is the only one of them a test
        // can leave set; a null argument leaves none.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(name);
            // The value is copied before the variable is removed, since the pointer from getenv
            // may not survive that.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        if (all) ::setenv("LC_ALL", all, 1);
    }
    ~LocaleEnvironment() {
        // A variable that was absent is removed again, not set to an empty text.
        for (const auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    // A copy would restore the environment a second time, possibly in the middle of a later test.
    LocaleEnvironment(const LocaleEnvironment&) = delete;
    LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The message must carry this text, as the lookups are dereferenced unchecked. The result is a
// copy, so it outlives the parsed tree, which is a temporary.
std::string microphoneText(const std::string& message) {
    return *TavikServices::JSON::parse(message).find("ui_text")->find("microphone")->asString();
}

} // namespace

TEST(CaptionReplayTest, ChoosesTheInterfaceLanguageAsTheDesktopDoes) {
    const std::string chinese = DesktopUIText(DesktopLocalization::simplifiedChinese()).microphone;
    const std::string english = DesktopUIText(DesktopLocalization::english()).microphone;
    // If both languages had the same text, the cases below could not tell them apart.
    ASSERT_NE(chinese, english);
    struct Case {
        const char* name;
        std::optional<AppLanguage> stored; // none: nothing stored
        const char* lcAll;
        std::optional<DesktopLocalization> chosen;
        std::string expected;
    };
    // A stored language wins over LC_ALL, which is set to the other language in those two rows.
    // Automatic and nothing stored both follow LC_ALL, and a language passed in wins over both.
    const std::vector<Case> cases = {
        {"stored zh-Hans", AppLanguage::simplifiedChinese, "en_US.UTF-8", std::nullopt, chinese},
        {"stored en", AppLanguage::english, "zh_CN.UTF-8", std::nullopt, english},
        {"automatic, LC_ALL zh", AppLanguage::automatic, "zh_CN.UTF-8", std::nullopt, chinese},
        {"automatic, LC_ALL en", AppLanguage::automatic, "en_US.UTF-8", std::nullopt, english},
        {"nothing stored, LC_ALL zh", std::nullopt, "zh_CN.UTF-8", std::nullopt, chinese},
        {"--language overrides", AppLanguage::simplifiedChinese, "zh_CN.UTF-8", DesktopLocalization::english(), english},
    };
    for (const auto& c : cases) {
        // Lives to the end of the pass, so the replay runs under this locale and the next case
        // starts from the restored one.
        LocaleEnvironment environment(c.lcAll);
        std::optional<std::string> stored;
        if (c.stored) {
            AppPreferences preferences = AppPreferences::defaults("");
            preferences.appLanguage = *c.stored;
            stored = writePreferences(preferences);
        }
        const auto result = replay("{\"at\": 1, \"start\": true}\n", stored, c.chosen);
        ASSERT_FALSE(result.messages.empty()) << c.name;
        for (const auto& message : result.messages) EXPECT_EQ(microphoneText(message), c.expected) << c.name;
    }
}

TEST(CaptionReplayTest, LoadsTheStoredPreferencesAsTheDesktopDoes) {
    // A member that cannot be read is dropped alone, with a diagnostic line; the rest holds.
    AppPreferences preferences = AppPreferences::defaults("");
    preferences.appLanguage = AppLanguage::simplifiedChinese;
    preferences.appearance.lingerSeconds = 8;
    std::string stored = writePreferences(preferences);
    // Turns the number into the text "8" with the same digit, so its type is what makes it
    // unreadable, not its range. The old value ends at a comma, or at a brace if the member is the
    // last of its object.
    const auto at = stored.find("\"lingerSeconds\":");
    ASSERT_NE(at, std::string::npos);
    stored.replace(at, stored.find_first_of(",}", at) - at, "\"lingerSeconds\":\"8\"");

    // A caption final at 100.5 is still shown at 106 with 8 seconds, gone with the default 5.
    const std::string input = inputOf({snapshot(100.5, 1, {caption(1, "One.")}),
                                       snapshot(106.0, 2, {caption(1, "One."), caption(2, "Two", "partial")})});
    Replayed result;
    ASSERT_NO_THROW(result = replay(input, stored, std::nullopt));
    ASSERT_FALSE(result.messages.empty());
    // The stored language still applies, which shows that the other members survived the dropped
    // one.
    EXPECT_EQ(microphoneText(result.messages.back()), DesktopUIText(DesktopLocalization::simplifiedChinese()).microphone);
    ASSERT_EQ(result.diagnostics.size(), 1u);
    EXPECT_NE(result.diagnostics[0].find("lingerSeconds"), std::string::npos) << result.diagnostics[0];

    // The default linger of 5 seconds stands for the dropped member.
    const auto withLinger = [&](double seconds) {
        AppPreferences readable = preferences;
        readable.appearance.lingerSeconds = seconds;
        return replay(input, writePreferences(readable), std::nullopt).messages;
    };
    // With 5 seconds the first caption ends at 105.5, before the step at 106; with 8 it would last
    // until 108.5.
    EXPECT_EQ(result.messages, withLinger(5));
    // Shows that this input does tell the two lingers apart; without it the equality above would
    // prove little.
    EXPECT_NE(result.messages, withLinger(8));
}

/*
 * Checks how an audio-source choice maps to a session configuration and back. The first test reads
 * a choice from a source and an application, the second writes a choice and reads it back, and the
 * third turns running applications into the kind of list that writing "app" draws from. The first
 * two run through tables whose failure messages carry the source or the case name.
 */
#include "SettingsAudioSource.hpp"

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

using TavikSession::SessionConfiguration;

SessionConfiguration configured(std::string source, std::optional<std::string> application) {
    SessionConfiguration configuration;
    configuration.source = std::move(source);
    configuration.applicationBundleID = std::move(application);
    return configuration;
}

TEST(SettingsAudioSourceTest, ChoiceReadsFromSourceAndApplication) {
    struct Case {
        std::string source;
        std::optional<std::string> application;
        std::string choice;
    };
    // An application matters only under "system", where its mere presence makes the choice "app":
    // an empty identifier counts as present, nullopt does not.
    const Case cases[] = {
        {"system", std::nullopt, "system"},   {"system", "/usr/bin/player", "app"},
        {"system", "", "app"},                {"mic", std::nullopt, "mic"},
        {"mic", "/usr/bin/player", "mic"},    {"both", "/usr/bin/player", "both"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settingsSourceChoice(configured(c.source, c.application)), c.choice) << c.source;
}

TEST(SettingsAudioSourceTest, ChoosingWritesSourceAndApplication) {
    const std::vector<ApplicationChoice> listed{{"/usr/bin/player", "Player", std::nullopt}, {"/usr/bin/radio", "Radio", std::nullopt}};
    struct Case {
        const char* name;
        SessionConfiguration start;
        std::string choice;
        std::vector<ApplicationChoice> applications;
        std::string source;
        std::optional<std::string> application;
    };
    // With nothing listed, "app" stores an empty identifier and not nullopt, so the choice still
    // reads back as "app". The other choices clear the application.
    const Case cases[] = {
        {"app takes the first listed", configured("mic", std::nullopt), "app", listed, "system", "/usr/bin/player"},
        {"app with none listed", configured("system", std::nullopt), "app", {}, "system", ""},
        {"mic drops the application", configured("system", "/usr/bin/radio"), "mic", listed, "mic", std::nullopt},
        {"both becomes system", configured("both", "/usr/bin/radio"), "both", listed, "system", std::nullopt},
        {"system", configured("system", "/usr/bin/radio"), "system", listed, "system", std::nullopt},
    };
    for (const Case& c : cases) {
        SessionConfiguration configuration = c.start;
        setSettingsSourceChoice(configuration, c.choice, c.applications);
        EXPECT_EQ(configuration.source, c.source) << c.name;
        EXPECT_EQ(configuration.applicationBundleID, c.application) << c.name;
        // "both" is written as "system" without an application and so reads back as "system"; the
        // round trip holds just for the other choices.
        if (c.choice != "both") {
            EXPECT_EQ(settingsSourceChoice(configuration), c.choice) << c.name;
        }
    }
}

TEST(SettingsAudioSourceTest, RunningApplicationsAreListedOnceByName) {
    // Six inputs leave three entries: the second "/usr/bin/zed" loses to the first, the empty
    // identifier and the program's own are dropped, and the nameless one takes its identifier as
    // its name, which sorts before "Player".
    const std::vector<DesktopApplications::RunningApplication> running{
        {"/usr/bin/zed", std::string("Zed"), std::nullopt},
        {"/usr/bin/player", std::string("Player"), std::nullopt},
        {"/usr/bin/zed", std::string("Zed (second window)"), std::nullopt},
        {"", std::string("No identifier"), std::nullopt},
        {"/opt/tavik/tavik", std::string("Tavik"), std::nullopt},
        {"/usr/bin/anon", std::nullopt, std::nullopt},
    };
    const std::vector<ApplicationChoice> entries = settingsRunningApplications(running, "/opt/tavik/tavik");
    std::vector<std::pair<std::string, std::string>> listed;
    for (const ApplicationChoice& entry : entries) listed.emplace_back(entry.id, entry.name);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"/usr/bin/anon", "/usr/bin/anon"}, {"/usr/bin/player", "Player"}, {"/usr/bin/zed", "Zed"}}));
}

} // namespace
} // namespace TavikDesktop

/*
 * Checks the audio source settings: how a choice is read from and written to the stored source
 * name and application, how choices map to text values, and which rows the page shows. The choice
 * is not stored as such. It is derived from two fields, so reading and writing must agree on what
 * a missing application means as opposed to an empty one. The row tests pass running applications,
 * devices and a list failure together, to show that a row appears only for the source it belongs
 * to.
 */
#include "settings/SettingsAudioSource.hpp"

#include <gtest/gtest.h>

#include "DesktopTestSupport.hpp"

namespace TavikDesktop {
namespace {

using TavikSession::SessionConfiguration;

// The application has three states: nullopt for none, an empty string for application capture with
// nothing picked yet, and a path for a picked one.
SessionConfiguration configured(std::string source, std::optional<std::string> application) {
    SessionConfiguration configuration;
    configuration.source = TavikServices::CaptureSourceName(std::move(source));
    configuration.applicationExecutable = std::move(application);
    return configuration;
}

TEST(SettingsAudioSourceTest, ChoiceReadsFromSourceAndApplication) {
    struct Case {
        std::string source;
        std::optional<std::string> application;
        SourceChoice choice;
    };
    // An application counts only together with "system", where even an empty one selects
    // application capture. With "mic" or "both" a leftover path is ignored.
    const Case cases[] = {
        {"system", std::nullopt, SourceChoice::system},        {"system", "/usr/bin/player", SourceChoice::application},
        {"system", "", SourceChoice::application},             {"mic", std::nullopt, SourceChoice::microphone},
        {"mic", "/usr/bin/player", SourceChoice::microphone},  {"both", "/usr/bin/player", SourceChoice::both},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settingsSourceChoice(configured(c.source, c.application)), c.choice) << c.source;
}

TEST(SettingsAudioSourceTest, ChoosingWritesSourceAndApplication) {
    const std::vector<ApplicationChoice> listed{{"/usr/bin/player", "Player", std::nullopt}, {"/usr/bin/radio", "Radio", std::nullopt}};
    struct Case {
        const char* name;
        SessionConfiguration start;
        SourceChoice choice;
        std::vector<ApplicationChoice> applications;
        std::string source;
        std::optional<std::string> application;
    };
    // Choosing an application with none listed writes "" and not nullopt, because nullopt would
    // read back as plain system sound. The other choices clear the application, so a path from
    // earlier cannot turn "system" into application capture again.
    const Case cases[] = {
        {"app takes the first listed", configured("mic", std::nullopt), SourceChoice::application, listed, "system", "/usr/bin/player"},
        {"app with none listed", configured("system", std::nullopt), SourceChoice::application, {}, "system", ""},
        {"mic drops the application", configured("system", "/usr/bin/radio"), SourceChoice::microphone, listed, "mic", std::nullopt},
        {"both becomes system", configured("both", "/usr/bin/radio"), SourceChoice::both, listed, "system", std::nullopt},
        {"system", configured("system", "/usr/bin/radio"), SourceChoice::system, listed, "system", std::nullopt},
    };
    for (const Case& c : cases) {
        SessionConfiguration configuration = c.start;
        setSettingsSourceChoice(configuration, c.choice, c.applications);
        EXPECT_EQ(configuration.source.spelling(), c.source) << c.name;
        EXPECT_EQ(configuration.applicationExecutable, c.application) << c.name;
        // "both" is left out of the round trip: it is written as "system" and so reads back as
        // system.
        if (c.choice != SourceChoice::both) {
            EXPECT_EQ(settingsSourceChoice(configuration), c.choice) << c.name;
        }
    }
}

// The page's source list carries each choice as its value: every value names its choice again.
TEST(SettingsAudioSourceTest, ChoiceValuesNameTheirChoice) {
    const std::pair<SourceChoice, const char*> values[] = {{SourceChoice::system, "system"},
                                                           {SourceChoice::application, "app"},
                                                           {SourceChoice::microphone, "mic"},
                                                           {SourceChoice::both, "both"},
                                                           {SourceChoice::file, "file"}};
    for (const auto& [choice, value] : values) {
        EXPECT_EQ(sourceChoiceValue(choice), value);
        EXPECT_EQ(parseSourceChoice(value), choice) << value;
    }
    // Matching is exact: an empty value, another case or a longer name gives no choice instead of
    // a default.
    for (const char* value : {"", "App", "microphone"}) EXPECT_EQ(parseSourceChoice(value), std::nullopt) << value;
}

TEST(SettingsAudioSourceTest, RunningApplicationsAreListedOnceByName) {
    const std::vector<DesktopApplications::RunningApplication> running{
        {"/usr/bin/zed", std::string("Zed"), std::nullopt},
        {"/usr/bin/player", std::string("Player"), std::nullopt},
        {"/usr/bin/zed", std::string("Zed (second window)"), std::nullopt},
        {"", std::string("No identifier"), std::nullopt},
        {"/opt/tavik/tavik", std::string("Tavik"), std::nullopt},
        {"/usr/bin/anon", std::nullopt, std::nullopt},
    };
    // Six entries become three. The second zed is dropped and the first name kept, the entry
    // without an identifier goes, and so does the app itself, named by the second argument. The
    // nameless one shows its path, which also puts it first, as "/" sorts before letters.
    const std::vector<ApplicationChoice> entries = settingsRunningApplications(running, "/opt/tavik/tavik");
    std::vector<std::pair<std::string, std::string>> listed;
    for (const ApplicationChoice& entry : entries) listed.emplace_back(entry.id, entry.name);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"/usr/bin/anon", "/usr/bin/anon"}, {"/usr/bin/player", "Player"}, {"/usr/bin/zed", "Zed"}}));
}

} // namespace
} // namespace TavikDesktop

namespace TavikDesktop {
namespace {

using support::withSource;

// The list failure is passed in nearly throughout, so its absence from a result shows that the row
// hides it, not that there was none.
TEST(SettingsAudioSourceTest, RowsFollowTheStoredSource) {
    const DesktopLocalization keys = DesktopLocalization::keys();
    const std::vector<ApplicationChoice> running{{"/usr/bin/player", "Player", std::nullopt, true}};
    const std::vector<AudioInputDevice> devices{{3, "USB Mic", "usb-1"}};
    const DesktopIssue failure{"microphone_list"};

    // "both" leads with its way out and the note.
    AudioSourceRows both = audioSourceRows(withSource("both", std::nullopt, std::nullopt), std::nullopt, running, devices, failure, false, keys);
    // The first entry carries the value "both", so the list has an entry matching the current
    // choice while its title asks for a single source.
    EXPECT_EQ(both.sources.front(), (SettingsChoice{"source.choose_single", "both"}));
    EXPECT_EQ(both.source, SourceChoice::both);
    EXPECT_TRUE(both.singleSourceNote);
    EXPECT_FALSE(both.applicationRow || both.deviceRow || both.sourceError);

    // A stored application that does not run stays selected, named as unavailable.
    AudioSourceRows app = audioSourceRows(withSource("system", "/opt/radio", "usb-1"), std::nullopt, running, devices, failure, false, keys);
    // Three entries: neither "both" nor a file is offered unless it is the current source.
    EXPECT_EQ(app.sources.size(), 3u);
    EXPECT_TRUE(app.applicationRow);
    EXPECT_EQ(app.application, "/opt/radio");
    // The title is built from the last part of the path, "radio", while the value stays the full
    // path, so the selection still matches an entry.
    EXPECT_EQ(app.applications, (std::vector<SettingsChoice>{{"Player", "/usr/bin/player"},
                                                             {"source.unavailable_named(radio)", "/opt/radio"}}));
    // Named as every list names it, not by its path.
    const auto named = audioSourceRows(withSource("system", "/opt/radio", std::nullopt), std::nullopt, running, devices,
                                       std::nullopt, false, keys, [](const std::string&) { return std::string("Radio One"); });
    // The optional last argument supplies the name, which then replaces "radio" inside the same
    // title.
    EXPECT_EQ(named.applications.back(), (SettingsChoice{"source.unavailable_named(Radio One)", "/opt/radio"}));
    EXPECT_FALSE(app.deviceRow); // even with a device stored
    EXPECT_FALSE(app.sourceError);
    // Chosen but no application yet: no unavailable entry.
    EXPECT_EQ(audioSourceRows(withSource("system", "", std::nullopt), std::nullopt, running, devices, std::nullopt, false, keys).applications.size(), 1u);

    // The microphone: system default first, a device that is gone last, the list failure with its retry.
    AudioSourceRows mic = audioSourceRows(withSource("mic", std::nullopt, "gone-7"), std::nullopt, running, devices, failure, true, keys);
    EXPECT_TRUE(mic.deviceRow);
    EXPECT_EQ(mic.device, "gone-7");
    // The system default has an empty value. The stored "gone-7" matches no device, so an entry is
    // added for it at the end and the selection is not lost.
    EXPECT_EQ(mic.devices, (std::vector<SettingsChoice>{
                               {"source.system_default", ""}, {"USB Mic", "usb-1"}, {"source.device_unavailable", "gone-7"}}));
    EXPECT_EQ(mic.sourceError, failure);
    // Follows the loading flag, passed as true in this call only.
    EXPECT_FALSE(mic.retryEnabled); // while the lists load

    // A file session: the file leads and is the choice, whatever source is stored.
    AudioSourceRows file = audioSourceRows(withSource("mic", std::nullopt, "usb-1"), "libri.wav", running, devices, failure, false, keys);
    EXPECT_EQ(file.sources.front(), (SettingsChoice{"libri.wav", "file"}));
    // The three usual sources plus the file at the front.
    EXPECT_EQ(file.sources.size(), 4u);
    EXPECT_EQ(file.source, SourceChoice::file);
    EXPECT_FALSE(file.applicationRow || file.deviceRow || file.sourceError);

    AppPreferences settings = withSource("mic", std::nullopt, "usb-1");
    // An empty string is the value of the system default entry; it is stored as no device at all,
    // not as an empty identifier.
    setSettingsMicrophone(settings, "");
    EXPECT_EQ(settings.microphoneUID, std::nullopt);
    setSettingsMicrophone(settings, "usb-1");
    EXPECT_EQ(settings.microphoneUID, "usb-1");
}

} // namespace
} // namespace TavikDesktop

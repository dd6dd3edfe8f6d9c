/*
 * Checks the application picker in two layers: the plain function that filters choices by search
 * text and running state, and the state object that holds the selection, the search and the
 * running-only switch and derives the displayed texts from them. A selection lasts only while its
 * row is listed, so changing a filter can clear it. Most expectations use localization keys
 * instead of sentences, which keeps them independent of wording.
 */
#include "settings/ApplicationPicker.hpp"

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

// Yields the key itself, with arguments in parentheses, as in "application.count(2)".
const DesktopLocalization keys = DesktopLocalization::keys();

// Supplies two running applications and no folders, so the counts below start from 2.
std::shared_ptr<DesktopApplications> catalogue() {
    DesktopApplications::Sources sources;
    sources.running = [] {
        return std::vector<DesktopApplications::RunningApplication>{
            {"/usr/bin/player", std::string("Player"), std::nullopt}, {"/opt/acme/bin/radio", std::string("Rádio"), std::nullopt}};
    };
    return DesktopApplications::make(sources);
}

std::vector<std::string> ids(const std::vector<ApplicationChoice>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
}

TEST(ApplicationPicker, FilterBySearchAndRunning) {
    // Deliberately not in alphabetical order: the expected rows show that filtering keeps the
    // order of its input.
    const std::vector<ApplicationChoice> choices{{"/usr/bin/player", "Player", std::nullopt, true},
                                                 {"/opt/acme/bin/radio", "Rádio", std::nullopt, true},
                                                 {"/opt/acme/bin/editor", "Editor", std::nullopt, false}};
    struct Case {
        std::string search;
        bool runningOnly;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"", true, {"/usr/bin/player", "/opt/acme/bin/radio"}},
        {"", false, {"/usr/bin/player", "/opt/acme/bin/radio", "/opt/acme/bin/editor"}},
        {"   ", false, {"/usr/bin/player", "/opt/acme/bin/radio", "/opt/acme/bin/editor"}},
        {" radio ", true, {"/opt/acme/bin/radio"}}, // accents and case do not count, blanks are trimmed
        {"RÁD", true, {"/opt/acme/bin/radio"}},
        {"acme", false, {"/opt/acme/bin/radio", "/opt/acme/bin/editor"}}, // part of the identifier
        {"EDIT", true, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids(filteredApplicationChoices(choices, c.search, c.runningOnly)), c.rows) << c.search << c.runningOnly;
}

TEST(ApplicationPicker, AStoredApplicationThatDoesNotRunIsDroppedAndNotBroughtBack) {
    ApplicationPickerState picker(catalogue(), std::string("/opt/old/tool"));
    // The picker starts with running applications only, so the stored one has no row and its
    // selection is dropped at once.
    EXPECT_EQ(picker.selected(), std::nullopt); // listed under all applications only
    ApplicationPickerState::Texts texts = picker.texts(keys);
    EXPECT_EQ(texts.selection, "application.no_selection");
    EXPECT_FALSE(texts.selectEnabled);
    EXPECT_EQ(texts.count, "application.count(2)");
    EXPECT_FALSE(picker.rowNote(picker.rows()[0], keys));

    picker.setRunningOnly(false);
    EXPECT_EQ(picker.selected(), std::nullopt);
    // The two running applications plus the stored one, which stays known to the picker although
    // it lost its selection.
    EXPECT_EQ(picker.texts(keys).count, "application.count(3)");
    // Works now because the row is listed; the name "tool" shown next is the last part of the
    // path.
    picker.select(std::string("/opt/old/tool"));
    texts = picker.texts(keys);
    EXPECT_EQ(texts.selection, "application.selected(tool)");
    EXPECT_EQ(texts.startNote, "application.start_note");
    EXPECT_TRUE(texts.selectEnabled);
    // The note sets apart rows that are not running; the running first row had none above.
    EXPECT_EQ(picker.rowNote(*picker.selectedChoice(), keys), "application.not_running");

    // A search that hides the selection drops it; clearing the search does not restore it.
    picker.setSearch("player");
    EXPECT_EQ(picker.selected(), std::nullopt);
    picker.setSearch("");
    EXPECT_EQ(picker.selected(), std::nullopt);

    picker.setSearch("nothing");
    EXPECT_EQ(picker.texts(keys).listOverlay, "application.no_results");
}

TEST(ApplicationPicker, CountAgreesWithTheNumberInBothLanguages) {
    ApplicationPickerState picker(catalogue(), std::nullopt);
    struct Case {
        std::string search;
        DesktopLocalization localization;
        std::string count;
    };
    // The count follows the filtered rows, so the search text picks the number: an empty search
    // gives 2, "radio" 1 and "nothing" 0. English uses the singular for 1 alone, while the Chinese
    // form does not change.
    const Case cases[] = {
        {"", DesktopLocalization::english(), "2 applications"},
        {"radio", DesktopLocalization::english(), "1 application"},
        {"nothing", DesktopLocalization::english(), "0 applications"},
        {"radio", DesktopLocalization::simplifiedChinese(), "1 个应用"},
        {"", DesktopLocalization::simplifiedChinese(), "2 个应用"},
    };
    for (const Case& c : cases) {
        // One picker serves all the cases, so each must set its own search, even an empty one, to
        // replace the previous one.
        picker.setSearch(c.search);
        EXPECT_EQ(picker.texts(c.localization).count, c.count) << c.search << ' ' << c.localization.identifier;
    }
}

} // namespace
} // namespace TavikDesktop

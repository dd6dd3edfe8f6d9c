/*
 * Checks how one tray menu row measures, draws and reports itself, without a real font or screen.
 * A fixed-width TrayFont makes the expected rectangles plain arithmetic, and draw returns a
 * description that the tests compare piece by piece. The row reads its TrayMenuItem at the time of
 * each call, so a change to the item, or its release, shows in the next draw, click or
 * accessibility query. Clicks and redraw requests leave the row through callbacks that the tests
 * count.
 */
#include <gtest/gtest.h>

#include "tray/TrayMenuRow.hpp"

using namespace TavikDesktop;

namespace {

// Six points per byte; lines 16 points high, so text starts at (28 - 16) / 2 + 1 = 7.
TrayFont font() {
    // The ascent of 12 and the descent of -4 give the line height of 16. Width counts bytes, so
    // test strings are kept to ASCII, where a byte is a character.
    return {[](std::string_view text) { return 6.0 * static_cast<double>(text.size()); }, 12, -4};
}

// Makes an item with a title and default settings; a test sets further fields through the shared
// pointer, before or after the row is made.
std::shared_ptr<TrayMenuItem> item(std::string title) {
    auto made = std::make_shared<TrayMenuItem>();
    made->title = std::move(title);
    return made;
}

} // namespace

TEST(TrayMenuRow, SeparatorIsAThinLine) {
    auto separator = item("");
    separator->separator = true;
    TrayMenuRow row(separator, "", false, font());
    EXPECT_EQ(row.height(), 9);
    EXPECT_EQ(row.accessibilityRole(), TrayAccessibilityRole::none);
    // Highlighting a separator must leave no selection visible, since there is nothing in it to
    // choose.
    row.setHighlighted(true);
    EXPECT_FALSE(row.selectionVisible());
    // The line keeps 16 points free at both ends, 300 - 32 = 268, and is one device pixel thick:
    // half a point at scale 2, a whole point at scale 1.
    EXPECT_EQ(row.draw(300, 2).line, (TrayRect{16, 4.5, 268, 0.5}));
    EXPECT_EQ(row.draw(300, 1).line, (TrayRect{16, 4.5, 268, 1}));
    EXPECT_EQ(row.draw(300, 0).line, (TrayRect{16, 4.5, 268, 0.5})); // no screen: half a point
    EXPECT_TRUE(row.draw(300, 2).texts.empty());
}

TEST(TrayMenuRow, ValueGivesWayBeforeTheTitle) {
    struct Case {
        const char* name;
        std::string title;
        std::string value;
        double titleWidth;
        std::optional<TrayRect> valueRect;
    };
    const std::string longTitle(100, 't');
    // Text runs from 16 to 284 with a gap of 28 between title and value. "Microphone" needs 60 and
    // starts at 224, leaving 224 - 28 - 16 = 180 for the title. The 50-byte value needs 300 but
    // gets the room after a 36-point title, from 80 to 284, which is 204. A 600-point title
    // squeezes the value to zero width and is itself cut to 240.
    const Case cases[] = {
        {"both fit", "Source", "Microphone", 180, TrayRect{224, 7, 60, 16}},
        {"value truncated to the room", "Source", std::string(50, 'v'), 36, TrayRect{80, 7, 204, 16}},
        {"value gone, then the title", longTitle, "Microphone", 240, TrayRect{284, 7, 0, 16}},
        {"no value: title to the edge", "Source", "", 268, std::nullopt},
    };
    for (const auto& c : cases) {
        auto source = item(c.title);
        TrayMenuRow row(source, c.value, false, font());
        const auto drawing = row.draw(300, 2);
        // Must stop the test here on an empty list, because the next line indexes the first text.
        ASSERT_FALSE(drawing.texts.empty()) << c.name;
        EXPECT_EQ(drawing.texts[0].rect, (TrayRect{16, 7, c.titleWidth, 16})) << c.name;
        EXPECT_EQ(drawing.texts.size(), c.valueRect ? 2u : 1u) << c.name;
        const auto valueRect = drawing.texts.size() > 1 ? std::optional(drawing.texts[1].rect) : std::nullopt;
        EXPECT_EQ(valueRect, c.valueRect) << c.name;
    }
}

TEST(TrayMenuRow, TrailingAccessories) {
    struct Case {
        const char* name;
        bool checked, submenu;
        std::string key;
        std::optional<std::string> description;
        double trailing;
        std::optional<double> checkmarkX, chevronX;
        std::string shortcut;
    };
    // Trailing width is 16 with no accessory and 34 with a checkmark or a chevron; both together
    // take 54, and the checkmark moves left from 272 to 256 to make room. A shortcut adds 36 to
    // its text: "Ctrl+Q" is 36 wide, giving 72, and "Ctrl+Alt+T" is 60, giving 96. A description
    // without a key equivalent takes no room and is not shown.
    const Case cases[] = {
        {"checked submenu", true, true, "", std::nullopt, 54, 256, 274, ""},
        {"checked", true, false, "", std::nullopt, 34, 272, std::nullopt, ""},
        {"submenu", false, true, "", std::nullopt, 34, std::nullopt, 274, ""},
        {"key equivalent", false, false, "q", std::nullopt, 72, std::nullopt, std::nullopt, "Ctrl+Q"},
        {"global shortcut", false, false, "t", "Ctrl+Alt+T", 96, std::nullopt, std::nullopt, "Ctrl+Alt+T"},
        {"description without key", false, false, "", "Ctrl+Alt+T", 16, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto entry = item("Quit");
        entry->checked = c.checked;
        if (c.submenu) entry->submenu = std::make_shared<TrayMenu>();
        entry->keyEquivalent = c.key;
        TrayMenuRow row(entry, "", false, font());
        row.setShortcutDescription(c.description);
        EXPECT_EQ(row.trailingWidth(), c.trailing) << c.name;
        EXPECT_EQ(row.shortcutText(), c.shortcut) << c.name;
        const auto drawing = row.draw(300, 2);
        const auto x = [](const std::optional<TrayRect>& rect) { return rect ? std::optional(rect->x) : std::nullopt; };
        EXPECT_EQ(x(drawing.checkmark), c.checkmarkX) << c.name;
        EXPECT_EQ(x(drawing.chevron), c.chevronX) << c.name;
        // The row has no value, so a second text can only be the shortcut; cases without one
        // expect a single text.
        const bool drawsShortcut = drawing.texts.size() == 2 && drawing.texts[1].text == c.shortcut;
        EXPECT_EQ(drawsShortcut, !c.shortcut.empty()) << c.name;
    }
}

TEST(TrayMenuRow, PreferredWidthAddsTitleValueAndAccessories) {
    auto source = item("Source");
    source->submenu = std::make_shared<TrayMenu>();
    TrayMenuRow row(source, "Microphone", false, font());
    // In order: the title, the left margin, the value, the gap between them, and the trailing
    // space for a chevron, 174 in total.
    EXPECT_EQ(row.preferredWidth(), 36 + 16 + 60 + 28 + 34);
}

TEST(TrayMenuRow, HighlightAndClicks) {
    int runs = 0, closes = 0, redraws = 0;
    auto start = item("Start");
    start->action = [&] { ++runs; };
    TrayMenuRow row(start, "", false, font());
    row.closeMenu = [&] { ++closes; };
    row.needsDisplay = [&] { ++redraws; };

    row.setHighlighted(true);
    EXPECT_TRUE(row.selectionVisible());
    EXPECT_EQ(row.draw(300, 2).texts[0].color, TrayColor::selectedText);
    EXPECT_TRUE(row.click());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(closes, 1);

    // The highlight set earlier is still on. Visibility and clicks depend on the item's current
    // state as well, so no further call to the row is needed.
    start->enabled = false; // disabled under the pointer: no highlight, no action
    EXPECT_FALSE(row.selectionVisible());
    EXPECT_EQ(row.draw(300, 2).texts[0].color, TrayColor::disabledText);
    EXPECT_FALSE(row.click());
    EXPECT_FALSE(row.accessibilityPress());
    EXPECT_FALSE(row.accessibilityEnabled());
    EXPECT_EQ(runs, 1);
    // A lower bound, because the number of redraw requests is not part of the contract, just that
    // highlighting asks for one.
    EXPECT_GE(redraws, 1);
}

TEST(TrayMenuRow, AssistivePressOpensASubmenuWithoutAction) {
    auto engine = item("Engine");
    engine->submenu = std::make_shared<TrayMenu>();
    int opened = 0;
    // Returns true after counting, which accessibilityPress passes on as success. A plain click
    // reports false, since this item has no action to run.
    engine->openSubmenu = [&] { return ++opened > 0; };
    TrayMenuRow row(engine, "Soniox", false, font());
    EXPECT_TRUE(row.accessibilityPress());
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(row.click());
    EXPECT_EQ(row.accessibilityLabel(), "Engine: Soniox");
    EXPECT_EQ(row.accessibilityValue(), 0);
}

TEST(TrayMenuRow, StatusLineDrawsADotAndIgnoresHighlight) {
    auto status = item("Listening");
    // Disabled text would normally use disabledText; the status color turns the row into a status
    // line, drawn in secondaryLabel and reported as enabled static text.
    status->enabled = false;
    TrayMenuRow row(status, "", false, font());
    row.setStatusColor(TrayColor::green);
    const auto plain = row.draw(300, 2);
    row.setHighlighted(true);
    const auto highlighted = row.draw(300, 2);
    // The dot is centered in the 28-point row, (28 - 5) / 2 = 11.5. Text follows 6 points after
    // it, at 16 + 5 + 6 = 27, and runs to 284, hence 257 wide.
    EXPECT_EQ(plain.dot, (TrayRect{16, 11.5, 5, 5}));
    ASSERT_EQ(plain.texts.size(), 1u);
    EXPECT_EQ(plain.texts[0], (TrayRowDrawing::Text{"Listening", {27, 7, 257, 16}, TrayColor::secondaryLabel, false}));
    EXPECT_EQ(highlighted.texts, plain.texts);
    EXPECT_EQ(row.accessibilityRole(), TrayAccessibilityRole::staticText);
    EXPECT_TRUE(row.accessibilityEnabled());
    EXPECT_EQ(row.accessibilityValue(), std::nullopt);
    // Clearing the color returns the row to an ordinary menu item, so the role follows the color
    // and is not fixed at construction.
    row.setStatusColor(std::nullopt);
    EXPECT_EQ(row.accessibilityRole(), TrayAccessibilityRole::menuItem);
}

TEST(TrayMenuRow, InformationOnlyAndReleasedItems) {
    auto language = item("Initial language");
    TrayMenuRow information(language, "", true, font());
    EXPECT_EQ(information.accessibilityRole(), TrayAccessibilityRole::staticText);
    EXPECT_TRUE(information.accessibilityEnabled());
    EXPECT_EQ(information.accessibilityValue(), std::nullopt);
    EXPECT_EQ(information.draw(300, 2).texts[0].color, TrayColor::secondaryLabel);

    auto gone = item("Quit");
    gone->action = [] { FAIL() << "a released item has no action"; };
    TrayMenuRow row(gone, "", false, font());
    // Drops the last owner. The row must not keep its item alive: afterwards it draws no text, has
    // no label and refuses clicks, where a kept item would run the failing action.
    gone.reset();
    EXPECT_TRUE(row.draw(300, 2).texts.empty());
    EXPECT_EQ(row.accessibilityLabel(), std::nullopt);
    EXPECT_EQ(row.accessibilityValue(), 0);
    EXPECT_FALSE(row.accessibilityEnabled());
    EXPECT_FALSE(row.click());
}

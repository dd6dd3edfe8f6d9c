/*
 * Checks the menu behind a settings pop-up: which items it builds from a picker, what is selected,
 * and what happens on choosing, opening and filtering. The picker describes the choices and
 * reaches the selection through a getter and a setter, while the menu turns it into items on
 * update(). An open menu ignores updates, and choices from a refresh are taken on opening. The
 * extra action runs through the main loop, which the tests turn by hand.
 */
#include "settings/SettingsChoicePicker.hpp"

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

using Kind = SettingsChoiceItem::Kind;

// Values run from v0, so the fixture's selection "v1" is the second item of a list of two or more.
std::vector<SettingsChoice> numbered(std::size_t count) {
    std::vector<SettingsChoice> choices;
    for (std::size_t i = 0; i < count; ++i) choices.push_back({"Item " + std::to_string(i), "v" + std::to_string(i)});
    return choices;
}

std::vector<Kind> kinds(const SettingsChoiceMenu& menu) {
    std::vector<Kind> result;
    for (const SettingsChoiceItem& item : menu.items()) result.push_back(item.kind);
    return result;
}

// The getter and setter capture the fixture and read selection at the time of the call, so a test
// can change it before or after building a menu.
struct SettingsChoicePickerTest : ::testing::Test {
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::string selection = "v1";
    int others = 0;

    SettingsChoicePicker picker(std::vector<SettingsChoice> choices) {
        return {"title", [this] { return selection; }, [this](const std::string& v) { selection = v; },
                std::move(choices)};
    }
    // Construction alone is not relied on for the items: the menu is updated with its own picker
    // before it is handed out.
    SettingsChoiceMenu menu(SettingsChoicePicker p) {
        SettingsChoiceMenu m(main, std::move(p));
        m.update(m.picker());
        return m;
    }
};

TEST_F(SettingsChoicePickerTest, SearchFieldOnlyAboveTwentyChoicesAfterThePlaceholder) {
    struct Case {
        std::size_t count;
        std::string selection;
        bool placeholder;
        std::vector<Kind> leading;
    };
    // Twenty choices are still shown without a search field; the twenty-first brings it. A
    // placeholder needs both a text and a selection that is not listed, and it comes before the
    // search field.
    const Case cases[] = {
        {20, "v1", false, {Kind::choice}},
        {21, "v1", false, {Kind::search, Kind::choice}},
        {21, "gone", true, {Kind::placeholder, Kind::search, Kind::choice}},
        {3, "gone", true, {Kind::placeholder, Kind::choice}},
        {3, "v1", true, {Kind::choice}}, // listed selection: no placeholder
    };
    for (const Case& c : cases) {
        selection = c.selection;
        SettingsChoicePicker p = picker(numbered(c.count));
        if (c.placeholder) p.placeholder = "Choose…";
        const SettingsChoiceMenu m = menu(p);
        const std::vector<Kind> all = kinds(m);
        EXPECT_EQ(std::vector<Kind>(all.begin(), all.begin() + static_cast<long>(c.leading.size())), c.leading)
            << c.count << " " << c.selection;
        // The leading kinds include the first choice, which count already covers, hence the minus
        // one: 21 choices with placeholder and search give 21 + 3 - 1 = 23 items.
        EXPECT_EQ(all.size(), c.count + c.leading.size() - 1);
    }
}

TEST_F(SettingsChoicePickerTest, PlaceholderIsHiddenDisabledAndNothingIsSelected) {
    selection = "gone";
    SettingsChoicePicker p = picker(numbered(3));
    p.placeholder = "Choose…";
    const SettingsChoiceMenu with = menu(p);
    EXPECT_EQ(with.items().front(), (SettingsChoiceItem{Kind::placeholder, "Choose…", std::nullopt, false, true}));
    EXPECT_FALSE(with.selectedIndex());
    EXPECT_EQ(with.buttonTitle(), "Choose…");

    // Without a placeholder text an unlisted selection adds no item, and still nothing is
    // selected.
    const SettingsChoiceMenu without = menu(picker(numbered(3)));
    EXPECT_EQ(without.items().size(), 3U);
    EXPECT_FALSE(without.selectedIndex());
}

TEST_F(SettingsChoicePickerTest, EqualValuesSelectTheFirstAndChoosingWritesTheSelection) {
    // Two items share the value v1. Only the value is stored, so the menu cannot tell them apart
    // and settles on the first.
    SettingsChoiceMenu m = menu(picker({{"A", "v0"}, {"B", "v1"}, {"B again", "v1"}}));
    EXPECT_EQ(m.selectedIndex(), 1U);
    EXPECT_EQ(m.toolTip(), "B");

    m.choose(0);
    EXPECT_EQ(selection, "v0");
    EXPECT_EQ(m.toolTip(), "A");
}

TEST_F(SettingsChoicePickerTest, ExtraItemRunsItsActionOnceOnTheNextTurnAndKeepsTheSelection) {
    SettingsChoicePicker p = picker(numbered(3));
    p.otherTitle = "Other…";
    p.chooseOther = [this] { ++others; };
    SettingsChoiceMenu m = menu(p);
    ASSERT_EQ(kinds(m), (std::vector<Kind>{Kind::choice, Kind::choice, Kind::choice, Kind::separator, Kind::other}));

    // Indexes count every item: choices at 0 to 2, the separator at 3 and the extra item at 4.
    m.choose(4);
    EXPECT_EQ(others, 0); // deferred
    EXPECT_EQ(selection, "v1");
    EXPECT_EQ(m.selectedIndex(), 1U);
    main->runUntilIdle();
    EXPECT_EQ(others, 1);

    // Without an action the extra item, like the separator, chooses nothing.
    p.chooseOther = nullptr;
    m.update(p);
    m.choose(4);
    m.choose(3);
    main->runUntilIdle();
    EXPECT_EQ(others, 1);
    EXPECT_EQ(selection, "v1");
}

TEST_F(SettingsChoicePickerTest, OpenMenuIgnoresUpdatesAndOpensWithRefreshedChoices) {
    SettingsChoicePicker p = picker(numbered(2));
    p.refresh = [] { return std::vector<SettingsChoice>{{"Fresh", "v1"}}; };
    SettingsChoiceMenu m = menu(p);
    EXPECT_EQ(m.items().size(), 2U);

    // Opening runs the refresh, and its single choice replaces the two that were built before.
    m.menuWillOpen();
    EXPECT_TRUE(m.isTracking());
    ASSERT_EQ(m.items().size(), 1U);
    EXPECT_EQ(m.items()[0].title, "Fresh");

    p.choices = numbered(5);
    m.update(p);
    EXPECT_EQ(m.items().size(), 1U); // the open menu stays
    m.menuDidClose();
    EXPECT_EQ(m.items().size(), 1U); // closing does not rebuild
    // Changes held back while the menu was open are not replayed; it takes another update() to
    // bring in the five choices.
    m.update(p);
    EXPECT_EQ(m.items().size(), 5U);
}

// A refresh whose side effect redraws the owner, which hands the menu a newer picker while the
// refresh still runs (ASan sees the old function freed under its own call otherwise).
TEST_F(SettingsChoicePickerTest, ARefreshThatReplacesThePickerOpensWithItsChoices) {
    // Null until the menu exists, so the refresh must not run before menuWillOpen().
    SettingsChoiceMenu* open = nullptr;
    SettingsChoicePicker p = picker(numbered(2));
    const std::string padding(256, 'x'); // a capture too large to sit inside the function object
    p.refresh = [&, padding] {
        SettingsChoicePicker newer = picker(numbered(3));
        newer.refresh = [] { return std::vector<SettingsChoice>{}; };
        // Replaces the picker that owns the function now running. The padding is read after this,
        // so the menu has to keep that function alive until it returns.
        open->update(newer);
        return std::vector<SettingsChoice>{{"Fresh " + padding.substr(0, 1), "v1"}};
    };
    SettingsChoiceMenu m = menu(p);
    open = &m;
    m.menuWillOpen();
    ASSERT_EQ(m.items().size(), 1U);
    // The title proves that the result of the running refresh is shown, not the newer picker's
    // three choices or its empty refresh.
    EXPECT_EQ(m.items()[0].title, "Fresh x");
}

TEST_F(SettingsChoicePickerTest, FilterHidesChoicesByTitleIgnoringCaseAndAccents) {
    SettingsChoicePicker p = picker({{"Français", "fr"}, {"English", "en"}, {"Español", "es"}});
    p.otherTitle = "Other…";
    SettingsChoiceMenu m = menu(p);
    const auto hidden = [&m] {
        std::vector<bool> flags;
        for (const SettingsChoiceItem& item : m.items()) flags.push_back(item.hidden);
        return flags;
    };
    // Flags 0 to 2 are the choices, 3 the separator and 4 the extra item; the last two stay
    // visible whatever is typed. "FRANC" finds "Français" because case and the cedilla are
    // ignored.
    m.filter("FRANC", "en");
    EXPECT_EQ(hidden(), (std::vector<bool>{false, true, true, false, false}));
    m.filter("ESPANOL", "en");
    EXPECT_EQ(hidden(), (std::vector<bool>{true, true, false, false, false}));
    m.filter("fr", "en"); // titles only: the value "fr" of other items plays no part
    EXPECT_EQ(hidden(), (std::vector<bool>{false, true, true, false, false}));
    m.filter("zzz", "en");
    EXPECT_EQ(hidden(), (std::vector<bool>{true, true, true, false, false}));
    // An empty search brings back what the previous one hid.
    m.filter("", "en");
    EXPECT_EQ(hidden(), (std::vector<bool>(5, false)));
}

} // namespace
} // namespace TavikDesktop

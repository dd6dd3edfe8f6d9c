/*
 * Checks that the picker is a view of a binding held elsewhere: update() fills its menu and title,
 * and a choice goes out through the select callback without changing what the picker shows.
 */
#include <gtest/gtest.h>

#include "settings/TranslationEnginePicker.hpp"
#include "common/WidgetText.hpp"
#include "test_support/QtApplication.hpp"

namespace TavikDesktop {
namespace {

TEST(TranslationEnginePicker, MenuTicksTheBoundServiceAndChoosingOnlyWritesTheBinding) {
    tavik::test_support::ensureQtApplication();
    const auto english = DesktopLocalization::english();
    TranslationEnginePicker picker;
    std::vector<std::string> written;
    picker.select = [&](const std::string& service) { written.push_back(service); };
    picker.update(english, TavikServices::TranslationService::system, true);

    const auto actions = picker.serviceMenu().actions();
    // Two services, a separator and the off entry. In the service entries a tab parts the title
    // from the group, which Qt menus draw as a second column.
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), localizedQtText("translation.apple", english) + '\t' + localizedQtText("translation.offline", english));
    EXPECT_EQ(actions[1]->text(), localizedQtText("translation.google", english) + '\t' + localizedQtText("translation.online", english));
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), localizedQtText("tray.translation_off", english)); // no group column
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_EQ(picker.text(), localizedQtText("translation.apple", english)); // the title alone

    actions[1]->trigger();
    EXPECT_EQ(written, std::vector<std::string>{"google"});
    EXPECT_EQ(picker.text(), localizedQtText("translation.apple", english)); // until the next update

    // A service the list does not offer shows as it stands, nothing ticked; disabled still refills.
    picker.update(english, TavikServices::TranslationService::onDevice, false);
    EXPECT_FALSE(picker.isEnabled());
    EXPECT_EQ(picker.text(), QStringLiteral("hy-mt2-1.8b-8bit"));
    // The actions are fetched again because update() refills the menu, so pointers taken before it
    // may no longer be valid.
    for (auto* action : picker.serviceMenu().actions()) EXPECT_FALSE(action->isChecked());
}

} // namespace
} // namespace TavikDesktop

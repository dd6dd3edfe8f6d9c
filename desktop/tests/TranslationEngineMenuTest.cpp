/*
 * Fills a TranslationEngineMenu with localization keys in place of texts and checks its items,
 * tick, tab stop, callback and titles. With keys as titles, the expected values do not depend on
 * the wording of a language.
 */
#include <gtest/gtest.h>

#include "tray/TranslationEngineMenu.hpp"

using namespace TavikDesktop;

namespace {

// Six units per character, so every expected width can be worked out by hand from the string
// lengths.
double width(std::string_view text) { return 6.0 * static_cast<double>(text.size()); }

} // namespace

TEST(TranslationEngineMenu, GroupsAndTick) {
    std::vector<std::string> chosen;
    TranslationEngineMenu menu([&](const std::string& identifier) { chosen.push_back(identifier); });
    menu.fill(DesktopLocalization::keys(), TavikServices::TranslationService::web, width);
    using Item = TranslationEngineMenu::Item;
    EXPECT_EQ(menu.items(),
              (std::vector<Item>{
                  {false, "translation.apple", "translation.offline", "apple", false, "translation.apple, translation.offline"},
                  {false, "translation.google", "translation.online", "google", true, "translation.google, translation.online"},
                  {true},
                  {false, "tray.translation_off", "", "none", false, std::nullopt},
              }));
    // Widest title "tray.translation_off" (20 characters), widest group "translation.offline" (19).
    EXPECT_EQ(menu.groupTabStop(), 20 * 6 + 40 + 19 * 6);

    // Choosing the separator must not reach the callback: the list below holds "none" alone, from
    // the second call.
    menu.choose(menu.items()[2]); // the separator
    menu.choose(menu.items()[3]);
    EXPECT_EQ(chosen, std::vector<std::string>{"none"});
}

TEST(TranslationEngineMenu, ServiceNotOffered) {
    TranslationEngineMenu menu(nullptr);
    menu.fill(DesktopLocalization::keys(), TavikServices::TranslationService::onDevice, width);
    // The on-device service is not among the items, so nothing is ticked, yet title() still has a
    // name for it.
    for (const auto& item : menu.items()) EXPECT_FALSE(item.checked) << item.title;
    EXPECT_EQ(TranslationEngineMenu::title(TavikServices::TranslationService::onDevice, DesktopLocalization::keys()), "hy-mt2-1.8b-8bit");
    EXPECT_EQ(TranslationEngineMenu::title(TavikServices::TranslationService::system, DesktopLocalization::keys()), "translation.apple");
}

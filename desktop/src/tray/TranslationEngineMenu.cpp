/*
 * Turns the table of engines into menu items for one language, selection and set-up state,
 * measuring the texts on the way to place the group column. Each fill() replaces the items and the
 * tab stop together, so a view has to read both again afterwards. choose() hands an item's stored
 * name to the callback and leaves the tick alone until the next fill().
 */
#include "tray/TranslationEngineMenu.hpp"

#include <algorithm>

namespace TavikDesktop {

void TranslationEngineMenu::fill(const DesktopLocalization& localization, const TavikServices::TranslationServiceName& selected,
                                 const std::function<double(std::string_view)>& width, bool webTranslatorSetUp) {
    items_.clear();
    double widestTitle = 0, widestGroup = 0;
    std::vector<Item> entries;
    for (const auto& engine : translationEngines) {
        Item item;
        item.title = localizedText(engine.titleKey, localization);
        item.group = engine.groupKey.empty() ? std::string() : localizedText(engine.groupKey, localization);
        // Replaces the group before it is measured and joined to the accessibility label, so both
        // follow the text shown.
        if (engine.service == TavikServices::TranslationService::web && !webTranslatorSetUp)
            item.group = localizedText("translation.not_set_up", localization);
        item.identifier = std::string(TavikServices::storedName(engine.service));
        item.checked = selected == engine.service;
        if (!item.group.empty()) item.accessibilityLabel = item.title + ", " + item.group;
        widestTitle = std::max(widestTitle, width(item.title));
        widestGroup = std::max(widestGroup, width(item.group));
        entries.push_back(std::move(item));
    }
    // Titles up to 120 wide and groups up to 60 put the stop at 120 + 40 + 60 = 220.
    groupTabStop_ = widestTitle + 40 + widestGroup;
    for (auto& entry : entries) {
        // The separator goes just before the entry that turns translation off, so three engines
        // give four items.
        if (entry.identifier == TavikServices::storedName(TavikServices::TranslationService::none)) items_.push_back(Item{true});
        items_.push_back(std::move(entry));
    }
}

void TranslationEngineMenu::choose(const Item& item) const {
    // Calling an empty std::function would throw, so without a callback a choice does nothing.
    if (item.separator || !select) return;
    select(item.identifier);
}

std::string TranslationEngineMenu::title(const TavikServices::TranslationServiceName& service,
                                         const DesktopLocalization& localization) {
    for (const auto& engine : translationEngines)
        if (service == engine.service) return localizedText(engine.titleKey, localization);
    return service.spelling();
}

} // namespace TavikDesktop

/*
 * Builds the drop-down of translation services and keeps its button in step with the bound
 * service. Each update() refills the engine list first and then rebuilds the menu from it, and a
 * triggered action goes back through the list to the owner's `select` callback.
 */
#include "settings/TranslationEnginePicker.hpp"

#include <QFontMetricsF>

#include "common/WidgetText.hpp"

namespace TavikDesktop {

void fillTranslationEngineMenu(QMenu& menu, TranslationEngineMenu& engines) {
    menu.clear();
    for (const auto& item : engines.items()) {
        if (item.separator) {
            menu.addSeparator();
            continue;
        }
        auto text = qtText(item.title);
        if (!item.group.empty()) text += QLatin1Char('\t') + qtText(item.group);
        auto* action = menu.addAction(text);
        action->setCheckable(true);
        action->setChecked(item.checked);
        action->setData(qtText(item.identifier));
        // The item is copied, so an action does not depend on the list keeping its entries, but
        // `engines` is held by reference and must outlive the menu's actions.
        QObject::connect(action, &QAction::triggered, &menu, [&engines, item] { engines.choose(item); });
    }
}

TranslationEnginePicker::TranslationEnginePicker(QWidget* parent)
    : QPushButton(parent), engines_([this](const std::string& service) {
          if (select) select(service);
      }) {
    setMenu(&menu_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed); // gives way to its neighbours
}

void TranslationEnginePicker::update(const DesktopLocalization& localization,
                                     const TavikServices::TranslationServiceName& selection, bool enabled,
                                     bool webTranslatorSetUp) {
    setEnabled(enabled);
    const QFontMetricsF metrics(menu_.font());
    engines_.fill(localization, selection, [&metrics](std::string_view text) { return metrics.horizontalAdvance(qtText(text)); },
                  webTranslatorSetUp);
    // Has to follow fill(), because the actions are made from whatever items() holds at this
    // moment.
    fillTranslationEngineMenu(menu_, engines_);
    setText(qtText(TranslationEngineMenu::title(selection, localization)));
    setAccessibleName(qtText(localizedText("translation.service", localization)));
}

} // namespace TavikDesktop

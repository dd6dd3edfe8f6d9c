#pragma once

// The settings window's translation-service button: a push button whose menu lists the services
// with their group labels in one right-aligned column and ticks the bound one, while the button
// shows only the service's title. Choosing writes the binding through `select` and nothing else;
// the tick and the title follow at the next update(). Main thread only.

#include <QMenu>
#include <QPushButton>

#include <functional>
#include <string>

#include "tray/TranslationEngineMenu.hpp"

namespace TavikDesktop {

// Fills `menu` with the services of `engines`: "title<Tab>group" so that Qt puts the group labels in
// the right-hand column; a chosen action reports its service through `engines.choose`.
void fillTranslationEngineMenu(QMenu& menu, TranslationEngineMenu& engines);

class TranslationEnginePicker : public QPushButton {
public:
    explicit TranslationEnginePicker(QWidget* parent = nullptr);

    // The binding's writer.
    std::function<void(const std::string&)> select;

    // The bound service, the interface language, whether controls are enabled and whether the web
    // translator is set up.
    void update(const DesktopLocalization& localization, const TavikServices::TranslationServiceName& selection, bool enabled,
                bool webTranslatorSetUp = true);
    QMenu& serviceMenu() noexcept { return menu_; }

private:
    TranslationEngineMenu engines_;
    QMenu menu_;
};

} // namespace TavikDesktop

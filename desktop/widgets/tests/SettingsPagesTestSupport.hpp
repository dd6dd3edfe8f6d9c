#pragma once

// A settings view over a desktop model, told of every model change as the desktop tells it, with
// the bridge the pages are built on; and picking a value from a settings pop-up as a click would.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "DesktopModelTestSupport.hpp"
#include "settings/SettingsChoiceButton.hpp"
#include "settings/SettingsPageKit.hpp"
#include "test_support/QtApplication.hpp"

namespace TavikDesktop::support {

struct PagesFixture : ModelFixture {
    std::shared_ptr<SettingsNavigation> navigation = std::make_shared<SettingsNavigation>();
    std::vector<DesktopApplications::RunningApplication> running{{"/usr/bin/radio", std::string("Radio"), std::nullopt},
                                                                 {"/usr/bin/player", std::string("Player"), std::nullopt}};
    std::vector<AudioInputDevice> inputs{{4, "USB Mic", "usb-4"}};
    int chosenApplications = 0;
    std::shared_ptr<LoginItemController> loginItem;
    std::shared_ptr<SettingsView> view;
    std::unique_ptr<SettingsViewBridge> bridge;

    PagesFixture() { tavik::test_support::ensureQtApplication(); }
    ~PagesFixture() {
        if (model) model->didChange = nullptr;
        bridge.reset();
    }

    // The view of an opened window (the model is made first, when not yet).
    SettingsViewBridge& open() {
        if (!model) make();
        SettingsView::Actions actions;
        actions.chooseApplication = [this] { ++chosenApplications; };
        SettingsView::Sources sources;
        sources.running = [this] { return running; };
        sources.inputDevices = [this] { return inputs; };
        sources.background = main;
        auto makeLogin = [this] {
            if (!loginItem)
                loginItem = std::make_shared<LoginItemController>([] { return LoginItemController::Status::notRegistered; },
                                                                  [] {}, [] {});
            return loginItem;
        };
        view = SettingsView::make(main, model, navigation, nullptr, makeLogin, actions, sources);
        model->didChange = [this](DesktopModel::Change) {
            if (view) view->modelDidChange();
        };
        bridge = std::make_unique<SettingsViewBridge>(view);
        view->appear();
        main->runUntilIdle();
        return *bridge;
    }
};

inline std::vector<std::string> values(const SettingsChoiceButton* button) {
    std::vector<std::string> out;
    for (const SettingsChoiceItem& item : button->state().items())
        if (item.kind == SettingsChoiceItem::Kind::choice && item.value) out.push_back(*item.value);
    return out;
}

// Opens the pop-up and triggers the item with this value, or the extra item when `value` is empty.
inline void chooseValue(SettingsChoiceButton* button, const std::optional<std::string>& value) {
    button->click();
    const auto& items = button->state().items();
    const QList<QAction*> actions = button->popupMenu()->actions();
    ASSERT_EQ(static_cast<std::size_t>(actions.size()), items.size());
    QAction* chosen = nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool match = value ? items[i].value == *value : items[i].kind == SettingsChoiceItem::Kind::other;
        if (match && !chosen) chosen = actions[static_cast<qsizetype>(i)];
    }
    ASSERT_NE(chosen, nullptr) << value.value_or("(other)");
    chosen->trigger();
    button->popupMenu()->hide();
}

inline std::string shown(const SettingsChoiceButton* button) { return button->state().buttonTitle(); }

} // namespace TavikDesktop::support

/*
 * Turns the view's single change callback into a signal that many controls can connect to, and
 * finds the builder for a page.
 */
#include "settings/SettingsPageKit.hpp"

namespace TavikDesktop {

SettingsViewBridge::SettingsViewBridge(std::shared_ptr<SettingsView> view, QObject* parent)
    : QObject(parent), view_(std::move(view)) {
    view_->didChange = [this] { Q_EMIT changed(); };
}

// The callback captures this bridge, so it must not outlive it.
SettingsViewBridge::~SettingsViewBridge() { view_->didChange = nullptr; }

const SettingsPageBuilder& SettingsPageBuilders::operator[](SettingsPage page) const {
    // Static because the operator returns a reference, which must stay valid after the call.
    static const SettingsPageBuilder none;
    switch (page) {
    case SettingsPage::general: return general;
    case SettingsPage::languages: return languages;
    case SettingsPage::captions: return captions;
    case SettingsPage::shortcuts: return shortcuts;
    case SettingsPage::about: return about;
    case SettingsPage::models: return none; // nothing shows the models page
    }
    return none;
}

} // namespace TavikDesktop

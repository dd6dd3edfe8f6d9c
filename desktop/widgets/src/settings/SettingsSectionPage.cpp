/*
 * Gives a settings page a content widget that can be replaced as a whole, and carries edits to the
 * view and changes back to refresh(). A subclass starts its build with beginContent() and then
 * uses text() and picker().
 */
#include "settings/SettingsSectionPage.hpp"

#include "common/WidgetText.hpp"

namespace TavikDesktop {

// Does not call refresh() itself: the subclass is not constructed yet, so it has to do the first
// fill.
SettingsSectionPage::SettingsSectionPage(SettingsViewBridge& bridge, const char* name, QWidget* parent)
    : QWidget(parent), view_(bridge.shared()) {
    setObjectName(QString::fromLatin1(name));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    connect(&bridge, &SettingsViewBridge::changed, this, [this] { refresh(); });
}

QVBoxLayout* SettingsSectionPage::beginContent() {
    if (content_) {
        // Possibly inside a handler of one of its controls: gone once control returns to the loop.
        layout_->removeWidget(content_);
        // Hidden at once, because the deletion waits for the event loop.
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    layout_->addWidget(content_);
    auto* page = new QVBoxLayout(content_);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(20);
    // Must be set before the subclass asks for labels, since text() reads it.
    builtFor_ = view_->localization();
    return page;
}

QString SettingsSectionPage::text(const char* key) const { return localizedQtText(key, builtFor_); }

SettingsChoiceButton* SettingsSectionPage::picker(const char* name) const {
    auto* button = new SettingsChoiceButton(view_->main(), SettingsChoicePicker{}, view_->pickerWidth());
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

void SettingsSectionPage::edit(const std::function<void(AppPreferences&)>& change) {
    view_->edit(change); // the view tells the page to refresh
}

} // namespace TavikDesktop

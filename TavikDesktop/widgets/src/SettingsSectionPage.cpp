/*
 * Holds the replaceable content of a settings page and the one path by which its controls change
 * preferences. A derived page calls beginContent() first, then makes its texts and pickers, since
 * text() uses the language recorded there.
 */
#include "SettingsSectionPage.hpp"

#include <QVBoxLayout>

#include "WidgetText.hpp"

namespace TavikDesktop {

SettingsSectionPage::SettingsSectionPage(SettingsPageContext context, const char* name, QWidget* parent)
    : QWidget(parent), context_(std::move(context)) {
    setObjectName(QString::fromLatin1(name));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
}

QVBoxLayout* SettingsSectionPage::beginContent() {
    if (content_) {
        // Possibly inside a handler of one of its controls: gone once control returns to the loop.
        layout_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    layout_->addWidget(content_);
    auto* page = new QVBoxLayout(content_);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(20);
    // Recorded before the sections are added; languageChanged() compares against it later.
    builtFor_ = context_.model->localization();
    return page;
}

QString SettingsSectionPage::text(const char* key) const { return localizedQtText(key, builtFor_); }

SettingsChoiceBox* SettingsSectionPage::picker(const char* name) const {
    auto* box = new SettingsChoiceBox;
    box->setObjectName(QString::fromLatin1(name));
    box->setFixedSize(context_.pickerWidth, 28);
    return box;
}

// Works on a copy, so the working copy changes only through context_.edit, and refresh() then
// reads what was kept.
void SettingsSectionPage::edit(const std::function<void(AppPreferences&)>& change) {
    AppPreferences settings = context_.settings();
    change(settings);
    context_.edit(std::move(settings));
    refresh();
}

} // namespace TavikDesktop

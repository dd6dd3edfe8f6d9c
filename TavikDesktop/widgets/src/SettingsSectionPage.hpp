#pragma once

// What the general and languages pages share: the context, the content that is built anew when
// the interface language changes, edits of the working copy, and pickers of the page's width.

#include <QWidget>

#include <functional>

#include "SettingsPageContext.hpp"
#include "SettingsRowKit.hpp"

class QVBoxLayout;

namespace TavikDesktop {

class SettingsSectionPage : public QWidget {
    Q_OBJECT
public:
    // Brings the page up to date after a change of the model or the working copy.
    virtual void refresh() = 0;

protected:
    SettingsSectionPage(SettingsPageContext context, const char* name, QWidget* parent);
    // Replaces the content (texts in the current interface language); the sections go into the
    // returned layout.
    QVBoxLayout* beginContent();
    // The interface language differs from the one the content was built in.
    bool languageChanged() const { return !(context_.model->localization() == builtFor_); }
    QString text(const char* key) const;
    SettingsChoiceBox* picker(const char* name) const;
    // Changes the working copy and hands it on, then refreshes.
    void edit(const std::function<void(AppPreferences&)>& change);

    SettingsPageContext context_;

private:
    DesktopLocalization builtFor_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
};

} // namespace TavikDesktop

#pragma once

// What the general and languages pages share: the settings view behind them, content that is built
// anew when the interface language changes, edits of the view's working copy, and pickers of the
// view's width. A page refreshes its controls whenever the view changes.

#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>

#include "settings/SettingsChoiceButton.hpp"
#include "settings/SettingsPageKit.hpp"

namespace TavikDesktop {

class SettingsSectionPage : public QWidget {
    Q_OBJECT
public:
    // Brings the controls up to date with the view and the model.
    virtual void refresh() = 0;

protected:
    SettingsSectionPage(SettingsViewBridge& bridge, const char* name, QWidget* parent);
    // Replaces the content (texts in the current interface language); the groups go into the
    // returned layout.
    QVBoxLayout* beginContent();
    // The interface language differs from the one the content was built in.
    bool languageChanged() const { return !(view_->localization() == builtFor_); }
    QString text(const char* key) const;
    SettingsChoiceButton* picker(const char* name) const;
    // Changes the working copy, which the view applies and keeps as the draft.
    void edit(const std::function<void(AppPreferences&)>& change);

    std::shared_ptr<SettingsView> view_;

private:
    DesktopLocalization builtFor_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
};

} // namespace TavikDesktop

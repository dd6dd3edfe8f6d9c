#pragma once

// What a settings page is built from: the settings view behind the window, a signal that tells the
// page's controls to read their values again, and the page builders the window takes. A page
// builder returns the page's content (the window adds the paddings and the issue footer); its
// controls write through `view().edit(...)` and refresh themselves on `changed`.

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

#include "settings/SettingsView.hpp"

namespace TavikDesktop {

class SettingsViewBridge : public QObject {
    Q_OBJECT
public:
    // Takes over the view's change callback for as long as the bridge lives.
    explicit SettingsViewBridge(std::shared_ptr<SettingsView> view, QObject* parent = nullptr);
    ~SettingsViewBridge() override;

    SettingsView& view() const { return *view_; }
    const std::shared_ptr<SettingsView>& shared() const { return view_; }

Q_SIGNALS:
    // The view's state changed: controls read their values again (without writing back).
    void changed();

private:
    std::shared_ptr<SettingsView> view_;
};

using SettingsPageBuilder = std::function<QWidget*(SettingsViewBridge& bridge)>;

// The builders of the window's pages; a page without one is empty.
struct SettingsPageBuilders {
    SettingsPageBuilder general;
    SettingsPageBuilder languages;
    SettingsPageBuilder captions;
    SettingsPageBuilder shortcuts;
    SettingsPageBuilder about;

    const SettingsPageBuilder& operator[](SettingsPage page) const;
};

} // namespace TavikDesktop

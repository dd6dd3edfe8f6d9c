#pragma once

// The settings pages' pop-up picker: a button showing the chosen title and a menu of the choices,
// with a search field at the top of long menus. The menu's state is SettingsChoiceMenu's.
// Every picker is 28 high and at least `width` wide; a title that needs more takes more of its row's
// free room, and only a title longer than the whole room is cut at the tail, so the button stays
// whole inside its row.

#include <QPushButton>

#include <memory>

#include "settings/SettingsChoicePicker.hpp"
#include "settings/SettingsView.hpp"

class QLineEdit;
class QMenu;

namespace TavikDesktop {

class SettingsChoiceButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int pickerHeight = 28;

    SettingsChoiceButton(std::shared_ptr<tavik::platform::MainExecutor> main, SettingsChoicePicker picker,
                         double width = SettingsView::defaultPickerWidth, QWidget* parent = nullptr);

    // A newer picker (its selection may have changed); an open menu is left alone.
    void update(SettingsChoicePicker picker);
    const SettingsChoiceMenu& state() const { return state_; }
    QMenu* popupMenu() const { return menu_; }
    // The search field of the open menu, when it has one.
    QLineEdit* searchField() const { return search_; }
    // As wide as the whole title needs, never narrower than the width it was made with.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showMenu();
    void fillMenu();
    void refreshButton();

    SettingsChoiceMenu state_;
    QMenu* menu_;
    QLineEdit* search_ = nullptr;
    int baseWidth_;
};

} // namespace TavikDesktop

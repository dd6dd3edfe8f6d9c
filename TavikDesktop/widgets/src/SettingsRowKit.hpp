#pragma once

// Row layouts of the general and languages pages: titled cards, notes, help buttons, picker and
// switch rows, and the pop-up picker over a SettingsChoicePicker.

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QToolButton>

#include <functional>
#include <string>
#include <vector>

#include "SettingsChoicePicker.hpp"

class QBoxLayout;
class QVBoxLayout;

namespace TavikDesktop {

// A pop-up of choices: a placeholder while the value is not among them, an optional last item that
// runs an action, and choices read afresh when the pop-up opens.
class SettingsChoiceBox : public QComboBox {
    Q_OBJECT
public:
    explicit SettingsChoiceBox(QWidget* parent = nullptr);
    void setPicker(SettingsChoicePicker picker);
    const SettingsChoicePicker& picker() const { return picker_; }
    // The value of the item at `index` is chosen, as a click on it would.
    void choose(int index);
    void showPopup() override;

private:
    void rebuild(const std::vector<SettingsChoice>& choices);

    SettingsChoicePicker picker_;
    int otherIndex_ = -1;
};

QLabel* settingsNote(const QString& text, QWidget* parent = nullptr);
// A round "?" button that shows the message in a pop-up.
QToolButton* settingsHelpButton(const QString& title, const QString& message, QWidget* parent = nullptr);
// A card titled `title` whose rows go into the returned layout; `help` (optional) sits after the title.
QVBoxLayout* settingsGroup(QBoxLayout* page, const QString& title, QWidget* help = nullptr);
// Title, optional help, a stretch of at least 12 points and the control, at least 28 points high.
QWidget* settingsRow(const QString& title, QWidget* control, QWidget* help = nullptr);
// A switch row; `changed` gets the new state of a user's click.
QCheckBox* settingsSwitch(const QString& accessibleName, std::function<void(bool)> changed, QWidget* parent = nullptr);

} // namespace TavikDesktop

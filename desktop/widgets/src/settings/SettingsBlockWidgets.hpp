#pragma once

// The pieces every settings page is built from: a titled group drawn as a card, the note line, the
// round help button with its popover, the switch, and setting rows that put a title at the leading
// edge and the control at the trailing edge.

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <optional>

#include "settings/SettingsBlocks.hpp"

namespace TavikDesktop {

// A note under a control: smaller, secondary text that wraps and never truncates.
class SettingsNote : public QLabel {
    Q_OBJECT
public:
    explicit SettingsNote(const QString& text, QWidget* parent = nullptr);
};

// A small round "?" button; a click opens its message in a popover 300 points wide, a second click
// (or dismissing the popover) closes it.
class SettingsHelpButton : public QToolButton {
    Q_OBJECT
public:
    SettingsHelpButton(const QString& title, const QString& message, QWidget* parent = nullptr);
    bool showing() const { return state_.showing(); }
    QFrame* popover() const { return popover_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void toggle();

    QString message_;
    SettingsHelpState state_;
    QFrame* popover_ = nullptr;
};

// A titled card holding rows; the title line ends with the help view when there is one.
class SettingsGroup : public QWidget {
    Q_OBJECT
public:
    SettingsGroup(const QString& title, double contentPadding = SettingsBlockMetrics::pageContentPadding,
                  QWidget* help = nullptr, QWidget* parent = nullptr);
    void addRow(QWidget* row);
    QWidget* card() const { return card_; }
    QLabel* titleLabel() const { return title_; }

private:
    QLabel* title_;
    QWidget* card_;
    QVBoxLayout* rows_;
};

// A switch without its own label: the row shows the title once, at the leading edge.
class SettingsSwitch : public QCheckBox {
    Q_OBJECT
public:
    explicit SettingsSwitch(const QString& accessibleName, QWidget* parent = nullptr);
};

// Title, the help button when a note is given, a space of at least 12 points, the control at the
// width it asks for (narrowed towards its minimum only when the row lacks room, never stretched); at
// least 28 points high.
QWidget* settingRow(const QString& title, QWidget* control, const std::optional<QString>& note = std::nullopt);

} // namespace TavikDesktop

/*
 * Turns a picker description into the items of a combo box and lays out the labelled rows that
 * hold such controls. setPicker() stores the description and rebuild() makes the items from it; a
 * user's pick goes through choose() to the description's callbacks. Opening the pop-up first reads
 * the choices again if the description has a refresh. The layout functions return widgets or
 * layouts that the caller places, and the layouts then take care of parenting.
 */
#include "SettingsRowKit.hpp"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QToolTip>
#include <QVBoxLayout>

#include "WidgetText.hpp"

namespace TavikDesktop {

SettingsChoiceBox::SettingsChoiceBox(QWidget* parent) : QComboBox(parent) {
    // activated comes only from a user's pick, so setCurrentIndex() in rebuild() does not call
    // choose().
    connect(this, qOverload<int>(&QComboBox::activated), this, [this](int index) { choose(index); });
}

void SettingsChoiceBox::setPicker(SettingsChoicePicker picker) {
    picker_ = std::move(picker);
    setAccessibleName(qtText(picker_.title));
    rebuild(picker_.choices);
}

// Items are laid out as placeholder, choices, separator, other item. With two choices and a match,
// the separator is at 2 and the other item at 3; a placeholder shifts both by one. Without a match
// or placeholder the index stays -1 and nothing is shown as selected.
void SettingsChoiceBox::rebuild(const std::vector<SettingsChoice>& choices) {
    const QSignalBlocker blocker(this);
    clear();
    otherIndex_ = -1;
    const std::string selection = picker_.selection ? picker_.selection() : std::string{};
    int selected = -1;
    for (const SettingsChoice& choice : choices) {
        // The first match wins if a value occurs twice.
        if (choice.value == selection && selected < 0) selected = count();
        addItem(qtText(choice.title), qtText(choice.value));
    }
    if (selected < 0 && picker_.placeholder) {
        // Added without data, which is how choose() tells it from a real choice.
        insertItem(0, qtText(*picker_.placeholder));
        selected = 0;
    }
    if (picker_.otherTitle) {
        insertSeparator(count());
        // Read after the placeholder and the separator are in, as both move this index.
        otherIndex_ = count();
        addItem(qtText(*picker_.otherTitle));
    }
    setCurrentIndex(selected);
    setToolTip(currentText());
}

void SettingsChoiceBox::choose(int index) {
    if (index == otherIndex_) {
        // The click has already made the other item current, so the items are rebuilt to show the
        // stored selection again before the action runs.
        rebuild(picker_.choices); // the selection stays as it was
        if (picker_.chooseOther) picker_.chooseOther();
        return;
    }
    const QVariant value = itemData(index);
    if (!value.isValid()) return; // the placeholder
    if (picker_.setSelection) picker_.setSelection(value.toString().toStdString());
}

void SettingsChoiceBox::showPopup() {
    if (picker_.refresh) {
        // The refresh may hand this box a new picker meanwhile: call a copy.
        const auto refresh = picker_.refresh;
        std::vector<SettingsChoice> choices = refresh();
        // Stored only after the refresh has returned, so the choices go into the picker that is
        // current by then.
        picker_.choices = std::move(choices);
        rebuild(picker_.choices);
    }
    QComboBox::showPopup();
}

QLabel* settingsNote(const QString& text, QWidget* parent) {
    auto* note = new QLabel(text, parent);
    note->setWordWrap(true);
    note->setForegroundRole(QPalette::PlaceholderText);
    return note;
}

QToolButton* settingsHelpButton(const QString& title, const QString& message, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(QStringLiteral("?"));
    button->setAccessibleName(title);
    button->setToolTip(message);
    // Shows the tooltip's message on a click too, just below the button, without waiting for the
    // pointer to hover.
    QObject::connect(button, &QToolButton::clicked, button, [button, message] {
        QToolTip::showText(button->mapToGlobal(button->rect().bottomLeft()), message, button);
    });
    return button;
}

QVBoxLayout* settingsGroup(QBoxLayout* page, const QString& title, QWidget* help) {
    auto* heading = new QHBoxLayout;
    auto* label = new QLabel(title);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    heading->addWidget(label);
    heading->addStretch(1);
    if (help) heading->addWidget(help);
    page->addLayout(heading);
    auto* card = new QFrame;
    card->setFrameShape(QFrame::StyledPanel);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(14, 14, 14, 14);
    rows->setSpacing(12);
    page->addWidget(card);
    return rows;
}

// The row becomes the control's parent once the layout takes it, so hiding the row hides title,
// help and control together.
QWidget* settingsRow(const QString& title, QWidget* control, QWidget* help) {
    auto* row = new QWidget;
    row->setMinimumHeight(28);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title));
    if (help) layout->addWidget(help);
    layout->addSpacing(12);
    layout->addStretch(1);
    layout->addWidget(control);
    return row;
}

QCheckBox* settingsSwitch(const QString& accessibleName, std::function<void(bool)> changed, QWidget* parent) {
    auto* box = new QCheckBox(parent);
    box->setAccessibleName(accessibleName);
    // Listens to clicked, not toggled, so setting the state from code does not report a change.
    // `changed` must not be empty, as it is called unchecked.
    QObject::connect(box, &QCheckBox::clicked, box, [changed = std::move(changed)](bool on) { changed(on); });
    return box;
}

} // namespace TavikDesktop

/*
 * Lets the user change a whole number by menu or stepper and reports the result through `edited`.
 * Both inputs go through `edit()`, which updates the display by `setValue()` before reporting; an
 * owner calls `setValue()` itself to show a value silently. `FontSizeWidget` wraps this control
 * and converts between stored fractional sizes and whole numbers.
 */
#include "settings/NumericPresetWidget.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "settings/SettingsBlocks.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {

NumericPresetWidget::NumericPresetWidget(NumericPresetControl control, QWidget* parent)
    : QWidget(parent), control_(std::move(control)), menu_(new QComboBox(this)), up_(new QToolButton(this)),
      down_(new QToolButton(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    menu_->setFixedWidth(80);
    menu_->setAccessibleName(qtText(control_.title));
    layout->addWidget(menu_);
    auto* stepper = new QVBoxLayout;
    stepper->setContentsMargins(0, 0, 0, 0);
    stepper->setSpacing(0);
    for (QToolButton* button : {up_, down_}) {
        button->setArrowType(button == up_ ? Qt::UpArrow : Qt::DownArrow);
        button->setFixedSize(18, 12);
        button->setAccessibleName(qtText(control_.title));
        stepper->addWidget(button);
    }
    layout->addLayout(stepper);
    // `activated` also fires when the current row is picked again; `edit()` drops that case.
    connect(menu_, &QComboBox::activated, this, [this](int index) { edit(menu_->itemData(index).toLongLong()); });
    connect(up_, &QToolButton::clicked, this, [this] { edit(control_.stepUp(value_)); });
    connect(down_, &QToolButton::clicked, this, [this] { edit(control_.stepDown(value_)); });
}

// The menu is refilled each time because its rows depend on the value: with presets 50 and 100, a
// value of 75 gives 50, 75, 100 and selects index 1.
void NumericPresetWidget::setValue(std::int64_t value) {
    value_ = value;
    const QSignalBlocker blocker(menu_);
    menu_->clear();
    for (std::int64_t option : control_.menuOptions(value)) {
        menu_->addItem(qtText(presetNumberText(option)), QVariant::fromValue<qlonglong>(option));
        if (option == value) menu_->setCurrentIndex(menu_->count() - 1);
    }
    up_->setEnabled(value < control_.upper);
    down_->setEnabled(value > control_.lower);
}

// The new value is in place before `edited` runs, so a callback may read `value()` or call
// `setValue()`.
void NumericPresetWidget::edit(std::int64_t value) {
    if (value == value_) return;
    setValue(value);
    edited(value);
}

FontSizeWidget::FontSizeWidget(const QString& title, QWidget* parent)
    : QWidget(parent), control_(new NumericPresetWidget(FontSizeControl::control(title.toStdString()), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title, this));
    layout->addStretch(1);
    layout->addWidget(control_);
    setMinimumHeight(int(SettingsBlockMetrics::rowMinimumHeight));
    // The outer `edited` is looked up at each call, so a handler assigned after construction is
    // used.
    control_->edited = [this](std::int64_t value) { edited(FontSizeControl::storedValue(value)); };
}

// Only the display is rounded; a fractional size stays stored until the user edits it.
void FontSizeWidget::setSize(double points) { control_->setValue(FontSizeControl::integerValue(points)); }

} // namespace TavikDesktop

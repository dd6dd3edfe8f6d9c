#pragma once

// A whole number edited by a menu of presets (with the current value in its sorted place) beside a
// stepper bounded by the control's range.

#include <QWidget>

#include <cstdint>
#include <functional>

#include "settings/NumericPresetControl.hpp"

class QComboBox;
class QToolButton;

namespace TavikDesktop {

class NumericPresetWidget : public QWidget {
    Q_OBJECT
public:
    explicit NumericPresetWidget(NumericPresetControl control, QWidget* parent = nullptr);

    // Shows a value without reporting it.
    void setValue(std::int64_t value);
    std::int64_t value() const { return value_; }
    // Told of each value the user picks or steps to.
    std::function<void(std::int64_t)> edited = [](std::int64_t) {};

    QComboBox* menu() const { return menu_; }
    QToolButton* stepUpButton() const { return up_; }
    QToolButton* stepDownButton() const { return down_; }

private:
    void edit(std::int64_t value);

    NumericPresetControl control_;
    std::int64_t value_ = 0;
    QComboBox* menu_;
    QToolButton* up_;
    QToolButton* down_;
};

// A font size row: the title, a space, and the control over the size as a whole number. A stored
// size that is not finite or out of range is clamped before it is shown.
class FontSizeWidget : public QWidget {
    Q_OBJECT
public:
    explicit FontSizeWidget(const QString& title, QWidget* parent = nullptr);
    void setSize(double points);
    std::function<void(double)> edited = [](double) {};
    NumericPresetWidget* control() const { return control_; }

private:
    NumericPresetWidget* control_;
};

} // namespace TavikDesktop

#pragma once

// Small building blocks of the models page's widgets: texts in the page's styles and rows.

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <string>

namespace TavikDesktop::modelsPageParts {

enum class Tone { normal, secondary, warning };

// A label in the callout size (or the body size), in the given tone; wraps unless told not to.
QLabel* label(const std::string& text, Tone tone = Tone::normal, bool callout = true, bool wrap = true);
// A label whose text the user can select and copy.
QLabel* selectableLabel(const std::string& text, Tone tone = Tone::secondary);
QLabel* heading(const std::string& text, int weight);
QPushButton* button(const std::string& title, std::function<void()> pressed, bool enabled = true);
QWidget* divider();
// A row laid out left to right with items centred vertically, added to `parent`.
QHBoxLayout* row(QBoxLayout* parent);

} // namespace TavikDesktop::modelsPageParts

/*
 * Builds the labels, buttons, dividers and rows of the models page. Both selectableLabel() and
 * heading() take a label() and adjust it. Widgets come back without a parent, so the caller's
 * layout has to adopt them, while a row joins its parent at once.
 */
#include "models/ModelsPageWidgetParts.hpp"

#include <QFrame>
#include <QPalette>

#include "common/WidgetText.hpp"

namespace TavikDesktop::modelsPageParts {

// The callout size is 0.92 of the label's own: 10 pt becomes 9.2 pt. The secondary tone names a
// palette role and so follows the palette; the warning tone is a fixed colour.
QLabel* label(const std::string& text, Tone tone, bool callout, bool wrap) {
    auto* out = new QLabel(qtText(text));
    out->setTextFormat(Qt::PlainText);
    out->setWordWrap(wrap);
    if (callout) {
        QFont font = out->font();
        font.setPointSizeF(font.pointSizeF() * 0.92);
        out->setFont(font);
    }
    if (tone == Tone::secondary) out->setForegroundRole(QPalette::PlaceholderText);
    if (tone == Tone::warning) {
        QPalette palette = out->palette();
        palette.setColor(QPalette::WindowText, QColor(0xE6, 0x7E, 0x22));
        out->setPalette(palette);
    }
    return out;
}

QLabel* selectableLabel(const std::string& text, Tone tone) {
    QLabel* out = label(text, tone);
    out->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return out;
}

QLabel* heading(const std::string& text, int weight) {
    QLabel* out = label(text, Tone::normal, false);
    QFont font = out->font();
    font.setWeight(static_cast<QFont::Weight>(weight));
    out->setFont(font);
    return out;
}

// `pressed` is called unchecked on each click, so it must hold a function.
QPushButton* button(const std::string& title, std::function<void()> pressed, bool enabled) {
    auto* out = new QPushButton(qtText(title));
    out->setEnabled(enabled);
    QObject::connect(out, &QPushButton::clicked, out, [pressed = std::move(pressed)] { pressed(); });
    return out;
}

QWidget* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QHBoxLayout* row(QBoxLayout* parent) {
    auto* out = new QHBoxLayout;
    out->setContentsMargins(0, 0, 0, 0);
    parent->addLayout(out);
    return out;
}

} // namespace TavikDesktop::modelsPageParts

#include "settings/SettingsBlockWidgets.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace TavikDesktop {
namespace {

constexpr int points(double value) { return static_cast<int>(value); }

// The card: a rounded rectangle filled with the card grey of the current appearance and edged by
// a faint line of the foreground colour. Painted from the palette each time, so it follows a switch
// between light and dark without being rebuilt.
class SettingsCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool dark = isDarkAppearance(palette().color(QPalette::Window).lightnessF());
        const double grey = settingsCardWhite(dark);
        const QRectF edge = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(edge, SettingsBlockMetrics::cornerRadius, SettingsBlockMetrics::cornerRadius);
        painter.fillPath(shape, QColor::fromRgbF(grey, grey, grey, 1));
        QColor line = palette().color(QPalette::WindowText);
        line.setAlphaF(SettingsBlockMetrics::borderOpacity);
        painter.setPen(QPen(line, SettingsBlockMetrics::borderWidth));
        painter.drawPath(shape);
    }
};

} // namespace

SettingsNote::SettingsNote(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    QFont callout = font();
    callout.setPointSizeF(callout.pointSizeF() * 0.92);
    setFont(callout);
    setForegroundRole(QPalette::PlaceholderText);
}

SettingsHelpButton::SettingsHelpButton(const QString& title, const QString& message, QWidget* parent)
    : QToolButton(parent), message_(message) {
    setText(QStringLiteral("?"));
    setAccessibleName(title);
    setFixedSize(20, 20);
    setStyleSheet(QStringLiteral("QToolButton { border: 1px solid palette(mid); border-radius: 10px; }"));
    connect(this, &QToolButton::clicked, this, &SettingsHelpButton::toggle);
}

void SettingsHelpButton::toggle() {
    state_.click();
    if (!state_.showing()) {
        if (popover_) popover_->hide();
        return;
    }
    if (!popover_) {
        popover_ = new QFrame(this, Qt::Popup);
        popover_->setFrameShape(QFrame::StyledPanel);
        auto* layout = new QVBoxLayout(popover_);
        const int padding = points(SettingsBlockMetrics::helpPopoverPadding);
        layout->setContentsMargins(padding, padding, padding, padding);
        auto* note = new SettingsNote(message_, popover_);
        layout->addWidget(note);
        popover_->setFixedWidth(points(SettingsBlockMetrics::helpPopoverWidth));
        // A click on this button while open only closes the popover; it does not open it again.
        popover_->setAttribute(Qt::WA_NoMouseReplay);
        popover_->installEventFilter(this);
    }
    popover_->adjustSize();
    popover_->move(mapToGlobal(QPoint(0, height())));
    popover_->show();
}

bool SettingsHelpButton::eventFilter(QObject* watched, QEvent* event) {
    // A popup closes itself on an outside click or Escape: the button's state follows.
    if (watched == popover_ && event->type() == QEvent::Hide) state_.dismissed();
    return QToolButton::eventFilter(watched, event);
}

SettingsGroup::SettingsGroup(const QString& title, double contentPadding, QWidget* help, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(points(SettingsBlockMetrics::groupSpacing));

    auto* titleLine = new QHBoxLayout;
    const int inset = points(SettingsBlockMetrics::titleInset);
    titleLine->setContentsMargins(inset, 0, inset, 0);
    title_ = new QLabel(title, this);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    titleLine->addWidget(title_);
    titleLine->addStretch(1);
    if (help) titleLine->addWidget(help);
    layout->addLayout(titleLine);

    card_ = new SettingsCard(this);
    rows_ = new QVBoxLayout(card_);
    const int padding = points(contentPadding);
    rows_->setContentsMargins(padding, padding, padding, padding);
    rows_->setSpacing(points(SettingsBlockMetrics::rowSpacing));
    layout->addWidget(card_);
}

void SettingsGroup::addRow(QWidget* row) { rows_->addWidget(row); }

SettingsSwitch::SettingsSwitch(const QString& accessibleName, QWidget* parent) : QCheckBox(parent) {
    setAccessibleName(accessibleName);
}

QWidget* settingRow(const QString& title, QWidget* control, const std::optional<QString>& note) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title, row));
    if (note) layout->addWidget(new SettingsHelpButton(title, *note, row));
    layout->addSpacing(points(SettingsBlockMetrics::rowMinimumSpacer));
    layout->addStretch(1);
    // The control keeps the width it asks for, or narrows down to its minimum when the row has less:
    // the rest of the row's space goes to the stretch before it.
    QSizePolicy policy = control->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Maximum);
    control->setSizePolicy(policy);
    layout->addWidget(control);
    row->setMinimumHeight(points(SettingsBlockMetrics::rowMinimumHeight));
    return row;
}

} // namespace TavikDesktop

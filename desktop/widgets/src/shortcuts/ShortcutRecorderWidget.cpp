/*
 * Joins a shortcut recorder to two buttons and to Qt's events. Key presses reach the recorder
 * through keyPressEvent() or, while it records, through an application-wide event filter, and
 * handle() carries out the focus move or alert that comes back. The recorder reports changes
 * through didChange, which runs refresh(); that redraws the buttons and installs or removes the
 * filter. Losing focus, leaving the application, clicking elsewhere and closing or deactivating
 * the window end a recording.
 */
#include "shortcuts/ShortcutRecorderWidget.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include "shortcuts/ShortcutKeyPress.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {
ShortcutRecorderWidget::ShortcutRecorderWidget(std::shared_ptr<DesktopShortcuts> shortcuts, ShortcutAction action,
                                               const DesktopLocalization& localization, QWidget* parent)
    : QWidget(parent), localization_(localization), recorder_(std::move(shortcuts), action, localization),
      record_(new QPushButton(this)), clear_(new QToolButton(this)) {
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(170, 28);
    const QString raw = qtText(rawValue(action));
    record_->setObjectName(QStringLiteral("tavik.shortcut.") + raw);
    record_->setFocusPolicy(Qt::NoFocus); // the recorder itself takes the keys
    clear_->setObjectName(QStringLiteral("tavik.shortcut.clear.") + raw);
    clear_->setIcon(style()->standardIcon(QStyle::SP_LineEditClearButton));
    clear_->setAutoRaise(true);
    clear_->setFocusPolicy(Qt::NoFocus);
    connect(record_, &QPushButton::clicked, this, &ShortcutRecorderWidget::begin);
    connect(clear_, &QToolButton::clicked, this, [this] { recorder_.clear(); });
    recorder_.didChange = [this] { refresh(); };
    // With this widget as the context object, Qt drops the connection when the widget is
    // destroyed.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) recorder_.endRecording();
    });
    refresh();
}

ShortcutRecorderWidget::~ShortcutRecorderWidget() {
    // The callback goes first, so that ending the recording cannot run refresh() on a widget being
    // destroyed. As refresh() then no longer removes the filter, the last line does so.
    recorder_.didChange = nullptr;
    recorder_.endRecording();
    if (watching_) qApp->removeEventFilter(this);
}

void ShortcutRecorderWidget::refresh() {
    const ShortcutRecorder::Appearance look = recorder_.appearance();
    record_->setText(qtText(look.title));
    record_->setAccessibleName(qtText(look.accessibilityLabel));
    record_->setToolTip(qtText(look.toolTip));
    const char* colour = look.tint == ShortcutRecorder::Tint::recording ? "palette(highlight)"
                         : look.tint == ShortcutRecorder::Tint::bound ? "palette(text)"
                                                                      : "palette(placeholder-text)";
    // Palette roles instead of fixed colours let the text follow the desktop's theme.
    record_->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(QLatin1String(colour)));
    clear_->setHidden(look.clearHidden);
    clear_->setAccessibleName(qtText(look.clearAccessibilityLabel));
    // Watch clicks elsewhere only while recording.
    if (recorder_.recording() != watching_) {
        // `watching_` records whether the filter is installed, so it is added or removed only when
        // the recording state flips, however often refresh() runs.
        watching_ = recorder_.recording();
        if (watching_) qApp->installEventFilter(this);
        else qApp->removeEventFilter(this);
    }
}

void ShortcutRecorderWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    record_->setGeometry(rect());
    // The clear button lies over the record button's right end, above it because it was created
    // later. At 170 by 28 it sits at x 144, y 4, which leaves 6 pixels to the right.
    clear_->setGeometry(width() - 26, (height() - 20) / 2, 20, 20);
}

void ShortcutRecorderWidget::begin() {
    if (!window()) return;
    // Focus comes before recording: the buttons refuse it, so keys arrive only if this widget
    // holds it. A recorder that had the focus until now gets its focusOutEvent() and ends its own
    // recording first.
    setFocus(Qt::MouseFocusReason);
    recorder_.begin(true);
}

void ShortcutRecorderWidget::keyPressEvent(QKeyEvent* event) {
    const ShortcutRecorder::Outcome outcome = recorder_.keyDown(shortcutKeyPress(*event));
    // A key the recorder does not want takes the default path, where QWidget ignores it and Qt
    // offers it to the parent.
    if (!outcome.consumed) return QWidget::keyPressEvent(event);
    handle(outcome);
}

void ShortcutRecorderWidget::handle(const ShortcutRecorder::Outcome& outcome) {
    // Moving the focus away also brings focusOutEvent(), which ends the recording.
    if (outcome.focus == ShortcutRecorder::Focus::next) focusNextChild();
    if (outcome.focus == ShortcutRecorder::Focus::previous) focusPreviousChild();
    if (outcome.alert) {
        // The refused combination's reason, as a sheet-like alert on this window.
        alert_ = new QMessageBox(QMessageBox::Warning, localizedQtText("shortcuts.invalid", localization_),
                                 localizedQtText("shortcuts.invalid", localization_), QMessageBox::NoButton, window());
        alert_->setInformativeText(qtText(*outcome.alert));
        alert_->addButton(localizedQtText("action.ok", localization_), QMessageBox::AcceptRole);
        alert_->setWindowModality(Qt::WindowModal);
        // The box deletes itself when closed, and the QPointer `alert_` then turns null, so
        // alert() needs no clean-up.
        alert_->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, unlike exec(), so the key event that led here finishes without a
        // nested event loop.
        alert_->open();
    }
}

void ShortcutRecorderWidget::focusOutEvent(QFocusEvent* event) {
    recorder_.endRecording();
    QWidget::focusOutEvent(event);
}

bool ShortcutRecorderWidget::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees events for every object of the application, windows included. Non-widgets
    // must be let through here, as the cast below is valid only for widgets.
    if (!recorder_.recording() || !watched->isWidgetType()) return QWidget::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::KeyPress:
        // Every key goes to the recording, also one that would be a menu's shortcut.
        if (widget != this) {
            // This covers keys sent to other widgets; they are swallowed even when the recorder
            // does not consume them. Keys for this widget go on to keyPressEvent(), so none is
            // recorded twice.
            handle(recorder_.keyDown(shortcutKeyPress(*static_cast<QKeyEvent*>(event))));
            return true;
        }
        break;
    case QEvent::ShortcutOverride:
        event->accept(); // the key reaches keyPressEvent instead of a shortcut
        return widget == this ? false : true;
    case QEvent::MouseButtonPress:
        // A click outside ends the recording and still reaches its target.
        if (widget != this && widget != record_ && !isAncestorOf(widget)) recorder_.endRecording();
        break;
    case QEvent::WindowDeactivate:
        // Other windows' events pass through here as well; only those of the window holding this
        // recorder count.
        if (widget == window()) recorder_.endRecording();
        break;
    case QEvent::Close:
        if (widget == window()) recorder_.endRecording();
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace TavikDesktop

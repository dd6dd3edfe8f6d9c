#pragma once

// One shortcut recorder of the shortcuts page: a button showing the action's combination and a small
// clear button. A click, Space or Return starts recording; the next combination typed becomes the
// binding once the registry accepts it, a refused one shows an alert with the reason. While it
// records every key goes to it and the global shortcuts are suspended.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "shortcuts/ShortcutRecorder.hpp"

class QPushButton;
class QToolButton;

namespace TavikDesktop {

class ShortcutRecorderWidget : public QWidget {
    Q_OBJECT
public:
    ShortcutRecorderWidget(std::shared_ptr<DesktopShortcuts> shortcuts, ShortcutAction action,
                           const DesktopLocalization& localization, QWidget* parent = nullptr);
    ~ShortcutRecorderWidget() override;

    ShortcutRecorder& recorder() { return recorder_; }
    QPushButton* recordButton() const { return record_; }
    QToolButton* clearButton() const { return clear_; }
    // The alert of the last refused combination, while it is open.
    QMessageBox* alert() const { return alert_; }
    void refresh();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void begin();
    void handle(const ShortcutRecorder::Outcome& outcome);

    DesktopLocalization localization_;
    ShortcutRecorder recorder_;
    QPushButton* record_;
    QToolButton* clear_;
    QPointer<QMessageBox> alert_;
    bool watching_ = false;
};

} // namespace TavikDesktop

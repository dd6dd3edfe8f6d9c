#pragma once

// The captions page's press-and-hold button: holding it (mouse, Space or Return, or an accessibility
// press, which holds for five seconds) shows the caption preview; letting go ends it. Begin and end
// run exactly once per hold (PreviewHold). While it exists the caption preview leaves a hole over it.

#include <QPointer>
#include <QPushButton>

#include <functional>
#include <memory>

#include "localization/Localization.hpp"
#include "settings/PreviewHold.hpp"

namespace TavikDesktop {

class PreviewHoldButton : public QPushButton {
    Q_OBJECT
public:
    PreviewHoldButton(PreviewHold::Schedule schedule, const DesktopLocalization& localization, QWidget* parent = nullptr);
    ~PreviewHoldButton() override;

    std::function<void()> begin = [] {};
    std::function<void()> end = [] {};
    bool holding() const { return hold_->holding(); }
    // The button the caption preview must not cover, when one exists.
    static QPointer<PreviewHoldButton>& active();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void paintHeld(bool held);

    std::shared_ptr<PreviewHold> hold_;
};

} // namespace TavikDesktop

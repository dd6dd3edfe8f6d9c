#pragma once

// The captions page: the caption preview area with its hold-to-preview button, the appearance and
// reading groups, and the restore menu. Every control writes through the settings view and reads
// its value again whenever the view changes.

#include <QPointer>
#include <QWidget>

#include "settings/CaptionPreviewPlacement.hpp"
#include "settings/SettingsPageKit.hpp"

namespace TavikDesktop {

// The area the application's preview window is laid over: the window follows it, is clipped to the
// part the settings window shows and leaves a hole over the hold-to-preview button.
class CaptionPreviewArea : public QWidget {
    Q_OBJECT
public:
    explicit CaptionPreviewArea(QWidget* parent = nullptr);
    ~CaptionPreviewArea() override;

    // Places, hides or asks for the preview window, as the scene is now.
    void place();
    CaptionPreviewScene scene() const;
    const CaptionPreviewPlacement& lastPlacement() const { return placement_; }
    static QPointer<CaptionPreviewArea>& current();

protected:
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedulePlacement();

    CaptionPreviewPlacement placement_;
    bool placementPosted_ = false;
};

QWidget* buildCaptionsPage(SettingsViewBridge& bridge);

} // namespace TavikDesktop

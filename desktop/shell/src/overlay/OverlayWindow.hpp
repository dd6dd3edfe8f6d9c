#pragma once

// The window-system side of a caption window the application handed over: placement, stacking,
// task-bar skipping, opacity and the region that takes the mouse. Frames come in the desktop's
// y-up screen coordinates (origin at the bottom left of the primary screen) and are converted here,
// once, to the window system's y-down ones. The window stays the application's: it is held weakly.

#include <QPointer>
#include <QRectF>
#include <QWindow>

#include "preferences/AppPreferences.hpp"
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TavikDesktop {

// A rectangle in y-up screen coordinates.
struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// y-up ↔ y-down: both flip around the top of the primary screen (`desktopTop` + `desktopHeight`).
QRectF toWindowSystem(const ScreenRect& rect, double primaryHeight);
ScreenRect fromWindowSystem(const QRectF& rect, double primaryHeight);

struct OverlaySize {
    double width = 0, height = 0;
};

// Size rules from the caption appearance, the caption mode ("original", "translation", anything
// else bilingual) and the number of lanes.
OverlaySize overlayMinimumSize(const CaptionAppearance& appearance, const std::optional<std::string>& mode, std::size_t lanes);
OverlaySize overlayDefaultSize(const CaptionAppearance& appearance, const std::optional<std::string>& mode, std::size_t lanes);
// During a settings preview: the minimum with one more row of the edited appearance, in its own mode.
OverlaySize overlayPreviewMinimumSize(const CaptionAppearance& appearance, std::size_t lanes);
// What a refit depends on: mode, font sizes, lanes (at least 1) and line factor.
std::string overlayLayoutKey(const CaptionAppearance& appearance, const std::optional<std::string>& mode, std::size_t lanes);

// The first placement: the default size, centred horizontally, 32 points above the bottom of the
// work area (y-up).
ScreenRect defaultOverlayFrame(const ScreenRect& workArea, OverlaySize size);
// Clamps a frame into the visible frame, never below the minimum unless the visible frame is smaller.
ScreenRect fitFrame(const ScreenRect& frame, const ScreenRect& visible, OverlaySize minimum);

class OverlayWindow {
public:
    explicit OverlayWindow(QWindow* window);

    QWindow* window() const { return window_.data(); }
    bool exists() const { return !window_.isNull(); }

    // The primary screen's work area, y-up.
    static std::optional<ScreenRect> workArea();
    // The work area of the named screen (y-up) and that name; the primary screen when none matches.
    static std::optional<std::pair<std::string, ScreenRect>> workArea(const std::optional<std::string>& screen);
    // The window's own screen: its name and work area.
    std::optional<std::pair<std::string, ScreenRect>> screenWorkArea() const;
    ScreenRect frame() const;
    void setFrame(const ScreenRect& frame);

    void orderFront();
    void orderOut();
    bool visible() const;
    double opacity() const;
    void setOpacity(double opacity);

    // The view's size in its own points.
    QSizeF viewSize() const;
    // The global pointer in the view's coordinates (origin top left).
    std::optional<QPointF> pointer() const;
    // Whether a mouse button is held anywhere (polled from the window system).
    bool buttonsDown() const { return pointerButtons() != 0; }
    // The mouse buttons held anywhere: 1 left, 2 right, 4 other.
    static int pointerButtons();
    // Whether Alt (the key of the pass-through gesture) is held, wherever the focus is.
    static bool altHeld();

    // The window normally never takes the keyboard; a text selection lends it the focus so that the
    // application sees the copy keys, and gives it back to `previous` (or to the window system).
    void takeKeyboard();
    void releaseKeyboard(QWindow* previous);
    bool hasKeyboard() const;

    // Lets the mouse through everywhere except over `regions` (view coordinates); `whole` takes it
    // over the whole window.
    void setInputRegion(const std::vector<QRectF>& regions, bool whole);

private:
    QPointer<QWindow> window_;
};

} // namespace TavikDesktop

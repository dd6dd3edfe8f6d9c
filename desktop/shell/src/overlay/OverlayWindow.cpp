/*
 * Sizes the overlay from the caption appearance and wraps its window for placement, keyboard focus
 * and mouse input. Frames are y-up with the origin at the primary screen's bottom, and are flipped
 * to the window system's y-down coordinates only when read from or written to Qt; view positions
 * and input regions stay y-down. Pointer buttons and Alt come from the X server when there is a
 * display, otherwise from Qt. The window methods do nothing or return an empty value without a
 * window.
 */
#include "overlay/OverlayWindow.hpp"

#include "system/EveryWorkspace.hpp"
#include "system/X11Display.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <sstream>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

namespace TavikDesktop {

namespace {

// Font sizes default to 18, and an unknown line spacing gets the factor 1.3.
struct Metrics {
    double original, translation, larger, factor;
};

Metrics metrics(const CaptionAppearance& appearance) {
    const double o = appearance.originalFontSize.value_or(18);
    const double t = appearance.translationFontSize.value_or(18);
    const double factor = appearance.lineSpacing == "compact" ? 1.15 : appearance.lineSpacing == "relaxed" ? 1.45 : 1.3;
    return {o, t, std::max(o, t), factor};
}

// Padding above and below plus the line, each rounded up: font 18 at factor 1.3 gives 2 * 3 + 24 =
// 30.
double row(double font, double factor) { return 2 * std::ceil(0.14 * font) + std::ceil(factor * font); }

// Zero lanes count as one. Each lane gains 26 once there are two or more, so content 30 needs 42
// for one lane and 2 * 56 + 12 + 2 = 126 for two.
double laneHeight(double content, std::size_t lanes) {
    const double l = lanes == 0 ? 1 : static_cast<double>(lanes);
    const double extra = lanes >= 2 ? 26 : 0;
    return l * (content + extra) + 12 + 2 * (l - 1);
}

double primaryHeight() {
    auto* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().height() : 0;
}

} // namespace

// Mirrors the rectangle, not just its origin: at height 1080, y 32 with height 100 becomes y 948.
// Both directions must use the same primary height, or a frame read back would shift.
QRectF toWindowSystem(const ScreenRect& rect, double height) {
    return QRectF(rect.x, height - rect.y - rect.height, rect.width, rect.height);
}

ScreenRect fromWindowSystem(const QRectF& rect, double height) {
    return {rect.x(), height - rect.y() - rect.height(), rect.width(), rect.height()};
}

// A missing or unrecognised mode counts as showing both rows. Translation mode takes the larger of
// the two fonts, so its minimum can exceed one translation row.
static double minimumContent(const Metrics& m, const std::optional<std::string>& mode) {
    const double gap = std::ceil(0.07 * m.larger);
    return mode == "original"      ? row(m.original, m.factor)
           : mode == "translation" ? row(m.larger, m.factor)
                                   : row(m.original, m.factor) + row(m.translation, m.factor) + gap;
}

// The 200 floor holds up to a font of about 30: 18 gives 138, raised to 200, while 40 gives 248.
OverlaySize overlayMinimumSize(const CaptionAppearance& appearance, const std::optional<std::string>& mode, std::size_t lanes) {
    const auto m = metrics(appearance);
    return {std::max(5 * m.larger + 48, 200.0), laneHeight(minimumContent(m, mode), lanes)};
}

OverlaySize overlayPreviewMinimumSize(const CaptionAppearance& appearance, std::size_t lanes) {
    const auto m = metrics(appearance);
    const double font = appearance.mode == "translation" ? m.translation : m.original;
    // The extra row rounds its padding to the nearest point; the content rows take ceilings.
    const double extra = std::ceil(m.factor * font) + 2 * std::round(0.14 * font) + 6;
    return {std::max(5 * m.larger + 48, 200.0), laneHeight(minimumContent(m, appearance.mode), lanes) + extra};
}

// Lanes 0 and 1 share a key because they have the same height. Original mode with the defaults and
// one lane gives "original:18:18:1:1.3".
std::string overlayLayoutKey(const CaptionAppearance& appearance, const std::optional<std::string>& mode, std::size_t lanes) {
    const auto m = metrics(appearance);
    auto number = [](double value) {
        std::ostringstream out;
        out << value;
        return out.str();
    };
    return mode.value_or("") + ":" + number(m.original) + ":" + number(m.translation) + ":" +
           std::to_string(std::max<std::size_t>(lanes, 1)) + ":" + number(m.factor);
}

// Room for three rows; with both languages, one is original and two are translation. At font 18,
// factor 1.3 and one lane that is 30 + 60 + 2 + 12 = 104. The width is not checked against the
// screen here.
OverlaySize overlayDefaultSize(const CaptionAppearance& appearance, const std::optional<std::string>& mode, std::size_t lanes) {
    const auto m = metrics(appearance);
    const double gap = std::ceil(0.07 * m.larger);
    const double content = mode == "original"      ? 3 * row(m.original, m.factor)
                           : mode == "translation" ? 3 * row(m.translation, m.factor)
                                                   : row(m.original, m.factor) + 2 * row(m.translation, m.factor) + gap;
    return {800, laneHeight(content, lanes)};
}

// Centred horizontally, with the bottom edge 32 above the work area's bottom, since y points up.
ScreenRect defaultOverlayFrame(const ScreenRect& workArea, OverlaySize size) {
    return {workArea.x + (workArea.width - size.width) / 2, workArea.y + 32, size.width, size.height};
}

// Size is settled before position, because the position limits use the fitted size. The visible
// area wins over the minimum, so the upper limit never falls below the lower one. A frame at x
// 1800, width 400, on a 1920 wide area starting at 0 moves to x 1520.
ScreenRect fitFrame(const ScreenRect& frame, const ScreenRect& visible, OverlaySize minimum) {
    ScreenRect fitted;
    fitted.width = std::min(std::max(minimum.width, frame.width), visible.width);
    fitted.height = std::min(std::max(minimum.height, frame.height), visible.height);
    fitted.x = std::min(std::max(visible.x, frame.x), visible.x + visible.width - fitted.width);
    fitted.y = std::min(std::max(visible.y, frame.y), visible.y + visible.height - fitted.height);
    return fitted;
}

OverlayWindow::OverlayWindow(QWindow* window) : window_(window) {
    if (!window) return;
    // Above other windows, no frame, off the task bar and the pager.
    window->setFlags(window->flags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                     Qt::WindowDoesNotAcceptFocus);
    // And on every workspace, from now on.
    showOnEveryWorkspace(window);
}

std::optional<ScreenRect> OverlayWindow::workArea() {
    auto* screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    return fromWindowSystem(QRectF(screen->availableGeometry()), primaryHeight());
}

// An unknown name falls back to the primary screen; the returned name tells the caller which one
// was used.
std::optional<std::pair<std::string, ScreenRect>> OverlayWindow::workArea(const std::optional<std::string>& name) {
    QScreen* chosen = QGuiApplication::primaryScreen();
    if (name)
        for (auto* screen : QGuiApplication::screens())
            if (screen->name().toStdString() == *name) chosen = screen;
    if (!chosen) return std::nullopt;
    return std::pair{chosen->name().toStdString(), fromWindowSystem(QRectF(chosen->availableGeometry()), primaryHeight())};
}

std::optional<std::pair<std::string, ScreenRect>> OverlayWindow::screenWorkArea() const {
    if (!window_ || !window_->screen()) return std::nullopt;
    auto* screen = window_->screen();
    return std::pair{screen->name().toStdString(), fromWindowSystem(QRectF(screen->availableGeometry()), primaryHeight())};
}

ScreenRect OverlayWindow::frame() const {
    if (!window_) return {};
    return fromWindowSystem(QRectF(window_->geometry()), primaryHeight());
}

void OverlayWindow::setFrame(const ScreenRect& frame) {
    if (!window_) return;
    // Rounded to whole units, so a fractional frame does not read back exactly. Comparing after
    // rounding skips a request that would change nothing.
    const QRect target = toWindowSystem(frame, primaryHeight()).toRect();
    if (window_->geometry() != target) window_->setGeometry(target);
}

void OverlayWindow::orderFront() {
    if (!window_) return;
    window_->show();
    window_->raise();
}

void OverlayWindow::orderOut() {
    if (window_) window_->hide();
}

bool OverlayWindow::visible() const { return window_ && window_->isVisible(); }

double OverlayWindow::opacity() const { return window_ ? window_->opacity() : 0; }

void OverlayWindow::setOpacity(double opacity) {
    if (window_) window_->setOpacity(opacity);
}

QSizeF OverlayWindow::viewSize() const { return window_ ? QSizeF(window_->size()) : QSizeF(); }

std::optional<QPointF> OverlayWindow::pointer() const {
    if (!window_) return std::nullopt;
    // Relative to the window's top left, and may be negative or beyond its size when the pointer
    // is elsewhere.
    return QPointF(window_->mapFromGlobal(QCursor::pos(window_->screen())));
}

namespace {

// The pointer's buttons and the modifier keys, from the X server; none without one.
std::optional<unsigned int> pointerMask() {
    Display* display = applicationX11Display();
    if (!display) return std::nullopt;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // The query fails when the pointer is on another X screen. That reads as nothing held, and
    // does not make the callers fall back to Qt.
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask)) return 0u;
    return mask;
}

} // namespace

int OverlayWindow::pointerButtons() {
    // The bits are 1 left, 2 right and 4 middle, so left and right together give 3. X numbers the
    // middle button 2 and the right one 3, hence the crossed order.
    if (const auto mask = pointerMask())
        return ((*mask & Button1Mask) ? 1 : 0) | ((*mask & Button3Mask) ? 2 : 0) | ((*mask & Button2Mask) ? 4 : 0);
    // Here 4 stands for any button other than left and right, side buttons included.
    const auto buttons = QGuiApplication::mouseButtons();
    return ((buttons & Qt::LeftButton) ? 1 : 0) | ((buttons & Qt::RightButton) ? 2 : 0) |
           ((buttons & ~(Qt::LeftButton | Qt::RightButton)) ? 4 : 0);
}

bool OverlayWindow::altHeld() {
    if (const auto mask = pointerMask()) return (*mask & Mod1Mask) != 0;
    return qGuiApp && (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
}

void OverlayWindow::takeKeyboard() {
    if (!window_) return;
    // The flag has to go first: Qt refuses to activate a window that does not accept focus.
    window_->setFlag(Qt::WindowDoesNotAcceptFocus, false);
    window_->requestActivate();
}

bool OverlayWindow::hasKeyboard() const { return window_ && QGuiApplication::focusWindow() == window_; }

void OverlayWindow::releaseKeyboard(QWindow* previous) {
    if (!window_) return;
    const bool focused = hasKeyboard();
    // Restored even when the focus is already elsewhere, but only a window that had the keyboard
    // may hand it on; otherwise this would pull the focus away from whatever the user has moved
    // to.
    window_->setFlag(Qt::WindowDoesNotAcceptFocus, true);
    if (!focused) return;
    if (previous && previous->isVisible()) {
        previous->requestActivate();
        return;
    }
    // No window of ours had the keyboard: hand it back to the window system.
    if (Display* display = applicationX11Display()) {
        // With PointerRoot the keyboard follows the pointer until some window is given the focus.
        // The flush is needed because Xlib buffers requests.
        XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
        XFlush(display);
    }
}

void OverlayWindow::setInputRegion(const std::vector<QRectF>& regions, bool whole) {
    Display* display = applicationX11Display();
    // Without a native window there is nothing to shape yet, and winId() would force its creation.
    if (!display || !window_ || !window_->handle()) return;
    const auto id = static_cast<Window>(window_->winId());
    if (whole) {
        // None removes the input shape, so the whole window takes the mouse again. An empty list
        // in the other branch does the opposite: an empty region lets every click through.
        XFixesSetWindowShapeRegion(display, id, ShapeInput, 0, 0, None);
    } else {
        const qreal scale = window_->devicePixelRatio();
        std::vector<XRectangle> rects;
        rects.reserve(regions.size());
        // X wants device pixels, and rounding outward keeps the border pixels clickable: x 5,
        // width 21 at scale 1.5 spans 7.5 to 39 and becomes x 7, width 32.
        for (const auto& region : regions) {
            const QRect r = QRectF(region.x() * scale, region.y() * scale, region.width() * scale, region.height() * scale)
                                .toAlignedRect();
            rects.push_back({static_cast<short>(r.x()), static_cast<short>(r.y()), static_cast<unsigned short>(r.width()),
                             static_cast<unsigned short>(r.height())});
        }
        XserverRegion region = XFixesCreateRegion(display, rects.data(), static_cast<int>(rects.size()));
        XFixesSetWindowShapeRegion(display, id, ShapeInput, 0, 0, region);
        // The server has copied the region into the window's shape, so it can be freed at once;
        // keeping it would leak one per call.
        XFixesDestroyRegion(display, region);
    }
    XFlush(display);
}

} // namespace TavikDesktop

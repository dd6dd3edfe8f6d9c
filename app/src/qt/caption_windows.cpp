/*
 * Runs the caption and preview windows: Qt events go in, painted frames come out. In CaptionWindow
 * the mouse, wheel and key handlers translate each event and pass it to `captions_`, which was
 * given the window as its host for redraws, timing, focus and the clipboard. Each paint renders a
 * frame and stores in `last_active_` whether it was active, and hit tests of the close button
 * between paints rely on that flag. PreviewWindow takes no input; it lays out the contents of
 * `view_` afresh on each paint and spaces the repaints asked of it with a timer.
 */
#include "qt/caption_windows.hpp"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QStyleHints>
#include <QTimer>

#include <cmath>

#include "qt/qt_painter.hpp"

namespace tavik_app::qt {

using caption_layout::Rect;

namespace {

constexpr int kFrameMs = 16;
// 1000 / 33 gives about 30 paints a second.
constexpr int kPreviewFrameMs = 33;

// The alpha channel has to be requested before the native window exists, so both constructors set
// this format first; without it the cleared pixels could not show the desktop behind.
QSurfaceFormat translucent_format() {
  QSurfaceFormat format;
  format.setAlphaBufferSize(8);
  return format;
}

// Source mode overwrites the old pixels, alpha included; blending a transparent colour over them
// would leave the previous frame visible. SourceOver is then put back so that later drawing blends
// normally.
void clear(QPainter& painter, const QRect& rect) {
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(rect, Qt::transparent);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setRenderHint(QPainter::Antialiasing);
}

// Letters are taken from the key code because text() changes with the modifiers: Ctrl+C yields a
// control character as text, but "c" here. Other keys fall back to their lower-cased text, which
// is empty for keys that type nothing.
std::string key_name(const QKeyEvent& event) {
  if (event.key() == Qt::Key_Escape) return "escape";
  if (event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z) {
    return std::string(1, static_cast<char>('a' + (event.key() - Qt::Key_A)));
  }
  return event.text().toLower().toStdString();
}

}  // namespace

// With no primary screen the window keeps its size and sits at the origin.
void centre_on_primary_screen(QWindow& window, QSize size) {
  QRect bounds(QPoint(0, 0), size);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    bounds.moveCenter(screen->geometry().center());
  }
  window.setGeometry(bounds);
}

CaptionWindow::CaptionWindow(const desktop::DesktopCalls& desktop, caption_layout::TextSystem& text_system)
    : desktop_(desktop), text_system_(text_system) {
  setFormat(translucent_format());
  setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  // Shown without taking the keyboard; a selection asks for it.
  setProperty("_q_showWithoutActivating", true);
  setTitle(QStringLiteral("Tavik captions"));
  setObjectName(QStringLiteral("tavik.subtitles"));
  centre_on_primary_screen(*this, QSize(800, 220));
  captions_ = std::make_shared<desktop::Captions>(desktop_, *this);
  clock_.start();
}

// Only schedules a paint, so several calls before the event loop runs again end in one
// paintEvent().
void CaptionWindow::redraw() { update(); }

// Asks for the cursor itself rather than an event's position, so it works at any time and may
// return a point outside the window, negative coordinates included.
caption_layout::Point CaptionWindow::mouse_position() const {
  const QPointF at = mapFromGlobal(QCursor::pos());
  return {static_cast<float>(at.x()), static_cast<float>(at.y())};
}

float CaptionWindow::content_height() const { return static_cast<float>(height()); }

double CaptionWindow::now_seconds() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

// Passing `this` as the context drops a pending task when the window is destroyed. The timer fires
// once, so an animation has to ask again from within its task.
void CaptionWindow::next_frame(std::function<void()> task) { QTimer::singleShot(kFrameMs, this, std::move(task)); }

// `focused_` records that focus was asked for, not that the window system granted it; focused()
// reports this flag and clear_focus() resets it without deactivating the window.
void CaptionWindow::focus() {
  focused_ = true;
  requestActivate();
}

bool CaptionWindow::focused() const { return focused_; }

void CaptionWindow::clear_focus() { focused_ = false; }

void CaptionWindow::write_clipboard(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

// The button exists only while the last painted frame was active, and its rectangle comes from the
// same bounds as in paintEvent(), so the hit area matches the glyph. The right and bottom edges
// are exclusive.
bool CaptionWindow::over_close(QPointF at) const {
  if (!last_active_) return false;
  const Rect control = desktop::close_control({0, 0, static_cast<float>(width()), static_cast<float>(height())});
  return at.x() >= control.x && at.x() < control.right() && at.y() >= control.y && at.y() < control.bottom();
}

void CaptionWindow::paintEvent(QPaintEvent*) {
  QPainter qpainter(this);
  clear(qpainter, QRect(QPoint(0, 0), size()));
  QtPainter painter(qpainter);
  const Rect bounds{0, 0, static_cast<float>(width()), static_cast<float>(height())};
  const auto frame = captions_->render();
  // Kept for over_close(), which runs between paints and must agree with what is on screen.
  last_active_ = frame.active;
  desktop::paint_background(frame, bounds, painter);
  auto plan = desktop::prepaint_captions(
      frame, bounds, caption_layout::LayoutWindow{static_cast<float>(devicePixelRatio()), &text_system_});
  desktop::paint_captions(frame, std::move(plan), painter, desktop_);
  // Drawn last so that the glyph lies over the background and the captions.
  if (frame.active) desktop::paint_close_glyph(desktop::close_control(bounds), close_hovered_, painter);
}

// Compares each press with the one before it, not with the first of the series. With an interval
// of 400 ms, presses in one spot at 1000, 1300 and 1600 ms count 1, 2, 3, and one at 2100 ms
// starts again at 1. Moving more than 4 pixels on either axis also restarts the count.
int CaptionWindow::click_count(const QMouseEvent& event) {
  const qint64 now = clock_.elapsed();
  const QPointF at = event.position();
  const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  const bool repeat = last_press_ms_ >= 0 && now - last_press_ms_ <= interval &&
                      std::abs(at.x() - last_press_.x()) <= 4 && std::abs(at.y() - last_press_.y()) <= 4;
  clicks_ = repeat ? clicks_ + 1 : 1;
  last_press_ms_ = now;
  last_press_ = at;
  return clicks_;
}

void CaptionWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const int clicks = click_count(*event);
  // Remembered until the release, which has to know whether this press started on the button or
  // began a selection.
  pressed_on_close_ = over_close(event->position());
  if (pressed_on_close_) {
    event->accept();
    return;
  }
  const QPointF at = event->position();
  captions_->begin_selection({static_cast<float>(at.x()), static_cast<float>(at.y())}, clicks);
}

// The second press of a double click also arrives as a press; counting is done there.
void CaptionWindow::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void CaptionWindow::mouseMoveEvent(QMouseEvent* event) {
  const bool over = over_close(event->position());
  // Repaints only when the pointer crosses the button's edge, while the view hears of every move.
  if (over != close_hovered_) {
    close_hovered_ = over;
    update();
  }
  captions_->pointer_moved();
}

// Closing needs both press and release on the button, so dragging off it cancels. Either way the
// release is not passed on, because that press never called begin_selection().
void CaptionWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPointF at = event->position();
  if (pressed_on_close_) {
    pressed_on_close_ = false;
    if (over_close(at)) captions_->close_overlay();
    return;
  }
  captions_->release({static_cast<float>(at.x()), static_cast<float>(at.y())});
}

// Pixel deltas, where the device supplies them, are used as they are. Otherwise 120 angle units
// make one notch: with 3 scroll lines set, a delta of 120 becomes 3 lines and 60 becomes 1.5, and
// `lines` marks the unit.
void CaptionWindow::wheelEvent(QWheelEvent* event) {
  desktop::WheelDelta delta;
  if (!event->pixelDelta().isNull()) {
    delta.amount = static_cast<float>(event->pixelDelta().y());
  } else {
    delta.amount = static_cast<float>(event->angleDelta().y()) / 120.0f *
                   static_cast<float>(QGuiApplication::styleHints()->wheelScrollLines());
    delta.lines = true;
  }
  if (captions_->wheel(delta)) event->accept();
}

// A key the view does not handle is ignored, so Qt may offer it elsewhere. Shift is not passed on,
// and since names are lower case, "a" and "A" arrive alike.
void CaptionWindow::keyPressEvent(QKeyEvent* event) {
  const auto modifiers = event->modifiers();
  const desktop::KeyPress key{key_name(*event), modifiers.testFlag(Qt::ControlModifier),
                              modifiers.testFlag(Qt::MetaModifier), modifiers.testFlag(Qt::AltModifier)};
  if (captions_->handle_key(key)) {
    event->accept();
  } else {
    event->ignore();
  }
}

bool CaptionWindow::event(QEvent* event) {
  // The system's light or dark appearance changed: the selection colours follow it.
  if (event->type() == QEvent::ThemeChange) desktop_.refresh_selection_colors();
  // The base class must still get the event, as it dispatches to the paint, mouse and key
  // handlers.
  return QRasterWindow::event(event);
}

PreviewWindow::PreviewWindow(caption_layout::TextSystem& text_system) : text_system_(text_system) {
  setFormat(translucent_format());
  setFlags(Qt::Window | Qt::FramelessWindowHint);
  setTitle(QStringLiteral("Tavik caption preview"));
  centre_on_primary_screen(*this, QSize(520, 180));
  since_paint_.start();
}

// Limits the paint rate without losing the last change. Called 10 ms after a paint, it sets a
// timer for the remaining 23 ms, and further calls return at once until that fires; called after
// 40 ms, the wait is -7 and it updates immediately. The delayed paint reads `view_` when it runs,
// so it shows the newest state.
void PreviewWindow::redraw() {
  if (redraw_pending_) return;
  const qint64 wait = kPreviewFrameMs - since_paint_.elapsed();
  if (wait <= 0) {
    update();
    return;
  }
  redraw_pending_ = true;
  QTimer::singleShot(static_cast<int>(wait), this, [this] {
    redraw_pending_ = false;
    update();
  });
}

void PreviewWindow::paintEvent(QPaintEvent*) {
  // Restarted for every paint, including those the window system causes, so redraw() measures from
  // the latest one.
  since_paint_.restart();
  QPainter qpainter(this);
  clear(qpainter, QRect(QPoint(0, 0), size()));
  QtPainter painter(qpainter);
  const float w = static_cast<float>(width());
  const float h = static_cast<float>(height());
  painter.fill_rect({0, 0, w, h}, caption_layout::rgba_to_hsla(desktop::kPreviewBackground));
  const auto appearance = view_.appearance();
  const auto sources = view_.preview ? desktop::preview_sources(*view_.preview, view_.ui_text)
                                     : std::vector<caption_layout::DisplaySource>{};
  const float pad = desktop::kPreviewPadding;
  // Keeps the layout box at least 1 pixel wide and high when the window is smaller than twice the
  // padding.
  const Rect bounds{pad, pad, std::max(w - 2 * pad, 1.0f), std::max(h - 2 * pad, 1.0f)};
  const auto plan = view_.layout->prepare(
      bounds, sources, appearance.mode,
      caption_layout::LayoutWindow{static_cast<float>(devicePixelRatio()), &text_system_},
      appearance.original_font_size, appearance.translation_font_size, appearance.line_height);
  plan.paint(true, painter, appearance.opacity);
  // The notice goes over the captions, inset by 12 pixels on each side: a width of 520 leaves 496
  // for the wrapped text.
  if (view_.preview && view_.preview->notice) {
    QFont font = qpainter.font();
    font.setPixelSize(14);
    qpainter.setFont(font);
    qpainter.setPen(Qt::white);
    qpainter.drawText(QRectF(12, 12, w - 24, h - 24), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                      QString::fromStdString(*view_.preview->notice));
  }
}

}  // namespace tavik_app::qt

/*
 * Joins the desktop caption code to Qt by way of two raster windows. CaptionWindow is both the Qt
 * window and the ViewHost its view is built with, so requests from the view and events from Qt
 * meet in one object. PreviewWindow is simpler: the owner changes view() and then calls redraw().
 * Both keep references to the text system, and CaptionWindow also to the desktop calls, so these
 * must outlive the windows.
 */
#pragma once

#include <QElapsedTimer>
#include <QRasterWindow>

#include <memory>

#include "desktop/caption_canvas.hpp"
#include "desktop/caption_preview.hpp"
#include "qt/qt_text_system.hpp"

namespace tavik_app::qt {

// The transparent, frameless, always-on-top caption window; its root view is `Captions`.
class CaptionWindow final : public QRasterWindow, public desktop::ViewHost {
 public:
  CaptionWindow(const desktop::DesktopCalls& desktop, caption_layout::TextSystem& text_system);

  // Ownership is shared: a caller that copies the pointer keeps the view alive beyond the window.
  const std::shared_ptr<desktop::Captions>& captions() const { return captions_; }

  void redraw() override;
  caption_layout::Point mouse_position() const override;
  float content_height() const override;
  double now_seconds() const override;
  void next_frame(std::function<void()> task) override;
  void focus() override;
  bool focused() const override;
  void clear_focus() override;
  void write_clipboard(const std::string& text) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  int click_count(const QMouseEvent& event);
  bool over_close(QPointF at) const;

  const desktop::DesktopCalls& desktop_;
  caption_layout::TextSystem& text_system_;
  std::shared_ptr<desktop::Captions> captions_;
  QElapsedTimer clock_;
  bool focused_ = false;
  bool close_hovered_ = false;
  // Set by a left press on the close button and cleared by the matching release.
  bool pressed_on_close_ = false;
  // Whether the last painted frame was active; false before the first paint, so the close button
  // cannot be hit yet.
  bool last_active_ = false;
  // Milliseconds on `clock_`; -1 means no press so far, which makes the first press count as 1.
  qint64 last_press_ms_ = -1;
  QPointF last_press_;
  int clicks_ = 0;
};

// The caption preview window: the desktop's sample captions on a slate background, drawn at
// most 30 times a second.
class PreviewWindow final : public QRasterWindow {
 public:
  explicit PreviewWindow(caption_layout::TextSystem& text_system);

  // Changing the view through this reference schedules no paint; redraw() does.
  desktop::CaptionPreview& view() { return view_; }
  void redraw();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  caption_layout::TextSystem& text_system_;
  desktop::CaptionPreview view_;
  QElapsedTimer since_paint_;
  // True while a delayed repaint is waiting, so that at most one timer runs.
  bool redraw_pending_ = false;
};

// Places `window` at `size` logical pixels, centred on the primary screen.
void centre_on_primary_screen(QWindow& window, QSize size);

}  // namespace tavik_app::qt

/*
 * Presents the caption window to assistive technology as a group named by its caption text, with a
 * close button as its one child while the overlay is active. Qt asks the factory for an interface
 * when a window is queried, and the frame it creates registers the button and removes it again at
 * its own end. Names, bounds and the active state are read from the window at each query, so no
 * copy has to be kept up to date.
 */
#include "qt/caption_accessibility.hpp"

#include <QAccessibleActionInterface>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QPointer>

#include "qt/caption_windows.hpp"

namespace tavik_app::qt {

namespace {

// Only the corner is mapped, as the size is the same in window and screen coordinates. The casts
// drop fractions, so a width of 20.7 becomes 20.
QRect to_screen(const QWindow& window, const caption_layout::Rect& r) {
  return QRect(window.mapToGlobal(QPoint(static_cast<int>(r.x), static_cast<int>(r.y))),
               QSize(static_cast<int>(r.width), static_cast<int>(r.height)));
}

// The close control, a child of the frame while the overlay is active.
class CloseButtonAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  explicit CloseButtonAccessible(CaptionWindow* window) : window_(window) {}

  // The guarded pointer becomes null when the window is destroyed, so an interface still held by a
  // client reports itself invalid instead of reaching a dead window.
  bool isValid() const override { return !window_.isNull(); }
  // The button has no QObject of its own; clients place it through its window and parent instead.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return window_; }
  QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override {
    return {};
  }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(window_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name || window_.isNull()) return {};
    return QString::fromStdString(window_->captions()->ui_text.pause_and_close_subtitles);
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (window_.isNull()) return {};
    // The bounds start at 0, 0 because the control is laid out relative to the window; the move to
    // screen coordinates follows.
    const auto bounds = caption_layout::Rect{0, 0, static_cast<float>(window_->width()),
                                             static_cast<float>(window_->height())};
    return to_screen(*window_, desktop::close_control(bounds));
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override { return {}; }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast is needed before the pointer turns into void*: the action interface is the second
    // base, and a plain this would point at the first.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && !window_.isNull()) window_->captions()->close_overlay();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPointer<CaptionWindow> window_;
};

// The caption frame: role group, labelled with the caption text.
class CaptionFrameAccessible final : public QAccessibleObject {
 public:
  explicit CaptionFrameAccessible(CaptionWindow* window) : QAccessibleObject(window), window_(window) {
    // QAccessible owns the button from here on, so the frame keeps just the id and the destructor
    // deletes the button through it.
    close_id_ = QAccessible::registerAccessibleInterface(new CloseButtonAccessible(window));
  }
  ~CaptionFrameAccessible() override { QAccessible::deleteAccessibleInterface(close_id_); }

  QWindow* window() const override { return window_; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
  // The child and index lookups both go through this count, so the three agree. While the overlay
  // is inactive the button stays registered but cannot be reached from the frame.
  int childCount() const override { return window_ && window_->captions()->render().active ? 1 : 0; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 && childCount() == 1 ? QAccessible::accessibleInterface(close_id_) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child == QAccessible::accessibleInterface(close_id_) && childCount() == 1 ? 0 : -1;
  }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name || !window_) return {};
    return QString::fromStdString(window_->captions()->render().caption_text);
  }
  QAccessible::Role role() const override { return QAccessible::Grouping; }
  QAccessible::State state() const override {
    QAccessible::State state;
    state.focusable = true;
    return state;
  }
  QRect rect() const override { return window_ ? window_->geometry() : QRect(); }

 private:
  QPointer<CaptionWindow> window_;
  QAccessible::Id close_id_ = 0;
};

// Returning null for other objects lets Qt go on to its other factories.
QAccessibleInterface* caption_factory(const QString&, QObject* object) {
  if (auto* window = dynamic_cast<CaptionWindow*>(object)) return new CaptionFrameAccessible(window);
  return nullptr;
}

}  // namespace

void install_caption_accessibility() {
  // The static initialiser runs once, so repeated calls do not install the factory again.
  static const bool installed = [] {
    QAccessible::installFactory(caption_factory);
    return true;
  }();
  (void)installed;
}

}  // namespace tavik_app::qt

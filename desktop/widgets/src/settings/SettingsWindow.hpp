#pragma once

// The settings window: a toolbar of pages over the page shown, whose height the window takes,
// keeping its top edge where it is (never taller than the work area: a taller page scrolls). A page
// change stays hidden until the window has its new height. The window renders SettingsView and
// SettingsWindowSizer; the pages come from their builders. Main thread only.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "common/MenuKeys.hpp"
#include "common/ReduceMotion.hpp"
#include "settings/SettingsInputModality.hpp"
#include "settings/SettingsPageKit.hpp"
#include "settings/SettingsWindowSizer.hpp"

class QAction;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolBar;
class QVBoxLayout;

namespace TavikDesktop {

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int initialWidth = 600;
    static constexpr int initialContentHeight = 640;
    // The title bar a window manager is expected to add, while the window has no frame to measure.
    static constexpr int assumedTitleBarHeight = 40;

    // What the desktop gives a new window.
    struct Setup {
        std::shared_ptr<tavik::platform::MainExecutor> main;
        std::shared_ptr<DesktopModel> model;
        std::shared_ptr<DesktopShortcuts> shortcuts;            // none without a hot-key facility
        std::function<std::shared_ptr<LoginItemController>()> makeLoginItem;
        std::function<void()> resetPosition = [] {};
        std::function<void()> chooseApplication = [] {};
        MenuKeyActions menuKeys{};                              // Ctrl+Q and Ctrl+, in the window
        std::function<bool()> reduceMotion = reduceMotionRule(MotionSettings::system());
        SettingsView::Sources sources{};
        SettingsPage page = SettingsPage::general;              // the page shown when the last window closed
        SettingsPageBuilders pages{};
    };

    explicit SettingsWindow(Setup setup, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    SettingsView& view() const { return *view_; }
    SettingsNavigation& navigation() const { return *view_->navigation(); }
    const std::shared_ptr<SettingsWindowSizer>& sizer() const { return sizer_; }
    SettingsViewBridge& bridge() const { return *bridge_; }

    // Re-titles the window and the toolbar in the interface language.
    void retitle(const DesktopLocalization& localization);
    // The page content shown now, and the scroll area around it.
    QWidget* pageWidget() const { return page_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QAction* pageAction(SettingsPage page) const;
    // Whether the page content is hidden for a page change.
    bool contentHidden() const;
    // The height the page content asks for at the window's width.
    int measuredContentHeight() const;
    // Measures the page again now and reports it (the layout changed).
    void measure();
    // The window's placement when it opens: centred, its top 40 points below the work area's top.
    void placeOnScreen();
    // The window manager's frame around the window's geometry (a usual title bar until it is framed).
    QMargins decorations() const;

    // Animations follow the desktop's rule, asked at each resize; tests switch them off.
    void setReduceMotion(bool reduce) {
        reduceMotion_ = [reduce] { return reduce; };
    }
    bool reduceMotion() const { return !reduceMotion_ || reduceMotion_(); }

    // Told once the window has closed (the page it showed is in the navigation).
    std::function<void()> didClose;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class PageFrame;
    class Surface;

    void buildPage();
    void refreshFooter();
    void refreshToolbar();

    std::shared_ptr<SettingsView> view_;
    SettingsPageBuilders pages_;
    SettingsViewBridge* bridge_;
    std::shared_ptr<Surface> surface_;
    std::shared_ptr<SettingsWindowSizer> sizer_;
    SettingsInputModality modality_;
    QToolBar* toolbar_;
    QScrollArea* scroll_;
    QWidget* content_;      // the page frame: page, then footer
    QVBoxLayout* frame_;
    QPointer<QWidget> page_;
    QWidget* footer_;
    QLabel* issue_;
    QPushButton* originalOnly_;
    SettingsPage builtPage_ = SettingsPage::general;
    std::int64_t builtRequest_ = -1;
    DesktopLocalization builtLocalization_;
    bool closed_ = false;
    std::function<bool()> reduceMotion_;
    bool measurePosted_ = false;
};

} // namespace TavikDesktop

#pragma once

// The settings window takes the measured height of its page, keeping its top and left edges, and
// keeps a page change hidden until the resize for the new page is done. Measurements and resizes
// carry the navigation's request counter, so a late one for an older page change does nothing.
// The window is never taller than the screen's work area; a taller page scrolls inside it.
// Coordinates have their origin at the top left, y growing downwards. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "settings/SettingsNavigation.hpp"

namespace TavikDesktop {

struct SettingsWindowFrame {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const SettingsWindowFrame&, const SettingsWindowFrame&) = default;
};

struct SettingsContentMeasurement {
    SettingsPage page = SettingsPage::general;
    std::int64_t request = 0;
    double height = 0; // the page content's natural height, rounded up to a whole point
    friend bool operator==(const SettingsContentMeasurement&, const SettingsContentMeasurement&) = default;
};

// What the sizer needs of the window.
class SettingsWindowSurface {
public:
    virtual ~SettingsWindowSurface() = default;
    virtual SettingsWindowFrame frame() const = 0;
    // Title bar and toolbar: the frame's height minus the content's.
    virtual double chromeHeight() const = 0;
    // The work area of the window's screen; none when the window is on no screen.
    virtual std::optional<SettingsWindowFrame> workArea() const = 0;
    virtual bool isVisible() const = 0;
    virtual bool reduceMotion() const = 0;
    virtual void setContentHidden(bool hidden) = 0;
    // Moves to `target`, over `seconds` (0: at once); `done` then runs on the main thread.
    virtual void setFrame(const SettingsWindowFrame& target, double seconds, std::function<void()> done) = 0;
    // Lays the content out at once; this may deliver a new measurement.
    virtual void layoutNow() = 0;
    // The page is visible again: the caption preview over it may be placed.
    virtual void contentShown() = 0;
};

class SettingsWindowSizer : public std::enable_shared_from_this<SettingsWindowSizer> {
public:
    static constexpr double animationSeconds = 0.2;

    static std::shared_ptr<SettingsWindowSizer> make(std::shared_ptr<SettingsWindowSurface> surface,
                                                     std::shared_ptr<SettingsNavigation> navigation);

    // Ignored unless it is for the page shown and the latest request.
    void applyMeasurement(const SettingsContentMeasurement& measurement);
    void resize(bool animated, double contentHeight);
    // The window is closing: a resize in flight completes without effect.
    void close();

    bool hasMeasuredContent() const noexcept { return measured_; }
    const std::optional<SettingsWindowFrame>& resizingTarget() const noexcept { return target_; }
    // The page is taller than the window can be and scrolls.
    bool contentScrolls() const noexcept { return scrolls_; }

private:
    SettingsWindowSizer(std::shared_ptr<SettingsWindowSurface> surface, std::shared_ptr<SettingsNavigation> navigation)
        : surface_(std::move(surface)), navigation_(std::move(navigation)) {}
    void finishResize(std::int64_t id, std::int64_t request);

    std::shared_ptr<SettingsWindowSurface> surface_;
    std::shared_ptr<SettingsNavigation> navigation_;
    std::int64_t resizeID_ = 0;
    std::optional<SettingsWindowFrame> target_;
    std::optional<std::int64_t> targetRequest_;
    bool measured_ = false;
    bool scrolls_ = false;
};

} // namespace TavikDesktop

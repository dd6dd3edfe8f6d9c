/*
 * Turns a measured page height into a window frame and carries out the resize. `resize` fits the
 * target to the work area and starts the move, and `finishResize` shows the page again, provided
 * neither a newer resize nor a newer request has come in between.
 */
#include "settings/SettingsWindowSizer.hpp"

#include <cmath>

namespace TavikDesktop {

std::shared_ptr<SettingsWindowSizer> SettingsWindowSizer::make(std::shared_ptr<SettingsWindowSurface> surface,
                                                               std::shared_ptr<SettingsNavigation> navigation) {
    return std::shared_ptr<SettingsWindowSizer>(new SettingsWindowSizer(std::move(surface), std::move(navigation)));
}

void SettingsWindowSizer::applyMeasurement(const SettingsContentMeasurement& measurement) {
    if (measurement.page != navigation_->page() || measurement.request != navigation_->request()) return;
    // `measured_` is still false for the first measurement, so the window takes its first size
    // without animation.
    resize(measured_, measurement.height);
}

void SettingsWindowSizer::resize(bool animated, double contentHeight) {
    if (!std::isfinite(contentHeight) || contentHeight <= 0) return;
    measured_ = true;
    const std::int64_t request = navigation_->request();
    const SettingsWindowFrame current = surface_->frame();
    double height = std::ceil(contentHeight) + surface_->chromeHeight();
    SettingsWindowFrame target{current.x, current.y, current.width, height};
    scrolls_ = false;
    if (const std::optional<SettingsWindowFrame> work = surface_->workArea()) {
        // Never taller than the work area, and never reaching below it, so every control stays
        // reachable; the page scrolls inside instead.
        if (height > work->height) {
            target.height = work->height;
            scrolls_ = true;
        }
        // With a work area from 0 to 900, a window at y 300 that needs 700 would end at 1000, so
        // it moves up to y 200.
        const double bottom = work->y + work->height;
        if (target.y + target.height > bottom) target.y = bottom - target.height;
    }
    if (target_ == target && targetRequest_ == request) return; // the running resize does this already
    const std::int64_t id = ++resizeID_;
    target_ = target;
    targetRequest_ = request;
    if (navigation_->isTransitioning()) surface_->setContentHidden(true);
    const bool animate = animated && surface_->isVisible() && std::abs(current.height - target.height) >= 1 &&
                         !surface_->reduceMotion();
    surface_->setFrame(target, animate ? animationSeconds : 0, [weak = weak_from_this(), id, request] {
        if (auto self = weak.lock()) self->finishResize(id, request);
    });
}

void SettingsWindowSizer::finishResize(std::int64_t id, std::int64_t request) {
    if (resizeID_ != id || navigation_->request() != request) return;
    // Cleared before the layout, which may deliver a measurement: a resize to the same frame would
    // otherwise be dismissed as already running.
    target_.reset();
    targetRequest_.reset();
    surface_->layoutNow();
    if (resizeID_ != id || navigation_->request() != request) return; // the layout started a newer resize
    navigation_->setTransitioning(false);
    surface_->setContentHidden(false);
    surface_->contentShown();
}

void SettingsWindowSizer::close() {
    // The new id alone makes a pending completion return early, so it cannot show content in a
    // closing window.
    ++resizeID_;
    navigation_->invalidateRequests();
    target_.reset();
    targetRequest_.reset();
}

} // namespace TavikDesktop

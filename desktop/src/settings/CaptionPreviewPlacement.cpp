/*
 * Decides from one measured scene whether the preview is hidden, requested or shown. The checks
 * run in order and the first that fails returns the default, hide; an unattached preview is
 * requested only once some part of its area is visible.
 */
#include "settings/CaptionPreviewPlacement.hpp"

#include <algorithm>

namespace TavikDesktop {

PreviewRect PreviewRect::intersected(const PreviewRect& other) const noexcept {
    const double left = std::max(x, other.x), top = std::max(y, other.y);
    const double right = std::min(x + width, other.x + other.width);
    const double bottom = std::min(y + height, other.y + other.height);
    // Rectangles that only touch count as disjoint and get zero size, never a negative one.
    if (right <= left || bottom <= top) return {left, top, 0, 0};
    return {left, top, right - left, bottom - top};
}

CaptionPreviewPlacement CaptionPreviewPlacement::place(const CaptionPreviewScene& scene) {
    CaptionPreviewPlacement placement;
    if (!scene.windowVisible || !(scene.anchor.width > 0) || !scene.viewport) return placement;
    if (scene.transitioning || scene.page != SettingsPage::captions) return placement;
    const PreviewRect visible = scene.anchor.intersected(*scene.viewport).intersected(scene.content);
    if (visible.empty()) return placement;
    if (!scene.previewAttached) {
        placement.kind = Kind::request;
        return placement;
    }
    placement.kind = Kind::show;
    placement.frame = scene.anchor;
    placement.visible = visible;
    if (scene.holdButton) {
        // A 140 by 28 button becomes a 148 by 36 hole, less whatever lies outside the visible
        // part.
        const PreviewRect hole = scene.holdButton->grown(holeMargin).intersected(visible);
        if (!hole.empty()) placement.hole = hole;
    }
    return placement;
}

} // namespace TavikDesktop

#pragma once

namespace tavik_app::qt {

// Describes the caption window to assistive technology: a group labelled with the caption text
// and, while the overlay is active, its close button. Installed once per process.
void install_caption_accessibility();

}  // namespace tavik_app::qt

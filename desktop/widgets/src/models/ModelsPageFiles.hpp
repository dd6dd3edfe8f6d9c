#pragma once

// Opening and revealing folders in the desktop's file browser, for the models page.

#include <filesystem>

namespace TavikDesktop {

void openFolderInFileBrowser(const std::filesystem::path& folder);
// Shows the folder selected in its parent through the file manager's D-Bus interface; without one,
// opens the parent folder.
void revealInFileBrowser(const std::filesystem::path& folder);

} // namespace TavikDesktop

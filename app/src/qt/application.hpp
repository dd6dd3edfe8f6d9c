#pragma once

namespace tavik_app::qt {

// The process entry of the overlay application: creates the channels, runs the Qt event loop
// with the caption window, boots the desktop library and quits together with it. Returns the
// process's exit status.
int run_application(int argc, char** argv);

}  // namespace tavik_app::qt

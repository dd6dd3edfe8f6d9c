#pragma once

namespace tavik_app::qt {

// SIGTERM and SIGINT as quit requests: the first one writes a byte to a pipe whose read end the
// event loop watches; a second one (a user pressing Control-C again while the application shuts
// down) ends the process at once. Installed once per process; answers the read end, or -1 when no pipe could be made
// (the signals keep their dispositions then).
int install_quit_signals();

}  // namespace tavik_app::qt

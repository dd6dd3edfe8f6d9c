/*
 * Lets a second start of the application wake the running one over a Unix stream socket. Both
 * processes derive the same path from their environment; the second sends one byte, and the first
 * accepts the connection from its event loop, checks the peer and the byte, and calls its handler.
 * Forwarding has to be tried before a listener is constructed, because construction unlinks
 * whatever lies at the path.
 */
#include "qt/reopen.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavik_app::qt {

namespace {

constexpr char kRequest = 'r';

bool fill_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the copy of size() + 1 bytes takes
  // along.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A folder only this user can enter: the runtime folder, else one of our own under /tmp.
std::string private_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') return runtime;
  const std::string folder = "/tmp/tavik-" + std::to_string(getuid());
  (void)mkdir(folder.c_str(), 0700);
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test; a folder left by an earlier run passes.
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 0077) != 0) {
    return {};
  }
  return folder;
}

}  // namespace

std::string ReopenListener::socket_path() {
  const std::string folder = private_folder();
  if (folder.empty()) return {};
  std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); display.empty() && wayland != nullptr) display = wayland;
  for (char& c : display) {
    // A display ":0" gives "tavik-app-_0.socket"; a slash in the name cannot add a path component.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return folder + "/tavik-app-" + display + ".socket";
}

bool ReopenListener::forward(const std::string& path) {
  sockaddr_un address;
  if (!fill_address(path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file without a listener refuses the connection, which yields false. True means the
  // byte was written, not that the handler ran.
  const bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    write(fd, &kRequest, 1) == 1;
  close(fd);
  return sent;
}

ReopenListener::ReopenListener(const std::string& path, std::function<void()> on_reopen)
    : path_(path), on_reopen_(std::move(on_reopen)) {
  sockaddr_un address;
  if (!fill_address(path_, address)) return;
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  // Nobody answered at this path (forward failed first): what is there is stale.
  (void)unlink(path_.c_str());
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 4) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { accept_one(); });
}

ReopenListener::~ReopenListener() {
  if (fd_ < 0) return;
  // The notifier goes before the descriptor it watches is closed.
  notifier_.reset();
  close(fd_);
  (void)unlink(path_.c_str());
}

void ReopenListener::accept_one() {
  const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return;
  // The folder is private already; the peer must be this user too, and gets 100 ms to ask.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  const timeval limit{0, 100'000};
  if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != getuid() ||
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    close(peer);
    return;
  }
  char request = 0;
  // A peer that hangs up or times out yields no byte and is dropped.
  const bool asked = read(peer, &request, 1) == 1 && request == kRequest;
  close(peer);
  if (asked && on_reopen_) on_reopen_();
}

}  // namespace tavik_app::qt

#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <string>

namespace tavik_app::qt {

// Opening the application again while it runs on the same display re-opens the running one
// instead: the second process hands the request over a Unix socket in the user's runtime folder
// and ends, the first calls its re-open handler.
class ReopenListener final : public QObject {
 public:
  // The socket for this user and display; empty when there is no private folder for it.
  static std::string socket_path();
  // Hands a re-open request to a running instance; true when one took it.
  static bool forward(const std::string& path);

  // Listens at `path` (replacing a socket nobody listens at) and runs `on_reopen` per request.
  ReopenListener(const std::string& path, std::function<void()> on_reopen);
  ~ReopenListener() override;

 private:
  void accept_one();

  std::string path_;
  int fd_ = -1;
  std::function<void()> on_reopen_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tavik_app::qt

#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "packages/PackageService.h"

namespace tavik::platform {

// A scripted package service for tests. An install is answered at once with the scripted outcome of
// its package (none scripted: `notFound`), inside install(); while held it waits for answer() or
// its cancel, which ends it as scripted for cancels (none scripted: `cancelled`).
class FakePackageService final : public PackageService {
public:
    // --- scripting ----------------------------------------------------------------------------
    // `reason` goes with a `failed` outcome, as PackageKit names the failure.
    void script(std::string package, Outcome outcome, std::string reason = {});
    // How a cancel of `package`'s install ends it; nullopt: the cancel is refused and the install
    // goes on (it still waits for answer()).
    void scriptCancel(std::string package, std::optional<Outcome> endsAs);
    // Every install from now on waits for answer().
    void hold(bool held);
    // Answers the waiting installs with their scripted outcomes; returns how many there were.
    std::size_t answer();
    // Runs after a package is answered `installed`, before `done`: the test makes it appear.
    std::function<void(const std::string& package)> onInstalled;

    // --- observations -------------------------------------------------------------------------
    // "install NAME", "cancel NAME" and "cancel refused NAME", in order.
    std::vector<std::string> calls() const;
    std::size_t waiting() const;

    // --- PackageService -----------------------------------------------------------------------
    std::shared_ptr<Installation> install(std::string package, Done done) override;

private:
    struct Pending;
    class Handle;
    void finish(const std::shared_ptr<Pending>& pending, Result result);
    Result scripted(const std::string& package) const;

    mutable std::mutex mutex_;
    std::map<std::string, Result> outcomes_;
    std::map<std::string, std::optional<Outcome>> cancels_;
    bool held_ = false;
    std::vector<std::shared_ptr<Pending>> waiting_;
    std::vector<std::string> calls_;
};

} // namespace tavik::platform

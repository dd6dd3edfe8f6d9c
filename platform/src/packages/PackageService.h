#pragma once

// Installing a distribution package with the user's approval: the Linux side is PackageKit on the
// system bus (PackageKitService.cpp), whose install asks polkit, which asks the user; tests use
// FakePackageService.h.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clock/Clock.h"

namespace tavik::platform {

class PackageService {
public:
    // How an installation ended. Each is told to the user in its own words.
    enum class Outcome {
        installed,   // the package is installed now (also: it already was)
        declined,    // not approved: the user declined or was not authorised
        notFound,    // no package of that name in the package lists
        failed,      // the package manager failed (downloading, unpacking, configuring...)
        stopped,     // the service stopped, ended the transaction without an outcome, or did not answer in time
        cancelled,   // cancelled here, or by someone else at the service
        unavailable, // no package service answers (no system bus, or nothing owns the service's name)
        unknown,     // cancelled, and the service did not say how the transaction ended
    };
    struct Result {
        Outcome outcome = Outcome::unavailable;
        // What the service said, for diagnostics: its error's name and text; empty on success.
        std::string detail;
        // For `failed`: the short name of the failure, as PackageKit names it
        // ("package-failed-to-configure", "no-network"...), or the D-Bus error's last name
        // ("InvalidState").
        std::string reason;
    };
    using Done = std::function<void(Result)>;
    // Told when the service refuses a cancel: the installation goes on. `why` is the service's own
    // answer.
    using CancelRefused = std::function<void(const std::string& why)>;

    // One installation under way.
    class Installation {
    public:
        virtual ~Installation() = default;
        // Asks the service to stop. The installation still ends as the service ends it (`done`
        // runs with `cancelled`, or with what happened when it could no longer be stopped); a
        // service that refuses tells `refused` (none: nobody is told), and one that does not end
        // the transaction by `cancelDeadline` leaves the outcome `unknown`. Any thread; also from
        // inside `done`; only the first cancel counts.
        virtual void cancel(CancelRefused refused) = 0;
        void cancel() { cancel(nullptr); }
    };

    virtual ~PackageService() = default;
    // Installs the newest available version of `package` (a distribution package name, such as
    // "apertium-eng-cat"), trusted packages only, letting the service ask the user; a package
    // already installed at its newest version ends `installed` at once. `done` runs exactly once, on
    // the service's own thread. Dropping the returned handle does not cancel.
    virtual std::shared_ptr<Installation> install(std::string package, Done done) = 0;

    // How long an installation may take, the user's approval included: past it, it is cancelled at
    // the service and ends `stopped`.
    static constexpr std::chrono::seconds deadline{900};
    // How long the service may take to answer one call before it counts as stopped.
    static constexpr std::chrono::seconds answerDeadline{25};
    // How long a cancelled transaction may take to end before its outcome counts as unknown.
    static constexpr std::chrono::seconds cancelDeadline{60};

    // PackageKit on the system bus, or on the bus at `busAddress` when one is given; the deadlines
    // count on `clock` (none: the continuous clock).
    static std::shared_ptr<PackageService> packageKit(std::string busAddress = {}, ClockRef clock = nullptr);
};

// "installed", "declined", "not-found", "failed", "stopped", "cancelled", "unavailable" or "unknown".
const char* describe(PackageService::Outcome outcome) noexcept;

// Debian's order of package versions ("1:2.0" > "10.0", "1.0~rc1" < "1.0" < "1.0-1" < "1.0a"):
// negative when `a` is older than `b`, 0 when equal, positive when newer.
int compareVersions(std::string_view a, std::string_view b);

} // namespace tavik::platform

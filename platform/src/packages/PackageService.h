#pragma once

// Installing a distribution package with the user's approval: the Linux side is PackageKit on the
// system bus (PackageKitService.cpp), whose install asks polkit, which asks the user; tests use
// FakePackageService.h.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "clock/Clock.h"

namespace tavik::platform {

class PackageService {
public:
    enum class Outcome {
        installed,   // the package is installed now
        refused,     // the service answered but did not install it: not approved, not found, failed
        cancelled,   // cancelled here, or by someone else at the service
        unavailable, // no package service answers (no system bus, or nothing owns the service's name)
    };
    struct Result {
        Outcome outcome = Outcome::unavailable;
        // What the service said, for diagnostics: its error's name and text; empty on success.
        std::string detail;
    };
    using Done = std::function<void(Result)>;

    // One installation under way.
    class Installation {
    public:
        virtual ~Installation() = default;
        // Asks the service to stop; `done` then runs with `cancelled` unless it already ran. Any
        // thread; also from inside `done`.
        virtual void cancel() = 0;
    };

    virtual ~PackageService() = default;
    // Installs the newest available version of `package` (a distribution package name, such as
    // "apertium-eng-cat"), trusted packages only, letting the service ask the user. `done` runs
    // exactly once, on the service's own thread. Dropping the returned handle does not cancel.
    virtual std::shared_ptr<Installation> install(std::string package, Done done) = 0;

    // How long an installation may take, the user's approval included: past it, it is cancelled at
    // the service and ends `refused`.
    static constexpr std::chrono::seconds deadline{900};

    // PackageKit on the system bus, or on the bus at `busAddress` when one is given; the deadline
    // counts on `clock` (none: the continuous clock).
    static std::shared_ptr<PackageService> packageKit(std::string busAddress = {}, ClockRef clock = nullptr);
};

// "installed", "refused", "cancelled" or "unavailable".
const char* describe(PackageService::Outcome outcome) noexcept;

} // namespace tavik::platform

/*
 * Turns the package service's callback interface into an awaitable call. installPackage() suspends
 * until the service reports a result, while Cancellable links the task's cancel to the running
 * installation, whichever of the two comes first.
 */
#include "run/PackageInstallation.hpp"

#include <mutex>

namespace TavikDesktop {

using namespace TavikServices;
using tavik::platform::PackageService;

namespace {

// The installation a cancel reaches: one that has not started yet is cancelled as it starts.
class Cancellable {
public:
    void cancel() {
        std::shared_ptr<PackageService::Installation> running;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            running = installation_;
        }
        // Done after the lock is released, so nothing the installation does on cancel runs while
        // mutex_ is held.
        if (running) running->cancel();
    }
    // Both methods write their own field and read the other's under one lock, so the later one
    // sees the earlier and cancels the installation.
    void started(std::shared_ptr<PackageService::Installation> installation) {
        bool cancelled;
        {
            std::lock_guard lock(mutex_);
            installation_ = installation;
            cancelled = cancelled_;
        }
        if (cancelled) installation->cancel();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<PackageService::Installation> installation_;
    bool cancelled_ = false;
};

} // namespace

Async<PackageService::Result> installPackage(std::shared_ptr<PackageService> service, std::string package) {
    if (!service) co_return PackageService::Result{PackageService::Outcome::unavailable, "no package service"};
    checkCancellation();
    auto cancellable = std::make_shared<Cancellable>();
    CancellationHandler onCancel([cancellable] { cancellable->cancel(); });
    auto start = [&](Continuation<PackageService::Result> resume) {
        cancellable->started(
            service->install(package, [resume](PackageService::Result result) { resume.resume(std::move(result)); }));
    };
    auto result = co_await suspendWith<PackageService::Result>(start);
    // The other outcomes, a refusal included, go back as values for the caller to judge.
    if (result.outcome == PackageService::Outcome::cancelled) throw TaskCancelled();
    co_return result;
}

} // namespace TavikDesktop

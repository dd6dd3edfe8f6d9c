/*
 * Installs packages through the package service and turns each ending into a normal return, a
 * ServiceError or TaskCancelled. installPackage bridges the service's callback to a coroutine, and
 * Cancellable carries a task's cancel to the running installation. The speech and translation
 * functions both find a package name, await installPackage, pass the result to
 * throwUnlessInstalled and then check that the model or pair is really usable. They differ when no
 * service is available: speech returns quietly, translation throws.
 */
#include "packages/PackageInstallation.hpp"

#include <mutex>

#include "Foundation/ServiceError.hpp"
#include "speech/SpeechPackages.h"
#include "Translation/SystemTranslationProvider.hpp"

namespace TavikDesktop {

using namespace TavikServices;
using tavik::platform::PackageService;

namespace {

// The installation a cancel reaches: one that has not started yet is cancelled as it starts.
class Cancellable {
public:
    explicit Cancellable(CancelRefused refused) : refused_(std::move(refused)) {}
    // The flag and the pointer are handled under one lock, so a single cancel reaches the
    // installation exactly once: either it finds the pointer here, or started() finds the flag.
    // The call itself is made after the lock is released, so the service never runs while this
    // mutex is held.
    void cancel() {
        std::shared_ptr<PackageService::Installation> running;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            running = installation_;
        }
        if (running) running->cancel(tell());
    }
    // Stores the installation before reading the flag, in the same locked section, so no cancel
    // can slip in between unseen.
    void started(std::shared_ptr<PackageService::Installation> installation) {
        bool cancelled;
        {
            std::lock_guard lock(mutex_);
            installation_ = installation;
            cancelled = cancelled_;
        }
        if (cancelled) installation->cancel(tell());
    }

private:
    PackageService::CancelRefused tell() const {
        if (!refused_) return nullptr;
        // The callback holds its own copy of `refused_`, so it stays valid when this object is
        // gone. The service's message is not passed on.
        return [refused = refused_](const std::string&) { refused(); };
    }

    const CancelRefused refused_;
    std::mutex mutex_;
    std::shared_ptr<PackageService::Installation> installation_;
    bool cancelled_ = false;
};

// A description for the log: what happened, and what the service said.
std::string ended(const std::string& what, const PackageService::Result& result) {
    return what + ": " + (result.detail.empty() ? std::string(tavik::platform::describe(result.outcome)) : result.detail);
}

// The arguments with a failure's short name for the screen.
ServiceError::Arguments withReason(ServiceError::Arguments arguments, const PackageService::Result& result) {
    // `arguments` is a copy, so the caller's set stays without a "reason".
    arguments["reason"] = result.reason.empty() ? std::string(tavik::platform::describe(result.outcome)) : result.reason;
    return arguments;
}

// Throws the error of every ending but installed and unavailable, which the caller tells itself;
// `kind` ("speech", "translation") is the codes' first word and `declined` the refusal's sentence.
void throwUnlessInstalled(const std::string& kind, const std::string& package, const std::string& declined,
                          const PackageService::Result& result, const ServiceError::Arguments& named) {
    using Outcome = PackageService::Outcome;
    // After a normal return the outcome is either installed or unavailable; both callers rely on
    // this and test only for installed.
    switch (result.outcome) {
    case Outcome::installed:
    case Outcome::unavailable: return;
    case Outcome::declined:
        throw ServiceError(kind + "_download_required", ended(declined, result), std::nullopt, named);
    case Outcome::notFound:
        throw ServiceError(kind + "_package_not_found", ended("The package " + package + " is not in the package lists", result),
                           std::nullopt, named);
    case Outcome::failed:
        throw ServiceError(kind + "_install_failed", ended("The package manager could not install " + package, result),
                           std::nullopt, withReason(named, result));
    case Outcome::stopped:
        throw ServiceError(kind + "_install_stopped", ended("The package service stopped installing " + package, result),
                           std::nullopt, named);
    case Outcome::unknown:
        throw ServiceError(kind + "_install_unknown", ended("The cancelled installation of " + package + " did not end", result),
                           std::nullopt, named);
    // installPackage already throws for this outcome, so its results do not arrive here with it.
    case Outcome::cancelled: throw TaskCancelled();
    }
}

} // namespace

Async<PackageService::Result> installPackage(std::shared_ptr<PackageService> service, std::string package,
                                             CancelRefused refused) {
    // Reported as an outcome and not as an error, which lets each caller decide what a missing
    // service means.
    if (!service) co_return PackageService::Result{PackageService::Outcome::unavailable, "no package service", {}};
    checkCancellation();
    auto cancellable = std::make_shared<Cancellable>(std::move(refused));
    // Registered before the installation starts, so a cancel during the start is remembered in
    // `cancellable`. The handler has to stay alive until the await below is over.
    CancellationHandler onCancel([cancellable] { cancellable->cancel(); });
    // Capturing by reference works because the arguments live in the coroutine's frame. The inner
    // callback copies `resume` instead, as it can run after this lambda has returned.
    auto start = [&](Continuation<PackageService::Result> resume) {
        cancellable->started(
            service->install(package, [resume](PackageService::Result result) { resume.resume(std::move(result)); }));
    };
    // Only the service's callback ends this wait. If a cancel comes too late and the package gets
    // installed, the result is `installed` and is returned as such.
    auto result = co_await suspendWith<PackageService::Result>(start);
    if (result.outcome == PackageService::Outcome::cancelled) throw TaskCancelled();
    co_return result;
}

Async<void> installSpeechModel(std::string locale, SpeechSystemRef speech, std::shared_ptr<PackageService> service,
                               CancelRefused refused) {
    using Outcome = PackageService::Outcome;
    // Without a speech system, a supported equivalent or a package for it, `package` stays empty
    // and the function ends. Past that check `speech` is known to be set.
    auto equivalent = speech ? speech->supportedLocale(locale) : std::nullopt;
    auto package = equivalent ? tavik::platform::speech::modelPackage(*equivalent) : std::nullopt;
    if (!package) co_return;
    auto installing = installPackage(std::move(service), *package, std::move(refused));
    auto result = co_await std::move(installing);
    const ServiceError::Arguments named{{"language", *equivalent}, {"package", *package}};
    const std::string& name = *package;
    throwUnlessInstalled("speech", name, "Speech model download was not approved", result, named);
    // Only `unavailable` leaves here.
    if (result.outcome != Outcome::installed) co_return;
    // An installed package is no proof of a model, so the recogniser is asked again, for the
    // equivalent locale and not the one passed in.
    if (speech->status(*equivalent) == tavik::platform::speech::AssetStatus::installed) co_return;
    throw ServiceError("speech_model_unusable", ended("The package " + name + " is installed, yet not the model", result),
                       std::nullopt, named);
}

InstallTranslationPair packageInstallation(std::shared_ptr<tavik::platform::SystemTranslator> translator,
                                           std::shared_ptr<PackageService> packages) {
    using Outcome = PackageService::Outcome;
    // A coroutine lambda's captures stay in the function object, not in the coroutine's frame, and
    // `translator` is used again after an await. The function object must therefore outlive every
    // task it has started.
    return [translator, packages](std::string source, std::string target, CancelRefused refused) -> Async<void> {
        auto configuration = translator->configuration(source, target);
        // A pair whose configuration names no package falls back to the general "apertium"
        // package, which the errors below then name.
        std::string package = configuration.package.value_or("apertium");
        auto installing = installPackage(packages, package, std::move(refused));
        auto result = co_await std::move(installing);
        const ServiceError::Arguments named{{"package", package}, {"source", source}, {"target", target}};
        throwUnlessInstalled("translation", package, "Translation download was not approved", result, named);
        if (result.outcome == Outcome::installed) {
            // Installed, and what it brought is the pair.
            auto availability = co_await SystemTranslationProvider::availability(translator, source, target);
            // `same` counts as success too.
            if (availability == PairAvailability::installed || availability == PairAvailability::same) co_return;
            throw ServiceError("translation_pair_unusable",
                               ended("The package " + package + " is installed, yet not the pair", result), std::nullopt,
                               named);
        }
        // Only `unavailable` gets this far, so the text tells the user which package to install by
        // hand.
        throw ServiceError("translation_package_required",
                           "Install the package " + package + " to translate " + source + " to " + target, std::nullopt,
                           named);
    };
}

} // namespace TavikDesktop

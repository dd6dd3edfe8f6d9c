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
    void cancel() {
        std::shared_ptr<PackageService::Installation> running;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            running = installation_;
        }
        if (running) running->cancel();
    }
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
    if (result.outcome == PackageService::Outcome::cancelled) throw TaskCancelled();
    co_return result;
}

Async<void> installSpeechModel(std::string locale, SpeechSystemRef speech, std::shared_ptr<PackageService> service) {
    auto equivalent = speech ? speech->supportedLocale(locale) : std::nullopt;
    auto package = equivalent ? tavik::platform::speech::modelPackage(*equivalent) : std::nullopt;
    if (!package) co_return;
    auto installing = installPackage(std::move(service), *package);
    auto result = co_await std::move(installing);
    if (result.outcome == PackageService::Outcome::refused)
        throw ServiceError("speech_download_required", "Speech model download was not approved: " + result.detail,
                           std::nullopt, ServiceError::Arguments{{"language", *equivalent}, {"package", *package}});
}

InstallTranslationPair packageInstallation(std::shared_ptr<tavik::platform::SystemTranslator> translator,
                                           std::shared_ptr<PackageService> packages) {
    using Outcome = PackageService::Outcome;
    return [translator, packages](std::string source, std::string target) -> Async<void> {
        auto configuration = translator->configuration(source, target);
        std::string package = configuration.package.value_or("apertium");
        auto installing = installPackage(packages, package);
        auto result = co_await std::move(installing);
        if (result.outcome == Outcome::installed) {
            // Installed, and what it brought is the pair.
            auto availability = co_await SystemTranslationProvider::availability(translator, source, target);
            if (availability == PairAvailability::installed || availability == PairAvailability::same) co_return;
        }
        if (result.outcome == Outcome::installed || result.outcome == Outcome::refused)
            throw ServiceError("translation_download_required", "Translation download was not approved");
        throw ServiceError("translation_package_required",
                           "Install the package " + package + " to translate " + source + " to " + target,
                           std::nullopt,
                           ServiceError::Arguments{{"package", package}, {"source", source}, {"target", target}});
    };
}

} // namespace TavikDesktop

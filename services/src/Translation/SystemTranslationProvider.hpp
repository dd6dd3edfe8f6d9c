#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Translation/PairAvailability.hpp"
#include "translation/SystemTranslator.h"

namespace TavikServices {

// Translates with the system translator ("apple" is the stored name of this service). It only uses
// pairs that are installed, never installs any, and keeps one translator session for the pair in
// use. Calls run on the provider's serial executor, one at a time: a second translate() while one
// waits fails with "translation_busy". Errors are ServiceError or TaskCancelled.
class SystemTranslationProvider final : public TranslationProvider,
                                       public std::enable_shared_from_this<SystemTranslationProvider> {
public:
    using SystemTranslatorRef = std::shared_ptr<tavik::platform::SystemTranslator>;

    static std::shared_ptr<SystemTranslationProvider> make(SystemTranslatorRef system,
                                                          ExecutorRef executor = SerialExecutor::make());

    // The job's own text and locales, so sentences are translated and reused one by one.
    std::optional<TranslationInput> reusableInput(const TranslationJob& job) const override;
    Async<TranslationResult> translateResult(TranslationJob job, Emit emit) override;
    Async<std::string> translate(TranslationJob job) override;
    Async<std::string> translate(TranslationJob job, Emit emit) override;

    // The strategy translator objects are created with: "low_latency" from operating system 26.4.0
    // on, else "system_default". The system translator has no strategies, so on Linux it is always
    // "system_default".
    static std::string strategyName();
    static std::string strategyName(int major, int minor);

    // What preparing the pair takes (its languages and the package that provides it).
    static tavik::platform::TranslationConfiguration configuration(const SystemTranslatorRef& system,
                                                                   const std::string& source, const std::string& target);
    // The supported language identifiers in ascending order.
    static Async<std::vector<std::string>> supportedLocales(SystemTranslatorRef system);
    static Async<PairAvailability> availability(SystemTranslatorRef system, std::string source, std::string target);
    // Succeeds when every source is the target's language or an installed pair with it; fails with
    // "translation_assets_missing" or "translation_unsupported" at the first pair that is not.
    static Async<void> validateAvailability(SystemTranslatorRef system, std::vector<std::string> sources,
                                            std::string target);

private:
    SystemTranslationProvider(SystemTranslatorRef system, ExecutorRef executor);
    Async<std::string> translateText(TranslationJob job);

    SystemTranslatorRef system_;
    ExecutorRef executor_;
    std::optional<std::string> pair_;
    std::shared_ptr<tavik::platform::TranslatorSession> session_;
    bool busy_ = false;
};

} // namespace TavikServices

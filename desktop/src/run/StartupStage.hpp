#pragma once

// The stages of a starting session and the failure of its start-up resources.

#include <exception>
#include <functional>
#include <string>

#include "Async/Async.hpp"
#include "Foundation/ServiceError.hpp"
#include "localization/Localization.hpp"
#include "SessionConfiguration.hpp"

namespace TavikDesktop {

enum class StartupStage { permission, speech, translation, connecting };

// The start-up resources could not be made ready: `cause` is the error, `translation` tells whether
// the translation languages (rather than the speech assets) failed.
class StartupResourceFailure : public std::exception {
public:
    StartupResourceFailure(std::exception_ptr cause, bool translation)
        : cause(std::move(cause)), translation(translation),
          description_("StartupResourceFailure(translation: " + std::string(translation ? "true" : "false") +
                       ", cause: " + TavikServices::errorDescription(this->cause) + ")") {}
    const char* what() const noexcept override { return description_.c_str(); }

    std::exception_ptr cause;
    bool translation;

private:
    std::string description_;
};

// Prepares what a session needs before it starts; reports stages on the main thread.
using PrepareResources = std::function<TavikServices::Async<void>(
    TavikSession::SessionConfiguration configuration, DesktopLocalization localization,
    std::function<void(StartupStage)> stage)>;

} // namespace TavikDesktop

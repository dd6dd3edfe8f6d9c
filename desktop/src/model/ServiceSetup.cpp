/*
 * Answers from a given environment map whether the cloud recogniser and the web translator can be
 * used, leaving the actual checks to the services' own validation.
 */
#include "model/ServiceSetup.hpp"

#include "Foundation/ServiceError.hpp"
#include "Soniox/SonioxKeys.hpp"
#include "Translation/GoogleTranslationProvider.hpp"

namespace TavikDesktop {
namespace {

// An unset variable reads as an empty string, so here it cannot be told apart from one set to
// nothing.
std::string value(const EnvironmentMap& environment, const char* name) {
    auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
}

} // namespace

bool cloudRecogniserSetUp(const EnvironmentMap& environment) {
    const TavikServices::SonioxEndpoints endpoints{value(environment, "TAVIK_SONIOX_KEY_URL"),
                                                  value(environment, "TAVIK_SONIOX_ORIGIN"),
                                                  value(environment, "TAVIK_SONIOX_STREAM_URL")};
    // Turns the validation's ServiceError into a plain no; other exceptions pass through to the
    // caller.
    try {
        endpoints.validate();
        return true;
    } catch (const TavikServices::ServiceError&) {
        return false;
    }
}

bool webTranslatorSetUp(const EnvironmentMap& environment) {
    // A set variable counts even when empty, as in the session: it then replaces the deployment's key.
    auto it = environment.find("TAVIK_GOOGLE_API_KEY");
    // Looks the variable up directly instead of through value(), which would hide whether it is
    // set.
    const std::string key =
        it != environment.end() ? it->second : TavikServices::GoogleTranslationSettings::fromEnvironment().defaultAPIKey;
    return !TavikServices::GoogleTranslationProvider::hasInvalidKeyCharacter(key);
}

// The throwing form of the check above, for callers that need an error to report.
void requireWebTranslatorKey(const EnvironmentMap& environment) {
    if (!webTranslatorSetUp(environment))
        throw TavikServices::ServiceError("google_credential", "Google API key must be one nonempty ASCII token");
}

} // namespace TavikDesktop

#pragma once

// Whether the services that need the user's own addresses or key are set up. Both read the process
// environment (README, "Cloud services"); the maps given here stand for it.

#include <map>
#include <string>

namespace TavikDesktop {

using EnvironmentMap = std::map<std::string, std::string>;

// The cloud recogniser's three addresses are set and well formed.
bool cloudRecogniserSetUp(const EnvironmentMap& environment);
// The web translator has a usable key.
bool webTranslatorSetUp(const EnvironmentMap& environment);
// Throws ServiceError "google_credential" unless the web translator has a usable key.
void requireWebTranslatorKey(const EnvironmentMap& environment);

} // namespace TavikDesktop

#pragma once

// Short named secrets in the user's secret service, under the service "com.tavik.credentials" with
// the credential's name as the account. Values are 1 to 4,096 UTF-8 bytes. Calls are synchronous and
// may block on the service; failures throw ServiceError ("credential_size", "keychain_read",
// "keychain_write", "keychain_delete") and never report what the service said. Nothing is ever kept
// outside the secret service.

#include <memory>
#include <optional>
#include <string>

#include "secrets/SecretStore.h"

namespace TavikServices {

class CredentialStore {
public:
    static constexpr const char* service = "com.tavik.credentials";
    static constexpr std::size_t maximumValueBytes = 4096;

    CredentialStore(); // the system's secret service
    explicit CredentialStore(std::shared_ptr<tavik::platform::SecretStore> secrets);

    // The value, or nothing when no such credential exists.
    std::optional<std::string> read(const std::string& name) const;
    void save(const std::string& name, const std::string& value) const;
    // Succeeds also when there is nothing to remove.
    void remove(const std::string& name) const;

private:
    std::shared_ptr<tavik::platform::SecretStore> secrets_;
};

} // namespace TavikServices

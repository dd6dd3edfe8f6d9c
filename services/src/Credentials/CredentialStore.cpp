/*
 * Reads, saves and removes named secrets through a SecretStore and turns its statuses into
 * ServiceErrors with fixed texts. No value is cached here, so each read goes to the store. A
 * missing item is an ordinary outcome for reading and removing, not an error.
 */
#include "Credentials/CredentialStore.hpp"

#include <unicode/utf8.h>

#include "Foundation/ServiceError.hpp"

namespace TavikServices {
namespace {

using tavik::platform::SecretStore;
using Status = SecretStore::Status;

// U8_NEXT moves i past one character and makes c negative for an ill-formed sequence, so the scan
// stops at the first bad one. Empty input counts as valid.
bool isUtf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

} // namespace

CredentialStore::CredentialStore() : CredentialStore(SecretStore::system()) {}

CredentialStore::CredentialStore(std::shared_ptr<SecretStore> secrets) : secrets_(std::move(secrets)) {}

std::optional<std::string> CredentialStore::read(const std::string& name) const {
    auto found = secrets_->lookup(service, name);
    if (found.status == Status::notFound) return std::nullopt;
    // Bytes that are not UTF-8 give the same error as a failed lookup, so callers cannot tell the
    // two apart.
    if (found.status != Status::ok || !isUtf8(found.bytes))
        throw ServiceError("keychain_read", "Cannot read the requested credential");
    return std::move(found.bytes);
}

void CredentialStore::save(const std::string& name, const std::string& value) const {
    // The limit counts bytes, not characters: 4,096 ASCII letters fit, but 2,049 two-byte
    // characters take 4,098 bytes and are refused.
    if (value.empty() || value.size() > maximumValueBytes) throw ServiceError("credential_size", "Invalid credential size");
    // The service replaces an existing item in place; the message still says which case failed.
    const auto existing = secrets_->lookup(service, name);
    // A failed lookup ends the save before anything is written.
    if (existing.status == Status::failed) throw ServiceError("keychain_write", "Cannot update credential");
    if (secrets_->store(service, name, value) != Status::ok)
        throw ServiceError("keychain_write", existing.status == Status::ok ? "Cannot update credential"
                                                                           : "Cannot save credential");
}

void CredentialStore::remove(const std::string& name) const {
    if (secrets_->remove(service, name) == Status::failed)
        throw ServiceError("keychain_delete", "Cannot remove credential");
}

} // namespace TavikServices

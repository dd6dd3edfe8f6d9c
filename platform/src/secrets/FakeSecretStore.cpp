/*
 * Keeps secrets in memory, keyed by the pair of service and account, with one mutex held through
 * each call. While the failing switch is on, lookup, store and remove return failed before they
 * touch the items, so what was stored is there again once it is off.
 */
#include "secrets/SecretStore.h"

namespace tavik::platform {

SecretStore::Lookup FakeSecretStore::lookup(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (failing_) return {Status::failed, {}};
    const auto it = items_.find({service, account});
    if (it == items_.end()) return {Status::notFound, {}};
    return {Status::ok, it->second};
}

SecretStore::Status FakeSecretStore::store(const std::string& service, const std::string& account,
                                           const std::string& bytes) {
    std::lock_guard lock(mutex_);
    if (failing_) return Status::failed;
    // Replaces the bytes of an existing pair, so count() does not grow.
    items_[{service, account}] = bytes;
    return Status::ok;
}

SecretStore::Status FakeSecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (failing_) return Status::failed;
    return items_.erase({service, account}) ? Status::ok : Status::notFound;
}

void FakeSecretStore::setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

std::size_t FakeSecretStore::count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

} // namespace tavik::platform

#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tavik::platform {

// Secrets kept by the desktop's secret service: one byte string per (service, account).
// Calls are synchronous and may block on the service; they never throw.
class SecretStore {
public:
    enum class Status { ok, notFound, failed };
    struct Lookup {
        Status status = Status::notFound;
        std::string bytes; // with Status::ok
    };

    virtual ~SecretStore() = default;
    virtual Lookup lookup(const std::string& service, const std::string& account) = 0;
    // Replaces the secret of (service, account), or creates it.
    virtual Status store(const std::string& service, const std::string& account, const std::string& bytes) = 0;
    // Status::notFound when there was nothing to remove.
    virtual Status remove(const std::string& service, const std::string& account) = 0;

    // The session's secret service over libsecret (D-Bus). Where no secret service runs, every call
    // answers Status::failed; nothing is ever kept anywhere else.
    static std::shared_ptr<SecretStore> system();
};

// An in-memory secret store for tests; `failing` makes every call answer Status::failed.
class FakeSecretStore final : public SecretStore {
public:
    Lookup lookup(const std::string& service, const std::string& account) override;
    Status store(const std::string& service, const std::string& account, const std::string& bytes) override;
    Status remove(const std::string& service, const std::string& account) override;

    void setFailing(bool failing);
    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    bool failing_ = false;
};

} // namespace tavik::platform

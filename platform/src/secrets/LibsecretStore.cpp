// The secret store over libsecret: items of one schema whose attributes are the service and the
// account, kept in the default collection of the session's secret service.

#include <libsecret/secret.h>

#include "secrets/SecretStore.h"

namespace tavik::platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.tavik.credentials",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// Frees a GError and tells whether there was one. The error's text is not kept: it may quote the
// request, and nothing about a secret is logged.
bool failed(GError* error) {
    if (!error) return false;
    g_error_free(error);
    return true;
}

class LibsecretStore final : public SecretStore {
public:
    Lookup lookup(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                                "account", account.c_str(), nullptr);
        if (failed(error)) {
            if (value) secret_value_unref(value);
            return {Status::failed, {}};
        }
        if (!value) return {Status::notFound, {}};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        Lookup result{Status::ok, std::string(bytes, length)};
        secret_value_unref(value);
        return result;
    }

    Status store(const std::string& service, const std::string& account, const std::string& bytes) override {
        SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
        GError* error = nullptr;
        const std::string label = service + " " + account;
        const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                                  value, nullptr, &error, "service", service.c_str(),
                                                                  "account", account.c_str(), nullptr);
        secret_value_unref(value);
        return failed(error) || !stored ? Status::failed : Status::ok;
    }

    Status remove(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
        if (failed(error)) return Status::failed;
        return removed ? Status::ok : Status::notFound;
    }
};

} // namespace

std::shared_ptr<SecretStore> SecretStore::system() {
    static const auto store = std::make_shared<LibsecretStore>();
    return store;
}

} // namespace tavik::platform

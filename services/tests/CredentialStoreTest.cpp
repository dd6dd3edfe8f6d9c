/*
 * Tests CredentialStore first over a fake secret store and then over the real secret service. A
 * missing credential reads as nullopt, while a failed read throws, and the tests keep the two
 * apart. The real-service tests build the store with its default constructor and run only in the
 * environment mode they need.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Credentials/CredentialStore.hpp"
#include "Foundation/ServiceError.hpp"
#include "secrets/SecretStore.h"

namespace TavikServices {
namespace {

using tavik::platform::FakeSecretStore;

// Turns a call into "code / message", or "no error" if it returns, so one comparison checks both
// parts. Other exception types pass through and fail the test.
template <class F> std::string errorCode(F&& call) {
    try {
        call();
    } catch (const ServiceError& error) {
        return error.code() + " / " + error.message();
    }
    return "no error";
}

TEST(CredentialStore, SavesReadsUpdatesAndRemoves) {
    auto secrets = std::make_shared<FakeSecretStore>();
    CredentialStore store(secrets);
    EXPECT_EQ(store.read("token"), std::nullopt);
    store.save("token", "first");
    // Saving under an existing name replaces the value, so the count stays at 1.
    store.save("token", "second");
    EXPECT_EQ(store.read("token"), "second");
    EXPECT_EQ(secrets->count(), 1u);
    store.remove("token");
    // Removing a name that is already gone is not an error.
    store.remove("token");
    EXPECT_EQ(store.read("token"), std::nullopt);
}

TEST(CredentialStore, ValueSizeLimits) {
    auto secrets = std::make_shared<FakeSecretStore>();
    CredentialStore store(secrets);
    store.save("token", "kept");
    struct Case {
        std::string value;
        bool accepted;
    };
    std::string threeByteChars;
    // 1366 characters of three bytes each: the limit of 4096 counts bytes, not characters.
    for (int i = 0; i < 1366; ++i) threeByteChars += "\xE4\xBD\xA0"; // 4,098 bytes
    const Case cases[] = {
        {"", false}, {std::string(4096, 'a'), true}, {std::string(4097, 'a'), false}, {threeByteChars, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.size());
        const auto error = errorCode([&] { store.save("other", c.value); });
        EXPECT_EQ(error, c.accepted ? "no error" : "credential_size / Invalid credential size");
    }
    // A refused value leaves the stored one alone.
    EXPECT_THROW(store.save("token", ""), ServiceError);
    EXPECT_EQ(store.read("token"), "kept");
}

TEST(CredentialStore, DataThatIsNotUtf8CannotBeRead) {
    auto secrets = std::make_shared<FakeSecretStore>();
    // 0xC3 opens a two-byte sequence and 0x28 cannot continue it. Writing to the secret store
    // directly puts in the bytes without going through save().
    secrets->store(CredentialStore::service, "token", "\xC3\x28");
    EXPECT_EQ(errorCode([&] { CredentialStore(secrets).read("token"); }),
              "keychain_read / Cannot read the requested credential");
}

TEST(CredentialStore, ServiceFailuresHaveTheirCodes) {
    auto secrets = std::make_shared<FakeSecretStore>();
    CredentialStore store(secrets);
    // The one switch makes all three operations fail, and each must report its own code.
    secrets->setFailing(true);
    EXPECT_EQ(errorCode([&] { store.read("token"); }), "keychain_read / Cannot read the requested credential");
    EXPECT_EQ(errorCode([&] { store.save("token", "value"); }), "keychain_write / Cannot update credential");
    EXPECT_EQ(errorCode([&] { store.remove("token"); }), "keychain_delete / Cannot remove credential");
}

// Against the session's real secret service. CTest runs these twice more: inside a private D-Bus
// session with a fresh keyring (TAVIK_SECRET_SERVICE=running), and with no reachable bus
// (TAVIK_SECRET_SERVICE=absent). Run directly, they are skipped.
std::string secretServiceMode() {
    const char* mode = std::getenv("TAVIK_SECRET_SERVICE");
    // An unset variable gives an empty mode, which matches neither test below, so both skip.
    return mode ? mode : "";
}

TEST(CredentialStoreSystem, RoundTripThroughTheSecretService) {
    if (secretServiceMode() != "running") GTEST_SKIP() << "needs a private secret service";
    CredentialStore store;
    // The process id keeps runs that share a keyring from using the same name.
    const std::string name = "tavik-test-" + std::to_string(::getpid());
    EXPECT_EQ(store.read(name), std::nullopt);
    store.save(name, "first value");
    EXPECT_EQ(store.read(name), "first value");
    store.save(name, "second \xE4\xBD\xA0");
    EXPECT_EQ(store.read(name), "second \xE4\xBD\xA0");
    EXPECT_EQ(errorCode([&] { store.save(name, std::string(4097, 'x')); }), "credential_size / Invalid credential size");
    EXPECT_EQ(errorCode([&] { store.save(name, ""); }), "credential_size / Invalid credential size");
    // Both refused saves must leave the earlier value in the keyring.
    EXPECT_EQ(store.read(name), "second \xE4\xBD\xA0");
    store.remove(name);
    store.remove(name);
    EXPECT_EQ(store.read(name), std::nullopt);
}

TEST(CredentialStoreSystem, WithoutASecretServiceNothingIsKeptElsewhere) {
    if (secretServiceMode() != "absent") GTEST_SKIP() << "needs an environment without a secret service";
    const char* home = std::getenv("HOME");
    // A null HOME would be passed on to is_empty() below, so stop here.
    ASSERT_NE(home, nullptr);
    CredentialStore store;
    EXPECT_EQ(errorCode([&] { store.read("token"); }), "keychain_read / Cannot read the requested credential");
    // The first 14 characters are the code "keychain_write"; the message is left open.
    EXPECT_EQ(errorCode([&] { store.save("token", "value"); }).substr(0, 14), "keychain_write");
    // This needs HOME to be an existing directory that was empty before the test.
    EXPECT_TRUE(std::filesystem::is_empty(home)) << "a credential was written under " << home;
}

} // namespace
} // namespace TavikServices

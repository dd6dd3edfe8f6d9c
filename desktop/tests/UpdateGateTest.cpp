#include <gtest/gtest.h>

#include "updates/AboutPane.hpp"
#include "updates/UpdateGate.hpp"

using namespace TavikDesktop;
using TavikServices::JSON;

namespace {

const std::string key32 = std::string(43, 'A') + "=";

JSON release() {
    return JSON::object({{"TavikBuildConfiguration", JSON::string("release")},
                         {"TavikExperimentalFeatures", JSON::boolean(false)},
                         {"TavikBenchmarkBuild", JSON::boolean(false)},
                         {std::string(updateFeedKey), JSON::string("https://updates.example.org/feed.xml")},
                         {std::string(updatePublicKeyKey), JSON::string(key32)}});
}

JSON with(std::string_view key, std::optional<JSON> value) {
    auto object = *release().asObject();
    if (value) object[std::string(key)] = *value;
    else object.erase(std::string(key));
    return JSON::object(std::move(object));
}

} // namespace

TEST(UpdateGate, OnlyASignedReleaseBuildUpdates) {
    EXPECT_TRUE(releaseGate(release()));
    struct Case {
        const char* name;
        JSON information;
    };
    const Case refused[] = {
        {"empty", JSON::object()},
        {"not an object", JSON::string("release")},
        {"debug", with("TavikBuildConfiguration", JSON::string("debug"))},
        {"capital Release", with("TavikBuildConfiguration", JSON::string("Release"))},
        {"experimental missing", with("TavikExperimentalFeatures", std::nullopt)},
        {"experimental as text", with("TavikExperimentalFeatures", JSON::string("false"))},
        {"experimental on", with("TavikExperimentalFeatures", JSON::boolean(true))},
        {"benchmark build", with("TavikBenchmarkBuild", JSON::boolean(true))},
        {"benchmark missing", with("TavikBenchmarkBuild", std::nullopt)},
        {"http feed", with(updateFeedKey, JSON::string("http://updates.example.org/feed.xml"))},
        {"user in feed", with(updateFeedKey, JSON::string("https://user@updates.example.org/feed.xml"))},
        {"password in feed", with(updateFeedKey, JSON::string("https://user:secret@updates.example.org/"))},
        {"feed without host", with(updateFeedKey, JSON::string("https:///feed.xml"))},
        {"feed missing", with(updateFeedKey, std::nullopt)},
        {"key of 31 bytes", with(updatePublicKeyKey, JSON::string(std::string(42, 'A') + "=="))},
        {"key of 33 bytes", with(updatePublicKeyKey, JSON::string(std::string(44, 'A')))},
        {"key not base64", with(updatePublicKeyKey, JSON::string(std::string(43, '*') + "="))},
        {"key with white space", with(updatePublicKeyKey, JSON::string(" " + key32))},
        {"key missing", with(updatePublicKeyKey, std::nullopt)},
    };
    for (const auto& c : refused) EXPECT_FALSE(releaseGate(c.information)) << c.name;
}

TEST(UpdateGate, ReleaseSettingsOfTheBuildPassTheGateAndDevelopmentOnesDoNot) {
    const DesktopBuildInfo::BuildSettings release{"1.4.0", "0123456789abcdef", "release", "false", "false",
                                                  "https://updates.example.org/feed.json", key32};
    EXPECT_TRUE(releaseGate(DesktopBuildInfo::information(release)));
    EXPECT_EQ(DesktopBuildInfo::fromInformation(DesktopBuildInfo::information(release)).version, "1.4.0");

    struct Case {
        const char* name;
        std::string DesktopBuildInfo::BuildSettings::*setting;
        std::string value;
    };
    const Case refused[] = {
        {"no configuration", &DesktopBuildInfo::BuildSettings::configuration, ""},
        {"experimental features on", &DesktopBuildInfo::BuildSettings::experimentalFeatures, "true"},
        {"experimental features not a Boolean", &DesktopBuildInfo::BuildSettings::experimentalFeatures, "no"},
        {"benchmark build unset", &DesktopBuildInfo::BuildSettings::benchmarkBuild, ""},
        {"no feed", &DesktopBuildInfo::BuildSettings::updateFeedURL, ""},
        {"no key", &DesktopBuildInfo::BuildSettings::updatePublicKey, ""},
    };
    for (const auto& c : refused) {
        auto settings = release;
        settings.*c.setting = c.value;
        EXPECT_FALSE(releaseGate(DesktopBuildInfo::information(settings))) << c.name;
    }
}

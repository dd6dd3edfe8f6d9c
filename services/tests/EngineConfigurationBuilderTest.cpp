/*
 * Checks the JSON configuration that SessionEngineConfiguration::make builds for the engine. The
 * helper keeps most arguments at their defaults, and the tests vary the translation service, the
 * incremental flag and the commit delay. They compare the whole default object, then the members
 * that depend on the service, then the conversion of seconds to samples.
 */
#include <gtest/gtest.h>

#include "Engine/SessionEngineConfiguration.hpp"
#include "records/RecordTestSupport.hpp"

namespace TavikServices {
namespace {

JSON make(std::string_view provider, bool incremental, double commitDelay = SessionEngineConfiguration::commitDelaySeconds) {
    using C = SessionEngineConfiguration;
    return C::make(TranslationServiceName(std::string(provider)), "zh-CN", C::historySeconds, commitDelay, C::contextSentences, C::lidProbability,
                   C::lidConfirmations, incremental);
}

TEST(EngineConfigurationBuilder, DefaultsGiveExactlyTheEightMembers) {
    // The delay is given in seconds and written in samples, at 16000 a second: 6 seconds become
    // 96000. A setting that does not apply is written as null and not left out.
    const JSON expected = JSON::parse(R"({"target":"zh-CN","history_seconds":30,"commit_delay_samples":96000,)"
                                      R"("context_sentences":3,"reuse_translation_previews":false,)"
                                      R"("incremental_translation":true,"translation_preview_max_chars":null,)"
                                      R"("lid":{"min_probability":0.85,"confirmations":2}})");
    const JSON config = make("google", true);
    EXPECT_EQ(config, expected);
    // The number kinds are part of the format: a probability is a floating-point number, a length
    // in seconds an unsigned integer.
    EXPECT_EQ(config.find("lid")->find("min_probability")->kind(), JSON::Kind::double_);
    EXPECT_EQ(config.find("history_seconds")->kind(), JSON::Kind::uint);
}

TEST(EngineConfigurationBuilder, ProviderDecidesTranslationMembers) {
    struct Case {
        const char* provider;
        bool incremental;
        JSON target, reuse, incrementalOut, previewMax;
    };
    const JSON yes = JSON::boolean(true), no = JSON::boolean(false), null = JSON::null();
    // With "none" there is no target and the incremental flag is ignored. Previews are reused for
    // "apple" alone. "apple" and "google" follow the flag, and get the limit of 160 characters
    // when it is off. The "hy-mt2" model has neither. "APPLE" shows that names are matched by
    // case: it gets a target but none of the settings of "apple".
    const Case cases[] = {
        {"none", true, null, no, no, null},
        {"none", false, null, no, no, null},
        {"apple", false, JSON::string("zh-CN"), yes, no, JSON::uint(160)},
        {"apple", true, JSON::string("zh-CN"), yes, yes, null},
        {"google", true, JSON::string("zh-CN"), no, yes, null},
        {"google", false, JSON::string("zh-CN"), no, no, JSON::uint(160)},
        {"hy-mt2-1.8b-8bit", true, JSON::string("zh-CN"), no, no, null},
        {"hy-mt2-1.8b-8bit", false, JSON::string("zh-CN"), no, no, null},
        {"APPLE", false, JSON::string("zh-CN"), no, no, null},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + (c.incremental ? " incremental" : ""));
        const JSON config = make(c.provider, c.incremental);
        // The count stays at 8 for each service, so no member is dropped when it is null.
        EXPECT_EQ(config.asObject()->size(), 8u);
        EXPECT_EQ(*config.find("target"), c.target);
        EXPECT_EQ(*config.find("reuse_translation_previews"), c.reuse);
        EXPECT_EQ(*config.find("incremental_translation"), c.incrementalOut);
        EXPECT_EQ(*config.find("translation_preview_max_chars"), c.previewMax);
    }
}

TEST(EngineConfigurationBuilder, CommitDelayIsTruncatedToWholeSamples) {
    // 5.99999 * 16000 is 95999.84, which is cut to 95999. Rounding would give 96000.
    EXPECT_EQ(*make("none", true, 5.99999).find("commit_delay_samples"), JSON::uint(95999));
    EXPECT_EQ(*make("none", true, 0.0).find("commit_delay_samples"), JSON::uint(0));
    // A delay that cannot be written as a sample count, being negative or far too large, is
    // refused and not clamped.
    EXPECT_THROW(make("none", true, -1.0), std::invalid_argument);
    EXPECT_THROW(make("none", true, 1e300), std::invalid_argument);
}

} // namespace
} // namespace TavikServices

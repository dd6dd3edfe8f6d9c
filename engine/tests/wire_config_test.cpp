/*
 * Pins down how parse_config turns JSON text into a Config or an EngineError. The plain tests
 * cover what is read: defaults for anything left out, the object form and the positional array
 * form, and the rewriting of target. The two tables at the end feed one parameterised test, where
 * a row gives a document and the exact error expected, or kOk for acceptance. Among other things
 * they fix the order of the checks: the lid policy is judged before the configuration bounds, and
 * the bounds before the target locale.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/config.hpp"
#include "language/locale.hpp"

namespace tavik_core {
namespace {

TEST(WireConfig, EmptyObjectAndArrayGiveDefaults) {
  // An empty array counts as one with its positions all left off, so it gives the same defaults as
  // an empty object. White space is allowed around the value and inside the braces.
  for (const char* json : {"{}", "[]", " \n{ }\t\r\n"}) {
    auto config = parse_config(json);
    ASSERT_TRUE(config.ok()) << json;
    EXPECT_EQ(*config, Config::defaults()) << json;
    EXPECT_EQ(config->target, std::optional<std::string>("zh-CN"));
  }
}

TEST(WireConfig, DefaultsMatchTheDocumentedValues) {
  const Config c = Config::defaults();
  EXPECT_EQ(c.history_seconds, 15u);
  EXPECT_EQ(c.commit_delay_samples, 96000u);
  EXPECT_EQ(c.max_segments, 512u);
  EXPECT_EQ(c.visible_segments, 16u);
  EXPECT_EQ(c.translation_queue, 64u);
  EXPECT_EQ(c.context_sentences, 3u);
  EXPECT_TRUE(c.previews);
  EXPECT_FALSE(c.reuse_translation_previews);
  EXPECT_FALSE(c.translation_preview_max_chars.has_value());
  EXPECT_FALSE(c.incremental_translation);
  EXPECT_EQ(c.translation_chunk_chars, 96u);
  // Exact comparison works because the field is a double set from the same decimal. A float field
  // would widen to a slightly different number and fail here.
  EXPECT_EQ(c.lid.min_probability, 0.85);
  EXPECT_EQ(c.lid.min_margin, 0.2);
  EXPECT_EQ(c.lid.confirmations, 2u);
  EXPECT_EQ(c.lid.hop_samples, 24000u);
  EXPECT_EQ(c.lid.min_residence_samples, 64000u);
  EXPECT_EQ(c.lid.max_age_samples, 32000u);
  EXPECT_EQ(c.lid.min_speech_samples, 19200u);
  EXPECT_EQ(c.lid.min_speech_fraction, 0.5);
  // The defaults must pass validation themselves, since a document that leaves fields out falls
  // back on them.
  EXPECT_TRUE(c.validated().ok());
}

TEST(WireConfig, ReadsFieldsInBothForms) {
  // The keys come in no fixed order. A JSON integer is accepted where a double is stored, so
  // min_speech_fraction 1 reads as 1.0, and the bare language "ja" comes back with a region, as
  // "ja-JP".
  auto object = parse_config(
      R"({"translation_chunk_chars":24,"lid":{"confirmations":4,"min_speech_fraction":1},)"
      R"("target":"ja","history_seconds":20,"translation_preview_max_chars":65536,"previews":false})");
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->history_seconds, 20u);
  EXPECT_EQ(object->translation_chunk_chars, 24u);
  EXPECT_EQ(object->lid.confirmations, 4u);
  EXPECT_EQ(object->lid.min_speech_fraction, 1.0);
  EXPECT_EQ(object->target, std::optional<std::string>("ja-JP"));
  EXPECT_EQ(object->translation_preview_max_chars, std::optional<std::uint64_t>(65536));
  EXPECT_FALSE(object->previews);

  // A short array fills fields from the front: 20 lands in history_seconds and the positions after
  // it keep their defaults, so the whole Config can be compared.
  auto array = parse_config("[20]");
  ASSERT_TRUE(array.ok());
  Config expected;
  expected.history_seconds = 20;
  EXPECT_EQ(*array, expected);

  // All thirteen positions are given. The sixth is target, where null means none, and the ninth is
  // lid, itself a short array: three values are read and hop_samples keeps its default of 24000.
  auto full = parse_config(R"([20,96000,512,16,64,null,3,true,[0.9,0.3,3],false,null,true,96])");
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE(full->target.has_value());
  EXPECT_EQ(full->lid.min_probability, 0.9);
  EXPECT_EQ(full->lid.confirmations, 3u);
  EXPECT_EQ(full->lid.hop_samples, 24000u);
  EXPECT_TRUE(full->incremental_translation);
}

TEST(WireConfig, TargetNullMeansNoTranslation) {
  // An explicit null differs from a missing key: without the key target stays "zh-CN", with null
  // it is cleared.
  auto config = parse_config(R"({"target":null})");
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->target.has_value());
}

TEST(WireConfig, TargetIsNormalised) {
  // The underscore becomes a hyphen and the region is put in capitals, so later code sees a single
  // spelling of the locale.
  auto config = parse_config(R"({"target":"zh_cn"})");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->target, std::optional<std::string>("zh-CN"));
}

struct ConfigCase {
  const char* json;
  EngineError error;  // code "" means accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConfigCase. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.json; }

class WireConfigValidation : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(WireConfigValidation, ReportsTheFirstFailingStep) {
  const auto& c = GetParam();
  auto config = parse_config(c.json);
  // An empty code selects the acceptance branch; any other code demands a failure whose whole
  // EngineError matches, not just its code.
  if (c.error.code.empty()) {
    EXPECT_TRUE(config.ok()) << c.json << " -> " << (config.ok() ? "" : config.error().message);
  } else {
    // Stops the test here on success, because error() is read on the next line.
    ASSERT_FALSE(config.ok()) << c.json;
    EXPECT_EQ(config.error(), c.error) << c.json;
  }
}

constexpr EngineError kOk{};

// Many limits are tried on both sides, so moving one of them by a single step breaks a row. Ends
// included, history_seconds runs from 11 to 120, commit_delay_samples from 88000 to 160000 and
// translation_chunk_chars from 24 to 512. min_probability takes 0.5 but not 1, and min_margin
// takes 0 but not 1. visible_segments may equal max_segments but not exceed it: 16 of 16 passes,
// 17 of 16 fails.
INSTANTIATE_TEST_SUITE_P(
    Bounds, WireConfigValidation,
    ::testing::Values(
        ConfigCase{R"({"history_seconds":10})", kInvalidConfigBounds},
        ConfigCase{R"({"history_seconds":10,"commit_delay_samples":88000})", kInvalidConfigBounds},
        ConfigCase{R"({"history_seconds":11})", kOk},
        ConfigCase{R"({"history_seconds":120})", kOk},
        ConfigCase{R"({"history_seconds":121})", kInvalidConfigBounds},
        ConfigCase{R"({"commit_delay_samples":87999})", kInvalidConfigBounds},
        ConfigCase{R"({"commit_delay_samples":88000})", kOk},
        ConfigCase{R"({"commit_delay_samples":160000})", kOk},
        ConfigCase{R"({"commit_delay_samples":160001})", kInvalidConfigBounds},
        ConfigCase{R"({"max_segments":15})", kInvalidConfigBounds},
        ConfigCase{R"({"max_segments":4096})", kOk},
        ConfigCase{R"({"max_segments":4097})", kInvalidConfigBounds},
        ConfigCase{R"({"max_segments":16,"visible_segments":17})", kInvalidConfigBounds},
        ConfigCase{R"({"max_segments":16,"visible_segments":16})", kOk},
        ConfigCase{R"({"visible_segments":0})", kInvalidConfigBounds},
        ConfigCase{R"({"visible_segments":64})", kOk},
        ConfigCase{R"({"visible_segments":65})", kInvalidConfigBounds},
        ConfigCase{R"({"translation_queue":0})", kInvalidConfigBounds},
        ConfigCase{R"({"translation_queue":256})", kOk},
        ConfigCase{R"({"translation_queue":257})", kInvalidConfigBounds},
        ConfigCase{R"({"context_sentences":0})", kOk},
        ConfigCase{R"({"context_sentences":21})", kInvalidConfigBounds},
        ConfigCase{R"({"translation_chunk_chars":23})", kInvalidConfigBounds},
        ConfigCase{R"({"translation_chunk_chars":24})", kOk},
        ConfigCase{R"({"translation_chunk_chars":512})", kOk},
        ConfigCase{R"({"translation_chunk_chars":513})", kInvalidConfigBounds},
        ConfigCase{R"({"translation_preview_max_chars":0})", kInvalidConfigBounds},
        ConfigCase{R"({"translation_preview_max_chars":65536})", kOk},
        ConfigCase{R"({"translation_preview_max_chars":65537})", kInvalidConfigBounds},
        ConfigCase{R"({"lid":{"min_probability":1}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{"min_probability":0.5}})", kOk},
        ConfigCase{R"({"lid":{"min_probability":0.4999}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{"min_margin":-0.1}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{"min_margin":0}})", kOk},
        ConfigCase{R"({"lid":{"min_margin":1}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{"confirmations":1}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{"confirmations":5}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{"hop_samples":0}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{"min_residence_samples":0}})", kOk},
        ConfigCase{R"({"lid":{"min_residence_samples":1920000}})", kOk},
        ConfigCase{R"({"lid":{"min_residence_samples":1920001}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{"max_age_samples":0}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{"min_speech_samples":0}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{"min_speech_fraction":1.0001}})", kInvalidLidPolicy},
        ConfigCase{R"({"lid":{}})", kOk},
        ConfigCase{R"({"lid":[]})", kOk},
        // A policy violation wins over a configuration violation.
        ConfigCase{R"({"history_seconds":10,"lid":{"confirmations":5}})", kInvalidLidPolicy},
        // A bounds violation wins over a bad target.
        ConfigCase{R"({"history_seconds":10,"target":"auto"})", kInvalidConfigBounds},
        ConfigCase{R"({"target":"auto"})", kInvalidLocale}));

// These rows fail on form, not on size. history_seconds 15.0 is within bounds but written as a
// fraction, and a repeated key is refused even with the same value. Unknown keys are errors at the
// top level and inside lid. confirmations 4294967296 is one past the 32-bit range, so it gives the
// JSON error and not the policy error that 5 gives. An array may be short but not long: nine lid
// values or fourteen top-level values are too many.
INSTANTIATE_TEST_SUITE_P(
    Unreadable, WireConfigValidation,
    ::testing::Values(ConfigCase{R"({"history_seconds":15.0})", kInvalidConfigJson},
                      ConfigCase{R"({"history_seconds":"15"})", kInvalidConfigJson},
                      ConfigCase{R"({"history_seconds":null})", kInvalidConfigJson},
                      ConfigCase{R"({"history_seconds":-15})", kInvalidConfigJson},
                      ConfigCase{R"({"history_seconds":1e1})", kInvalidConfigJson},
                      ConfigCase{R"({"history_seconds":15,"history_seconds":15})", kInvalidConfigJson},
                      ConfigCase{R"({"lid":null})", kInvalidConfigJson},
                      ConfigCase{R"({"lid":{"extra":1}})", kInvalidConfigJson},
                      ConfigCase{R"({"lid":{"confirmations":4294967296}})", kInvalidConfigJson},
                      ConfigCase{R"({"lid":[0.85,0.2,2,24000,64000,32000,19200,0.5,1]})", kInvalidConfigJson},
                      ConfigCase{R"({"lid":{"min_probability":"0.9"}})", kInvalidConfigJson},
                      ConfigCase{R"({"source":1})", kInvalidConfigJson},
                      ConfigCase{R"({"previews":1})", kInvalidConfigJson},
                      ConfigCase{R"({"target":5})", kInvalidConfigJson},
                      ConfigCase{R"({"translation_preview_max_chars":1.5})", kInvalidConfigJson},
                      ConfigCase{R"([15,96000,512,16,64,"zh-CN",3,true,{},false,null,false,96,0])", kInvalidConfigJson},
                      ConfigCase{R"({} {})", kInvalidConfigJson},
                      ConfigCase{R"({}x)", kInvalidConfigJson},
                      ConfigCase{R"(null)", kInvalidConfigJson},
                      ConfigCase{R"("x")", kInvalidConfigJson},
                      ConfigCase{"", kInvalidConfigJson}));

}  // namespace
}  // namespace tavik_core

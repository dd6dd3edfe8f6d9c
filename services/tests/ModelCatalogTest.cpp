/*
 * Pins the model catalog and the locale rules that decide which model serves which language. The
 * first tests cover the entries, their lookup and the one entry that depends on settings. The next
 * ones cover the steps that turn a locale as typed into a normalised locale, a language, a script
 * or a translation code. The last test joins both halves through supports. Names, list sizes and
 * some list positions are fixed here, so a change to the catalog or a language list has to be made
 * in these tables as well.
 */
#include "Models/LocalModel.hpp"
#include "Models/ModelLanguages.hpp"
#include "ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

namespace ML = TavikServices::ModelLanguages;
using TavikServices::LocalModel;
using TavikServices::ModelCategory;
using TavikServices::ServiceError;

TEST(ModelCatalogTest, CategoriesRoundTripTheirRawValues) {
    std::vector<std::string> raw;
    for (ModelCategory category : TavikServices::allModelCategories()) {
        raw.emplace_back(TavikServices::rawValue(category));
        EXPECT_EQ(TavikServices::modelCategory(raw.back()), category);
    }
    // Fixes both the spelling and the order of the categories.
    EXPECT_EQ(raw, (std::vector<std::string>{"recognition", "translation", "languageDetection", "components"}));
    // The reverse lookup is exact: neither other capitals nor a snake_case form is accepted.
    EXPECT_FALSE(TavikServices::modelCategory("Recognition"));
    EXPECT_FALSE(TavikServices::modelCategory("language_detection"));
}

TEST(ModelCatalogTest, CatalogEntriesAndComputedMembers) {
    const auto& catalog = LocalModel::catalog();
    ASSERT_EQ(catalog.size(), 3u);

    EXPECT_EQ(catalog[0].name(), "nemotron-3.5");
    EXPECT_EQ(catalog[0].repository(), "mlx-community/nemotron-3.5-asr-streaming-0.6b");
    EXPECT_EQ(catalog[0].requiredFiles(), (std::vector<std::string>{"config.json", "model.safetensors"}));
    EXPECT_EQ(catalog[0].revision, "main");
    // The two escapes are the UTF-8 bytes of a middle dot. The space after them matters, since a
    // hex digit directly behind would be read as part of the escape.
    EXPECT_EQ(catalog[0].title(), "Nemotron 3.5 \xC2\xB7 0.6B");
    EXPECT_EQ(catalog[0].category(), ModelCategory::recognition);
    // Compares addresses, so the entry must hand out the shared list itself and not a copy.
    EXPECT_EQ(&catalog[0].locales(), &ML::nemotron());

    EXPECT_EQ(catalog[1].name(), "hy-mt2-1.8b-8bit");
    EXPECT_EQ(catalog[1].repository(), "mlx-community/Hy-MT2-1.8B-8bit");
    EXPECT_EQ(catalog[1].requiredFiles(),
              (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"}));
    EXPECT_EQ(catalog[1].title(), "Hy-MT2 \xC2\xB7 1.8B \xC2\xB7 8bit");
    EXPECT_EQ(catalog[1].category(), ModelCategory::translation);

    // This entry's repository and revision depend on settings, so they are left to the next test.
    EXPECT_EQ(catalog[2].name(), "ecapa");
    EXPECT_EQ(catalog[2].requiredFiles(), (std::vector<std::string>{"config.json", "ecapa_tdnn_lid107.safetensors"}));
    EXPECT_EQ(catalog[2].title(), "LID");
    EXPECT_EQ(catalog[2].category(), ModelCategory::languageDetection);

    for (const auto& model : catalog) {
        EXPECT_EQ(model.id(), model.name());
        EXPECT_TRUE(model.dependencies().empty());
    }

    // Anything outside the catalog is a component that serves every locale.
    LocalModel other("silero", "someone/silero", {"model.bin"}, "main");
    EXPECT_EQ(other.title(), "Silero VAD");
    EXPECT_EQ(other.category(), ModelCategory::components);
    EXPECT_TRUE(other.locales().empty());
    EXPECT_TRUE(other.supports("xx-YY"));
}

// The identifier's repository and pinned commit come from settings with no built-in value; until
// both are well formed the entry stays in the catalog with no repository and is not available.
TEST(ModelCatalogTest, TheIdentifiersRepositoryIsASetting) {
    // A revision has to be a full commit of 40 lowercase hex digits.
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        std::optional<std::string> repository, revision;
        bool available;
    };
    // The rows after the first show what is refused: a missing value, a repository that is not
    // exactly two non-empty parts around one slash, a space in it, capitals in the commit, and a
    // branch name such as "main".
    const Case cases[] = {
        {"org/lid-107", commit, true},
        {std::nullopt, std::nullopt, false},
        {"org/lid-107", std::nullopt, false},
        {std::nullopt, commit, false},
        {"lid", commit, false},
        {"org/lid/extra", commit, false},
        {"/lid", commit, false},
        {"org/lid 107", commit, false},
        {"org/lid", "0123456789ABCDEF0123456789abcdef01234567", false},
        {"org/lid", "main", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repository.value_or("-") + " " + c.revision.value_or("-"));
        const LocalModel entry = LocalModel::languageIdentifier(c.repository, c.revision);
        EXPECT_EQ(entry.name(), "ecapa");
        EXPECT_EQ(entry.available(), c.available);
        // The two settings stand or fall together: "org/lid" with the revision "main" leaves both
        // fields empty. The values are dereferenced only for the available row, which has both.
        EXPECT_EQ(entry.repository(), c.available ? *c.repository : "");
        EXPECT_EQ(entry.revision, c.available ? *c.revision : "");
    }
    // With this variable set, the shared catalog may hold a usable entry, so the check applies
    // only without it. A missing repository is then enough to make the entry unavailable, whatever
    // the revision.
    if (!std::getenv("TAVIK_LID_REPOSITORY")) {
        EXPECT_FALSE(LocalModel::catalog()[2].available());
    }
}

TEST(ModelCatalogTest, NamedFindsNameOrRepositoryExactly) {
    EXPECT_EQ(LocalModel::named("ecapa").name(), "ecapa");
    EXPECT_EQ(LocalModel::named("mlx-community/Hy-MT2-1.8B-8bit").name(), "hy-mt2-1.8b-8bit");
    // A leading part of a name, other capitals and an empty text must each miss.
    for (const std::string text : {"hy-mt2", "Ecapa", "mlx-community/hy-mt2-1.8b-8bit", ""}) {
        const ServiceError error = TavikServices::testing::serviceErrorOf([&] { LocalModel::named(text); });
        EXPECT_EQ(error, ServiceError("model_unknown", "Unknown model: " + text, std::nullopt,
                                      ServiceError::Arguments{{"model", text}}))
            << text;
    }
    // The revision is the entry's one changeable field.
    LocalModel pinned = LocalModel::named("nemotron-3.5");
    // Changes only this copy; the next lookup must still return "main".
    pinned.revision = std::string(40, 'a');
    EXPECT_EQ(LocalModel::named("nemotron-3.5").revision, "main");
}

TEST(ModelCatalogTest, LanguageLists) {
    EXPECT_EQ(ML::nemotron().size(), 32u);
    // Checking a position as well as the size catches a reordered list.
    EXPECT_EQ(ML::nemotron()[13], "ar-AR");
    EXPECT_EQ(ML::translation().size(), 38u);
    EXPECT_EQ(ML::translation()[1], "zh-Hant");
    EXPECT_EQ(ML::translation().back(), "yue");
    const auto& ecapa = ML::ecapa();
    EXPECT_EQ(ecapa.size(), 107u);
    EXPECT_TRUE(std::is_sorted(ecapa.begin(), ecapa.end()));
    // Sorted order alone would let duplicates through; the set drops them, so an equal size proves
    // that each code is unique.
    EXPECT_EQ(std::set<std::string>(ecapa.begin(), ecapa.end()).size(), 107u);
    EXPECT_EQ(ecapa.front(), "ab");
    EXPECT_EQ(ecapa.back(), "zh");
}

TEST(ModelCatalogTest, NormalizedAndLanguage) {
    struct Case {
        std::string locale, normalized, language;
    };
    // normalized trims, lowercases and turns underscores into hyphens, so "  EN_gb \n" becomes
    // "en-gb". Known names and some bare codes then gain a region, as "korean" becomes "ko-kr",
    // while "pt" stays bare. language gives the first non-empty part: "--fr--" yields "fr" and "-"
    // yields nothing.
    const std::vector<Case> cases = {
        {"  EN_gb \n", "en-gb", "en"},
        {"English", "en-us", "en"},
        {"en", "en-us", "en"},
        {"zh", "zh-cn", "zh"},
        {"Mandarin", "zh-cn", "zh"},
        {"cmn", "zh-cn", "zh"},
        {"\tcantonese", "yue-hk", "yue"},
        {"yue", "yue-hk", "yue"},
        {"ja", "ja-jp", "ja"},
        {"korean", "ko-kr", "ko"},
        {"indonesian", "id-id", "id"},
        {"german", "de-de", "de"},
        {"French", "fr-fr", "fr"},
        {"spanish", "es-es", "es"},
        {"zh_Hant_TW", "zh-hant-tw", "zh"},
        {"pt", "pt", "pt"},
        {"", "", ""},
        {"-", "-", ""},
        {"--fr--", "--fr--", "fr"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ML::normalized(c.locale), c.normalized) << c.locale;
        EXPECT_EQ(ML::language(c.locale), c.language) << c.locale;
    }
}

// A script comes from an explicit tag or, for Chinese, from the region: zh-TW and zh-MO give
// "hant", and a bare zh gives "hans". An explicit tag beats the region, so zh-Hans-HK stays
// "hans". "fil" is folded into "tl".
TEST(ModelCatalogTest, LanguageAndScriptAndSameTranslationLanguage) {
    using LS = ML::LanguageAndScript;
    EXPECT_EQ(ML::languageAndScript(""), (LS{"", std::nullopt}));
    EXPECT_EQ(ML::languageAndScript("fil-PH"), (LS{"tl", std::nullopt}));
    EXPECT_EQ(ML::languageAndScript("sr_Latn_RS"), (LS{"sr", "latn"}));
    EXPECT_EQ(ML::languageAndScript("zh-TW"), (LS{"zh", "hant"}));
    EXPECT_EQ(ML::languageAndScript("zh-Hans-HK"), (LS{"zh", "hans"}));
    EXPECT_EQ(ML::languageAndScript("zh-MO"), (LS{"zh", "hant"}));
    EXPECT_EQ(ML::languageAndScript("zh"), (LS{"zh", "hans"}));

    struct Case {
        std::string a, b;
        bool same;
    };
    // Language and script must both match. "sr-Latn" and "sr" differ because only one has a
    // script, while regions play no part, as en-US and en-GB show. An empty locale matches
    // nothing, not even another empty one.
    const std::vector<Case> cases = {
        {"zh-TW", "zh-Hant", true},   {"zh-CN", "zh-TW", false}, {"en-US", "en-GB", true},
        {"", "", false},              {"", "en", false},         {"fil", "tl-PH", true},
        {"sr-Latn", "sr", false},     {"sr-Cyrl", "sr-Latn", false}, {" EN_us", "en", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ML::sameTranslationLanguage(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(ModelCatalogTest, TranslationLanguage) {
    // The results use the translation list's own spelling, such as "zh-Hant". The script has to
    // match as a whole part, so "zh-hantx" falls back to "zh".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"en-US", "en"},       {"zh_Hant", "zh-Hant"}, {"zh-Hant-TW", "zh-Hant"}, {"zh_TW", "zh-Hant"},
        {"zh-HK", "zh-Hant"},  {"zh-mo", "zh-Hant"},   {"zh-Hans-CN", "zh"},      {"zh-Hans", "zh"},
        {"zh", "zh"},          {"zh-CN", "zh"},        {"fil-PH", "tl"},          {"yue", "yue"},
        {"zh-hantx", "zh"},    {"", ""},
    };
    for (const auto& [locale, code] : cases) EXPECT_EQ(ML::translationLanguage(locale), code) << locale;
}

TEST(ModelCatalogTest, SupportsAutomatic) {
    // The region matters for Chinese: zh-HK and zh-MO are refused like Cantonese, while zh and
    // zh-TW are accepted. "iw" is not treated as another spelling of "he".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"yue-HK", false}, {"cantonese", false}, {"zh-HK", false}, {"zh_mo", false}, {"zh", true},
        {"zh-TW", true},   {"he-IL", true},      {"iw", false},    {"", false},      {"haw", true},
    };
    for (const auto& [locale, expected] : cases) EXPECT_EQ(ML::supportsAutomatic(locale), expected) << locale;
}

TEST(ModelCatalogTest, ModelsSupportTheirLocales) {
    const LocalModel recogniser = LocalModel::named("nemotron-3.5");
    const LocalModel translator = LocalModel::named("hy-mt2-1.8b-8bit");
    const LocalModel identifier = LocalModel::named("ecapa");
    struct Case {
        // A reference, so the three models above must outlive the table.
        const LocalModel& model;
        std::string locale;
        bool supported;
    };
    // Each model matches in its own way. The recogniser compares whole normalised locales: "zh"
    // becomes zh-cn and passes, but zh-TW and ar-SA do not. The translator compares translation
    // codes, so " DE_at " passes as "de" and fil-PH as "tl". The identifier's rows agree with
    // supportsAutomatic.
    const std::vector<Case> cases = {
        {recogniser, "EN_us", true},     {recogniser, "english", true},   {recogniser, "zh-TW", false},
        {recogniser, "zh", true},        {recogniser, "ar-ar", true},     {recogniser, "en", true},
        {recogniser, "ar-SA", false},    {translator, "zh-Hant-TW", true}, {translator, "fil-PH", true},
        {translator, "sw", false},       {translator, " DE_at ", true},   {identifier, "cantonese", false},
        {identifier, "he-IL", true},     {identifier, "iw", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.model.supports(c.locale), c.supported) << c.model.name() << " " << c.locale;
}

/*
 * Holds the fixed catalog of on-device models and answers questions about an entry from its name.
 * The list is built on the first call to catalog() and shared from then on; the identifier's two
 * environment settings are read during that construction, so later changes to them have no effect.
 * Title, category, locales and locale support compare the name with the constants below, so a new
 * model needs a branch in each of them. A name that matches none falls through to the answers for
 * a components model.
 */
#include "Models/LocalModel.hpp"

#include "Foundation/ServiceError.hpp"
#include "Models/ModelLanguages.hpp"

#include <algorithm>
#include <cstdlib>

namespace TavikServices {
namespace {

constexpr std::string_view recogniserName = "nemotron-3.5";
constexpr std::string_view translatorName = "hy-mt2-1.8b-8bit";
constexpr std::string_view identifierName = "ecapa";

// "owner/name" of letters, digits, ".", "_" and "-".
bool isRepositoryId(std::string_view text) {
    const auto slash = text.find('/');
    // Either side may not be empty: "/name" has its slash at 0, and "owner/" has nothing after it.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
    // The character test below lets "/" through, so a second slash has to be refused here.
    if (text.find('/', slash + 1) != std::string_view::npos) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '/';
    });
}

// A ref name such as "main" fails here, so the identifier can only be pinned to a full commit.
bool isLowercaseCommit(std::string_view text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A variable set to empty text gives an empty string, not nullopt; languageIdentifier then refuses
// it by its form.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Lowers ASCII letters only, as ModelLanguages::normalized does, so that supports() can compare
// the two results.
std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

std::string_view rawValue(ModelCategory category) noexcept {
    switch (category) {
    case ModelCategory::recognition: return "recognition";
    case ModelCategory::translation: return "translation";
    case ModelCategory::languageDetection: return "languageDetection";
    case ModelCategory::components: return "components";
    }
    // Reached only with a value outside the enumeration, such as one made by a cast.
    return "components";
}

// Searches through rawValue, so the two directions cannot disagree. Case matters: "Recognition"
// gives nullopt.
std::optional<ModelCategory> modelCategory(std::string_view raw) noexcept {
    for (ModelCategory category : allModelCategories()) {
        if (rawValue(category) == raw) return category;
    }
    return std::nullopt;
}

// A category missing from this list would be unknown to modelCategory even if rawValue had a text
// for it.
const std::vector<ModelCategory>& allModelCategories() {
    static const std::vector<ModelCategory> all{ModelCategory::recognition, ModelCategory::translation,
                                                ModelCategory::languageDetection, ModelCategory::components};
    return all;
}

// In revision(std::move(revision)) the outer name is the member and the inner one the parameter.
// The member is declared before the private fields, so it is initialised first.
LocalModel::LocalModel(std::string name, std::string repository, std::vector<std::string> requiredFiles,
                       std::string revision)
    : revision(std::move(revision)), name_(std::move(name)), repository_(std::move(repository)),
      requiredFiles_(std::move(requiredFiles)) {}

const std::vector<LocalModel>& LocalModel::catalog() {
    static const std::vector<LocalModel> entries{
        // The recogniser's vocabulary is in config.json or, when that names none, in vocab.txt:
        // the loader says which is missing.
        LocalModel(std::string(recogniserName), "mlx-community/nemotron-3.5-asr-streaming-0.6b",
                   {"config.json", "model.safetensors"}, "main"),
        LocalModel(std::string(translatorName), "mlx-community/Hy-MT2-1.8B-8bit",
                   {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"}, "main"),
        languageIdentifier(environmentValue("TAVIK_LID_REPOSITORY"), environmentValue("TAVIK_LID_REVISION")),
    };
    return entries;
}

LocalModel LocalModel::languageIdentifier(const std::optional<std::string>& repository,
                                          const std::optional<std::string>& revision) {
    // The settings count only as a pair: a good repository with "main" as its revision leaves both
    // fields empty. The first two tests also guard the dereferences after them.
    const bool configured = repository && revision && isRepositoryId(*repository) && isLowercaseCommit(*revision);
    return LocalModel(std::string(identifierName), configured ? *repository : std::string(),
                      {"config.json", "ecapa_tdnn_lid107.safetensors"}, configured ? *revision : std::string());
}

LocalModel LocalModel::named(std::string_view nameOrRepository) {
    for (const LocalModel& model : catalog()) {
        // An unavailable entry has an empty repository, so without available() an empty argument
        // would match it. Such an entry can still be found by its name.
        if (model.name_ == nameOrRepository || (model.available() && model.repository_ == nameOrRepository)) return model;
    }
    std::string text(nameOrRepository);
    throw ServiceError("model_unknown", "Unknown model: " + text, std::nullopt, ServiceError::Arguments{{"model", text}});
}

std::string LocalModel::title() const {
    if (name_ == recogniserName) return "Nemotron 3.5 \u00B7 0.6B";
    if (name_ == translatorName) return "Hy-MT2 \u00B7 1.8B \u00B7 8bit";
    if (name_ == identifierName) return "LID";
    return "Silero VAD";
}

ModelCategory LocalModel::category() const {
    if (name_ == recogniserName) return ModelCategory::recognition;
    if (name_ == translatorName) return ModelCategory::translation;
    if (name_ == identifierName) return ModelCategory::languageDetection;
    return ModelCategory::components;
}

// Each branch returns a list with static storage, so the reference stays valid after the call;
// `none` is static for the same reason.
const std::vector<std::string>& LocalModel::locales() const {
    static const std::vector<std::string> none;
    if (name_ == recogniserName) return ModelLanguages::nemotron();
    if (name_ == translatorName) return ModelLanguages::translation();
    if (name_ == identifierName) return ModelLanguages::ecapa();
    return none;
}

bool LocalModel::supports(std::string_view locale) const {
    if (name_ == recogniserName) {
        // The entries are in mixed case, so each is lowered before the comparison. The region
        // counts: "en" normalises to "en-us" and matches, while "en-AU" does not, even though
        // other English locales are listed.
        const std::string wanted = ModelLanguages::normalized(locale);
        return std::any_of(ModelLanguages::nemotron().begin(), ModelLanguages::nemotron().end(),
                           [&](const std::string& entry) { return lowercased(entry) == wanted; });
    }
    if (name_ == translatorName) {
        // Here the region matters only for Chinese: "pt-BR" becomes "pt", which is listed, and
        // "zh-TW" becomes "zh-Hant".
        const std::string code = ModelLanguages::translationLanguage(locale);
        const auto& codes = ModelLanguages::translation();
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }
    if (name_ == identifierName) return ModelLanguages::supportsAutomatic(locale);
    // A components model is not tied to a language, so it accepts any locale although locales() is
    // empty for it.
    return true;
}

} // namespace TavikServices

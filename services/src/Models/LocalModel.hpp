#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The catalog of downloadable on-device models. A plain value module: every other part refers to a
// model through a LocalModel taken from `catalog()`.
namespace TavikServices {

enum class ModelCategory { recognition, translation, languageDetection, components };

// "recognition", "translation", "languageDetection" or "components".
std::string_view rawValue(ModelCategory category) noexcept;
// The category of a raw value; nullopt for any other text.
std::optional<ModelCategory> modelCategory(std::string_view raw) noexcept;
// Every category, in declaration order.
const std::vector<ModelCategory>& allModelCategories();

// One catalog entry. Name, repository and files are fixed; the revision to resolve may be changed.
// Title, category and locales follow from the name alone.
class LocalModel {
public:
    LocalModel(std::string name, std::string repository, std::vector<std::string> requiredFiles, std::string revision);

    // The three catalogued models: recogniser, translator, language identifier. The identifier's
    // repository and pinned commit are settings with no built-in value (TAVIK_LID_REPOSITORY and
    // TAVIK_LID_REVISION, read once).
    static const std::vector<LocalModel>& catalog();
    // The identifier's entry for these settings: without a well-formed "owner/name" and a
    // 40-character lowercase commit it has an empty repository and revision, and is not available.
    static LocalModel languageIdentifier(const std::optional<std::string>& repository,
                                         const std::optional<std::string>& revision);
    // The entry whose name or repository is exactly `nameOrRepository`; throws ServiceError
    // "model_unknown" otherwise.
    static LocalModel named(std::string_view nameOrRepository);

    const std::string& name() const noexcept { return name_; }
    const std::string& id() const noexcept { return name_; }
    // Owner and name on the model hub, joined by "/".
    const std::string& repository() const noexcept { return repository_; }
    // Whether the model can be had at all: it names a repository.
    bool available() const noexcept { return !repository_.empty(); }
    // Paths inside the model's folder that must be present and non-empty.
    const std::vector<std::string>& requiredFiles() const noexcept { return requiredFiles_; }
    // A ref name ("main") or a 40-character commit identifier.
    std::string revision;

    std::string title() const;
    ModelCategory category() const;
    // The locales or language codes the model serves; empty for a components model.
    const std::vector<std::string>& locales() const;
    // Names of models to install first; none for any catalogued model.
    std::vector<std::string> dependencies() const { return {}; }
    // Whether the model serves `locale`.
    bool supports(std::string_view locale) const;

    friend bool operator==(const LocalModel&, const LocalModel&) = default;

private:
    std::string name_;
    std::string repository_;
    std::vector<std::string> requiredFiles_;
};

} // namespace TavikServices

/*
 * Answers the session's locale questions by forwarding them to the service library's catalogs, so
 * callers here deal in strings and standard containers and not in catalog types. It keeps no state
 * of its own.
 */
#include "LanguageCatalogs.hpp"

#include "Foundation/ServiceError.hpp"
#include "Models/LocalModel.hpp"
#include "Models/ModelLanguages.hpp"
#include "Soniox/SonioxRecords.hpp"

namespace TavikSession::LanguageCatalogs {

const std::vector<std::string>& cloudCodes() { return TavikServices::SonioxLanguages::all(); }

std::string cloudCode(std::string_view locale) { return TavikServices::SonioxLanguages::code(locale); }

std::string language(std::string_view locale) { return TavikServices::ModelLanguages::language(locale); }

std::string normalized(std::string_view locale) { return TavikServices::ModelLanguages::normalized(locale); }

std::string translationLanguage(std::string_view locale) { return TavikServices::ModelLanguages::translationLanguage(locale); }

bool supportsAutomatic(std::string_view locale) { return TavikServices::ModelLanguages::supportsAutomatic(locale); }

const std::vector<std::string>& recogniserLocales() { return TavikServices::ModelLanguages::nemotron(); }

const std::vector<std::string>& translatorLanguages() { return TavikServices::ModelLanguages::translation(); }

// There are three answers, so a caller must look inside the optional: an engaged false also tests
// as true. A ServiceError from the lookup or from the support check becomes nullopt; other
// exceptions pass through.
std::optional<bool> modelSupports(std::string_view model, std::string_view locale) {
    try {
        return TavikServices::LocalModel::named(model).supports(locale);
    } catch (const TavikServices::ServiceError&) {
        return std::nullopt;
    }
}

} // namespace TavikSession::LanguageCatalogs

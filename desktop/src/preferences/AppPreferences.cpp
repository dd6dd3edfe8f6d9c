/*
 * Reads preferences from JSON, writes them back and adjusts them to what can run here. Reading
 * starts from a copy of the given defaults and overwrites the members found in the document. With
 * a `dropped` list, damage to certain members is noted there and costs only that member; without
 * one, the first JsonError ends the read. Readers and writers share their key names as plain
 * strings, so a key has to be changed in both.
 */
#include "preferences/AppPreferences.hpp"

#include <algorithm>

#include "Models/ModelRepository.hpp"
#include "Records/RecordCoding.hpp"
#include "StoredJson.hpp"

namespace TavikDesktop {
namespace {

using TavikServices::JSON;
using TavikServices::JsonWriter;
using TavikServices::writeField;
namespace Stored = TavikSession::StoredJson;

// Must not be empty: RememberedSettings::from takes the front of this list when the configuration
// has no candidates.
const std::vector<std::string> fallbackCandidates = {"en-US", "zh-CN"};

// Sizes are held within 12 to 48: 5 becomes 12, and 60 becomes 48.
double clampFontSize(double size) { return std::min(std::max(size, 12.0), 48.0); }

// Runs `read`. When it fails and `dropped` is given, the failure is described there and nothing is
// returned, so that only this member is lost; without `dropped` the failure ends the whole read.
template <class Read>
auto readOrDrop(std::vector<std::string>* dropped, const std::string& what, Read&& read) -> std::optional<decltype(read())> {
    // Only a JsonError can be dropped; other exceptions pass through even with a list. If `read`
    // itself returns an optional, the result is an optional within an optional, which callers
    // flatten with value_or(std::nullopt).
    try {
        return read();
    } catch (const TavikServices::JsonError& error) {
        if (!dropped) throw;
        dropped->push_back(what + " (" + error.what() + ")");
        return std::nullopt;
    }
}

// Each member is read on its own, so one bad value does not cost the others. An absent or dropped
// member keeps the default of CaptionAppearance, not the value in the caller's default
// preferences.
CaptionAppearance readAppearance(const JSON& json, std::vector<std::string>* dropped) {
    const JSON::Object& o = Stored::object(json, "Caption appearance");
    auto member = [&](const char* name, auto read) {
        // The outer optional is empty when the read was dropped, the inner one when the member is
        // absent. Both become "no value" here.
        return readOrDrop(dropped, std::string("appearance member \"") + name + "\"", [&] { return read(o, name); }).value_or(std::nullopt);
    };
    CaptionAppearance a;
    if (auto mode = member("mode", Stored::optionalString)) a.mode = *mode;
    if (auto size = member("originalFontSize", Stored::optionalDouble)) a.originalFontSize = clampFontSize(*size);
    if (auto size = member("translationFontSize", Stored::optionalDouble)) a.translationFontSize = clampFontSize(*size);
    if (auto spacing = member("lineSpacing", Stored::optionalString))
        a.lineSpacing = *spacing == "compact" || *spacing == "relaxed" ? *spacing : "standard";
    // Only 0, 3, 5 and 8 are accepted. Any other number, such as 4, becomes 5.
    if (auto linger = member("lingerSeconds", Stored::optionalDouble))
        a.lingerSeconds = *linger == 0 || *linger == 3 || *linger == 5 || *linger == 8 ? *linger : 5;
    // An integer that does not fit 64 bits reads as absent: the default stays.
    if (auto limit = member("historyLimit", Stored::optionalInt64)) a.historyLimit = std::clamp<std::int64_t>(*limit, 1, 200);
    if (auto passthrough = member("mousePassthrough", Stored::optionalBool)) a.mousePassthrough = *passthrough;
    if (auto opacity = member("opacity", Stored::optionalDouble)) a.opacity = *opacity;
    return a;
}

// Strict throughout: one missing required member or wrong type fails the whole group. Only the
// application may be absent.
RememberedSettings readRemembered(const JSON& json) {
    const JSON::Object& o = Stored::object(json, "Remembered settings");
    RememberedSettings r;
    r.automaticCandidates = Stored::requiredStrings(o, "automaticCandidates");
    r.automaticLocale = Stored::requiredString(o, "automaticLocale");
    r.fixedLocale = Stored::requiredString(o, "fixedLocale");
    // The stored key differs from the field's name; writeRemembered uses the same key, and stored
    // documents depend on it.
    r.applicationExecutable = Stored::optionalString(o, "applicationBundleID");
    r.translationService = TavikServices::TranslationServiceName(Stored::requiredString(o, "translationService"));
    return r;
}

// Has no `dropped` list of its own. A fault in any member, including the nested settings, rejects
// this profile, and readPreferences decides whether the others survive.
RecognitionProfile readProfile(const JSON& json) {
    const JSON::Object& o = Stored::object(json, "Recognition profile");
    RecognitionProfile p;
    p.locale = Stored::requiredString(o, "locale");
    p.candidates = Stored::requiredStrings(o, "candidates");
    p.allLanguages = Stored::requiredBool(o, "allLanguages");
    p.diarization = Stored::requiredBool(o, "diarization");
    const JSON* remembered = Stored::present(o, "remembered");
    if (!remembered) throw TavikServices::JsonError("Missing member \"remembered\"");
    p.remembered = readRemembered(*remembered);
    return p;
}

void writeAppearance(JsonWriter& w, const CaptionAppearance& a) {
    w.beginObject();
    writeField(w, "mode", a.mode);
    writeField(w, "originalFontSize", a.originalFontSize);
    writeField(w, "translationFontSize", a.translationFontSize);
    writeField(w, "opacity", a.opacity);
    writeField(w, "lineSpacing", a.lineSpacing);
    writeField(w, "lingerSeconds", a.lingerSeconds);
    writeField(w, "historyLimit", a.historyLimit);
    writeField(w, "mousePassthrough", a.mousePassthrough);
    w.endObject();
}

void writeRemembered(JsonWriter& w, const RememberedSettings& r) {
    w.beginObject();
    writeField(w, "automaticCandidates", r.automaticCandidates);
    writeField(w, "automaticLocale", r.automaticLocale);
    writeField(w, "fixedLocale", r.fixedLocale);
    writeField(w, "applicationBundleID", r.applicationExecutable);
    writeField(w, "translationService", r.translationService.spelling());
    w.endObject();
}

} // namespace

// Keeps `automaticLocale` a member of `automaticCandidates`. With candidates "en-US" and "zh-CN"
// and the locale "fr-FR", the automatic locale becomes "en-US", while the fixed locale stays
// "fr-FR".
RememberedSettings RememberedSettings::from(const SessionConfiguration& configuration) {
    RememberedSettings r;
    r.automaticCandidates = configuration.candidates.empty() ? fallbackCandidates : configuration.candidates;
    const auto& list = r.automaticCandidates;
    r.automaticLocale = std::find(list.begin(), list.end(), configuration.locale) != list.end() ? configuration.locale : list.front();
    r.fixedLocale = configuration.locale;
    r.applicationExecutable = configuration.applicationExecutable;
    // `none` is replaced by the translation service of a default configuration, so switching
    // translation off is not itself remembered as the service.
    r.translationService = configuration.translation == TavikServices::TranslationService::none ? SessionConfiguration{}.translation : configuration.translation;
    return r;
}

AppPreferences AppPreferences::defaults(std::string cachePath) {
    AppPreferences preferences;
    preferences.cachePath = std::move(cachePath);
    return preferences;
}

AppPreferences AppPreferences::defaultsFor(const std::map<std::string, std::string>& environment) {
    return defaults(TavikServices::ModelRepository(environment).cache().string());
}

// Changes the preferences in place, and a second run changes nothing more. Recognition profiles
// are left as they are, including the translation services they remember.
void AppPreferences::applyEngineRestrictions() {
    using TavikServices::RecognitionBackend;
    using TavikServices::TranslationService;
    // Only the cloud backend keeps its diarization setting. The on-device backend stays selected
    // but loses diarization, and any backend besides these two becomes the system one.
    if (configuration.backend != RecognitionBackend::cloud) {
        configuration.diarization = false;
        // The on-device recogniser runs here once the models page installed it and "Use" chose it.
        if (configuration.backend != RecognitionBackend::onDevice) configuration.backend = RecognitionBackend::system;
    }
    // These three are set whatever the backend.
    configuration.lidAssistance = false;
    configuration.lidDebug = false;
    configuration.fastResults = true;
    if (configuration.translation == TranslationService::onDevice) configuration.translation = TranslationService::system;
    if (remembered && remembered->translationService == TranslationService::onDevice)
        remembered->translationService = TranslationService::system;
}

// Passes no list, so the first unreadable member throws.
CaptionAppearance readCaptionAppearance(const JSON& json) { return readAppearance(json, nullptr); }

AppPreferences readPreferences(const JSON& json, const AppPreferences& defaults, std::vector<std::string>* dropped) {
    const JSON::Object& o = Stored::object(json, "Preferences");
    // What the document leaves out keeps the caller's value. The configuration and the cache path
    // are read without readOrDrop: when either is unreadable the whole read fails, even with a
    // `dropped` list.
    AppPreferences p = defaults;
    // A document that lacks a whole member (one that names only its interface language) takes the
    // defaults' for it; a member that is there must be readable.
    if (const JSON* configuration = Stored::present(o, "configuration"))
        p.configuration = TavikSession::readSessionConfiguration(*configuration);
    if (const JSON* appearance = Stored::present(o, "appearance")) p.appearance = readAppearance(*appearance, dropped);
    if (Stored::present(o, "cachePath")) p.cachePath = Stored::requiredString(o, "cachePath");
    // Once the key exists the default is overwritten, and a dropped value leaves no microphone
    // chosen instead of bringing the default back.
    if (o.contains("microphoneUID"))
        p.microphoneUID =
            readOrDrop(dropped, "\"microphoneUID\"", [&] { return Stored::optionalString(o, "microphoneUID"); }).value_or(std::nullopt);
    // A dropped group likewise ends up empty and does not fall back to the defaults' one.
    if (const JSON* remembered = Stored::present(o, "remembered"))
        p.remembered = readOrDrop(dropped, "\"remembered\"", [&] { return readRemembered(*remembered); });
    if (const JSON* profiles = Stored::present(o, "recognitionProfiles")) {
        // Returns a pointer into `json` to avoid copying the map. A dropped read becomes null, and
        // the profiles from the defaults then stay unchanged.
        const JSON::Object* map = readOrDrop(dropped, "\"recognitionProfiles\"", [&] { return &Stored::object(*profiles, "Recognition profiles"); })
                                      .value_or(nullptr);
        if (map) {
            for (const auto& [engine, profile] : *map) {
                auto read = readOrDrop(dropped, "recognition profile \"" + engine + "\"", [&] { return readProfile(profile); });
                // Read profiles are laid over the defaults': the same engine is replaced, while
                // engines the document lacks or whose profile was dropped keep their earlier
                // entry.
                if (read) p.recognitionProfiles[engine] = std::move(*read);
            }
        }
    }
    if (auto language = o.find("appLanguage"); language != o.end()) p.appLanguage = appLanguageFromJson(language->second);
    return p;
}

std::string writePreferences(const AppPreferences& p) {
    JsonWriter w;
    w.beginObject();
    w.key("configuration");
    writeJson(w, p.configuration);
    w.key("appearance");
    writeAppearance(w, p.appearance);
    writeField(w, "cachePath", p.cachePath);
    writeField(w, "microphoneUID", p.microphoneUID);
    // The key is left out when nothing is remembered, and a later read then takes the value from
    // its defaults.
    if (p.remembered) {
        w.key("remembered");
        writeRemembered(w, *p.remembered);
    }
    writeField(w, "appLanguage", std::string(rawValue(p.appLanguage)));
    // Written even without profiles, as an empty object. Each engine name becomes a key, which
    // readPreferences uses again as the map key.
    w.key("recognitionProfiles");
    w.beginObject();
    for (const auto& [engine, profile] : p.recognitionProfiles) {
        w.key(engine);
        w.beginObject();
        writeField(w, "locale", profile.locale);
        writeField(w, "candidates", profile.candidates);
        writeField(w, "allLanguages", profile.allLanguages);
        writeField(w, "diarization", profile.diarization);
        // Not optional here, unlike the top-level group: readProfile rejects a profile that lacks
        // it.
        w.key("remembered");
        writeRemembered(w, profile.remembered);
        w.endObject();
    }
    w.endObject();
    w.endObject();
    // Takes the text out of the expiring writer, so this has to be its last use, after every
    // object is closed.
    return std::move(w).text();
}

} // namespace TavikDesktop

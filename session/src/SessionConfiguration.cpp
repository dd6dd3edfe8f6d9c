/*
 * Derives the values a run needs from the plain configuration and converts it to and from its
 * stored JSON record. The derived methods compute from the members on each call and keep nothing,
 * so they follow later edits. recognitionLocales() and usesLID() carry the language rules that the
 * model list here and the model checks in validate() build on. Reading checks presence and types
 * only; ranges and combinations are left to validate(), so a configuration that reads well can
 * still be refused there.
 */
#include "SessionConfiguration.hpp"

#include <algorithm>

#include "Records/RecordCoding.hpp"
#include "StoredJson.hpp"

namespace TavikSession {

using TavikServices::CaptureSourceKind;
using TavikServices::CaptureSourceName;
using TavikServices::JSON;
using TavikServices::JsonWriter;
using TavikServices::RecognitionBackend;
using TavikServices::RecognitionBackendName;
using TavikServices::TranslationService;
using TavikServices::TranslationServiceName;

// allLanguages is tested first because the candidates may still be filled, as they are by default;
// here they are then ignored.
std::vector<std::string> SessionConfiguration::recognitionLocales() const {
    if (allLanguages) return {};
    if (!candidates.empty()) return candidates;
    return {locale};
}

// With fewer than two candidates there is nothing to tell apart. The system backend needs
// lidAssistance as well: the defaults (system, two candidates, no assistance) give false, and the
// same candidates on the on-device backend give true. allLanguages is not looked at, since
// validate() allows it only with the cloud backend.
bool SessionConfiguration::usesLID() const {
    if (backend == RecognitionBackend::cloud || candidates.size() < 2) return false;
    return lidAssistance || backend != RecognitionBackend::system;
}

std::vector<std::string> SessionConfiguration::sourceLabels() const {
    // The microphone has to stay first, because a label's position is what ties it to its engine
    // source.
    if (source == CaptureSourceKind::both)
        return {std::string(storedName(CaptureSourceKind::microphone)), std::string(storedName(CaptureSourceKind::system))};
    return {source.spelling()};
}

// The recogniser and translator names are the same strings modelCompatibilityIssues() looks up in
// the catalog, so change them together. On-device recognition with the two default candidates and
// system translation gives "ecapa" and "nemotron-3.5".
std::set<std::string> SessionConfiguration::requiredLocalModelNames() const {
    std::set<std::string> names;
    if (backend == RecognitionBackend::onDevice) names.insert("nemotron-3.5");
    if (translation == TranslationService::onDevice) names.insert("hy-mt2-1.8b-8bit");
    if (usesLID()) names.insert("ecapa");
    return names;
}

// With candidates en-US and zh-CN, a locale of fr-FR becomes en-US and both candidates stay. With
// de-DE as the single candidate, the locale becomes de-DE and the list is emptied. The stored
// configuration itself is left as it was.
SessionConfiguration SessionConfiguration::normalizedForSession() const {
    SessionConfiguration copy = *this;
    if (allLanguages || candidates.empty()) return copy;
    if (candidates.size() == 1) {
        copy.locale = candidates.front();
        // Emptying the list makes automaticRecognition() false, while recognitionLocales() still
        // returns the same single locale.
        copy.candidates.clear();
    } else if (std::find(candidates.begin(), candidates.end(), locale) == candidates.end()) {
        copy.locale = candidates.front();
    }
    return copy;
}

// The keys are the stored format and must match readSessionConfiguration(). Three differ from
// their members: applicationBundleID, appleSpeechFastResults and allowAppleAssetDownload. Renaming
// an optional key on one side would raise no error; the setting would just read as its default.
void writeJson(JsonWriter& w, const SessionConfiguration& c) {
    using TavikServices::writeField;
    w.beginObject();
    writeField(w, "source", c.source.spelling());
    writeField(w, "fileURL", c.fileURL);
    writeField(w, "applicationBundleID", c.applicationExecutable);
    writeField(w, "microphoneDeviceID", c.microphoneDeviceID);
    writeField(w, "backend", c.backend.spelling());
    writeField(w, "locale", c.locale);
    writeField(w, "candidates", c.candidates);
    writeField(w, "allLanguages", c.allLanguages);
    writeField(w, "translation", c.translation.spelling());
    writeField(w, "target", c.target);
    writeField(w, "diarization", c.diarization);
    writeField(w, "lidDebug", c.lidDebug);
    writeField(w, "lidAssistance", c.lidAssistance);
    writeField(w, "chunkMilliseconds", c.chunkMilliseconds);
    writeField(w, "twoPass", c.twoPass);
    writeField(w, "appleSpeechFastResults", c.fastResults);
    writeField(w, "contextSentences", c.contextSentences);
    writeField(w, "historySeconds", c.historySeconds);
    writeField(w, "commitDelaySeconds", c.commitDelaySeconds);
    writeField(w, "lidProbability", c.lidProbability);
    writeField(w, "lidConfirmations", c.lidConfirmations);
    writeField(w, "allowAppleAssetDownload", c.allowSystemAssetDownload);
    w.endObject();
}

SessionConfiguration readSessionConfiguration(const JSON& json) {
    namespace S = StoredJson;
    const JSON::Object& o = S::object(json, "Session configuration");
    // Supplies the fallback for whole numbers too large for 64 bits: a historySeconds of 1e30
    // reads as 30. A missing value or one with a fraction, such as 30.5, still throws.
    const SessionConfiguration defaults;
    SessionConfiguration c;
    // Members in the order of the record, so the first bad one names the error.
    c.source = CaptureSourceName(S::requiredString(o, "source"));
    c.fileURL = S::optionalString(o, "fileURL");
    c.applicationExecutable = S::optionalString(o, "applicationBundleID");
    // A number that does not fit 32 unsigned bits, such as -1, reads as no device and raises no
    // error.
    c.microphoneDeviceID = S::optionalUInt32(o, "microphoneDeviceID");
    // Has to be read before diarization, which is combined with it below.
    c.backend = RecognitionBackendName(S::requiredString(o, "backend"));
    c.locale = S::requiredString(o, "locale");
    c.candidates = S::requiredStrings(o, "candidates");
    c.translation = TranslationServiceName(S::requiredString(o, "translation"));
    c.target = S::requiredString(o, "target");
    // Only the cloud service tells speakers apart.
    c.diarization = S::requiredBool(o, "diarization") && c.backend == RecognitionBackend::cloud;
    c.allLanguages = S::optionalBool(o, "allLanguages").value_or(false);
    c.lidDebug = S::requiredBool(o, "lidDebug");
    c.lidAssistance = S::optionalBool(o, "lidAssistance").value_or(false);
    c.chunkMilliseconds = S::requiredInt64(o, "chunkMilliseconds", defaults.chunkMilliseconds);
    c.twoPass = S::requiredBool(o, "twoPass");
    // A record without this key reads as on, matching the member's default.
    c.fastResults = S::optionalBool(o, "appleSpeechFastResults").value_or(true);
    c.contextSentences = S::requiredInt64(o, "contextSentences", defaults.contextSentences);
    c.historySeconds = S::requiredInt64(o, "historySeconds", defaults.historySeconds);
    c.commitDelaySeconds = S::requiredDouble(o, "commitDelaySeconds");
    c.lidProbability = S::requiredDouble(o, "lidProbability");
    c.lidConfirmations = S::requiredInt64(o, "lidConfirmations", defaults.lidConfirmations);
    c.allowSystemAssetDownload = S::requiredBool(o, "allowAppleAssetDownload");
    return c;
}

} // namespace TavikSession

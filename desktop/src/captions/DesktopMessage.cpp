/*
 * Turns preferences, localized texts and caption state into the overlay's message and writes it as
 * JSON. Stored appearance values are resolved to concrete ones first, with defaults filled in, so
 * the encoder only copies fields. Sample lines for the preview come from a fixed table searched by
 * language prefix. The message's own appearance and the preview's are written by the same helper,
 * which keeps their JSON forms alike.
 */
#include "captions/DesktopMessage.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Records/RecordCoding.hpp"
#include "environment/ProcessEnvironment.h"

namespace TavikDesktop {
namespace {

using TavikServices::JsonWriter;
using TavikServices::writeField;

// One language of the sample table. The search takes the first match, so a regional prefix must
// stand before its plain language: with zh ahead of zh-tw, the regional row would never be
// reached. Prefixes are lower case with hyphens, the form the search gives the locale.
struct SampleRow {
    std::string_view prefix;
    std::string_view first;
    std::string_view second;
};

// The first line of several rows ends in a blank so that the two lines read as one phrase. A row
// stands for a language ("nl") or a language and its region ("zh-tw").
constexpr SampleRow sampleRows[] = {
    {"zh-tw", "你好！", "出發吧。"},          {"zh", "你好！", "出发吧。"},         {"ja", "こんにちは！", "行こう。"},
    {"ko", "안녕! ", "출발해요."},            {"fr", "Bonjour ! ", "Prêt ?"},      {"de", "Hallo! ", "Bereit?"},
    {"es", "¡Hola! ", "¿Listos?"},          {"it", "Ciao! ", "Pronti?"},          {"pt", "Olá! ", "Prontos?"},
    {"ru", "Привет! ", "Готовы?"},          {"ar", "مرحبًا! ", "جاهزون؟"},        {"hi", "नमस्ते! ", "तैयार?"},
    {"en", "Hello! ", "Ready?"},            {"ca", "Hola! ", "Preparats?"},       {"eo", "Saluton! ", "Ĉu pretaj?"},
    {"gl", "Ola! ", "Listos?"},             {"nl", "Hallo! ", "Klaar?"},          {"sv", "Hej! ", "Redo?"},
    {"da", "Hej! ", "Klar?"},               {"nb", "Hei! ", "Klare?"},            {"no", "Hei! ", "Klare?"},
    {"ro", "Salut! ", "Gata?"},             {"pl", "Cześć! ", "Gotowi?"},         {"uk", "Привіт! ", "Готові?"},
    {"id", "Halo! ", "Siap?"},              {"tr", "Merhaba! ", "Hazır mısınız?"}, {"vi", "Xin chào! ", "Sẵn sàng chưa?"},
};

// The rows for `locale`, none for a language without a sample of its own.
std::vector<std::string> ownSampleLines(std::string_view locale) {
    std::string key(locale);
    // Gives every spelling one form: zh_TW becomes zh-tw. The cast to unsigned char is needed
    // because tolower must not be given a negative char.
    for (char& c : key) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& row : sampleRows) {
        const std::string_view k(key);
        // A prefix must end at a hyphen or at the end of the key, so nl-be matches nl but nld does
        // not. The size test comes first and keeps the index inside the key.
        if (k.starts_with(row.prefix) && (k.size() == row.prefix.size() || k[row.prefix.size()] == '-'))
            return {std::string(row.first), std::string(row.second)};
    }
    return {};
}

void write(JsonWriter& w, const DesktopAppearance& a) {
    w.beginObject();
    writeField(w, "mode", a.mode);
    writeField(w, "original_font_size", a.originalFontSize);
    writeField(w, "translation_font_size", a.translationFontSize);
    writeField(w, "opacity", a.opacity);
    writeField(w, "line_height", a.lineHeight);
    w.endObject();
}

} // namespace

DesktopAppearance DesktopAppearance::from(const CaptionAppearance& appearance, const std::optional<std::string>& mode) {
    DesktopAppearance a;
    a.mode = mode.value_or(appearance.mode);
    a.originalFontSize = appearance.originalFontSize.value_or(18);
    a.translationFontSize = appearance.translationFontSize.value_or(18);
    a.opacity = appearance.opacity;
    a.lineHeight = appearance.lineSpacing == "compact" ? 1.15 : appearance.lineSpacing == "relaxed" ? 1.45 : 1.3;
    return a;
}

std::uint32_t DesktopSelectionColors::pack(double red, double green, double blue, double alpha) {
    auto byte = [](double c) -> std::uint32_t {
        // Written as a negated test because every ordered comparison with NaN is false; converting
        // NaN to an integer would be undefined.
        if (!(c >= 0)) return 0; // negative or NaN
        return static_cast<std::uint32_t>(std::round(std::min(c, 1.0) * 255));
    };
    // Each part is at most 255, so the shifted bytes cannot overlap. A green of 0.84 gives 214.2,
    // rounded to 214 or 0xD6, in bits 16 to 23; opaque black packs to 0x000000FF.
    return byte(red) << 24 | byte(green) << 16 | byte(blue) << 8 | byte(alpha);
}

std::vector<std::string> previewSampleLines(std::string_view locale) {
    auto lines = ownSampleLines(locale);
    return lines.empty() ? ownSampleLines("en") : lines;
}

DesktopPreview DesktopPreview::from(const AppPreferences& preferences, const DesktopLocalization& localization) {
    const auto& c = preferences.configuration;
    DesktopPreview p;
    p.appearance = DesktopAppearance::from(preferences.appearance);
    p.original = previewSampleLines(c.locale);
    // Uses the lookup without the English fallback, so a target that has no row shows no
    // translation rather than one in the wrong language.
    if (c.translation != TavikServices::TranslationService::none) p.translation = ownSampleLines(c.target);
    p.diarization = c.diarization;
    p.sourceLabels = c.sourceLabels();
    // There is room for one notice, and the one about sources wins when both conditions hold.
    if (c.source == TavikServices::CaptureSourceKind::both)
        p.notice = localizedText("preview.single_source", localization);
    else if (c.translation == TavikServices::TranslationService::none && preferences.appearance.mode == "translation")
        p.notice = localizedText("preview.no_translation", localization);
    return p;
}

DesktopPreview DesktopPreview::from(const AppPreferences& preferences) {
    return from(preferences, makeLocalization(preferences.appLanguage, preferredLanguages(tavik::platform::processEnvironment())));
}

// With the setting off, a single caption with speakers turns the styles on for the whole message,
// and an empty list leaves them off.
bool showsSpeakers(const AppPreferences& preferences, const std::vector<Caption>& captions) {
    return preferences.configuration.diarization ||
           std::any_of(captions.begin(), captions.end(), [](const Caption& c) { return !c.speakers.empty(); });
}

std::string encodeDesktopMessage(const DesktopMessage& m) {
    JsonWriter w;
    w.beginObject();
    writeField(w, "generation", m.generation);
    w.key("ui_text");
    w.beginObject();
    writeField(w, "microphone", m.uiText.microphone);
    writeField(w, "system_audio", m.uiText.systemAudio);
    writeField(w, "preview_title", m.uiText.previewTitle);
    writeField(w, "pause_and_close_subtitles", m.uiText.pauseAndCloseSubtitles);
    w.endObject();
    writeField(w, "snapshot", m.snapshot);
    w.key("appearance");
    write(w, m.appearance);
    writeField(w, "diarization", m.diarization);
    writeField(w, "interacting", m.interacting);
    writeField(w, "hovered", m.hovered);
    w.key("selection_colors");
    w.beginObject();
    writeField(w, "background", m.selectionColors.background);
    writeField(w, "foreground", m.selectionColors.foreground);
    w.endObject();
    writeField(w, "visible", m.visible);
    writeField(w, "visibility_revision", m.visibilityRevision);
    writeField(w, "source_labels", m.sourceLabels);
    w.key("preview");
    w.beginObject();
    w.key("appearance");
    write(w, m.preview.appearance);
    writeField(w, "original", m.preview.original);
    writeField(w, "translation", m.preview.translation);
    writeField(w, "diarization", m.preview.diarization);
    writeField(w, "source_labels", m.preview.sourceLabels);
    writeField(w, "notice", m.preview.notice);
    w.endObject();
    writeField(w, "preview_active", m.previewActive);
    writeField(w, "preview_requested", m.previewRequested);
    writeField(w, "quit", m.quit);
    w.endObject();
    // The text leaves only here, after the outer object is closed, so an exception on the way
    // returns no partial document.
    return std::move(w).text();
}

} // namespace TavikDesktop

/*
 * Turns the page's stored speech and translation states into rows, buttons and texts ready to
 * draw. Both builders walk the settings' recognition locales and look up each one's state, and a
 * locale with no entry reads as still checking. Nothing here starts or cancels a preparation: the
 * functions read the context and return new views, so a view is only as current as the context it
 * was built from.
 */
#include "models/LanguageResources.hpp"

#include <algorithm>

namespace TavikDesktop {
namespace {

using tavik::platform::speech::AssetStatus;

std::string allLanguagesText(const std::vector<std::string>& codes, bool byScript, const DesktopLocalization& text) {
    std::string out;
    for (const std::string& code : codes) {
        if (!out.empty()) out += " \u00B7 ";
        out += languageDisplayName(code, byScript, text) + " (" + code + ")";
    }
    return out;
}

std::string stateText(std::string_view state, const DesktopLocalization& text) {
    return localizedText("hub.resource." + std::string(state), text);
}

// The state of a locale not answered yet.
constexpr std::string_view checking = "checking";

// While a preparation runs; once its cancel is asked for, it waits for the preparation's end.
ResourceButton cancelButton(bool cancelling, const DesktopLocalization& text) {
    return cancelling ? ResourceButton{localizedText("hub.cancelling", text), false} : ResourceButton{localizedText("hub.cancel", text)};
}

} // namespace

std::string resourceState(const std::map<std::string, AssetStatus>& states, const std::string& locale) {
    auto it = states.find(locale);
    return it == states.end() ? std::string(checking) : std::string(describe(it->second));
}

bool canPrepareSpeech(const ModelsPageState& state, const std::vector<std::string>& recognitionLocales) {
    if (state.preparingSpeech) return false;
    const auto& states = state.speechStates;
    // Only the counts are compared, not the keys, so this relies on speechStates holding the
    // current recognition locales and no others. With two locales and one answer the button stays
    // off.
    if (states.size() != recognitionLocales.size()) return false;
    const auto is = [](AssetStatus status) { return [status](const auto& entry) { return entry.second == status; }; };
    if (std::any_of(states.begin(), states.end(), is(AssetStatus::unsupported))) return false;
    // Anything short of installed leaves work to do: one installed and one supported locale give
    // true. With no locales at all, all_of over the empty map is true and the result is false.
    return !std::all_of(states.begin(), states.end(), is(AssetStatus::installed));
}

SpeechResourcesView speechResources(const ModelsPageContext& context) {
    const auto locales = context.settings.configuration.recognitionLocales();
    SpeechResourcesView view;
    for (const std::string& locale : locales)
        view.rows.push_back({locale, languageDisplayName(locale, false, context.text) + " \u00B7 " + locale,
                             stateText(resourceState(context.state.speechStates, locale), context.text)});
    view.prepare.title = localizedText(context.state.preparingSpeech ? "hub.resource.preparing" : "hub.prepare_languages",
                                       context.text);
    view.prepare.enabled = canPrepareSpeech(context.state, locales);
    // canPrepareSpeech is false while a preparation runs, so the prepare button is disabled for as
    // long as this one is shown.
    if (context.state.preparingSpeech) view.cancel = cancelButton(context.state.cancellingSpeech, context.text);
    view.allLanguagesTitle = localizedText("hub.all_languages", context.text);
    view.allLanguages = allLanguagesText(context.state.speechLocales, false, context.text);
    return view;
}

TranslationResourcesView translationResources(const ModelsPageContext& context) {
    const std::string& target = context.settings.configuration.target;
    const auto& preparing = context.state.preparingPair;
    TranslationResourcesView view;
    for (const std::string& source : context.settings.configuration.recognitionLocales()) {
        ResourceRowView row{source, languagePairDisplayName(source, target, context.text)};
        const auto state = context.state.translationStates.find(source);
        const bool known = state != context.state.translationStates.end();
        // A supported pair gets a button and any other state, or none yet, becomes text, so a row
        // has one or the other. preparing names a single source: while "de" is prepared, a
        // supported "de" row reads as preparing and the buttons of all rows are disabled. An empty
        // optional equals no source, so without a preparation each button has its normal title.
        if (known && state->second == TavikServices::PairAvailability::supported)
            row.button = ResourceButton{localizedText(preparing == source ? "hub.resource.preparing" : "hub.prepare", context.text),
                                        !preparing.has_value()};
        else
            row.state = stateText(known ? availabilityName(state->second) : checking, context.text);
        view.rows.push_back(std::move(row));
    }
    if (preparing) view.cancel = cancelButton(context.state.cancellingPair, context.text);
    view.allLanguagesTitle = localizedText("hub.all_languages", context.text);
    view.allLanguages = allLanguagesText(context.state.translationLocales, true, context.text);
    view.note = localizedText("hub.apple_note", context.text);
    return view;
}

} // namespace TavikDesktop

// The sections of the status menu: source, engine, recognition languages, translation, captions and
// the closing commands, and the in-place update of the recognition items while the menu is open.

#include "tray/TrayMenuController.hpp"

#include "catalogue/ApplicationCatalogue.hpp"
#include "model/DesktopModel.hpp"
#include "tray/RecognitionSection.hpp"
#include "tray/TrayEngineMenu.hpp"
#include "tray/TrayTranslationMenu.hpp"

namespace TavikDesktop {

void TrayMenuController::addSourceSection() {
    const auto loc = localization();
    const auto& configuration = model_->preferences().configuration;
    const auto kind = currentSourceKind(configuration);
    auto& sources = addSubmenuRow(TrayMenuEntry::source, sourceRowValue(model_->preferences(), loc));
    for (const auto& option : sourceOptions) {
        auto item = actionItem(localizedText(option.titleKey, loc), [kind = std::string(option.kind)](TrayMenuController& self) {
            selectSource(*self.model_, kind, self.actions_.chooseApplication);
        });
        item->checked = option.kind == kind;
        item->choice = true;
        sources.items.push_back(std::move(item));
    }

    if (kind == "app") {
        const auto current = *configuration.applicationBundleID;
        const auto choice = applications_ ? applications_->choice(current) : ApplicationChoice{current, current, std::nullopt, false};
        const auto notRunning = localizedText("application.not_running_name", {choice.name}, loc);
        auto& menu = addSubmenuRow(TrayMenuEntry::application, choice.running ? choice.name : notRunning);
        auto applicationItem = [&](const std::string& title, const std::string& id) {
            auto item = actionItem(title, [id](TrayMenuController& self) { selectApplication(*self.model_, id); });
            item->application = id;
            item->checked = id == current;
            item->choice = true;
            return item;
        };
        if (!choice.running) {
            menu.items.push_back(applicationItem(notRunning, current));
            menu.items.push_back(separator());
        }
        if (applications_)
            for (const auto& running : applications_->choices())
                if (running.running) menu.items.push_back(applicationItem(running.name, running.id));
        menu.items.push_back(separator());
        menu.items.push_back(actionItem(localizedText("application.other", loc), [](TrayMenuController& self) {
            if (self.actions_.chooseApplication) self.actions_.chooseApplication();
        }));
    } else if (kind == "mic") {
        addSubmenuRow(TrayMenuEntry::microphone, currentMicrophoneName(model_->preferences(), microphones_, loc));
        microphoneRowItem_ = menu_->items.back();
        microphoneMenu_ = menu_->items.back()->submenu;
        fillMicrophoneMenu();
    }
}

void TrayMenuController::addEngineSection() {
    const auto& configuration = model_->preferences().configuration;
    auto& engines = addSubmenuRow(TrayMenuEntry::recognitionEngine, engineRowValue(configuration.backend, localization()));
    for (const auto& engine : trayEngines) {
        std::string title = localizedText(engine.titleKey, localization());
        if (engine.identifier == "soniox" && !built_->cloudRecogniserSetUp)
            title = localizedText("service.not_set_up", {title}, localization());
        auto item = actionItem(title, [id = std::string(engine.identifier)](TrayMenuController& self) {
            selectEngine(*self.model_, id, self.actions_.openSettings);
        });
        item->checked = engine.identifier == configuration.backend;
        item->choice = true;
        engines.items.push_back(std::move(item));
    }
    if (offersSpeakerItem(model_->preferences())) {
        speakerItem_ = actionItem(localizedText("recognition.speakers", localization()),
                                  [on = !configuration.diarization](TrayMenuController& self) {
                                      setSpeakers(*self.model_, on);
                                      self.updateRecognitionSection();
                                      self.changed();
                                  });
        add(TrayMenuEntry::speakers, speakerItem_);
    }
}

void TrayMenuController::addRecognitionLanguages() {
    const auto loc = localization();
    const auto& locales = built_->recognitionLocales;
    // Draft edits update the open menu in place; only a mode choice closes it.
    auto edit = [](std::function<void(TrayMenuController&, RecognitionMenuDraft&)> change) {
        return [change = std::move(change)](TrayMenuController& self) {
            change(self, self.ensureDraft());
            self.updateRecognitionSection();
            self.changed();
        };
    };
    for (const bool automatic : {true, false}) {
        auto item = actionItem(localizedText(automatic ? "recognition.automatic" : "recognition.fixed", loc),
                               edit([automatic](TrayMenuController& self, RecognitionMenuDraft& draft) {
                                   if (automatic) {
                                       draft.selectAutomatic();
                                   } else {
                                       auto saved = draft.value;
                                       saved.updateRemembered();
                                       draft.selectFixed(saved.remembered->fixedLocale);
                                   }
                                   self.closeMenu(); // which applies the draft
                               }));
        item->submenu = std::make_shared<TrayMenu>();
        recognitionModes_[automatic] = item;
        add(automatic ? TrayMenuEntry::recognitionAutomatic : TrayMenuEntry::recognitionFixed, item);
    }

    auto& automaticMenu = *recognitionModes_[true]->submenu;
    if (model_->preferences().configuration.backend == "soniox") {
        allLanguagesItem_ = actionItem(localizedText("recognition.all_languages", loc),
                                       edit([](TrayMenuController&, RecognitionMenuDraft& draft) { draft.selectAllLanguages(); }));
        allLanguagesItem_->toolTip = localizedText("recognition.all_languages_help", loc);
        automaticMenu.items.push_back(allLanguagesItem_);
    }
    candidateCount_ = plainItem("");
    candidateCount_->enabled = false;
    automaticMenu.items.push_back(candidateCount_);
    automaticMenu.items.push_back(separator());
    for (const auto& locale : locales) {
        auto box = actionItem(markedLanguageTitle(locale, false, built_->recognitionMarks, loc),
                              edit([locale](TrayMenuController&, RecognitionMenuDraft& draft) { draft.toggle(locale); }));
        box->checkBox = true;
        candidateButtons_[locale] = box;
        automaticMenu.items.push_back(std::move(box));
    }
    automaticMenu.items.push_back(separator());
    initialLanguage_ = plainItem(localizedText("recognition.initial_language", loc));
    initialLanguage_->toolTip = localizedText("recognition.initial_language_help", loc);
    initialLanguage_->submenu = std::make_shared<TrayMenu>();
    initialLanguage_->row = std::make_shared<TrayMenuRow>(initialLanguage_, std::string(), false, environment_.font);
    automaticMenu.items.push_back(initialLanguage_);

    auto& fixedMenu = *recognitionModes_[false]->submenu;
    for (const auto& locale : locales) {
        auto item = actionItem(markedLanguageTitle(locale, false, built_->recognitionMarks, loc),
                               edit([locale](TrayMenuController&, RecognitionMenuDraft& draft) { draft.selectFixed(locale); }));
        item->choice = true;
        fixedMenu.items.push_back(std::move(item));
    }
}

void TrayMenuController::updateRecognitionSection() {
    if (!candidateCount_ || !built_) return;
    const auto loc = localization();
    const auto section =
        recognitionSection(model_->preferences(), draft_ ? &*draft_ : nullptr, built_->recognitionLocales, loc);
    candidateCount_->hidden = section.countHidden;
    candidateCount_->title = section.countTitle;
    if (allLanguagesItem_) allLanguagesItem_->checked = section.allLanguages;
    if (speakerItem_) speakerItem_->checked = model_->preferences().configuration.diarization; // the stored value
    for (const auto& candidate : section.candidates) {
        auto& box = candidateButtons_.at(candidate.locale);
        box->checked = candidate.ticked;
        box->enabled = candidate.enabled;
    }
    if (initialLanguage_ && initialLanguage_->submenu) {
        initialLanguage_->hidden = section.initialLanguageHidden;
        initialLanguage_->title = localizedText("recognition.initial_language", loc);
        initialLanguage_->toolTip = localizedText("recognition.initial_language_help", loc);
        auto& items = initialLanguage_->submenu->items;
        items.clear();
        for (const auto& locale : section.initialLanguages) {
            auto item = actionItem(markedLanguageTitle(locale, false, built_->recognitionMarks, loc), [locale](TrayMenuController& self) {
                self.ensureDraft().value.setAutomaticLocale(locale);
                self.updateRecognitionSection();
                self.changed();
            });
            item->checked = locale == section.initialLocale;
            item->choice = true;
            items.push_back(std::move(item));
        }
        if (auto& row = initialLanguage_->row) {
            row->setValue(languageDisplayName(section.initialLocale, false, loc));
            initialLanguageWidth_ = std::max(row->preferredWidth(), 300.0);
        }
    }
    for (auto& [automatic, item] : recognitionModes_) item->checked = automatic == section.automatic;
    auto& fixedItems = recognitionModes_.at(false)->submenu->items;
    const auto& locales = built_->recognitionLocales;
    for (std::size_t i = 0; i < fixedItems.size() && i < locales.size(); ++i)
        fixedItems[i]->checked = section.fixedLocale == locales[i];
}

void TrayMenuController::addTranslationSection() {
    const auto loc = localization();
    const auto& preferences = model_->preferences();
    const auto& configuration = preferences.configuration;

    translationEngines_ = std::make_unique<TranslationEngineMenu>([weak = weak()](const std::string& service) {
        if (auto self = weak.lock()) selectTranslationService(*self->model_, service);
    });
    translationEngines_->fill(loc, configuration.translation, environment_.font.width, built_->webTranslatorSetUp);
    auto& engines = addSubmenuRow(TrayMenuEntry::translationEngine,
                                  TranslationEngineMenu::title(configuration.translation, loc));
    for (const auto& entry : translationEngines_->items()) {
        if (entry.separator) {
            engines.items.push_back(separator());
            continue;
        }
        auto item = actionItem(entry.title, [entry](TrayMenuController& self) {
            if (self.translationEngines_) self.translationEngines_->choose(entry);
        });
        item->accessory = entry.group;
        item->checked = entry.checked;
        item->choice = true;
        engines.items.push_back(std::move(item));
    }

    const bool enabled = model_->translationEnabled();
    auto& translation = addSubmenuRow(TrayMenuEntry::translation, translationRowValue(enabled, configuration.target, loc));
    auto toggle = actionItem(translationToggleTitle(enabled, loc),
                             [](TrayMenuController& self) { self.model_->toggleTranslation(false); });
    bindShortcut(*toggle, ShortcutAction::translation);
    toggle->enabled = translationToggleEnabled(model_->state());
    translation.items.push_back(std::move(toggle));
    translation.items.push_back(separator());
    for (const auto& locale : built_->translationLocales) {
        auto item = actionItem(markedLanguageTitle(locale, true, built_->translationMarks, loc),
                               [locale](TrayMenuController& self) { selectTranslationTarget(*self.model_, locale); });
        item->checked = enabled && locale == configuration.target;
        item->choice = true;
        translation.items.push_back(std::move(item));
    }

    const auto mode = model_->captionMode();
    auto& captions = addSubmenuRow(TrayMenuEntry::captions, captionModeRowValue(mode, loc));
    for (const auto& entry : captionModeEntries) {
        auto item = actionItem(localizedText(entry.titleKey, loc), [mode = std::string(entry.mode)](TrayMenuController& self) {
            selectCaptionMode(*self.model_, mode);
        });
        item->checked = entry.mode == mode;
        item->choice = true;
        captions.items.push_back(std::move(item));
    }
}

void TrayMenuController::addClosingItems() {
    const auto loc = localization();
    auto call = [](std::function<void()> TrayMenuController::Actions::*member) {
        return [member](TrayMenuController& self) {
            if (const auto& action = self.actions_.*member) action();
        };
    };
    auto reset = actionItem(localizedText(titleKey(TrayMenuEntry::resetPosition), loc), call(&Actions::resetPosition));
    bindShortcut(*reset, ShortcutAction::resetPosition);
    add(TrayMenuEntry::resetPosition, std::move(reset));
    if (actions_.checkForUpdates) {
        auto updates = actionItem(localizedText(titleKey(TrayMenuEntry::checkForUpdates), loc), [](TrayMenuController& self) {
            if (!self.actions_.canCheckForUpdates || self.actions_.canCheckForUpdates()) self.actions_.checkForUpdates();
        });
        updates->enabled = !actions_.canCheckForUpdates || actions_.canCheckForUpdates();
        add(TrayMenuEntry::checkForUpdates, std::move(updates));
    }
    for (auto entry : {TrayMenuEntry::openSettings, TrayMenuEntry::quit}) {
        auto item = actionItem(localizedText(titleKey(entry), loc),
                               call(entry == TrayMenuEntry::quit ? &Actions::quit : &Actions::openSettings));
        item->keyEquivalent = std::string(keyEquivalent(entry));
        add(entry, std::move(item));
    }
}

} // namespace TavikDesktop

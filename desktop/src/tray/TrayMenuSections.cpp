// The items of the status menu, one per entry of its layout: the start/stop item and the status
// line, the issue's lines, source, engine, recognition languages, translation, captions and the
// closing commands, and the in-place update of the recognition items while the menu is open.

#include "tray/TrayMenuController.hpp"

#include "catalogue/DesktopApplications.hpp"
#include "model/DesktopChoices.hpp"
#include "model/DesktopModel.hpp"
#include "tray/RecognitionSection.hpp"
#include "tray/TrayEngineMenu.hpp"
#include "tray/TrayTranslationMenu.hpp"

namespace TavikDesktop {

// Dispatches to the builder for one entry and returns the finished item. Several builders also
// keep their item in a member so that the open menu can be updated later, so building an entry
// again replaces what that member points to. Most builders read built_ without checking it, so it
// has to be set before this is called. Only the issue entry uses issueLine.
std::shared_ptr<TrayMenuItem> TrayMenuController::makeItem(TrayMenuEntry entry, const std::string& issueLine) {
    using E = TrayMenuEntry;
    switch (entry) {
    case E::primary:
        // What a click does is worked out when it happens, from the state and the storage issue at
        // that moment, not from the title given here. A menu opened before the state changed
        // therefore still performs the action that fits now, or nothing for PrimaryAction::none.
        primary_ = actionItem(localizedText("action.start", localization()), [](TrayMenuController& self) {
            switch (primaryAction(self.model_->state(), savingFailed(self.model_->storageIssue()))) {
            case PrimaryAction::start: self.model_->start(false); break;
            case PrimaryAction::retrySave: self.model_->retrySave(); break;
            case PrimaryAction::stop: self.model_->stop(false); break;
            case PrimaryAction::none: break;
            }
        });
        return primary_;
    case E::status:
        // Starts with an empty title; status_ keeps the item so that its text can be filled in
        // after building. It is disabled because it only informs.
        status_ = plainItem("");
        status_->enabled = false;
        return status_;
    case E::issue: {
        auto item = plainItem(issueLine);
        item->enabled = false;
        // The item owns its row and the row refers back to the item through a weak_ptr, so the two
        // do not keep each other alive.
        item->row = std::make_shared<TrayMenuRow>(item, std::string(), true, environment_.font);
        return item;
    }
    case E::separator: return separator();
    case E::source: return sourceItem();
    case E::application: return applicationItem();
    case E::microphone: return microphoneItem();
    case E::recognitionEngine: return engineItem();
    case E::speakers: return speakersItem();
    case E::recognitionAutomatic: return recognitionModeItem(true);
    case E::recognitionFixed: return recognitionModeItem(false);
    case E::translationEngine: return translationEngineItem();
    case E::translation: return translationItem();
    case E::captions: return captionsItem();
    // These four differ only in title and action, so one builder serves them and picks both from
    // the entry.
    case E::resetPosition:
    case E::checkForUpdates:
    case E::openSettings:
    case E::quit: return commandItem(entry);
    }
    // Each case above returns, so only a value outside the enumerators listed gets here. It yields
    // a separator, so callers never receive a null item from this point.
    return separator();
}

std::shared_ptr<TrayMenuItem> TrayMenuController::sourceItem() {
    const auto loc = localization();
    const auto& testFile = built_->testFile;
    // A test file overrides the stored source. SourceChoice::file is not among sourceOptions, so
    // the loop below then ticks none of the options and the file's own item carries the only tick.
    const auto kind = testFile ? SourceChoice::file : currentSourceKind(model_->preferences().configuration);
    // A stored source no start can use marks no option: the row asks for one.
    auto row = submenuRow(TrayMenuEntry::source, sourceRowValue(model_->preferences(), testFile, loc));
    if (testFile) {
        // The file is the current choice; choosing it again keeps it.
        auto item = actionItem(*testFile, [](TrayMenuController&) {});
        item->checked = true;
        item->choice = true;
        row->submenu->items.push_back(std::move(item));
        row->submenu->items.push_back(separator());
    }
    for (const auto& option : sourceOptions) {
        // The kind is captured by value, while chooseApplication is read from the controller at
        // the click. selectSource() needs it for the application option when no application is
        // remembered.
        auto item = actionItem(localizedText(option.titleKey, loc), [kind = option.kind](TrayMenuController& self) {
            selectSource(*self.model_, kind, self.actions_.chooseApplication);
        });
        item->checked = option.kind == kind;
        item->choice = true;
        row->submenu->items.push_back(std::move(item));
    }
    return row;
}

std::shared_ptr<TrayMenuItem> TrayMenuController::applicationItem() {
    const auto loc = localization();
    const auto current = model_->preferences().configuration.applicationExecutable.value_or("");
    // Without a catalogue the stored id doubles as the name and the application counts as not
    // running, so the code below needs no separate case for it.
    const auto choice = applications_ ? applications_->choice(current) : ApplicationChoice{current, current, std::nullopt, false};
    const auto notRunning = localizedText("application.not_running_name", {choice.name}, loc);
    auto row = submenuRow(TrayMenuEntry::application, choice.running ? choice.name : notRunning);
    auto& menu = *row->submenu;
    // Shared by the stored application and the running ones. The lambda refers to locals of this
    // function and is used only during the build; the action it creates outlives the call, so it
    // holds its own copy of the id.
    auto applicationItem = [&](const std::string& title, const std::string& id) {
        auto item = actionItem(title, [id](TrayMenuController& self) { selectApplication(*self.model_, id); });
        item->application = id;
        item->checked = id == current;
        item->choice = true;
        return item;
    };
    // The loop below adds running applications only, so a stored one that is not running would
    // vanish from the menu along with its tick. It gets its own line on top: with a stored editor
    // closed and a player running, the menu reads editor (ticked), separator, player, separator,
    // other.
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
    return row;
}

std::shared_ptr<TrayMenuItem> TrayMenuController::microphoneItem() {
    auto row = submenuRow(TrayMenuEntry::microphone,
                          currentMicrophoneName(model_->preferences(), microphones_, localization()));
    // Both members are set before fillMicrophoneMenu() runs, since it is passed neither the row
    // nor the menu. Keeping them allows the submenu to be filled again without rebuilding the
    // rest.
    microphoneRowItem_ = row;
    microphoneMenu_ = row->submenu;
    fillMicrophoneMenu();
    return row;
}

std::shared_ptr<TrayMenuItem> TrayMenuController::engineItem() {
    const auto& configuration = model_->preferences().configuration;
    auto row = submenuRow(TrayMenuEntry::recognitionEngine,
                          engineRowValue(configuration.backend, built_->cloudRecogniserSetUp, localization()));
    // The current backend is passed in, so the list offered can depend on it. The tick goes to the
    // engine whose backend equals the stored one; if none matches, no item is ticked.
    for (const auto& engine : offeredEngines(configuration.backend)) {
        auto item = actionItem(engineTitle(engine, built_->cloudRecogniserSetUp, localization()), [backend = engine.backend](TrayMenuController& self) {
            selectEngine(*self.model_, backend, self.actions_.openSettings);
        });
        item->checked = configuration.backend == engine.backend;
        item->choice = true;
        row->submenu->items.push_back(std::move(item));
    }
    return row;
}

std::shared_ptr<TrayMenuItem> TrayMenuController::speakersItem() {
    // No tick is set here. updateRecognitionSection() sets it from the stored setting, which is
    // why the action calls it after storing the new value.
    speakerItem_ = actionItem(localizedText(titleKey(TrayMenuEntry::speakers), localization()),
                              [on = !model_->preferences().configuration.diarization](TrayMenuController& self) {
                                  setSpeakers(*self.model_, on);
                                  self.updateRecognitionSection();
                                  self.changed();
                              });
    return speakerItem_;
}

// Builds either mode as an item with both an action and a submenu: pressing the item itself
// selects the mode and closes the menu, while the submenu's items edit the draft. The ticks, the
// count, the note and the initial languages are left blank here and filled by
// updateRecognitionSection().
std::shared_ptr<TrayMenuItem> TrayMenuController::recognitionModeItem(bool automatic) {
    const auto loc = localization();
    const auto& locales = built_->recognitionLocales;
    // Draft edits update the open menu in place; only a mode choice closes it.
    auto edit = [](std::function<void(TrayMenuController&, RecognitionMenuDraft&)> change) {
        // Wraps a draft change into an item action. The order matters: the change runs first, then
        // the items are refreshed from the edited draft, and changed() comes last, when they
        // already show the new state.
        return [change = std::move(change)](TrayMenuController& self) {
            change(self, self.ensureDraft());
            self.updateRecognitionSection();
            self.changed();
        };
    };
    const auto entry = automatic ? TrayMenuEntry::recognitionAutomatic : TrayMenuEntry::recognitionFixed;
    auto mode = actionItem(localizedText(titleKey(entry), loc),
                           edit([automatic](TrayMenuController& self, RecognitionMenuDraft& draft) {
                               if (automatic) {
                                   draft.selectAutomatic(automaticCandidatesHere(draft.value, self.built_->recognitionLocales,
                                                                                 self.built_->recognitionMarks));
                               } else {
                                   // updateRemembered() runs on a copy, so looking up the
                                   // remembered fixed language leaves the draft as it was until
                                   // selectFixed() changes it.
                                   auto saved = draft.value;
                                   saved.updateRemembered();
                                   draft.selectFixed(saved.remembered->fixedLocale);
                               }
                               // The refresh and changed() in edit() still run after this call, so
                               // they have to cope with a menu that has just been closed.
                               self.closeMenu(); // which applies the draft
                           }));
    mode->submenu = std::make_shared<TrayMenu>();
    // The key is true for automatic and false for fixed. updateRecognitionSection() looks up the
    // fixed entry with at(), which throws when it is absent, so the fixed item must be built as
    // well before the first update.
    recognitionModes_[automatic] = mode;
    auto& menu = *mode->submenu;

    if (!automatic) {
        // One item per locale, in the order of recognitionLocales and with nothing in between.
        // updateRecognitionSection() pairs items and locales by index, so a separator or heading
        // added here would move the ticks to the wrong languages.
        for (const auto& locale : locales) {
            auto item = actionItem(markedLanguageTitle(locale, false, built_->recognitionMarks, loc),
                                   edit([locale](TrayMenuController&, RecognitionMenuDraft& draft) { draft.selectFixed(locale); }));
            item->choice = true;
            menu.items.push_back(std::move(item));
        }
        return mode;
    }
    // Only the cloud backend gets this item. With another backend nothing is assigned to
    // allLanguagesItem_ here, and the update tests the pointer before using it.
    if (model_->preferences().configuration.backend == TavikServices::RecognitionBackend::cloud) {
        allLanguagesItem_ = actionItem(localizedText("recognition.all_languages", loc),
                                       edit([](TrayMenuController&, RecognitionMenuDraft& draft) { draft.selectAllLanguages(); }));
        allLanguagesItem_->toolTip = localizedText("recognition.all_languages_help", loc);
        menu.items.push_back(allLanguagesItem_);
    }
    // Besides showing the count, this pointer tells updateRecognitionSection() that the automatic
    // submenu exists: while it is null, the update returns at once.
    candidateCount_ = plainItem("");
    candidateCount_->enabled = false;
    menu.items.push_back(candidateCount_);
    automaticNote_ = plainItem("");
    automaticNote_->enabled = false;
    automaticNote_->note = true;
    menu.items.push_back(automaticNote_);
    menu.items.push_back(separator());
    for (const auto& locale : locales) {
        auto box = actionItem(markedLanguageTitle(locale, false, built_->recognitionMarks, loc),
                              edit([locale](TrayMenuController& self, RecognitionMenuDraft& draft) {
                                  // The candidates are computed from the draft at the click, so a
                                  // second toggle in the same open menu builds on the first.
                                  draft.toggle(locale, automaticCandidatesHere(draft.value, self.built_->recognitionLocales,
                                                                               self.built_->recognitionMarks));
                              }));
        box->checkBox = true;
        // Stored before the move below empties the local pointer. Map and menu share the same box,
        // so a change made through candidateButtons_ shows in the menu.
        candidateButtons_[locale] = box;
        menu.items.push_back(std::move(box));
    }
    menu.items.push_back(separator());
    initialLanguage_ = plainItem(localizedText("recognition.initial_language", loc));
    initialLanguage_->toolTip = localizedText("recognition.initial_language_help", loc);
    // The submenu stays empty until updateRecognitionSection() fills it. The row likewise starts
    // with an empty value and receives the initial language there.
    initialLanguage_->submenu = std::make_shared<TrayMenu>();
    initialLanguage_->row = std::make_shared<TrayMenuRow>(initialLanguage_, std::string(), false, environment_.font);
    menu.items.push_back(initialLanguage_);
    return mode;
}

// Computes the whole section anew from the preferences and the draft, then writes the result into
// the existing items. Nothing but the initial language list is rebuilt, so the other items keep
// their identity while the menu is open. Before the automatic submenu is built there is nothing to
// update.
void TrayMenuController::updateRecognitionSection() {
    if (!candidateCount_ || !built_) return;
    const auto loc = localization();
    // A null draft means nothing has been edited yet, and the section then rests on the stored
    // preferences alone.
    const auto section = recognitionSection(model_->preferences(), draft_ ? &*draft_ : nullptr, built_->recognitionLocales,
                                            loc, built_->recognitionMarks);
    candidateCount_->hidden = section.countHidden;
    candidateCount_->title = section.countTitle;
    automaticNote_->hidden = !section.automaticNote;
    automaticNote_->title = section.automaticNote.value_or("");
    if (allLanguagesItem_) allLanguagesItem_->checked = section.allLanguages;
    if (speakerItem_) speakerItem_->checked = model_->preferences().configuration.diarization; // the stored value
    for (const auto& candidate : section.candidates) {
        // at() throws for a locale without a box, so the section may only name candidates from the
        // recognitionLocales the boxes were built from.
        auto& box = candidateButtons_.at(candidate.locale);
        box->checked = candidate.ticked;
        box->enabled = candidate.enabled;
    }
    if (initialLanguage_ && initialLanguage_->submenu) {
        initialLanguage_->hidden = section.initialLanguageHidden;
        initialLanguage_->title = localizedText("recognition.initial_language", loc);
        initialLanguage_->toolTip = localizedText("recognition.initial_language_help", loc);
        auto& items = initialLanguage_->submenu->items;
        // The languages offered here can differ after an edit, so the list is emptied and built
        // again instead of being matched with the old items.
        items.clear();
        for (const auto& locale : section.initialLanguages) {
            auto item = actionItem(markedLanguageTitle(locale, false, built_->recognitionMarks, loc), [locale](TrayMenuController& self) {
                // Takes the same steps as edit() in recognitionModeItem(), whose helper is local
                // to that function: change the draft, refresh, notify.
                self.ensureDraft().value.setAutomaticLocale(locale);
                self.updateRecognitionSection();
                self.changed();
            });
            item->checked = locale == section.initialLocale;
            item->choice = true;
            items.push_back(std::move(item));
        }
        if (auto& row = initialLanguage_->row) {
            row->setValue(markedLanguageTitle(section.initialLocale, false, built_->recognitionMarks, loc));
            // 300 is the lower limit: a preferred width of 260 is stored as 300, one of 340 stays
            // 340. The value is set first so that the row is measured as it now stands.
            initialLanguageWidth_ = std::max(row->preferredWidth(), 300.0);
        }
    }
    // The key is compared with the section's mode, so the true entry is ticked in automatic mode
    // and the false entry in fixed mode, never both.
    for (auto& [automatic, item] : recognitionModes_) item->checked = automatic == section.automatic;
    auto& fixedItems = recognitionModes_.at(false)->submenu->items;
    const auto& locales = built_->recognitionLocales;
    // Pairs by position, bounded by both lists. With the locales de and en and en as the fixed
    // one, item 0 loses its tick and item 1 gets it; a fixed locale outside the list leaves all
    // unticked.
    for (std::size_t i = 0; i < fixedItems.size() && i < locales.size(); ++i)
        fixedItems[i]->checked = section.fixedLocale == locales[i];
}

std::shared_ptr<TrayMenuItem> TrayMenuController::translationEngineItem() {
    const auto loc = localization();
    // A session without translation shows it off here too, as the translation row does.
    const TavikServices::TranslationServiceName translation =
        model_->translationEnabled() ? model_->preferences().configuration.translation
                                     : TavikServices::TranslationServiceName(TavikServices::TranslationService::none);
    // The controller owns this object, so the callback holds only a weak reference; a shared one
    // would keep the controller alive through its own member. If the controller is gone, the
    // choice is dropped.
    translationEngines_ = std::make_unique<TranslationEngineMenu>([weak = weak()](const std::string& service) {
        if (auto self = weak.lock()) selectTranslationService(*self->model_, TavikServices::TranslationServiceName(service));
    });
    translationEngines_->fill(loc, translation, environment_.font.width, built_->webTranslatorSetUp);
    // Marked as the list marks it when it cannot run here.
    std::string service = TranslationEngineMenu::title(translation, loc);
    if (translation == TavikServices::TranslationService::web && !built_->webTranslatorSetUp)
        service = localizedText("service.not_set_up", {service}, loc);
    auto row = submenuRow(TrayMenuEntry::translationEngine, std::move(service));
    for (const auto& entry : translationEngines_->items()) {
        if (entry.separator) {
            row->submenu->items.push_back(separator());
            continue;
        }
        // The entry is copied into the action because the click comes long after this loop. The
        // list object is looked up again at the click, as the member may have been replaced or
        // cleared by then.
        auto item = actionItem(entry.title, [entry](TrayMenuController& self) {
            if (self.translationEngines_) self.translationEngines_->choose(entry);
        });
        item->accessory = entry.group;
        item->checked = entry.checked;
        item->choice = true;
        row->submenu->items.push_back(std::move(item));
    }
    return row;
}

std::shared_ptr<TrayMenuItem> TrayMenuController::translationItem() {
    const auto loc = localization();
    const auto& configuration = model_->preferences().configuration;
    const bool enabled = model_->translationEnabled();
    auto row = submenuRow(TrayMenuEntry::translation,
                          translationRowValue(enabled, configuration.target, built_->translationMarks, loc));
    auto toggle = actionItem(translationToggleTitle(enabled, loc),
                             [](TrayMenuController& self) { self.model_->toggleTranslation(false); });
    // The submenu's toggle shows the translation shortcut; no top-level item does.
    bindShortcut(*toggle, ShortcutAction::translation);
    toggle->enabled = translationToggleEnabled(built_->state);
    // The member takes its copy before the pointer is moved into the submenu on the next line.
    translationToggle_ = toggle;
    row->submenu->items.push_back(std::move(toggle));
    row->submenu->items.push_back(separator());
    for (const auto& locale : built_->translationLocales) {
        auto item = actionItem(markedLanguageTitle(locale, true, built_->translationMarks, loc),
                               [locale](TrayMenuController& self) { selectTranslationTarget(*self.model_, locale); });
        // The target stays stored while translation is off, so matching it alone is not enough:
        // with fr stored and translation off, no language is ticked.
        item->checked = enabled && locale == configuration.target;
        item->choice = true;
        row->submenu->items.push_back(std::move(item));
    }
    return row;
}

std::shared_ptr<TrayMenuItem> TrayMenuController::captionsItem() {
    const auto loc = localization();
    const auto mode = model_->captionMode();
    auto row = submenuRow(TrayMenuEntry::captions, captionModeRowValue(mode, loc));
    for (const auto& entry : captionModeEntries) {
        // The action owns its mode as a string, so it does not depend on the entry's own text.
        auto item = actionItem(localizedText(entry.titleKey, loc), [mode = std::string(entry.mode)](TrayMenuController& self) {
            selectCaptionMode(*self.model_, mode);
        });
        item->checked = entry.mode == mode;
        item->choice = true;
        row->submenu->items.push_back(std::move(item));
    }
    return row;
}

std::shared_ptr<TrayMenuItem> TrayMenuController::commandItem(TrayMenuEntry entry) {
    auto title = localizedText(titleKey(entry), localization());
    if (entry == TrayMenuEntry::checkForUpdates) {
        auto updates = actionItem(std::move(title), [](TrayMenuController& self) {
            // Asks again at the click, because the answer may have changed since the item was
            // enabled or disabled. Without a canCheckForUpdates callback, checking counts as
            // allowed in both places.
            if (!self.actions_.canCheckForUpdates || self.actions_.canCheckForUpdates()) self.actions_.checkForUpdates();
        });
        updates->enabled = !actions_.canCheckForUpdates || actions_.canCheckForUpdates();
        return updates;
    }
    // Whatever is neither quit nor openSettings ends up as resetPosition, so a new command entry
    // needs its own branch here as well as in makeItem().
    auto member = entry == TrayMenuEntry::quit            ? &Actions::quit
                  : entry == TrayMenuEntry::openSettings ? &Actions::openSettings
                                                          : &Actions::resetPosition;
    return actionItem(std::move(title), [member](TrayMenuController& self) {
        // The member pointer is resolved at the click, so a callback assigned after building still
        // takes effect and an empty one does nothing.
        if (const auto& action = self.actions_.*member) action();
    });
}

} // namespace TavikDesktop

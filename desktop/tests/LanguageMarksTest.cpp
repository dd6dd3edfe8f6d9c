/*
 * Checks the install hints that language lists carry, from the helpers that compute the marks up
 * to the settings rows and tray menus that print them. The first three tests put a fake speech
 * system or translator behind speechModelMarks or translationPairMarks, then hand the marks to a
 * row builder and compare the printed title. Later tests go through a fixture-built tray or model,
 * where marks load asynchronously, so a test runs the loop before it trusts them. A missing title
 * and a marked title are different results: the first means the language is not offered, the
 * second that something must be installed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "LanguageCatalogs.hpp"
#include "TrayTestSupport.hpp"
#include "model/DesktopChoices.hpp"
#include "model/LanguageMarks.hpp"
#include "settings/SettingsRecognitionSection.hpp"
#include "settings/SettingsTranslationSection.hpp"
#include "speech/FakeSpeech.h"
#include "translation/ApertiumModes.h"
#include "translation/FakeSystemTranslator.h"

using namespace TavikDesktop;
using tavik::platform::TranslationPairStatus;
using tavik::platform::speech::AssetStatus;

namespace {

const DesktopLocalization english = DesktopLocalization::english();

// An empty result means the value is not in the list, which lets a test compare it directly with
// an optional expected title. The first match wins if a value occurs twice.
std::optional<std::string> titleOf(const std::vector<SettingsChoice>& choices, const std::string& value) {
    for (const auto& choice : choices)
        if (choice.value == value) return choice.title;
    return std::nullopt;
}

} // namespace

TEST(LanguageMarks, RecognitionLanguagesSayWhatTheirModelNeeds) {
    struct Case {
        const char* locale;
        AssetStatus status;
        // Returned by the package lookup whatever locale it is asked about. Without one, a
        // supported model can only be called "not installed", because there is no package to name.
        std::optional<std::string> package;
        const char* title;
    };
    // The first two rows differ only in status. The package name is given in both, yet the
    // installed model prints plain "English", so a package is mentioned only when the model is
    // absent.
    const Case cases[] = {
        {"en-US", AssetStatus::installed, "pocketsphinx-en-us", "English"},
        {"en-US", AssetStatus::supported, "pocketsphinx-en-us", "English (install pocketsphinx-en-us)"},
        {"de-DE", AssetStatus::supported, std::nullopt, "German (not installed)"},
        {"fr-FR", AssetStatus::unsupported, std::nullopt, "French (not installed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        tavik::platform::speech::FakeSpeechSystem speech;
        // Replaces the whole map, so the case's locale is the only one with a status set here.
        speech.statuses = {{c.locale, c.status}};
        const auto marks = speechModelMarks(speech, {c.locale}, [&](std::string_view) { return c.package; });
        AppPreferences settings = AppPreferences::defaults("/tmp/models");
        settings.configuration.backend = TavikServices::RecognitionBackend::system;
        // With no candidates left, the locale set next is the only recognition language in the
        // settings, and the row is read from the fixed choices.
        settings.configuration.candidates.clear();
        settings.configuration.locale = c.locale;
        const auto rows = speechRecognitionRows(settings, {c.locale}, english, marks);
        EXPECT_EQ(titleOf(rows.fixedChoices, c.locale), c.title);
    }
}

TEST(LanguageMarks, TranslationTargetsSayWhatTheirPairsNeedOrAreLeftOut) {
    using Status = TranslationPairStatus;
    struct Pair {
        const char* source;
        Status status;
        const char* package; // "" for none
    };
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        const char* target;
        std::vector<Pair> pairs; // towards `target`
        std::optional<std::string> title; // none: not offered
    };
    // A target stays only if every source in another language has a pair that is installed or has
    // a known package. One bad source is enough to drop it: en-US installed with fr-FR unsupported
    // gives no title. The es-ES source towards es-ES has no pair set and still yields plain
    // "Spanish", so a source in the target's own language does not count against it.
    const Case cases[] = {
        {"installed", {"en-US"}, "es-ES", {{"en-US", Status::installed, ""}}, "Spanish"},
        {"a package away", {"en-US"}, "ca", {{"en-US", Status::supported, "apertium-eng-cat"}}, "Catalan (install apertium-eng-cat)"},
        {"no pair at all", {"en-US"}, "szl", {{"en-US", Status::unsupported, ""}}, std::nullopt},
        {"installable without a known package", {"en-US"}, "ca", {{"en-US", Status::supported, ""}}, std::nullopt},
        {"a source in the target's language", {"en-US", "es-ES"}, "es-ES", {{"en-US", Status::installed, ""}}, "Spanish"},
        {"two packages away",
         {"en-US", "fr-FR"},
         "ca",
         {{"en-US", Status::supported, "apertium-eng-cat"}, {"fr-FR", Status::supported, "apertium-fra-cat"}},
         "Catalan (install apertium-eng-cat, apertium-fra-cat)"},
        {"one source without a pair",
         {"en-US", "fr-FR"},
         "ca",
         {{"en-US", Status::installed, ""}, {"fr-FR", Status::unsupported, ""}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto translator = tavik::platform::FakeSystemTranslator::make();
        for (const auto& pair : c.pairs) {
            translator->setStatus(pair.source, c.target, pair.status);
            // An empty string leaves the package unset instead of storing an empty name. This is
            // what separates "installable without a known package", which is dropped, from "a
            // package away", which is offered with its package.
            if (*pair.package) translator->setPackage(pair.source, c.target, pair.package);
        }
        AppPreferences settings = AppPreferences::defaults("/tmp/models");
        settings.configuration.translation = TavikServices::TranslationService::system;
        // The stored target is none of the tested ones. A stored target stays in the list even
        // without a pair, so storing "szl" here would hide the omission that the case expects.
        settings.configuration.target = "zh-CN";
        // Bare language codes go in, but the row's values are what the cases look up: "es" is
        // found as "es-ES", while "ca" and "szl" keep their form.
        const std::vector<std::string> languages = {"es", "ca", "szl"};
        // The marks are computed for the choices built from the same settings and languages as the
        // row below, so that each mark's key matches a row value.
        const auto marks = translationPairMarks(*translator, c.sources, translationTargetChoices(settings, languages));
        const auto row = translationTargetRow(settings, languages, english, marks);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(titleOf(*row, c.target), c.title);
    }
}

TEST(LanguageMarks, TheStoredTargetStaysOfferedAndSaysItIsNotInstalled) {
    auto translator = tavik::platform::FakeSystemTranslator::make();
    AppPreferences settings = AppPreferences::defaults("/tmp/models");
    settings.configuration.translation = TavikServices::TranslationService::system;
    settings.configuration.target = "szl";
    const std::vector<std::string> languages = {"es", "szl"};
    // No status was set for en-US towards szl, so this mark rests on the fake's default answer.
    // With zh-CN stored, an unsupported szl is left out; stored itself, it stays and carries the
    // mark.
    const auto marks = translationPairMarks(*translator, {"en-US"}, translationTargetChoices(settings, languages));
    const auto row = translationTargetRow(settings, languages, english, marks);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(titleOf(*row, "szl"), "Silesian (not installed)");
    // The web translator's targets are not judged by the installed pairs.
    settings.configuration.translation = TavikServices::TranslationService::web;
    // The same marks are passed again, so the suffix disappears only because the service changed.
    EXPECT_EQ(titleOf(*translationTargetRow(settings, languages, english, marks), "szl"), "Silesian");
}

// What the tray shows, loaded by the model from the recogniser and the translator.
TEST(LanguageMarks, TrayListsShowWhatThisComputerLacks) {
    support::TrayFixture t([](AppPreferences& p) {
        p.configuration.candidates.clear();
        p.configuration.locale = "en-US";
        p.configuration.translation = TavikServices::TranslationService::system;
        p.configuration.target = "es-ES";
    });
    // Adds one entry to the fixture's map and keeps the rest. English is expected unmarked below
    // although this test sets no status for it.
    t.f.speech->statuses["de-DE"] = AssetStatus::supported;
    t.f.translator->setLanguages({"es", "ca", "szl"});
    t.f.translator->setStatus("en-US", "es-ES", TranslationPairStatus::installed);
    t.f.translator->setStatus("en-US", "ca", TranslationPairStatus::supported);
    t.f.translator->setPackage("en-US", "ca", "apertium-eng-cat");
    // The fakes are filled before the tray is made and opened, so their answers are ready when the
    // lists are loaded.
    t.make();
    t.open();
    const auto fixed = support::TrayFixture::titles(*t.top(TrayMenuEntry::recognitionFixed)->submenu);
    EXPECT_NE(std::find(fixed.begin(), fixed.end(), "German (not installed)"), fixed.end());
    EXPECT_NE(std::find(fixed.begin(), fixed.end(), "English"), fixed.end());
    const auto targets = support::TrayFixture::titles(*t.top(TrayMenuEntry::translation)->submenu);
    EXPECT_NE(std::find(targets.begin(), targets.end(), "Catalan (install apertium-eng-cat)"), targets.end());
    EXPECT_NE(std::find(targets.begin(), targets.end(), "Spanish"), targets.end());
    // The translator lists szl, but no pair from en-US was set for it, so it is not offered under
    // its plain name.
    EXPECT_EQ(std::find(targets.begin(), targets.end(), "Silesian"), targets.end());
}

// A change of recognition languages must update the target marks by itself: refreshLanguageSupport
// is called once, before the change, and not again after it.
TEST(LanguageMarks, TargetMarksFollowTheRecognitionLanguages) {
    support::ModelFixture f;
    f.storePreferences([](AppPreferences& p) {
        p.configuration.candidates.clear();
        p.configuration.locale = "en-US";
        p.configuration.translation = TavikServices::TranslationService::system;
        p.configuration.target = "es-ES";
    });
    f.translator->setLanguages({"es", "ca"});
    f.translator->setStatus("en-US", "ca", TranslationPairStatus::installed);
    f.translator->setStatus("zh-CN", "ca", TranslationPairStatus::unsupported);
    auto model = f.make();
    model->refreshLanguageSupport();
    // The refresh answers later. Without this wait the check for an absent mark could pass simply
    // because nothing had been loaded.
    f.runUntil([&] { return !model->supportedTranslationLocales().empty(); });
    EXPECT_FALSE(model->translationMarks().contains("ca"));

    AppPreferences preferences = model->preferences();
    // Adding zh-CN brings in a source whose pair to ca is unsupported. The installed en-US pair no
    // longer suffices, and ca becomes missing.
    preferences.useAutomaticRecognition(std::vector<std::string>{"en-US", "zh-CN"});
    ASSERT_TRUE(model->applyPreferences(preferences));
    ASSERT_TRUE(model->translationMarks().contains("ca"));
    EXPECT_EQ(model->translationMarks().at("ca").kind, LanguageMark::Kind::missing);
}

// A start that installed what a list marked as missing (a translation pair, a speech model) leaves
// the list unmarked: the status menu and the settings do not go on asking to install it.
TEST(LanguageMarks, WhatAStartInstalledIsNoLongerMarked) {
    struct Case {
        const char* name;
        std::string locale, target, marked;
        std::function<void(support::ModelFixture&)> install;
        // Returns a reference into the model, so each poll below reads the current marks.
        std::function<const LanguageMarks&(const DesktopModel&)> marks;
    };
    // The written return type matters: without it the lambda would return a copy, and the
    // reference handed out by std::function would dangle.
    const auto translation = [](const DesktopModel& m) -> const LanguageMarks& { return m.translationMarks(); };
    const auto speech = [](const DesktopModel& m) -> const LanguageMarks& {
        return m.recognitionMarks(TavikServices::RecognitionBackend::system);
    };
    const std::vector<Case> cases = {
        {"translation pair", "en-US", "ca", "ca",
         [](support::ModelFixture& f) { f.translator->setStatus("en-US", "ca", TranslationPairStatus::installed); }, translation},
        {"speech model", "de-DE", "es-ES", "de-DE",
         [](support::ModelFixture& f) { f.speech->statuses["de-DE"] = AssetStatus::installed; }, speech},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::ModelFixture f;
        f.storePreferences([&](AppPreferences& p) {
            p.configuration.candidates.clear();
            p.configuration.locale = c.locale;
            p.configuration.translation = TavikServices::TranslationService::system;
            p.configuration.target = c.target;
        });
        // Both gaps are set up in every case, so the cases differ in the settings, in what gets
        // installed and in which marks are read.
        f.speech->statuses["de-DE"] = AssetStatus::supported;
        f.translator->setLanguages({"es", "ca"});
        f.translator->setStatus("en-US", "ca", TranslationPairStatus::supported);
        f.translator->setPackage("en-US", "ca", "apertium-eng-cat");
        auto model = f.make();
        model->refreshLanguageSupport();
        f.runUntil([&] { return !model->supportedTranslationLocales().empty(); });
        // The mark has to exist first, or its absence after the start would prove nothing.
        ASSERT_TRUE(c.marks(*model).contains(c.marked));

        // Installing from this hook, not before the start, keeps the mark in place until the start
        // is under way.
        f.duringResources = [&] { c.install(f); };
        model->start(false);
        f.runUntil([&] { return model->state() != DesktopState::preparing; });
        // Polled, not checked once, because the marks may be reloaded only after the state has
        // left preparing.
        EXPECT_TRUE(f.runUntil([&] { return !c.marks(*model).contains(c.marked); }));
        model->stop(false);
        f.reach(DesktopState::paused);
    }
}

// Every language a list can offer has a name in both interface languages, never its code.
TEST(LanguageMarks, EveryOfferedLanguageHasADisplayName) {
    namespace Catalogs = TavikSession::LanguageCatalogs;
    // The lists are appended without removing duplicates; a code found in several is just checked
    // again.
    std::vector<std::string> offered = Catalogs::cloudCodes();
    // Taking addresses avoids copying the lists and works because these functions return
    // references.
    for (const auto* list : {&Catalogs::recogniserLocales(), &Catalogs::translatorLanguages(), &defaultTranslationTargets(),
                             &languagePriority()})
        offered.insert(offered.end(), list->begin(), list->end());
    const auto apertium = tavik::platform::apertium::packagedLanguages();
    offered.insert(offered.end(), apertium.begin(), apertium.end());
    // The path names no real model directory, so the locales do not depend on what is installed on
    // the machine running the test.
    const auto pocketsphinx = tavik::platform::speech::makePocketSphinxSystem("/nonexistent")->supportedLocales();
    offered.insert(offered.end(), pocketsphinx.begin(), pocketsphinx.end());

    for (const auto& localization : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
        for (const std::string& code : offered) {
            // Chinese has two kinds of name, by speech ("Mandarin") and by script ("Chinese
            // (Simplified)"), so both must exist.
            for (bool byScript : {false, true}) {
                const std::string name = languageDisplayName(code, byScript, localization);
                EXPECT_NE(name, code) << localization.identifier;
                // Catches a fallback to the bare language: "en" for "en-US" differs from the full
                // code and would pass the check above.
                EXPECT_NE(name, Catalogs::language(code)) << code << " in " << localization.identifier;
            }
        }
    }
}

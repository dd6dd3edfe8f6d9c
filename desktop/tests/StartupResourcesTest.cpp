/*
 * Runs the preparation that precedes a start, and the package installation it can use, against
 * fakes for speech, translation, packages and time. The fixture begins with everything installed;
 * a test takes something away, calls run, moves the virtual clock and compares the outcome text,
 * the announced stages and the window counts. A failure of the start reads as its step, a colon
 * and the error. Tests of packageInstallation and of the models page use a loop of their own and
 * get the error without a step.
 */
#include <gtest/gtest.h>

#include "DesktopTestSupport.hpp"
#include "packages/FakePackageService.h"
#include "models/ModelsPageSystem.hpp"
#include "run/StartupResources.hpp"
#include "speech/FakeSpeech.h"
#include "speech/SpeechPackages.h"
#include "translation/FakeSystemTranslator.h"

using namespace TavikDesktop;
using namespace TavikServices;
using tavik::platform::TranslationPairStatus;
using tavik::platform::speech::AssetStatus;
using PackageOutcome = tavik::platform::PackageService::Outcome;

namespace {

// Starts out with nothing missing, so a test states just what differs. The configuration,
// environment, packages and customize must be set before run, which hands them over; approve is
// read later, when an installation is requested.
struct ResourcesFixture {
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    std::shared_ptr<tavik::platform::speech::FakeSpeechSystem> speech =
        std::make_shared<tavik::platform::speech::FakeSpeechSystem>();
    std::shared_ptr<tavik::platform::FakeSystemTranslator> translator = tavik::platform::FakeSystemTranslator::make();
    std::vector<StartupStage> stages;
    std::vector<std::string> installs;
    // What the install request does: installs the pair (true) or is refused (false); none: waits.
    std::optional<bool> approve = true;
    std::shared_ptr<PreparationWindows> windows = std::make_shared<PreparationWindows>();
    // Receives the window count at each change, so {1, 0} means one window that opened and closed,
    // while two windows at once would leave a 2.
    std::vector<int> visible;
    std::map<std::string, std::string> environment;
    TavikSession::SessionConfiguration configuration;
    std::shared_ptr<tavik::platform::PackageService> packages;
    // Changes the services after the fixture made them.
    std::function<void(StartupServices&)> customize;
    Task<void> task;
    tavik::platform::Observation observer;

    ResourcesFixture() {
        speech->statuses = {{"en-US", AssetStatus::installed}, {"zh-CN", AssetStatus::installed}};
        configuration.source = TavikServices::CaptureSourceKind::system;
        configuration.locale = "en-US";
        // The repeated zh-CN, and en-US which is also the main locale, are deliberate duplicates:
        // each language may still lead to one installation at most.
        configuration.candidates = {"zh-CN", "en-US", "zh-CN"};
        configuration.translation = TavikServices::TranslationService::system;
        configuration.target = "es";
        translator->setStatus("en-US", "es", TranslationPairStatus::installed);
        translator->setStatus("zh-CN", "es", TranslationPairStatus::installed);
        observer = windows->observe([this](int count) { visible.push_back(count); });
    }
    // The callbacks use this, so the task is cancelled and the loop drained while the members are
    // still alive. The observer goes last and can still record a window that closes during the
    // unwinding.
    ~ResourcesFixture() {
        task.cancel();
        main->runUntilIdle();
        observer.release();
    }

    StartupServices services() {
        StartupServices s = StartupServices::over(speech, translator, main);
        // The window must wait on the same clock that the tests move, otherwise advance would have
        // no effect on its polls and its time-out.
        s.window.clock = clock;
        s.window.windows = windows;
        s.environment = environment;
        s.window.install = [this](std::string source, std::string target, CancelRefused) -> Async<void> {
            installs.push_back(source + ">" + target);
            // Without an answer the request hangs for an hour of virtual time, far longer than the
            // 900 seconds after which the start gives up by itself.
            if (!approve) co_await sleepFor(clock, std::chrono::hours(1));
            // A refusal is thrown as a cancellation, yet the start reports it as a download that
            // is still required, not as "cancelled"; the "refused" case below checks this.
            if (!*approve) throw TaskCancelled();
            translator->setStatus(source, target, TranslationPairStatus::installed);
        };
        s.packages = packages;
        // Comes last so that a test can replace whatever was set above, such as the install
        // request.
        if (customize) customize(s);
        return s;
    }

    void run() {
        // Spawning only schedules the work on the loop; the drain below carries it to its end or
        // to its first wait for the clock or for a held answer.
        task = spawn(main, prepareStartupResources(configuration, DesktopLocalization::english(),
                                                   [this](StartupStage stage) { stages.push_back(stage); }, services()));
        main->runUntilIdle();
    }
    void advance(std::chrono::milliseconds by) {
        clock->advance(by);
        main->runUntilIdle();
    }
    std::string outcome() const { return support::resourcesOutcome(task); }
};

TEST(StartupResources, InstallsMissingAssetsAndPairsOncePerLanguage) {
    ResourcesFixture f;
    // Supported means that the language can be recognised but its model is not there yet. The next
    // line sets the status the fake gives it after an installation.
    f.speech->statuses["zh-CN"] = AssetStatus::supported;
    f.speech->afterInstallation["zh-CN"] = AssetStatus::installed;
    f.translator->setStatus("en-US", "es", TranslationPairStatus::supported);
    f.translator->setStatus("zh-CN", "es", TranslationPairStatus::supported);
    f.run();
    // Allows up to four steps of 500 ms, two seconds in all, and stops early as soon as the start
    // has ended.
    for (int i = 0; i < 4 && f.outcome() == "running"; ++i) f.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(f.outcome(), "done");
    // Speech is announced once, translation once for each of the two missing pairs.
    EXPECT_EQ(f.stages, (std::vector<StartupStage>{StartupStage::speech, StartupStage::translation, StartupStage::translation}));
    // The main locale's pair comes first although zh-CN heads the candidates, and the second zh-CN
    // adds no third request.
    EXPECT_EQ(f.installs, (std::vector<std::string>{"en-US>es", "zh-CN>es"}));
    EXPECT_EQ(f.visible, (std::vector<int>{1, 0, 1, 0})); // one window at a time, each closed
    EXPECT_EQ(f.windows->visibleCount(), 0);
}

TEST(StartupResources, OutcomesOfOneMissingPair) {
    struct Case {
        const char* name;
        std::optional<bool> approve;
        // The limit is tested from both sides: at 899 seconds the start still waits, at 900 it has
        // timed out.
        std::chrono::seconds wait;
        bool cancelWindow;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"refused", false, std::chrono::seconds(0), false, "translation:translation_download_required"},
        {"time-out", std::nullopt, std::chrono::seconds(900), false, "translation:translation_download_timeout"},
        {"not yet", std::nullopt, std::chrono::seconds(899), false, "running"},
        {"cancelled", std::nullopt, std::chrono::seconds(0), true, "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourcesFixture f;
        f.approve = c.approve;
        // The en-US pair stays installed, so exactly one pair is missing and one window is
        // involved.
        f.translator->setStatus("zh-CN", "es", TranslationPairStatus::supported);
        f.run();
        if (c.cancelWindow) f.task.cancel();
        // A wait of zero still drains the loop, which lets the cancellation just requested take
        // effect.
        f.advance(c.wait);
        EXPECT_EQ(f.outcome(), c.outcome);
        // While the start is running its window is rightly still open, so the count is checked
        // only for the cases that ended.
        if (c.outcome != "running") {
            EXPECT_EQ(f.windows->visibleCount(), 0);
        }
        // Only the 899-second case still has work to stop here; the others have already ended.
        f.task.cancel();
        f.advance(std::chrono::seconds(1));
    }
}

// The part before the colon is the step that failed, so one missing language is told apart from
// one missing pair. The two cases that end in "done" are the counterparts: the same steps with
// what they need.
TEST(StartupResources, FailuresNameTheirStep) {
    struct Case {
        const char* name;
        std::function<void(ResourcesFixture&)> arrange;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        // No Chinese recogniser: the default configuration fails at its speech step.
        {"no recogniser for a candidate", [](ResourcesFixture& f) { f.speech->statuses.erase("zh-CN"); }, "speech:unsupported_locale"},
        {"unsupported pair",
         [](ResourcesFixture& f) { f.translator->setStatus("zh-CN", "es", TranslationPairStatus::unsupported); },
         "translation:translation_unsupported"},
        {"package to install",
         [](ResourcesFixture& f) {
             // Supported but not installed, with an approving user: the fixture's install request
             // marks the pair as installed, and the start goes through.
             f.translator->setStatus("zh-CN", "es", TranslationPairStatus::supported);
             f.approve = true;
         },
         "done"},
        {"web translator without a key", [](ResourcesFixture& f) { f.configuration.translation = TavikServices::TranslationService::web; },
         "translation:google_credential"},
        {"web translator with an empty key",
         [](ResourcesFixture& f) {
             f.configuration.translation = TavikServices::TranslationService::web;
             f.environment["TAVIK_GOOGLE_API_KEY"] = "";
         },
         "translation:google_credential"},
        {"web translator with its key",
         [](ResourcesFixture& f) {
             f.configuration.translation = TavikServices::TranslationService::web;
             // The key goes into the fixture's map, which replaces the services' environment, so
             // the result does not depend on the machine that runs the test.
             f.environment["TAVIK_GOOGLE_API_KEY"] = "key-123";
         },
         "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourcesFixture f;
        c.arrange(f);
        // Runs after arrange, because the services are built from the fixture's fields at this
        // moment.
        f.run();
        f.advance(std::chrono::milliseconds(500));
        EXPECT_EQ(f.outcome(), c.outcome);
    }
}

TEST(StartupResources, CloudRecogniserNeedsNothing) {
    ResourcesFixture f;
    f.configuration.backend = TavikServices::RecognitionBackend::cloud;
    // With no language known, a look at the local recogniser would fail as an unsupported locale.
    // Reaching "done" shows that the cloud backend skips that check.
    f.speech->statuses.clear();
    f.run();
    EXPECT_EQ(f.outcome(), "done");
    EXPECT_TRUE(f.stages.empty());
    // System translation is still configured here, and yet the start asks for no pair's status.
    EXPECT_EQ(f.translator->statusQueries(), 0u);
}

TEST(StartupResources, LinuxPairsComeAsPackages) {
    tavik::platform::ManualMainLoop loop;
    auto translator = tavik::platform::FakeSystemTranslator::make();
    // No package service is passed, so the request can only tell the user that a package is
    // needed.
    auto install = packageInstallation(translator);
    EXPECT_EQ(support::outcome(loop, install("en-US", "es", {})), "translation_package_required");
}

// A pair's package installed through the package service, which asks the user: each way the
// installation ends is an error of its own.
TEST(StartupResources, APairsPackageIsInstalledThroughThePackageService) {
    struct Case {
        const char* name;
        std::optional<PackageOutcome> answer; // none: no package service at all
        // Kept apart from the answer because a package can install well and still not provide the
        // pair; that case ends as unusable.
        bool bringsThePair;
        std::string outcome;
    };
    const Case cases[] = {
        {"approved and installed", PackageOutcome::installed, true, "done"},
        {"installed (or already there), but not the pair", PackageOutcome::installed, false, "translation_pair_unusable"},
        {"declined", PackageOutcome::declined, false, "translation_download_required"},
        {"not in the package lists", PackageOutcome::notFound, false, "translation_package_not_found"},
        {"the package manager failed", PackageOutcome::failed, false, "translation_install_failed"},
        {"the service stopped or did not answer", PackageOutcome::stopped, false, "translation_install_stopped"},
        {"cancelled, and the end never came", PackageOutcome::unknown, false, "translation_install_unknown"},
        {"cancelled at the service", PackageOutcome::cancelled, false, "cancelled"},
        {"no service answers", PackageOutcome::unavailable, false, "translation_package_required"},
        {"no service", std::nullopt, false, "translation_package_required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik::platform::ManualMainLoop loop;
        auto translator = tavik::platform::FakeSystemTranslator::make();
        // The pair is possible but not installed, and the next line names the package that the
        // installation must ask for.
        translator->setStatus("en-US", "ca", TranslationPairStatus::supported);
        translator->setPackage("en-US", "ca", "apertium-eng-cat");
        std::shared_ptr<tavik::platform::FakePackageService> packages;
        if (c.answer) {
            packages = std::make_shared<tavik::platform::FakePackageService>();
            // The last argument is a detail text; none of the expected outcomes contains it.
            packages->script("apertium-eng-cat", *c.answer, "package-failed-to-configure");
            // Without this callback the pair stays merely supported after the installation, which
            // is how the unusable case comes about.
            if (c.bringsThePair)
                packages->onInstalled = [&](const std::string&) {
                    translator->setStatus("en-US", "ca", TranslationPairStatus::installed);
                };
        }
        // In the last case packages is null. It must end like a service that does not answer: both
        // leave the package to the user.
        auto install = packageInstallation(translator, packages);
        // The error has no "translation:" in front, since the installation is called directly and
        // not as a step of the start.
        EXPECT_EQ(support::outcome(loop, install("en-US", "ca", {})), c.outcome);
        if (packages) {
            // One request and no more, whatever the answer was: a failure is reported, not tried
            // again.
            EXPECT_EQ(packages->calls(), std::vector<std::string>{"install apertium-eng-cat"});
        }
    }
}

// A supported recognition language whose model is missing: its package is installed, the user
// approving, while the start shows the speech stage.
TEST(StartupResources, AMissingSpeechModelIsInstalledThroughThePackageService) {
    struct Case {
        const char* name;
        const char* locale;
        std::optional<PackageOutcome> answer; // none: no package service
        std::string outcome;
        std::vector<std::string> calls;
        // Matters only where the answer is installed; false leaves the language without its model
        // although its package went in.
        bool bringsTheModel = true;
    };
    const std::vector<Case> cases = {
        {"approved", "en-US", PackageOutcome::installed, "done", {"install pocketsphinx-en-us"}},
        {"installed (or already there), but not the model", "en-US", PackageOutcome::installed,
         "speech:speech_model_unusable", {"install pocketsphinx-en-us"}, false},
        {"declined", "en-US", PackageOutcome::declined, "speech:speech_download_required", {"install pocketsphinx-en-us"}},
        {"not in the package lists", "en-US", PackageOutcome::notFound, "speech:speech_package_not_found",
         {"install pocketsphinx-en-us"}},
        {"the package manager failed", "en-US", PackageOutcome::failed, "speech:speech_install_failed",
         {"install pocketsphinx-en-us"}},
        {"the service stopped or did not answer", "en-US", PackageOutcome::stopped, "speech:speech_install_stopped",
         {"install pocketsphinx-en-us"}},
        {"cancelled, and the end never came", "en-US", PackageOutcome::unknown, "speech:speech_install_unknown",
         {"install pocketsphinx-en-us"}},
        {"no service answers", "en-US", PackageOutcome::unavailable, "speech:speech_assets_missing", {"install pocketsphinx-en-us"}},
        {"no service", "en-US", std::nullopt, "speech:speech_assets_missing", {}},
        {"no package for the language", "de-DE", PackageOutcome::installed, "speech:speech_assets_missing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourcesFixture f;
        f.configuration.backend = TavikServices::RecognitionBackend::system;
        f.configuration.locale = c.locale;
        // No candidates and no translation, so the configured locale's model is the only thing the
        // start can lack.
        f.configuration.candidates = {};
        f.configuration.translation = TavikServices::TranslationService::none;
        f.speech->statuses[c.locale] = AssetStatus::supported;
        auto packages = std::make_shared<tavik::platform::FakePackageService>();
        // A language without a model package, here de-DE, gets the placeholder name "none". Its
        // expected list of calls is empty, so the script must never be used.
        if (c.answer) packages->script(tavik::platform::speech::modelPackage(c.locale).value_or("none"), *c.answer);
        // Runs while the start waits for the package, and marks the model as installed before the
        // start looks at it again.
        packages->onInstalled = [&f, &c, locale = std::string(c.locale)](const std::string&) {
            if (c.bringsTheModel) f.speech->statuses[locale] = AssetStatus::installed;
        };
        // Without an answer the fixture's service stays null. The local fake still exists, so the
        // check of its calls works for that case as well.
        if (c.answer) f.packages = packages;
        f.run();
        // No time has to pass: the fake answers at once, and draining the loop in run is enough.
        EXPECT_EQ(f.outcome(), c.outcome);
        // The stage is announced even where no package can be requested, so the user sees which
        // step failed.
        EXPECT_EQ(f.stages, std::vector<StartupStage>{StartupStage::speech});
        EXPECT_EQ(packages->calls(), c.calls);
    }
}

// The window's own ways out, with the pair's package held at the package service: its cancel
// button and its close ask the service to cancel and wait for the installation's end, which a
// failure tells; a package that could not be kept from installing does not start what the user
// cancelled.
TEST(StartupResources, TheWindowsCancelAndCloseWaitForTheInstallationsEnd) {
    // Shows nothing and only notes what it is told in the test's log, so the messages and the
    // closing can be compared in order.
    struct View final : TranslationPreparationView {
        explicit View(std::vector<std::string>& log) : log(log) {}
        void close() override { log.push_back("view closed"); }
        void cancelling(const std::string& line) override { log.push_back(line); }
        std::vector<std::string>& log;
    };
    struct Case {
        const char* name;
        std::optional<PackageOutcome> cancelEndsAs; // none: the service refuses the cancel
        bool answerLater;                           // then the held install is answered: installed
        std::string outcome;
        std::vector<std::string> told;              // what the window says meanwhile
    };
    const std::string cancelling = "Cancelling…", goesOn = "The installation can no longer be cancelled; it goes on.";
    const std::vector<Case> cases = {
        {"cancelled", PackageOutcome::cancelled, false, "cancelled", {cancelling}},
        {"cancel accepted, installed all the same", PackageOutcome::installed, false, "cancelled", {cancelling}},
        {"cancel refused: the installation goes on", std::nullopt, true, "cancelled", {cancelling, goesOn}},
        {"cancelled, and the end never came", PackageOutcome::unknown, false, "translation:translation_install_unknown",
         {cancelling}},
    };
    // Runs the four cases once through the cancel button and once through closing the window,
    // since both must end the start alike.
    for (const char* way : {"cancel", "closed"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way) + ": " + c.name);
            ResourcesFixture f;
            f.translator->setStatus("zh-CN", "es", TranslationPairStatus::supported);
            f.translator->setPackage("zh-CN", "es", "apertium-zho-spa");
            auto packages = std::make_shared<tavik::platform::FakePackageService>();
            // Held, the installation stays open until it is cancelled or answered, which leaves
            // time to use the window.
            packages->hold(true);
            // This is the end the installation has if it is answered; the next line scripts what a
            // cancel does instead.
            packages->script("apertium-zho-spa", PackageOutcome::installed);
            packages->scriptCancel("apertium-zho-spa", c.cancelEndsAs);
            // The pair may thus become installed after the user cancelled. The outcome must still
            // be "cancelled", because the start may not go on against the user's choice.
            packages->onInstalled = [&](const std::string&) {
                f.translator->setStatus("zh-CN", "es", TranslationPairStatus::installed);
            };
            std::vector<std::string> log;
            TranslationPreparationView::Actions actions;
            std::optional<TranslationPreparationView::Content> shown;
            // Called while run builds the services. It swaps in the real package installation and
            // a view whose actions the test keeps, to call them as the window's buttons would.
            f.customize = [&](StartupServices& services) {
                services.window.install = packageInstallation(f.translator, packages);
                services.window.present = [&](TranslationPreparationView::Content content,
                                              TranslationPreparationView::Actions given) {
                    shown = content;
                    actions = std::move(given);
                    return std::make_unique<View>(log);
                };
            };
            f.run();
            // Stops here if no view was presented, as there would be no content to compare and no
            // action to call.
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->title, "Preparing translation…");
            EXPECT_EQ(shown->pair, "Chinese (Simplified) \u2192 Spanish");
            EXPECT_EQ(shown->cancel, "Cancel");
            EXPECT_EQ(f.windows->visibleCount(), 1);
            const bool closed = std::string(way) == "closed";
            (closed ? actions.closed : actions.cancel)();
            f.main->runUntilIdle();
            // The service refused to cancel, so the start has to wait although the user wants out.
            // Answering releases the one held installation, and only then does the start end.
            if (c.answerLater) {
                EXPECT_EQ(f.outcome(), "running") << "the installation goes on";
                EXPECT_EQ(packages->answer(), 1u);
                f.main->runUntilIdle();
            }
            EXPECT_EQ(f.outcome(), c.outcome);
            // A closed window says nothing more: it is off the screen.
            std::vector<std::string> expected = closed ? std::vector<std::string>{"view closed"} : c.told;
            // With the cancel button and a refused cancel the log is "Cancelling…", then the line
            // that it goes on, then "view closed"; with a closed window it is "view closed" alone.
            if (!closed) expected.push_back("view closed");
            EXPECT_EQ(log, expected);
            // A refused cancel is logged under another name. Either way there is one installation
            // and one attempt to cancel it.
            EXPECT_EQ(packages->calls(), (std::vector<std::string>{"install apertium-zho-spa",
                                                                   (c.cancelEndsAs ? "cancel " : "cancel refused ") +
                                                                       std::string("apertium-zho-spa")}));
            // One window opens and closes, also when the user closed it and the installation ended
            // later.
            EXPECT_EQ(f.visible, (std::vector<int>{1, 0}));
        }
    }
}

// The pair's files appear while its package is still being installed (unpacked, not yet
// configured): the start waits for the installation's end, which decides.
TEST(StartupResources, APairIsReadyWhenItsInstallationHasEnded) {
    struct Case {
        const char* name;
        // The pair's files arrive in both cases; only the installation's answer differs, and so it
        // alone must decide the outcome.
        PackageOutcome answer;
        std::string outcome;
    };
    const Case cases[] = {
        {"the installation then succeeds", PackageOutcome::installed, "done"},
        {"the installation then fails", PackageOutcome::failed, "translation:translation_install_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourcesFixture f;
        f.translator->setStatus("zh-CN", "es", TranslationPairStatus::supported);
        f.translator->setPackage("zh-CN", "es", "apertium-zho-spa");
        auto packages = std::make_shared<tavik::platform::FakePackageService>();
        packages->script("apertium-zho-spa", c.answer);
        // Keeps the installation open so that the pair can be marked as installed before its
        // package is done.
        packages->hold(true);
        f.customize = [&](StartupServices& services) { services.window.install = packageInstallation(f.translator, packages); };
        f.run();
        // Set by hand and not through onInstalled, which would come with the answer and so too
        // late for this test.
        f.translator->setStatus("zh-CN", "es", TranslationPairStatus::installed);
        f.advance(std::chrono::seconds(10));
        // The pair has been reported as installed for ten seconds, yet the start waits, because
        // its package is still held.
        EXPECT_EQ(f.outcome(), "running");
        // The count is the number of held installations released, here the single one.
        EXPECT_EQ(packages->answer(), 1u);
        f.main->runUntilIdle();
        EXPECT_EQ(f.outcome(), c.outcome);
        EXPECT_EQ(f.visible, (std::vector<int>{1, 0}));
        EXPECT_EQ(packages->calls(), std::vector<std::string>{"install apertium-zho-spa"});
    }
}

// Without an install request the window polls: the pair installed by other means ends the start.
TEST(StartupResources, WithoutAnInstallRequestThePollSeesThePairArrive) {
    ResourcesFixture f;
    f.translator->setStatus("zh-CN", "es", TranslationPairStatus::supported);
    // With no request to wait for, the window has nothing but the pair's status to go by.
    f.customize = [](StartupServices& services) { services.window.install = nullptr; };
    f.run();
    // Four polls find the pair still missing, which must neither fail nor end the start; after the
    // pair arrives, one more poll is enough.
    f.advance(TranslationPreparationWindow::pollInterval * 4);
    EXPECT_EQ(f.outcome(), "running");
    f.translator->setStatus("zh-CN", "es", TranslationPairStatus::installed);
    f.advance(TranslationPreparationWindow::pollInterval);
    EXPECT_EQ(f.outcome(), "done");
    EXPECT_EQ(f.visible, (std::vector<int>{1, 0}));
}

// The models page prepares a pair or a speech model as a start does: its package through the
// package service.
TEST(StartupResources, TheModelsPageInstallsThroughThePackageServiceToo) {
    tavik::platform::ManualMainLoop loop;
    auto speech = std::make_shared<tavik::platform::speech::FakeSpeechSystem>();
    speech->statuses = {{"en-US", AssetStatus::supported}};
    auto translator = tavik::platform::FakeSystemTranslator::make();
    translator->setPackage("en-US", "ca", "apertium-eng-cat");
    auto packages = std::make_shared<tavik::platform::FakePackageService>();
    packages->script("apertium-eng-cat", PackageOutcome::installed);
    packages->script("pocketsphinx-en-us", PackageOutcome::installed);
    // Both packages report here, so the name decides which of the two becomes available.
    packages->onInstalled = [&](const std::string& package) {
        if (package == "pocketsphinx-en-us") speech->statuses["en-US"] = AssetStatus::installed;
        if (package == "apertium-eng-cat") translator->setStatus("en-US", "ca", TranslationPairStatus::installed);
    };
    const ModelsPageServices services = systemModelsPageServices(speech, translator, packages);
    // The two preparations run one after the other on the same loop, which fixes the order of the
    // calls compared below.
    EXPECT_EQ(support::outcome(loop, services.preparePair("en-US", "ca", {})), "done");
    EXPECT_EQ(support::outcome(loop, services.prepareSpeech({"en-US"}, {})), "done");
    EXPECT_EQ(packages->calls(), (std::vector<std::string>{"install apertium-eng-cat", "install pocketsphinx-en-us"}));
}

} // namespace

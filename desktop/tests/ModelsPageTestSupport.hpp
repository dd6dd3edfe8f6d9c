/*
 * Builds a ModelsPage whose main loop, wall clock, hub, settings and language services are in the
 * hands of a test. The page reaches the fixture through its bindings and service callbacks, which
 * note what was asked in `events`, while the hub keeps its own list. Answers come from the
 * fixture's tables at once, or, when a hold flag is set, from a HeldAnswers queue that suspends
 * the caller until the test releases a value. A test changes the fixture, calls the page, drains
 * the loop with run() and then reads the results. The callbacks hold the fixture's address, so a
 * fixture must stay where it was built and outlive the page's work.
 */
#pragma once

// A model hub and system language services for the models page's tests: the hub records the calls
// it gets and publishes whatever state the test gives it; answers can be held until released.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "models/ModelsPage.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"

namespace TavikDesktop::support {

// Answers that wait until the test releases them, oldest first.
template <class T>
class HeldAnswers {
public:
    TavikServices::Async<T> wait() {
        // The registrar is a named local, so it lives in the coroutine's frame for as long as the
        // wait is suspended. It holds `this`, so the queue must outlive its waiters.
        auto registrar = [this](TavikServices::Continuation<T> continuation) { waiting_.push_back(continuation); };
        co_return co_await TavikServices::suspendWith<T>(registrar);
    }
    std::size_t count() const { return waiting_.size(); }
    // Something must be waiting, because front() of an empty vector is undefined; count() tells
    // whether that is so.
    void release(T value) {
        auto next = waiting_.front();
        // The entry is copied and removed before it is resumed. The resumed code may wait again
        // and append to the vector, and it must then find a queue without the entry just answered.
        waiting_.erase(waiting_.begin());
        next.resume(std::move(value));
    }

private:
    std::vector<TavikServices::Continuation<T>> waiting_;
};

// A job record with the fields a test names, the rest as a new job has them.
inline HubJob makeJob(std::string id, HubJob::Phase phase, std::int64_t completed = 0, std::int64_t total = 0,
                      std::int64_t attempt = 0, std::optional<tavik::platform::Instant> retryAt = std::nullopt,
                      std::optional<std::string> detail = std::nullopt) {
    HubJob job = HubJob::queuedFor(std::move(id));
    job.phase = phase;
    job.completed = completed;
    job.total = total;
    job.attempt = attempt;
    job.retryAt = retryAt;
    job.detail = std::move(detail);
    return job;
}

// Tests may edit `current` directly, which tells nobody, or go through publish(), which also calls
// the observer. Of the recorded calls only enqueue() changes the state; pause, resume, removal and
// refresh leave the jobs as they are, so a test has to publish their effect itself.
class FakeModelsHub final : public ModelsPageHub {
public:
    ModelHubState current;
    std::vector<std::string> calls;

    ModelHubState state() const override { return current; }
    // One observer is kept; a second call replaces the first.
    void setObserver(std::function<void()> changed) override { observer_ = std::move(changed); }
    void publish(ModelHubState state) {
        current = std::move(state);
        // No observer may be set yet, and calling an empty std::function throws.
        if (observer_) observer_();
    }
    // Adds a job even when one with the same name is already listed. `reinstall` shows up only in
    // the recorded text.
    void enqueue(const TavikServices::LocalModel& model, bool reinstall) override {
        calls.push_back("enqueue " + model.name() + (reinstall ? " reinstall" : ""));
        current.jobs.push_back(HubJob::queuedFor(model.name()));
        if (observer_) observer_();
    }
    void pause(const std::string& id) override { calls.push_back("pause " + id); }
    void resume(const std::string& id) override { calls.push_back("resume " + id); }
    // The id is taken by value, so the coroutine's frame owns it and does not depend on the
    // caller's string.
    TavikServices::Async<void> removeJob(std::string id, bool discardFiles) override {
        calls.push_back("remove " + id + (discardFiles ? " discard" : " keep"));
        co_return;
    }
    // Keeps an absent path apart from an empty one: nullopt is recorded as `refresh none`, an
    // empty path as `refresh ""`.
    TavikServices::Async<void> refresh(std::optional<std::filesystem::path> externalCache) override {
        calls.push_back("refresh " + (externalCache ? "\"" + externalCache->string() + "\"" : std::string("none")));
        co_return;
    }

private:
    std::function<void()> observer_;
};

// The values one drawing of the page reads, for the section functions.
struct PageDrawing {
    ModelsPageState state;
    ModelHubState hub;
    AppPreferences settings = AppPreferences::defaults("/external");
    AppPreferences modelPreferences = AppPreferences::defaults("/external");
    DesktopLocalization text = DesktopLocalization::keys();

    // The last value is a default Instant and not a clock reading, so a drawing does not depend on
    // when the test runs.
    ModelsPageContext context() const { return {state, hub, settings, modelPreferences, text, tavik::platform::Instant{}}; }
};

// The page over a manual main loop, a virtual wall clock, the fake hub and scripted language services.
struct ModelsPageFixture {
    std::shared_ptr<tavik::platform::ManualMainLoop> loop = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::VirtualClock> wall =
        std::make_shared<tavik::platform::VirtualClock>(tavik::platform::Instant::fromSeconds(1000));
    std::shared_ptr<FakeModelsHub> hub = std::make_shared<FakeModelsHub>();
    // The page gets this through a binding, so an edit here is what its next read returns;
    // settingsChanged() is still needed to make the page act on it.
    AppPreferences settings = AppPreferences::defaults("/models/external");
    AppPreferences modelPreferences = AppPreferences::defaults("/models/external");
    std::vector<std::string> events;

    std::vector<std::string> speechLocales{"en-US", "fr-FR"};
    // A locale without an entry is answered as unsupported, for instance fr-FR, which is offered
    // in the list above but has no status here.
    std::map<std::string, tavik::platform::speech::AssetStatus> speechStatus{
        {"en-US", tavik::platform::speech::AssetStatus::installed}, {"zh-CN", tavik::platform::speech::AssetStatus::supported}};
    std::vector<std::string> translationLocales{"en", "zh"};
    // Looked up by the source alone; the target appears only in the recorded event.
    std::map<std::string, TavikServices::PairAvailability> pairStatus{{"en-US", TavikServices::PairAvailability::supported},
                                                                     {"fr-FR", TavikServices::PairAvailability::unsupported}};
    // Holds the speech status answers only; pair availability is always answered from its table.
    bool holdStatuses = false;
    HeldAnswers<tavik::platform::speech::AssetStatus> heldStatuses;
    // Runs at the end of a preparation, after any hold has been released. A test can put in a
    // function that throws to make the preparation fail. pairPreparation does the same for pairs.
    std::function<void()> speechPreparation = [] {};
    // The number is only a signal to go on; the preparation ignores its value.
    HeldAnswers<int> heldSpeech;
    bool holdSpeech = false;
    std::function<void()> pairPreparation = [] {};
    HeldAnswers<int> heldPairs;
    bool holdPairs = false;
    // What the page gave the last preparations to tell a refused cancel.
    CancelRefused speechRefused;
    CancelRefused pairRefused;

    // Declared after the loop, the hub and the queues. Members are destroyed in reverse order, so
    // the fixture gives up its page before the things the page's callbacks use.
    std::shared_ptr<ModelsPage> page;
    int redraws = 0;

    // `text`: the page's localisation, the keys themselves unless a test reads the real texts.
    explicit ModelsPageFixture(DesktopLocalization text = DesktopLocalization::keys()) {
        // /dev/null is not a directory, so making a folder below it fails without touching the
        // disk.
        hub->current.root = "/dev/null/models"; // never created
        settings.configuration.candidates = {"en-US", "zh-CN"};
        settings.configuration.target = "zh-CN";
        ModelsPage::Options options;
        options.main = loop;
        options.wall = wall;
        options.hub = hub;
        options.bindings.settings = [this] { return settings; };
        // Stores the change and records it, but does not call settingsChanged() on the page.
        options.bindings.setSettings = [this](const AppPreferences& changed) {
            settings = changed;
            events.push_back("settings");
        };
        options.bindings.modelPreferences = [this] { return modelPreferences; };
        options.bindings.openRecognition = [this] { events.push_back("open recognition"); };
        options.services = services();
        options.text = std::move(text);
        options.repositoryWebBase = "https://models.example/";
        page = ModelsPage::make(std::move(options));
        // Set after the page is made, so redraws count from a finished page.
        page->setObserver([this] { ++redraws; });
    }

    // Most of these callbacks are coroutines. Their parameters are copied into the coroutine's
    // frame, but the captured `this` stays in the lambda object, so the services must outlive
    // every call that is still suspended.
    ModelsPageServices services() {
        ModelsPageServices out;
        out.speechLocales = [this]() -> TavikServices::Async<std::vector<std::string>> { co_return speechLocales; };
        out.speechStatus = [this](std::string locale) -> TavikServices::Async<tavik::platform::speech::AssetStatus> {
            // Recorded before the hold, so a test sees the question while its answer is still
            // waiting.
            events.push_back("speech status " + locale);
            // A released value is the answer itself; the table is not read in that case.
            if (holdStatuses) co_return co_await heldStatuses.wait();
            auto it = speechStatus.find(locale);
            co_return it == speechStatus.end() ? tavik::platform::speech::AssetStatus::unsupported : it->second;
        };
        out.prepareSpeech = [this](std::vector<std::string> locales, CancelRefused refused) -> TavikServices::Async<void> {
            // Kept so that a test can call it later, as a preparation would when it refuses a
            // cancel.
            speechRefused = refused;
            std::string joined;
            for (const auto& locale : locales) joined += " " + locale;
            events.push_back("prepare speech" + joined);
            if (holdSpeech) co_await heldSpeech.wait();
            speechPreparation();
        };
        out.translationLocales = [this]() -> TavikServices::Async<std::vector<std::string>> { co_return translationLocales; };
        out.translationAvailability = [this](std::string source,
                                             std::string target) -> TavikServices::Async<TavikServices::PairAvailability> {
            events.push_back("pair status " + source + "/" + target);
            auto it = pairStatus.find(source);
            co_return it == pairStatus.end() ? TavikServices::PairAvailability::unsupported : it->second;
        };
        out.preparePair = [this](std::string source, std::string target, CancelRefused refused) -> TavikServices::Async<void> {
            pairRefused = refused;
            events.push_back("prepare pair " + source + "/" + target);
            if (holdPairs) co_await heldPairs.wait();
            pairPreparation();
        };
        out.deleteModel = [this](TavikServices::LocalModel model) -> TavikServices::Async<void> {
            events.push_back("delete " + model.name());
            throw std::system_error(std::make_error_code(std::errc::permission_denied));
            // Not reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the call itself instead of arriving through the Async that the page awaits.
            co_return;
        };
        out.openFolder = [this](const std::filesystem::path& folder) { events.push_back("open " + folder.string()); };
        out.revealFolder = [this](const std::filesystem::path& folder) { events.push_back("reveal " + folder.string()); };
        return out;
    }

    void run() { loop->runUntilIdle(); }
    // A model of the catalog by name.
    static TavikServices::LocalModel model(const std::string& name) { return TavikServices::LocalModel::named(name); }
};

} // namespace TavikDesktop::support

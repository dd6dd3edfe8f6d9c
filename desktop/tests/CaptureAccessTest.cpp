/*
 * Drives CaptureAccess through its microphone prompt and its system audio check with fake
 * operations, so no real device or permission dialog is involved. The Fixture holds the answers
 * the fakes give and counts prompts and change notices; a test sets the answers, calls make and
 * runs an operation on the manual loop through support::outcome. That helper yields "done", the
 * error's code, or "running" when the operation is still waiting. The tests then read the state
 * CaptureAccess has kept, which also decides the issue reported for a configuration.
 */
#include <gtest/gtest.h>

#include "access/CaptureAccess.hpp"
#include "DesktopTestSupport.hpp"

using namespace TavikDesktop;
using namespace TavikServices;
using Kind = CaptureAccess::SystemState::Kind;
using Auth = MicrophoneAuthorization;

namespace {

// A capture source that delivers no blocks; its one use is to start cleanly or fail with a chosen
// error.
class FakeCapture final : public CaptureSource {
public:
    explicit FakeCapture(std::optional<ServiceError> startError) : startError_(std::move(startError)) {}
    const Mailbox<PCMBlock>& blocks() const noexcept override { return blocks_; }
    Async<void> start() override {
        // Thrown inside the coroutine, so the error reaches whoever awaits start.
        if (startError_) throw *startError_;
        co_return;
    }
    Async<void> stop() override { co_return; }

private:
    Mailbox<PCMBlock> blocks_{1};
    std::optional<ServiceError> startError_;
};

struct Fixture {
    Auth status = Auth::authorized;
    // The status read once a prompt has been shown; status applies until then.
    Auth afterPrompt = Auth::denied;
    bool grant = false;
    int prompts = 0;
    int changes = 0;
    std::optional<ServiceError> captureError;
    tavik::platform::ManualMainLoop loop;
    std::shared_ptr<CaptureAccess> access;

    std::shared_ptr<CaptureAccess> make() {
        // The operations hold a pointer to the fixture and read its fields when called, so the
        // fixture must outlive the access and may not be moved. Answers may still be changed after
        // make.
        access = CaptureAccess::make(CaptureAccess::Operations{
            [this] { return prompts > 0 ? afterPrompt : status; },
            [this]() -> Async<bool> {
                ++prompts;
                co_return grant;
            },
            [this](std::optional<std::string>) { return std::make_shared<FakeCapture>(captureError); }});
        // Attached after construction, so the count covers what the operations report from here
        // on.
        access->didChange = [this] { ++changes; };
        return access;
    }
};

TEST(CaptureAccess, MicrophoneAccessOutcomes) {
    struct Case {
        Auth status;
        bool grant;
        std::string outcome;
        std::optional<std::string> reason;
        int prompts;
        int changes;
    };
    // A prompt costs 3 notices, a plain check 1. In the granted row the status would read denied
    // after the prompt, yet the outcome is "done": the prompt's own answer decides. A restricted
    // microphone shares the code of a denied one and differs only in its reason.
    const std::vector<Case> cases = {
        {Auth::authorized, false, "done", std::nullopt, 0, 1},
        {Auth::notDetermined, true, "done", std::nullopt, 1, 3},
        {Auth::notDetermined, false, "microphone_permission", "microphone_permission", 1, 3},
        {Auth::restricted, false, "microphone_permission", "microphone_restricted", 0, 1},
        {Auth::denied, false, "microphone_permission", "microphone_permission", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        Fixture f;
        f.status = c.status;
        f.grant = c.grant;
        auto access = f.make();
        std::optional<std::string> reason;
        // Notes the reason and throws again, because outcome reports just the code. The lambda
        // stays in a variable since its coroutine reaches the captures through it.
        auto operation = [&]() -> Async<void> {
            try {
                co_await access->ensureMicrophoneAccess();
            } catch (const ServiceError& error) {
                reason = error.reason();
                throw;
            }
        };
        EXPECT_EQ(support::outcome(f.loop, operation()), c.outcome);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(f.prompts, c.prompts);
        EXPECT_EQ(f.changes, c.changes);
        // The flag must be cleared on failure as well as on success.
        EXPECT_FALSE(access->requestingMicrophone());
    }
}

TEST(CaptureAccess, SystemCheckRecordsOnlySystemAudioFailures) {
    struct Case {
        std::optional<ServiceError> error;
        Kind after;
    };
    // A lifecycle error says nothing about system audio, so the verdict stays unverified; the
    // other two errors are recorded as failures.
    const std::vector<Case> cases = {
        {std::nullopt, Kind::verified},
        {ServiceError("capture_lifecycle", "twice"), Kind::unverified},
        {ServiceError("system_audio_permission", "denied"), Kind::failed},
        {ServiceError("capture_application", "gone"), Kind::failed},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.captureError = c.error;
        auto access = f.make();
        // The caller gets the error's code in every row, including the one that leaves no verdict.
        EXPECT_EQ(support::outcome(f.loop, access->checkSystemAudio(std::string("org.example.player"))),
                  c.error ? c.error->code() : "done");
        EXPECT_EQ(access->system().kind, c.after);
        EXPECT_EQ(access->testedApplication(), "org.example.player");
    }
}

TEST(CaptureAccess, IssuesForAConfiguration) {
    Fixture f;
    f.captureError = ServiceError("system_audio_unavailable", "no tap");
    f.status = Auth::denied;
    auto access = f.make();
    // Run for its effect: it leaves a failed verdict tied to this application, which the issues
    // below are drawn from.
    support::outcome(f.loop, access->checkSystemAudio(std::string("org.example.player")));
    TavikSession::SessionConfiguration both;
    both.source = TavikServices::CaptureSourceKind::both;
    both.applicationExecutable = "org.example.player";
    EXPECT_EQ(access->issue(both)->reason, "microphone_permission"); // the microphone wins
    TavikSession::SessionConfiguration system = both;
    // Without the microphone in the source its denied status no longer counts, and the system
    // audio verdict comes through.
    system.source = TavikServices::CaptureSourceKind::system;
    EXPECT_EQ(access->issue(system)->reason, "system_audio_unavailable");
    system.applicationExecutable = "org.example.other";
    EXPECT_FALSE(access->issue(system)); // the verdict belongs to the tested application
}

TEST(CaptureAccess, BusyWhilePrompting) {
    Fixture f;
    f.status = Auth::notDetermined;
    auto access = f.make();
    // A prompt that never answers keeps the access busy.
    auto gate = std::make_shared<Mailbox<bool>>(1);
    access = CaptureAccess::make(CaptureAccess::Operations{
        [] { return Auth::notDetermined; }, [gate]() -> Async<bool> { co_return (co_await gate->next()).value_or(false); },
        [](std::optional<std::string>) { return std::make_shared<FakeCapture>(std::nullopt); }});
    // The loop has run dry while the operation still waits on the gate.
    EXPECT_EQ(support::outcome(f.loop, access->ensureMicrophoneAccess()), "running");
    EXPECT_TRUE(access->isChecking());
    EXPECT_EQ(support::outcome(f.loop, access->checkSystemAudio(std::nullopt)), "access_busy");
    // The refused check must not touch the verdict.
    EXPECT_EQ(access->system().kind, Kind::unverified);
    // The answer lets the waiting operation finish on the next run of the loop, which ends the
    // busy state.
    gate->offer(true);
    f.loop.runUntilIdle();
    EXPECT_FALSE(access->isChecking());
}

} // namespace

// The PackageKit port against the scripted package service on a bus of the test's own.

#include "packages/PackageService.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock/Clock.h"
#include "test_support/MessageBus.hpp"
#include "test_support/TestPackageService.hpp"

using namespace tavik::platform;
using tavik::test_support::MessageBus;
using tavik::test_support::TestPackageService;
using Outcome = PackageService::Outcome;

namespace {

// One installation's end, as its thread reports it.
struct Ending {
    std::promise<PackageService::Result> promise;
    std::future<PackageService::Result> future = promise.get_future();
    PackageService::Done done() {
        return [this](PackageService::Result result) { promise.set_value(std::move(result)); };
    }
    std::optional<PackageService::Result> wait() {
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
};

// An installation of apertium-eng-cat through the port, asked of the scripted service on a bus of
// its own.
struct Installing {
    MessageBus bus;
    TestPackageService service;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    Ending ending; // outlives the port, which may still end the installation as it goes
    std::shared_ptr<PackageService> packages = PackageService::packageKit(bus.address, clock);
    std::shared_ptr<PackageService::Installation> installation;

    explicit Installing(const std::vector<std::string>& options) : service(bus.address, options) {
        EXPECT_TRUE(service.started()) << service.failure();
        installation = packages->install("apertium-eng-cat", ending.done());
    }
};

// The port has had the answer to every call it made so far: no answer's deadline is left on the
// clock. The service saw a call before the port saw its answer, so a test that moves the clock
// past an answer's deadline waits for this first.
bool answered(const VirtualClock& clock) {
    const auto firstAnswerDeadline = Instant{} + PackageService::answerDeadline;
    for (int i = 0; i < 4000; ++i) {
        const auto next = clock.nextDeadline();
        if (!next || *next > firstAnswerDeadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

const std::vector<std::string> holding = {"--package", "apertium-eng-cat", "--install", "hold"};
const std::string resolve = "Resolve /1 newest apertium-eng-cat";
const std::string install = "InstallPackages /2 only-trusted apertium-eng-cat;1.0;all;test";

std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// Each way PackageKit can end an installation is an outcome of its own, so that a person can be
// told which it was; what PackageKit said goes with it for the log.
TEST(PackageKitService, EachWayAnInstallationEndsIsItsOwnOutcome) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string outcome;
        std::string detail;               // a part of what the outcome says; empty: nothing asked
        std::vector<std::string> calls;   // empty: not compared
        std::string reason = {};          // a failure's short name
    };
    const std::vector<Case> cases = {
        {"approved",
         {"--package", "apertium-eng-cat", "--install", "approve"},
         "installed",
         "",
         {"CreateTransaction /1", "SetHints /1 interactive=true", resolve, "CreateTransaction /2",
          "SetHints /2 interactive=true", install}},
        {"another package offered after it",
         {"--package", "apertium-eng-cat", "--resolve-as", "evil-package;6.6;all;debian"},
         "installed",
         "",
         {"CreateTransaction /1", "SetHints /1 interactive=true", resolve, "CreateTransaction /2",
          "SetHints /2 interactive=true", install}},
        {"several versions offered: the newest is installed",
         {"--package", "apertium-eng-cat", "--resolve-as", "apertium-eng-cat;1.0-2~deb12;all;test"},
         "installed",
         "",
         {"CreateTransaction /1", "SetHints /1 interactive=true", resolve, "CreateTransaction /2",
          "SetHints /2 interactive=true", "InstallPackages /2 only-trusted apertium-eng-cat;1.0-2~deb12;all;test"}},
        {"already installed: nothing to install",
         {"--installed", "apertium-eng-cat"},
         "installed",
         "already installed",
         {"CreateTransaction /1", "SetHints /1 interactive=true", resolve}},
        {"the user declines", {"--package", "apertium-eng-cat", "--install", "refuse"}, "declined", "not-authorized", {}},
        {"no such package", {"--package", "apertium-eng-spa"}, "not-found", "apertium-eng-cat",
         {"CreateTransaction /1", "SetHints /1 interactive=true", resolve}},
        {"only another package offered", {"--resolve-as", "evil-package;6.6;all;debian", "--install", "approve"}, "not-found",
         "no package named apertium-eng-cat", {"CreateTransaction /1", "SetHints /1 interactive=true", resolve}},
        {"Resolve says the package is not found", {"--package", "apertium-eng-cat", "--resolve-error", "package-not-found"},
         "not-found", "package-not-found", {}},
        {"Resolve fails", {"--package", "apertium-eng-cat", "--resolve-error", "no-cache"}, "failed", "no-cache",
         {"CreateTransaction /1", "SetHints /1 interactive=true", resolve}, "no-cache"},
        {"CreateTransaction answers an error", {"--package", "apertium-eng-cat", "--fail", "CreateTransaction"}, "failed",
         "org.freedesktop.PackageKit.Transaction.InvalidState: the scripted service fails this call",
         {"CreateTransaction (failed)"}, "InvalidState"},
        {"the package fails to configure after the user approved",
         {"--package", "apertium-eng-cat", "--install", "configure-failure"},
         "failed",
         "package-failed-to-configure: Error while installing package",
         {},
         "package-failed-to-configure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installing installing(c.options);
        auto result = installing.ending.wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(describe(result->outcome), c.outcome) << result->detail;
        if (!c.calls.empty()) {
            EXPECT_EQ(installing.service.calls(), c.calls);
        }
        EXPECT_NE(result->detail.find(c.detail), std::string::npos) << result->detail;
        EXPECT_EQ(result->reason, c.reason);
    }
}

TEST(PackageVersions, DebiansOrderDecidesWhichIsNewest) {
    struct Case {
        const char* older;
        const char* newer;
    };
    const Case cases[] = {{"1.0", "1.0-1"},       {"1.0~rc1", "1.0"},     {"1.0-2~deb12", "1.0-2"}, {"1.9", "1.10"},
                          {"1.0", "1.0a"},        {"1.0a", "1.0+b1"},     {"10.0", "1:2.0"},        {"0.9.9-3", "0.10.0-1"},
                          {"2.0-1", "2.0-1.1"},   {"1.0~~", "1.0~"}};
    for (const auto& c : cases) {
        EXPECT_LT(compareVersions(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(compareVersions(c.newer, c.older), 0) << c.newer << " > " << c.older;
    }
    EXPECT_EQ(compareVersions("1.0-1", "1.0-1"), 0);
    EXPECT_EQ(compareVersions("0:1.01", "1.1"), 0);
}

TEST(PackageKitService, WithoutAServiceOnTheBusOrWithoutABusItIsUnavailable) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    MessageBus bus;
    for (const std::string& address : {bus.address, std::string("unix:path=/nonexistent/tavik-bus")}) {
        SCOPED_TRACE(address);
        auto packages = PackageService::packageKit(address);
        Ending ending;
        packages->install("apertium-eng-cat", ending.done());
        auto result = ending.wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, Outcome::unavailable) << result->detail;
    }
}

TEST(PackageKitService, CancellingBeforeTheInstallStartsEndsItCancelled) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    Installing installing(holding);
    installing.installation->cancel();
    auto result = installing.ending.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Outcome::cancelled) << result->detail;
    installing.installation->cancel(); // after the end: nothing more
    EXPECT_FALSE(installing.service.received("InstallPackages"));
}

// A cancel is a request to PackageKit: the installation ends as the transaction ends, which may
// be installed after all, and one PackageKit refuses goes on. A transaction that does not end
// once cancelled leaves its outcome unknown.
TEST(PackageKitService, ACancelledInstallationEndsAsItsTransactionEnds) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* name;
        std::string cancel; // the service's answer to Cancel
        int then;           // then the held install is answered: SIGUSR2 approves, SIGUSR1 refuses; 0: not
        std::chrono::seconds wait; // on the port's clock after the cancel
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"accepted", "accept", 0, std::chrono::seconds(0), "cancelled"},
        {"accepted, and installed all the same", "then-install", 0, std::chrono::seconds(0), "installed"},
        {"refused, and then approved", "refuse", SIGUSR2, std::chrono::seconds(0), "installed"},
        {"refused, and then declined", "refuse", SIGUSR1, std::chrono::seconds(0), "declined"},
        {"accepted, and the transaction never ends", "silent", 0, PackageService::cancelDeadline, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installing installing(with(holding, {"--cancel", c.cancel}));
        ASSERT_TRUE(installing.service.waitForCall("InstallPackages /2"));
        std::promise<std::string> refusal;
        installing.installation->cancel([&](const std::string& why) { refusal.set_value(why); });
        ASSERT_TRUE(installing.service.waitForCall("Cancel /2"));
        if (c.wait.count()) {
            ASSERT_TRUE(answered(*installing.clock));
        }
        if (c.cancel == "refuse") {
            // Told before the installation ends, which goes on.
            auto told = refusal.get_future();
            ASSERT_EQ(told.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_NE(told.get().find("CannotCancel"), std::string::npos);
            EXPECT_EQ(installing.ending.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        }
        if (c.then) installing.service.signal(c.then);
        if (c.wait.count()) {
            installing.clock->advance(c.wait - std::chrono::seconds(1));
            EXPECT_EQ(installing.ending.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
            installing.clock->advance(std::chrono::seconds(1));
        }
        auto result = installing.ending.wait();
        ASSERT_TRUE(result) << "never ended";
        EXPECT_EQ(describe(result->outcome), c.outcome) << result->detail;
    }
}

TEST(PackageKitService, AServiceThatAnswersLaterOrLeavesEndsTheInstallation) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* name;
        int signal; // 0: the service leaves the bus
        std::string outcome;
    };
    const Case cases[] = {{"approved later", SIGUSR2, "installed"},
                          {"declined later", SIGUSR1, "declined"},
                          {"the service stops", 0, "stopped"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installing installing(holding);
        ASSERT_TRUE(installing.service.waitForCall("InstallPackages /2"));
        if (c.signal) installing.service.signal(c.signal);
        else installing.service.stop();
        auto result = installing.ending.wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(describe(result->outcome), c.outcome) << result->detail;
    }
}

// A service that answers out of turn is not trusted: what it did not install is never reported
// installed, and a transaction it leaves without a proper end ends all the same.
TEST(PackageKitService, AMisbehavingServiceEndsTheInstallationUninstalled) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string outcome;
        std::string detail; // a part of what the outcome says
        bool installs;      // InstallPackages was asked for
    };
    const std::vector<Case> cases = {
        {"an error, then Finished(success)",
         {"--package", "apertium-eng-cat", "--install", "error-then-success"},
         "failed",
         "package-failed-to-configure: dpkg returned an error code",
         true},
        {"Destroy without Finished", {"--package", "apertium-eng-cat", "--install", "destroy"}, "stopped", "without finishing",
         true},
        {"a Finished of the wrong signature",
         {"--package", "apertium-eng-cat", "--install", "malformed-finished"},
         "failed",
         "(s)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installing installing(c.options);
        auto result = installing.ending.wait();
        ASSERT_TRUE(result) << "never ended";
        EXPECT_EQ(describe(result->outcome), c.outcome) << result->detail;
        EXPECT_NE(result->detail.find(c.detail), std::string::npos) << result->detail;
        EXPECT_EQ(installing.service.received("InstallPackages"), c.installs);
    }
}

// A call the service never answers ends the installation once its answer is overdue on the port's
// clock: the service did not answer in time.
TEST(PackageKitService, AServiceThatDoesNotAnswerACallHasStopped) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    for (const std::string method : {"CreateTransaction", "Resolve"}) {
        SCOPED_TRACE(method);
        Installing installing(with(holding, {"--silent", method}));
        ASSERT_TRUE(installing.service.waitForCall(method));
        installing.clock->advance(PackageService::answerDeadline - std::chrono::seconds(1));
        EXPECT_EQ(installing.ending.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        installing.clock->advance(std::chrono::seconds(1));
        auto result = installing.ending.wait();
        ASSERT_TRUE(result) << "never ended";
        EXPECT_EQ(describe(result->outcome), std::string("stopped")) << result->detail;
        EXPECT_NE(result->detail.find("did not answer " + method), std::string::npos) << result->detail;
    }
}

// The deadline counts on the port's clock from the install's start: a transaction nobody decides
// is cancelled at the service once it passes.
TEST(PackageKitService, AnInstallationNotEndedByItsDeadlineIsCancelledAndHasStopped) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    Installing installing(holding);
    ASSERT_TRUE(installing.service.waitForCall("InstallPackages /2"));
    ASSERT_TRUE(answered(*installing.clock));
    installing.clock->advance(PackageService::deadline - std::chrono::seconds(1));
    EXPECT_EQ(installing.ending.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    installing.clock->advance(std::chrono::seconds(1));
    auto result = installing.ending.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(describe(result->outcome), std::string("stopped"));
    EXPECT_EQ(result->detail, "the package service did not end the installation within 900 s");
    EXPECT_TRUE(installing.service.waitForCall("Cancel /2"));
}

TEST(PackageKitService, DestroyedWhileInstallingItEndsTheInstallationAsCancelled) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    Installing installing(holding);
    ASSERT_TRUE(installing.service.waitForCall("InstallPackages /2"));
    installing.packages.reset();
    auto result = installing.ending.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Outcome::cancelled);
}

} // namespace

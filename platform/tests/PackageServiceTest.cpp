// The PackageKit port against the scripted package service on a bus of the test's own.

#include "packages/PackageService.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <optional>
#include <string>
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

const std::vector<std::string> holding = {"--package", "apertium-eng-cat", "--install", "hold"};
const std::string resolve = "Resolve /1 ~installed;newest apertium-eng-cat";
const std::string install = "InstallPackages /2 only-trusted apertium-eng-cat;1.0;all;test";

TEST(PackageKitService, InstallsAfterResolvingTheNameEachTransactionAskingForTheUser) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        Outcome outcome;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"approved",
         {"--package", "apertium-eng-cat", "--install", "approve"},
         Outcome::installed,
         {"CreateTransaction /1", "SetHints /1 interactive=true", resolve, "CreateTransaction /2",
          "SetHints /2 interactive=true", install}},
        {"another package offered after it",
         {"--package", "apertium-eng-cat", "--resolve-as", "evil-package;6.6;all;debian"},
         Outcome::installed,
         {"CreateTransaction /1", "SetHints /1 interactive=true", resolve, "CreateTransaction /2",
          "SetHints /2 interactive=true", install}},
        {"the user declines", {"--package", "apertium-eng-cat", "--install", "refuse"}, Outcome::refused, {}},
        {"no such package", {"--package", "apertium-eng-spa"}, Outcome::refused,
         {"CreateTransaction /1", "SetHints /1 interactive=true", resolve}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installing installing(c.options);
        auto result = installing.ending.wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(describe(result->outcome), std::string(describe(c.outcome))) << result->detail;
        if (!c.calls.empty()) {
            EXPECT_EQ(installing.service.calls(), c.calls);
        }
        if (c.outcome == Outcome::refused) {
            EXPECT_FALSE(result->detail.empty());
        }
    }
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

TEST(PackageKitService, CancellingEndsTheInstallationAndCancelsTheTransaction) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* name;
        bool waitForTheInstall; // else cancelled at once, before any transaction runs
    };
    for (const auto& c : {Case{"while the user is asked", true}, Case{"at once", false}}) {
        SCOPED_TRACE(c.name);
        Installing installing(holding);
        if (c.waitForTheInstall) {
            ASSERT_TRUE(installing.service.waitForCall("InstallPackages /2"));
        }
        installing.installation->cancel();
        auto result = installing.ending.wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, Outcome::cancelled) << result->detail;
        installing.installation->cancel(); // after the end: nothing more
        if (c.waitForTheInstall) {
            EXPECT_TRUE(installing.service.received("Cancel /2"));
        } else {
            EXPECT_FALSE(installing.service.received("InstallPackages"));
        }
    }
}

TEST(PackageKitService, AServiceThatAnswersLaterOrLeavesEndsTheInstallation) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* name;
        int signal; // 0: the service leaves the bus
        Outcome outcome;
    };
    const Case cases[] = {{"approved later", SIGUSR2, Outcome::installed},
                          {"declined later", SIGUSR1, Outcome::refused},
                          {"the service stops", 0, Outcome::refused}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installing installing(holding);
        ASSERT_TRUE(installing.service.waitForCall("InstallPackages /2"));
        if (c.signal) installing.service.signal(c.signal);
        else installing.service.stop();
        auto result = installing.ending.wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, c.outcome) << result->detail;
    }
}

// A service that answers out of turn is not trusted: what it did not install is never reported
// installed, and a transaction it leaves without a proper end ends all the same.
TEST(PackageKitService, AMisbehavingServiceEndsTheInstallationRefused) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string detail; // a part of what the refusal says
        bool installs;      // InstallPackages was asked for
    };
    const std::vector<Case> cases = {
        {"Resolve answers another package",
         {"--resolve-as", "evil-package;6.6;all;debian", "--install", "approve"},
         "no package named apertium-eng-cat",
         false},
        {"an error, then Finished(success)",
         {"--package", "apertium-eng-cat", "--install", "error-then-success"},
         "package-failed-to-configure: dpkg returned an error code",
         true},
        {"Destroy without Finished", {"--package", "apertium-eng-cat", "--install", "destroy"}, "without finishing", true},
        {"a Finished of the wrong signature",
         {"--package", "apertium-eng-cat", "--install", "malformed-finished"},
         "(s)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installing installing(c.options);
        auto result = installing.ending.wait();
        ASSERT_TRUE(result) << "never ended";
        EXPECT_EQ(describe(result->outcome), std::string("refused")) << result->detail;
        EXPECT_NE(result->detail.find(c.detail), std::string::npos) << result->detail;
        EXPECT_EQ(installing.service.received("InstallPackages"), c.installs);
    }
}

// The deadline counts on the port's clock from the install's start: a transaction nobody decides
// is cancelled at the service once it passes.
TEST(PackageKitService, AnInstallationNotEndedByItsDeadlineIsCancelledAndRefused) {
    if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    Installing installing(holding);
    ASSERT_TRUE(installing.service.waitForCall("InstallPackages /2"));
    installing.clock->advance(PackageService::deadline - std::chrono::seconds(1));
    EXPECT_EQ(installing.ending.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    installing.clock->advance(std::chrono::seconds(1));
    auto result = installing.ending.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Outcome::refused);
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

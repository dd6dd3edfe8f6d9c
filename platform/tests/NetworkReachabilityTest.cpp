/*
 * Checks how reachability follows from NetworkManager's state and the default route. The bus tests
 * start a private message bus, put a fake NetworkManager on it and point a monitor at the same
 * address, so a state travels from the fake over the bus to the monitor and on to the listener in
 * Answers. The tests compare the whole list of answers heard so far, which grows by one with each
 * change. The fake has to be on the bus before the monitor starts, and the monitor is cancelled
 * while its Answers still exists.
 */
#include "network/NetworkReachability.h"
#include "test_support/MessageBus.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <optional>
#include <cstdio>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tavik::platform;

extern char** environ;

namespace {

using PrivateBus = tavik::test_support::MessageBus;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.NetworkManager">
    <property name="State" type="u" access="read"/>
    <signal name="StateChanged"><arg name="state" type="u"/></signal>
  </interface>
</node>)";

// Marks a state the fake refuses to tell; getProperty compares against it and answers with an
// error.
constexpr guint32 kUntold = 0xffffffff;

// Owns NetworkManager's name on a bus and answers its "State", on a thread of its own.
class FakeNetworkManager {
public:
    // Returns once the thread has connected, registered the object and asked for the name, so a
    // monitor started afterwards finds the fake in place. The context and loop are made before the
    // thread because invoke and leave use them from the caller's thread.
    FakeNetworkManager(const std::string& address, guint32 state) : state_(state) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, &ready] {
            // GDBus delivers calls for an object to the context that was the thread's default at
            // registration. Without this push, property reads would go to the global context,
            // which loop_ does not run.
            g_main_context_push_thread_default(context_);
            auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
            connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable{nullptr, &FakeNetworkManager::getProperty, nullptr, {}};
            g_dbus_connection_register_object(connection_, "/org/freedesktop/NetworkManager", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            // The registration holds its own reference to the interface description, so the node
            // can go.
            g_dbus_node_info_unref(node);
            // The name is requested after the object is registered, so whoever sees the name
            // appear can already read State.
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.NetworkManager", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            if (reply) g_variant_unref(reply);
            ready.set_value();
            g_main_loop_run(loop_);
            // Closing the connection makes the bus release the name, which is how the monitor
            // learns that the fake has gone.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
            g_main_context_pop_thread_default(context_);
        });
        started.wait();
    }
    ~FakeNetworkManager() { leave(); }

    // Changes the state and announces it, as NetworkManager does, with StateChanged or PropertiesChanged.
    void setState(guint32 state, bool asProperty) {
        // The work runs on the thread that answers property reads, so state_ needs no lock. This
        // call returns before the signal is sent, and tests therefore wait for the answer.
        invoke([this, state, asProperty] {
            // Set before the signal goes out, so a monitor that reads State on hearing it gets the
            // new value.
            state_ = state;
            if (asProperty) {
                GVariantBuilder changed;
                g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&changed, "{sv}", "State", g_variant_new_uint32(state));
                // The null destination broadcasts the signal. Building the message uses up the
                // builder, and the null for "as" stands for an empty list of invalidated
                // properties.
                g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/NetworkManager",
                                              "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                              g_variant_new("(sa{sv}as)", "org.freedesktop.NetworkManager", &changed,
                                                            nullptr),
                                              nullptr);
            } else {
                g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/NetworkManager",
                                              "org.freedesktop.NetworkManager", "StateChanged",
                                              g_variant_new("(u)", state), nullptr);
            }
            g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        });
    }

    // Drops off the bus, as a stopped NetworkManager does.
    void leave() {
        // A test may call this before the destructor does; the second call must not release the
        // loop and context again.
        if (!thread_.joinable()) return;
        // Quitting goes through the queue because a direct quit before g_main_loop_run has begun
        // would be lost, and join would then wait for ever.
        invoke([this] { g_main_loop_quit(loop_); });
        thread_.join();
        // The thread uses the loop and context until it ends, so they are released after the join.
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

private:
    void invoke(std::function<void()> work) {
        // The work outlives this call, so it moves to the heap; the notify function deletes it
        // once the source is removed.
        auto* heap = new std::function<void()>(std::move(work));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // Removing the source makes the work run once.
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // GDBus needs a plain function, so the object comes back through the user data given at
    // registration. A null result must come with the error set.
    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer self) {
        // A state it cannot tell answers the read with an error.
        if (std::string(name) != "State" || static_cast<FakeNetworkManager*>(self)->state_ == kUntold) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "no state");
            return nullptr;
        }
        return g_variant_new_uint32(static_cast<FakeNetworkManager*>(self)->state_);
    }

    guint32 state_;
    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

// The answers a listener heard, waited for with a time limit.
class Answers {
public:
    // The listener keeps a pointer to this object, so the monitor must be cancelled before the
    // object goes.
    NetworkReachability::Listener listener() {
        return [this](bool reachable) {
            std::lock_guard lock(mutex_);
            heard_.push_back(reachable);
            changed_.notify_all();
        };
    }
    // Returns what was heard even when the time runs out, so a failed comparison shows the answers
    // that did come. Answers beyond the count are returned too and fail the comparison.
    std::vector<bool> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return heard_.size() >= count; });
        return heard_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> heard_;
};

// Keeps the test machine's own routes out of the result: with a default route, state 20 would
// count as reachable.
bool noDefaultRoute() { return false; }

} // namespace

TEST(NetworkReachability, NetworkManagerStatesWithoutAConnectionAreUnreachable) {
    const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
        {std::nullopt, true}, {0, true},   {10, false}, {20, false}, {30, false},
        {40, false},          {50, true},  {60, true},  {70, true},  {80, true},
    };
    // The states 10 to 40 say no; 0, a missing state and 50 upwards say yes. 999 merely labels the
    // missing state in a failure message.
    for (auto [state, reachable] : cases) EXPECT_EQ(networkManagerStateIsReachable(state), reachable) << state.value_or(999);
}

TEST(NetworkReachability, FollowsNetworkManagerOnTheBus) {
    PrivateBus bus;
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not available";
    FakeNetworkManager manager(bus.address, 20);
    Answers answers;
    auto monitor = NetworkReachability::networkManager(bus.address, noDefaultRoute);
    monitor->start(answers.listener());
    EXPECT_EQ(answers.waitFor(1), (std::vector<bool>{false}));
    // The two changes use different signals, StateChanged here and PropertiesChanged below, so the
    // monitor has to follow both.
    manager.setState(70, false);
    EXPECT_EQ(answers.waitFor(2), (std::vector<bool>{false, true}));
    manager.setState(30, true);
    EXPECT_EQ(answers.waitFor(3), (std::vector<bool>{false, true, false}));
    // NetworkManager stops: nothing says no any more.
    manager.leave();
    EXPECT_EQ(answers.waitFor(4), (std::vector<bool>{false, true, false, true}));
    monitor->cancel();
}

TEST(NetworkReachability, WithoutNetworkManagerOrWithoutABusTheNetworkIsUsable) {
    PrivateBus bus;
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not available";
    {
        SCOPED_TRACE("a state that cannot be read");
        FakeNetworkManager manager(bus.address, kUntold);
        Answers answers;
        auto monitor = NetworkReachability::networkManager(bus.address, noDefaultRoute);
        monitor->start(answers.listener());
        EXPECT_EQ(answers.waitFor(1), (std::vector<bool>{true}));
        monitor->cancel();
    }
    // The fake above left the bus at the end of its block, so the first address is a working bus
    // without NetworkManager and the second has no bus at all.
    for (std::string address : {bus.address, std::string("unix:path=/nonexistent/tavik-bus")}) {
        SCOPED_TRACE(address);
        Answers answers;
        auto monitor = NetworkReachability::networkManager(address, noDefaultRoute);
        monitor->start(answers.listener());
        EXPECT_EQ(answers.waitFor(1), (std::vector<bool>{true}));
        monitor->cancel();
    }
}

// NetworkManager that manages no interface says "disconnected" on a machine whose traffic goes
// through an interface configured elsewhere: a default route lets the transfer decide.
TEST(NetworkReachability, ADefaultRouteOverrulesNetworkManagerWithoutAConnection) {
    PrivateBus bus;
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not available";
    FakeNetworkManager manager(bus.address, 20);
    // Atomic because the monitor may ask for the route on another thread while the test changes
    // it.
    std::atomic<bool> route{true};
    Answers answers;
    auto monitor = NetworkReachability::networkManager(bus.address, [&] { return route.load(); });
    monitor->start(answers.listener());
    EXPECT_EQ(answers.waitFor(1), (std::vector<bool>{true}));
    // Changing the flag tells the monitor nothing; the state change that follows makes it ask
    // again, so the flag has to be set first.
    route = false;
    manager.setState(30, false);
    EXPECT_EQ(answers.waitFor(2), (std::vector<bool>{true, false}));
    route = true;
    // State 40 alone would still mean unreachable; the route turns the answer to true.
    manager.setState(40, true);
    EXPECT_EQ(answers.waitFor(3), (std::vector<bool>{true, false, true}));
    monitor->cancel();
}

// The kernel's answer agrees with its IPv4 table as /proc shows it, where that table has a default route.
TEST(NetworkReachability, TheKernelTableShowsItsDefaultRoute) {
    std::ifstream table("/proc/net/route");
    std::string iface, destination, gateway, flags, refs, use, metric, mask;
    // Skips the header row; the same call in the loop drops the columns after the mask.
    std::getline(table, iface);
    bool ipv4Default = false;
    while (table >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask) {
        ipv4Default = ipv4Default || (destination == "00000000" && mask == "00000000");
        std::getline(table, iface);
    }
    if (!ipv4Default) GTEST_SKIP() << "this machine has no IPv4 default route";
    EXPECT_TRUE(kernelHasDefaultRoute());
}

TEST(NetworkReachability, TheFakeTellsItsListenerOfChangesUntilCancelled) {
    FakeNetworkReachability fake(false);
    std::vector<bool> heard;
    fake.start([&](bool reachable) { heard.push_back(reachable); });
    // The state is already false, so start and this call give one false between them. The set
    // after cancel adds nothing.
    fake.set(false);
    fake.set(true);
    fake.cancel();
    fake.set(false);
    EXPECT_EQ(heard, (std::vector<bool>{false, true}));
}

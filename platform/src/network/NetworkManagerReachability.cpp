// Reachability from NetworkManager over D-Bus (GDBus). One thread runs a private GLib main context:
// the bus connection, the name watch, the "State" read, the change signals and the kernel's route
// changes all dispatch there, and so does the listener.

#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "network/NetworkReachability.h"

namespace tavik::platform {

namespace {

constexpr const char* kName = "org.freedesktop.NetworkManager";
constexpr const char* kPath = "/org/freedesktop/NetworkManager";
constexpr const char* kInterface = "org.freedesktop.NetworkManager";

// start() and cancel() run on the callers' threads and share the thread handle and the stop flag
// under mutex_. The answer's state belongs to the monitor thread and needs no lock. The callbacks
// hold a bare `this`, so the object may go only after cancel() has joined that thread, which the
// destructor sees to.
class NetworkManagerReachability final : public NetworkReachability {
public:
    NetworkManagerReachability(std::string busAddress, std::function<bool()> hasDefaultRoute)
        : address_(std::move(busAddress)), followRoutes_(!hasDefaultRoute),
          hasDefaultRoute_(hasDefaultRoute ? std::move(hasDefaultRoute) : kernelHasDefaultRoute) {}
    ~NetworkManagerReachability() override { cancel(); }

    void start(Listener listener) override {
        std::lock_guard lock(mutex_);
        // A second start does nothing, and neither does one after cancel(), since stopped_ is
        // never reset.
        if (thread_.joinable() || stopped_) return;
        listener_ = std::move(listener);
        // Made before the thread, so that cancel() can use all three as soon as there is a thread
        // to stop.
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        cancellable_ = g_cancellable_new();
        thread_ = std::thread([this] { run(); });
    }

    void cancel() override {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            if (!thread_.joinable()) return;
            // Taken out under the lock and joined outside it. A later cancel() then finds nothing
            // to join and returns, which makes the destructor's call harmless after an explicit
            // one.
            thread = std::move(thread_);
        }
        // Cuts short a connect() that still blocks or a "State" read still waiting, either of
        // which could hold up the join.
        g_cancellable_cancel(cancellable_);
        // Quitting from inside the loop: a quit before the loop runs would be lost.
        g_main_context_invoke(context_, &NetworkManagerReachability::quit, loop_);
        thread.join();
        // Only after the join, since run() uses these three until it returns.
        g_object_unref(cancellable_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

private:
    static gboolean quit(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    void run() {
        // GDBus delivers signals, name changes and replies to the context that is the thread's
        // default when they are asked for. Without this push they would go to the global context,
        // which this thread does not run.
        g_main_context_push_thread_default(context_);
        GDBusConnection* connection = connect();
        guint watch = 0, stateChanged = 0, propertiesChanged = 0;
        if (!connection) {
            // Without a bus the listener hears "reachable" once. The loop below still runs, so
            // that cancel() has something to quit.
            report(std::nullopt);
        } else {
            // Both signals are subscribed before the name watch, whose onAppeared reads the
            // current state: a change around that read then arrives as a signal instead of being
            // missed.
            stateChanged = g_dbus_connection_signal_subscribe(connection, kName, kInterface, "StateChanged", kPath,
                                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onStateChanged,
                                                              this, nullptr);
            propertiesChanged = g_dbus_connection_signal_subscribe(
                connection, kName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPath, kInterface,
                G_DBUS_SIGNAL_FLAGS_NONE, &onPropertiesChanged, this, nullptr);
            watch = g_bus_watch_name_on_connection(connection, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, &onAppeared,
                                                   &onVanished, this, nullptr);
        }
        GSource* routes = followRoutes_ ? watchRoutes() : nullptr;
        g_main_loop_run(loop_);
        if (routes) {
            // The source goes before its descriptor is closed, so the context never polls a closed
            // one.
            g_source_destroy(routes);
            g_source_unref(routes);
            ::close(routeSocket_);
        }
        if (connection) {
            g_bus_unwatch_name(watch);
            g_dbus_connection_signal_unsubscribe(connection, stateChanged);
            g_dbus_connection_signal_unsubscribe(connection, propertiesChanged);
            // Let the cancelled read finish here, while this object still exists.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(context_);
    }

    GDBusConnection* connect() {
        GError* error = nullptr;
        GDBusConnection* connection = nullptr;
        if (address_.empty()) {
            connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancellable_, &error);
        } else {
            // An explicit address gets a connection of its own, and the second flag has GDBus
            // register it with the bus as a client; g_bus_get_sync above does both itself.
            auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
            connection =
                g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, cancellable_, &error);
        }
        if (error) g_error_free(error);
        return connection;
    }

    // Route changes of the main table wake the monitor, which asks again.
    GSource* watchRoutes() {
        // Nonblocking, because onRoutes reads until nothing is left and would otherwise hang on
        // its last recv.
        routeSocket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (routeSocket_ < 0) return nullptr;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(routeSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(routeSocket_);
            return nullptr;
        }
        GSource* source = g_unix_fd_source_new(routeSocket_, G_IO_IN);
        g_source_set_callback(source, G_SOURCE_FUNC(&onRoutes), this, nullptr);
        g_source_attach(source, context_);
        return source;
    }

    static gboolean onRoutes(gint fd, GIOCondition, gpointer self) {
        char buffer[8192];
        // The messages' content does not matter, only that something changed. Emptying the socket
        // turns a burst of changes into one question and keeps the source from firing again for
        // the same data.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        auto* monitor = static_cast<NetworkManagerReachability*>(self);
        // Before NetworkManager's first report there is no state to judge again, and that report
        // will ask for the route itself.
        if (monitor->state_) monitor->report(*monitor->state_);
        return G_SOURCE_CONTINUE;
    }

    // The listener hears only changes of the answer.
    void report(std::optional<std::uint32_t> state) {
        // The outer optional tells whether anything was reported, the inner one whether the report
        // held a readable state. Storing nullopt therefore still counts as a report.
        state_ = state;
        // The route is asked for only when the state alone says no. State 70 gives true at once;
        // state 20 gives false without a default route, and when one is added onRoutes passes 20
        // in again and the answer becomes true.
        bool reachable = networkManagerStateIsReachable(state) || hasDefaultRoute_();
        // An empty last_ equals neither answer, so the first report always reaches the listener.
        if (last_ == reachable) return;
        last_ = reachable;
        listener_(reachable);
    }

    static void onAppeared(GDBusConnection* connection, const gchar* name, const gchar*, gpointer self) {
        auto* monitor = static_cast<NetworkManagerReachability*>(self);
        // The expected reply type makes GDBus turn an answer of another shape into an error, so
        // onState can unpack "(v)" unchecked. The -1 takes GDBus's default timeout.
        g_dbus_connection_call(connection, name, kPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kInterface, "State"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, monitor->cancellable_, &onState, self);
    }

    static void onVanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<NetworkManagerReachability*>(self)->report(std::nullopt);
    }

    static void onState(GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            // A cancelled read says nothing about the network. Reporting it could call the
            // listener while cancel() is stopping the monitor.
            bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (!cancelled) static_cast<NetworkManagerReachability*>(self)->report(std::nullopt);
            return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        static_cast<NetworkManagerReachability*>(self)->report(stateOf(value));
        g_variant_unref(value);
        g_variant_unref(reply);
    }

    static void onStateChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer self) {
        // Signals arrive with whatever signature the sender chose, and g_variant_get needs a
        // matching one. This signal and PropertiesChanged may announce the same change; report()
        // lets the answer through once.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) return;
        guint32 state = 0;
        g_variant_get(parameters, "(u)", &state);
        static_cast<NetworkManagerReachability*>(self)->report(state);
    }

    static void onPropertiesChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        // Child 1 holds the changed properties by name. A signal about other properties has no
        // "State" here and leaves the last report standing.
        GVariant* value = g_variant_lookup_value(changed, "State", nullptr);
        if (value) {
            static_cast<NetworkManagerReachability*>(self)->report(stateOf(value));
            g_variant_unref(value);
        }
        g_variant_unref(changed);
    }

    // A missing value or one of another type becomes nullopt, which counts as reachable: a "State"
    // sent as a string does not stop downloads.
    static std::optional<std::uint32_t> stateOf(GVariant* value) {
        if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
        return g_variant_get_uint32(value);
    }

    const std::string address_;
    // Declared before hasDefaultRoute_ because members initialise in this order: the argument has
    // to be tested before it is moved from. A caller's own function turns route following off.
    const bool followRoutes_;
    const std::function<bool()> hasDefaultRoute_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::thread thread_;
    Listener listener_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    // The monitor thread's own: NetworkManager's last report, and the last answer.
    std::optional<std::optional<std::uint32_t>> state_;
    std::optional<bool> last_;
    int routeSocket_ = -1;
};

} // namespace

std::shared_ptr<NetworkReachability> NetworkReachability::networkManager(std::string busAddress,
                                                                         std::function<bool()> hasDefaultRoute) {
    return std::make_shared<NetworkManagerReachability>(std::move(busAddress), std::move(hasDefaultRoute));
}

} // namespace tavik::platform

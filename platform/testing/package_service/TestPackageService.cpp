// A package service for tests: owns PackageKit's name on a bus it is given and answers its
// interface from a script, installing nothing. Every call is written to the log as one line, its
// bitfields in PackageKit's names:
//   CreateTransaction /1
//   SetHints /1 interactive=true
//   Resolve /1 ~installed;newest apertium-eng-cat
//   InstallPackages /2 only-trusted apertium-eng-cat;1.0;all;test
//   Cancel /2
//
//   tavik-test-package-service --bus ADDRESS --log FILE [--ready-fd FD] [--package NAME]...
//                              [--installed NAME]... [--resolve-as ID] [--resolve-error ERROR]
//                              [--install MODE] [--cancel MODE] [--silent METHOD] [--fail METHOD]
//
// --package names what Resolve finds not installed, --installed what it finds installed unless the
// filter says ~installed (both at version 1.0); --resolve-as adds that one package id, last, to
// every name's answer; --resolve-error makes Resolve send that PackageKit error and
// Finished(failed). An install is approved or refused at once, or held: then SIGUSR1 refuses and
// SIGUSR2 approves the held ones. "configure-failure" fails as dpkg does after the user approved:
// package-failed-to-configure, then Finished(failed). Other modes misbehave as a faulty service
// would: "error-then-success" sends an ErrorCode and then Finished(success); "destroy" sends Destroy
// and removes the transaction without Finished; "malformed-finished" sends a Finished of the wrong
// signature. Cancel ends a held install as cancelled ("accept", the default); "refuse" answers it
// with PackageKit's CannotCancel error and the install goes on; "then-install" accepts it and
// installs all the same; "silent" accepts it and then never ends the transaction. --silent never
// answers that method (a service that hangs); --fail answers it with a D-Bus error. Once it owns
// the name it writes "ready" and a newline to FD.

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/PackageKitNames.h"

namespace {

using namespace tavik::platform::packagekit;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.PackageKit">
    <method name="CreateTransaction"><arg type="o" name="object_path" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.PackageKit.Transaction">
    <method name="SetHints"><arg type="as" name="hints" direction="in"/></method>
    <method name="Resolve"><arg type="t" name="filter" direction="in"/><arg type="as" name="packages" direction="in"/></method>
    <method name="InstallPackages"><arg type="t" name="transaction_flags" direction="in"/><arg type="as" name="package_ids" direction="in"/></method>
    <method name="Cancel"/>
    <signal name="Package"><arg type="u" name="info"/><arg type="s" name="package_id"/><arg type="s" name="summary"/></signal>
    <signal name="ErrorCode"><arg type="u" name="code"/><arg type="s" name="details"/></signal>
    <signal name="Finished"><arg type="u" name="exit"/><arg type="u" name="runtime"/></signal>
    <signal name="Destroy"/>
  </interface>
</node>)";

constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";

struct Service {
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    FILE* log = nullptr;
    std::set<std::string> available, installed;
    std::string resolveAs;
    std::string install = "approve";
    std::string cancel = "accept";
    std::string resolveError;
    std::set<std::string> silent;                 // methods never answered
    std::set<std::string> failing;                // methods answered with an error
    std::vector<GDBusMethodInvocation*> unanswered; // kept, so that the caller waits
    std::map<std::string, guint> objects; // registration of each transaction's object
    int next = 1;
    std::set<std::string> held; // transactions waiting for an answer
};

Service service;

void record(const std::string& line) {
    std::fprintf(service.log, "%s\n", line.c_str());
    std::fflush(service.log);
}

void emit(const std::string& path, const char* member, GVariant* parameters) {
    g_dbus_connection_emit_signal(service.connection, nullptr, path.c_str(), kTransaction, member, parameters, nullptr);
}

std::string joined(GVariant* strings) {
    std::string out;
    GVariantIter iter;
    g_variant_iter_init(&iter, strings);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) out += (out.empty() ? "" : ",") + std::string(item);
    return out;
}

void finished(const std::string& path, guint32 exit) { emit(path, "Finished", g_variant_new("(uu)", exit, 0u)); }

void refuse(const std::string& path) {
    emit(path, "ErrorCode", g_variant_new("(us)", valueOf(errors, "not-authorized"), "Failed to obtain authentication."));
    finished(path, valueOf(exits, "failed"));
}

void approve(const std::string& path, const std::string& ids) {
    emit(path, "Package", g_variant_new("(uss)", valueOf(infos, "installing"), ids.c_str(), ""));
    finished(path, valueOf(exits, "success"));
}

bool isInstallMode(std::string_view mode) {
    constexpr std::array<std::string_view, 7> modes{"approve", "refuse", "hold", "configure-failure", "error-then-success",
                                                    "destroy", "malformed-finished"};
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

bool isCancelMode(std::string_view mode) {
    constexpr std::array<std::string_view, 4> modes{"accept", "refuse", "then-install", "silent"};
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

bool isErrorName(std::string_view name) {
    return std::find(std::begin(errors), std::end(errors), name) != std::end(errors);
}

// Answers an install as the script says; false when it is held.
bool answerInstall(const std::string& path, const std::string& ids) {
    const std::string& mode = service.install;
    if (mode == "approve") {
        approve(path, ids);
    } else if (mode == "refuse") {
        refuse(path);
    } else if (mode == "configure-failure") {
        emit(path, "Package", g_variant_new("(uss)", valueOf(infos, "installing"), ids.c_str(), ""));
        emit(path, "ErrorCode",
             g_variant_new("(us)", valueOf(errors, "package-failed-to-configure"),
                           "Error while installing package: installed apertium-eng-cat package post-installation script "
                           "subprocess returned error exit status 1"));
        finished(path, valueOf(exits, "failed"));
    } else if (mode == "error-then-success") {
        emit(path, "Package", g_variant_new("(uss)", valueOf(infos, "installing"), ids.c_str(), ""));
        emit(path, "ErrorCode",
             g_variant_new("(us)", valueOf(errors, "package-failed-to-configure"), "dpkg returned an error code"));
        finished(path, valueOf(exits, "success"));
    } else if (mode == "destroy") {
        emit(path, "Destroy", nullptr);
        g_dbus_connection_unregister_object(service.connection, service.objects[path]);
        service.objects.erase(path);
    } else if (mode == "malformed-finished") {
        emit(path, "Finished", g_variant_new("(s)", "success"));
    } else {
        return false;
    }
    return true;
}

// Whether the script answers `method` itself: never, or with an error.
bool misanswered(const std::string& method, const std::string& at, GDBusMethodInvocation* invocation) {
    if (service.silent.contains(method)) {
        record(method + " " + at + "(not answered)");
        service.unanswered.push_back(invocation);
        return true;
    }
    if (service.failing.contains(method)) {
        record(method + " " + at + "(failed)");
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PackageKit.Transaction.InvalidState",
                                                   "the scripted service fails this call");
        return true;
    }
    return false;
}

void onTransaction(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string name = method, at = path;
    if (misanswered(name, at + " ", invocation)) return;
    if (name == "SetHints") {
        GVariant* hints = g_variant_get_child_value(parameters, 0);
        record("SetHints " + at + " " + joined(hints));
        g_variant_unref(hints);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Resolve") {
        guint64 filter = 0;
        g_variant_get_child(parameters, 0, "t", &filter);
        GVariant* names = g_variant_get_child_value(parameters, 1);
        record("Resolve " + at + " " + bitfieldNames(filters, filter) + " " + joined(names));
        g_dbus_method_invocation_return_value(invocation, nullptr);
        GVariantIter iter;
        g_variant_iter_init(&iter, names);
        const gchar* package = nullptr;
        auto offer = [&](guint32 info, const std::string& id) {
            emit(at, "Package", g_variant_new("(uss)", info, id.c_str(), ""));
        };
        while (g_variant_iter_next(&iter, "&s", &package)) {
            const std::string name = package;
            if (service.available.contains(name)) offer(valueOf(infos, "available"), name + ";1.0;all;test");
            if (service.installed.contains(name) && !(filter & bit(valueOf(filters, "~installed"))))
                offer(valueOf(infos, "installed"), name + ";1.0;all;installed");
            if (!service.resolveAs.empty()) offer(valueOf(infos, "available"), service.resolveAs);
        }
        g_variant_unref(names);
        if (!service.resolveError.empty()) {
            const auto code = static_cast<guint32>(std::find(std::begin(errors), std::end(errors), service.resolveError) -
                                                   std::begin(errors));
            emit(at, "ErrorCode", g_variant_new("(us)", code, ("Resolve failed: " + service.resolveError).c_str()));
            finished(at, valueOf(exits, "failed"));
        } else {
            finished(at, valueOf(exits, "success"));
        }
    } else if (name == "InstallPackages") {
        guint64 flags = 0;
        g_variant_get_child(parameters, 0, "t", &flags);
        GVariant* ids = g_variant_get_child_value(parameters, 1);
        const std::string list = joined(ids);
        g_variant_unref(ids);
        record("InstallPackages " + at + " " + bitfieldNames(transactionFlags, flags) + " " + list);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (!answerInstall(at, list)) service.held.insert(at);
    } else if (name == "Cancel") {
        record("Cancel " + at);
        if (service.cancel == "refuse") {
            // As PackageKit answers once the back end may no longer stop (dpkg runs).
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PackageKit.Transaction.CannotCancel",
                                                       "Tried to cancel a transaction that is not safe to kill");
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (service.cancel == "accept" && service.held.erase(at)) {
                emit(at, "ErrorCode",
                     g_variant_new("(us)", valueOf(errors, "transaction-cancelled"), "The task was stopped successfully"));
                finished(at, valueOf(exits, "cancelled"));
            } else if (service.cancel == "then-install" && service.held.erase(at)) {
                approve(at, "");
            }
        }
    }
    g_dbus_connection_flush_sync(service.connection, nullptr, nullptr);
}

void onRoot(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer) {
    if (misanswered("CreateTransaction", "", invocation)) return;
    const std::string path = "/" + std::to_string(service.next++);
    static const GDBusInterfaceVTable transaction{&onTransaction, nullptr, nullptr, {}};
    service.objects[path] = g_dbus_connection_register_object(connection, path.c_str(), service.node->interfaces[1],
                                                              &transaction, nullptr, nullptr, nullptr);
    record("CreateTransaction " + path);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
}

gboolean answerHeld(gpointer approving) {
    for (const auto& path : service.held) {
        if (approving) approve(path, "");
        else refuse(path);
    }
    service.held.clear();
    g_dbus_connection_flush_sync(service.connection, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
    std::string address, logPath;
    int readyFd = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--bus") address = value;
        else if (option == "--log") logPath = value;
        else if (option == "--ready-fd") readyFd = std::stoi(value);
        else if (option == "--package") service.available.insert(value);
        else if (option == "--installed") service.installed.insert(value);
        else if (option == "--resolve-as") service.resolveAs = value;
        else if (option == "--resolve-error" && isErrorName(value)) service.resolveError = value;
        else if (option == "--install" && isInstallMode(value)) service.install = value;
        else if (option == "--cancel" && isCancelMode(value)) service.cancel = value;
        else if (option == "--silent") service.silent.insert(value);
        else if (option == "--fail") service.failing.insert(value);
        else {
            std::fprintf(stderr, "unknown option %s %s\n", option.c_str(), value.c_str());
            return 2;
        }
    }
    if (address.empty() && g_getenv("DBUS_SYSTEM_BUS_ADDRESS")) address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    service.log = logPath.empty() ? stdout : std::fopen(logPath.c_str(), "a");
    if (address.empty() || !service.log) {
        std::fprintf(stderr, "usage: %s --bus ADDRESS --log FILE [--ready-fd FD] [--package NAME]... [--installed NAME]... "
                             "[--resolve-as ID] [--resolve-error ERROR] [--install MODE] [--cancel MODE] [--silent METHOD] [--fail METHOD]\n", argv[0]);
        return 2;
    }
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    service.connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (!service.connection) {
        std::fprintf(stderr, "cannot connect to %s: %s\n", address.c_str(), error->message);
        return 1;
    }
    service.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable root{&onRoot, nullptr, nullptr, {}};
    g_dbus_connection_register_object(service.connection, "/org/freedesktop/PackageKit", service.node->interfaces[0], &root,
                                      nullptr, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(service.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.PackageKit", 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 reply = 0;
    if (owned) g_variant_get(owned, "(u)", &reply);
    if (reply != 1) {
        std::fprintf(stderr, "cannot own org.freedesktop.PackageKit\n");
        return 1;
    }
    g_variant_unref(owned);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGUSR1, &answerHeld, nullptr);
    g_unix_signal_add(SIGUSR2, &answerHeld, GINT_TO_POINTER(1));
    g_unix_signal_add(SIGTERM, &quit, loop);
    g_unix_signal_add(SIGINT, &quit, loop);
    if (readyFd >= 0) {
        const char ready[] = "ready\n";
        if (::write(readyFd, ready, std::strlen(ready)) < 0) return 1;
        ::close(readyFd);
    }
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(service.node);
    g_object_unref(service.connection);
    if (service.log != stdout) std::fclose(service.log);
    return 0;
}

// Installing through PackageKit over D-Bus (GDBus). One thread runs a private GLib main context on
// which every installation's connection, calls and transaction signals dispatch, and so does `done`.
// An installation runs two transactions, since a transaction runs one method: Resolve turns the
// name into the newest package id (an installed one ends the installation: nothing to do), then
// InstallPackages installs that id; both carry the hint "interactive=true", so that PackageKit lets
// polkit ask the user. What the service says is checked, not trusted: Resolve's ids must carry the
// name asked for, any ErrorCode fails the transaction, a transaction destroyed without a proper
// Finished ends the installation, every call has a deadline for its answer, and the whole
// installation has one. A cancel asks PackageKit to cancel and waits for the transaction's own end.

#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/PackageKitNames.h"
#include "packages/PackageService.h"

namespace tavik::platform {

// Named, so that the unity build's batches keep these apart from other ports' D-Bus names.
namespace packagekit {
namespace {

constexpr const char* kName = "org.freedesktop.PackageKit";
constexpr const char* kPath = "/org/freedesktop/PackageKit";
constexpr const char* kInterface = "org.freedesktop.PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";

// Installed ids come too: an installed newest version means there is nothing to install.
constexpr guint64 resolveFilter = bit(valueOf(filters, "newest"));
constexpr guint64 installFlags = bit(valueOf(transactionFlags, "only-trusted"));

// The error's D-Bus name, when it came from the bus, and its text.
std::string errorText(const GError* error) {
    if (!error) return {};
    gchar* remote = g_dbus_error_get_remote_error(error);
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = remote ? std::string(remote) + ": " + copy->message : std::string(copy->message);
    g_free(remote);
    g_error_free(copy);
    return text;
}

std::string remoteName(const GError* error) {
    gchar* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
    std::string name = remote ? remote : "";
    g_free(remote);
    return name;
}

// Nothing owns the service's name and the bus cannot start it: no package service on this system.
bool noService(const GError* error) {
    const std::string name = remoteName(error);
    return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           name.starts_with("org.freedesktop.DBus.Error.Spawn");
}

// The service went away or stopped answering while a call waited.
bool serviceGone(const GError* error) {
    const std::string name = remoteName(error);
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
           name == "org.freedesktop.DBus.Error.Disconnected";
}

// How a PackageKit error ends an installation.
PackageService::Outcome outcomeOfError(std::string_view name) {
    using Outcome = PackageService::Outcome;
    if (name == "not-authorized") return Outcome::declined;
    if (name == "package-not-found") return Outcome::notFound;
    if (name == "transaction-cancelled" || name == "cancelled-priority") return Outcome::cancelled;
    return Outcome::failed;
}

// The worker's own: the context and how many asynchronous operations are still to answer.
struct Loop {
    GMainContext* context = nullptr;
    int outstanding = 0;
};

void invoke(GMainContext* context, std::function<void()> work) {
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A package id is "name;version;architecture;data".
std::string_view idName(std::string_view id) { return id.substr(0, id.find(';')); }
std::string_view idVersion(std::string_view id) {
    id.remove_prefix(std::min(id.size(), id.find(';') + 1));
    return id.substr(0, id.find(';'));
}

class Job : public std::enable_shared_from_this<Job> {
public:
    using Outcome = PackageService::Outcome;

    Job(Loop& loop, ClockRef clock, std::string address, std::string package, PackageService::Done done)
        : loop_(loop), clock_(std::move(clock)), address_(std::move(address)), package_(std::move(package)),
          done_(std::move(done)), cancellable_(g_cancellable_new()) {}
    ~Job() {
        g_object_unref(cancellable_);
        if (connection_) g_object_unref(connection_);
    }

    bool finished() const { return finished_; }

    void start() {
        deadline_ = later(PackageService::deadline, [](Job& job) { job.expire(); });
        std::string address = address_;
        if (address.empty()) {
            GError* error = nullptr;
            gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable_, &error);
            if (!system) {
                const std::string detail = errorText(error);
                g_error_free(error);
                return finish(Outcome::unavailable, detail);
            }
            address = system;
            g_free(system);
        }
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        ++loop_.outstanding;
        g_dbus_connection_new_for_address(address.c_str(), flags, nullptr, cancellable_, &Job::onConnected, hold());
    }

    void cancel(PackageService::CancelRefused refused) {
        if (finished_ || cancelling_) return;
        cancelling_ = true;
        refused_ = std::move(refused);
        if (running_) {
            // The transaction's own end decides; one that does not come leaves the outcome unknown.
            cancelDeadline_ = later(PackageService::cancelDeadline, [](Job& job) { job.cancelExpired(); });
            call(transaction_.c_str(), kTransaction, "Cancel", nullptr, nullptr, &Job::onCancelAnswered);
        } else {
            // The call under way ends with G_IO_ERROR_CANCELLED, and its answer finishes.
            g_cancellable_cancel(cancellable_);
        }
    }

    // The worker is stopping: asks PackageKit to cancel without waiting for it, and ends at once.
    void abandon() {
        if (finished_) return;
        cancelWithoutWaiting();
        finish(Outcome::cancelled, "the package service client stopped");
    }

private:
    // Runs `then` on the worker once `after` has passed on the clock, unless the job is gone.
    TimerId later(std::chrono::seconds after, std::function<void(Job&)> then) {
        std::shared_ptr<GMainContext> context(g_main_context_ref(loop_.context), &g_main_context_unref);
        return clock_->schedule(clock_->now() + after, [context, then, weak = weak_from_this()] {
            invoke(context.get(), [then, weak] {
                if (auto job = weak.lock(); job && !job->finished_) then(*job);
            });
        });
    }

    // The deadline passed: the transaction is cancelled at the service, which has not done its part.
    void expire() {
        cancelWithoutWaiting();
        finish(Outcome::stopped, "the package service did not end the installation within " +
                                     std::to_string(PackageService::deadline.count()) + " s");
    }

    void cancelExpired() {
        finish(Outcome::unknown, "the package service did not end the cancelled transaction within " +
                                     std::to_string(PackageService::cancelDeadline.count()) + " s");
    }

    void unanswered(const std::string& method) {
        cancelWithoutWaiting();
        finish(cancelling_ ? Outcome::unknown : Outcome::stopped,
               "the package service did not answer " + method + " within " +
                   std::to_string(PackageService::answerDeadline.count()) + " s");
    }

    void cancelWithoutWaiting() {
        if (!running_) return;
        GDBusMessage* message = g_dbus_message_new_method_call(kName, transaction_.c_str(), kTransaction, "Cancel");
        g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(message);
    }

    using Reply = void (Job::*)(GVariant* reply, GError* error);
    struct Held {
        std::shared_ptr<Job> job;
        Reply then = nullptr;
        TimerId answerDeadline = 0;
    };

    Held* hold(Reply then = nullptr) { return new Held{shared_from_this(), then}; }

    // The answer's own deadline counts on the clock, not on the bus's timer.
    void call(const char* path, const char* interface, const char* method, GVariant* arguments, const char* replyType,
              Reply then, GCancellable* cancellable = nullptr) {
        ++loop_.outstanding;
        Held* held = hold(then);
        held->answerDeadline =
            later(PackageService::answerDeadline, [name = std::string(method)](Job& job) { job.unanswered(name); });
        g_dbus_connection_call(connection_, kName, path, interface, method, arguments,
                               replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
                               cancellable, &Job::onReply, held);
    }

    static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Held> held(static_cast<Held*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        Job& job = *held->job;
        --job.loop_.outstanding;
        job.clock_->cancel(held->answerDeadline);
        if (!job.finished_ && held->then) (job.*held->then)(reply, error);
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
    }

    static void onConnected(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Held> held(static_cast<Held*>(data));
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        Job& job = *held->job;
        --job.loop_.outstanding;
        if (!connection) {
            const std::string detail = errorText(error);
            g_error_free(error);
            return job.finish(job.cancelling_ ? Outcome::cancelled : Outcome::unavailable, detail);
        }
        job.connection_ = connection;
        if (job.finished_) return;
        if (job.cancelling_) return job.finish(Outcome::cancelled, "cancelled");
        // A service that leaves the bus mid-transaction ends the installation.
        job.ownerSignal_ = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kName,
            G_DBUS_SIGNAL_FLAGS_NONE, &Job::onOwnerChanged, job.hold(), &Job::release);
        job.createTransaction();
    }

    static void release(gpointer data) { delete static_cast<Held*>(data); }

    void createTransaction() {
        call(kPath, kInterface, "CreateTransaction", nullptr, "(o)", &Job::onCreated, cancellable_);
    }

    void onCreated(GVariant* reply, GError* error) {
        if (!reply) return failed(error);
        if (cancelling_) return finish(Outcome::cancelled, "cancelled");
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        transaction_ = path;
        error_.clear();
        errorName_.clear();
        for (const char* member : {"Package", "ErrorCode", "Finished", "Destroy"}) {
            signals_.push_back(g_dbus_connection_signal_subscribe(connection_, kName, kTransaction, member, path, nullptr,
                                                                  G_DBUS_SIGNAL_FLAGS_NONE, &Job::onSignal, hold(),
                                                                  &Job::release));
        }
        const gchar* hints[] = {"interactive=true", nullptr};
        call(path, kTransaction, "SetHints", g_variant_new("(^as)", hints), nullptr, &Job::onHints, cancellable_);
    }

    void onHints(GVariant* reply, GError* error) {
        if (!reply) return failed(error);
        if (cancelling_) return finish(Outcome::cancelled, "cancelled");
        running_ = true;
        const gchar* names[] = {package_.c_str(), nullptr};
        const gchar* ids[] = {packageId_.c_str(), nullptr};
        if (packageId_.empty())
            call(transaction_.c_str(), kTransaction, "Resolve", g_variant_new("(t^as)", resolveFilter, names), nullptr,
                 &Job::onStarted, cancellable_);
        else
            call(transaction_.c_str(), kTransaction, "InstallPackages", g_variant_new("(t^as)", installFlags, ids), nullptr,
                 &Job::onStarted, cancellable_);
    }

    void onStarted(GVariant* reply, GError* error) {
        if (!reply) failed(error);
    }

    // An error answer to Cancel: PackageKit will not stop the transaction (the back end is past the
    // point of stopping, or it is not running), which goes on and ends as it ends.
    void onCancelAnswered(GVariant*, GError* error) {
        if (!error) return;
        clock_->cancel(cancelDeadline_);
        if (auto refused = std::move(refused_)) refused(errorText(error));
    }

    // A call the service answered with an error, or that could not be made.
    void failed(GError* error) {
        const std::string name = remoteName(error);
        if (cancelling_ && (!running_ || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)))
            return finish(Outcome::cancelled, errorText(error));
        if (transaction_.empty() && noService(error)) return finish(Outcome::unavailable, errorText(error));
        if (serviceGone(error) || noService(error)) return finish(Outcome::stopped, errorText(error));
        if (name.find("NotAuthorized") != std::string::npos || name.find("RefusedByPolicy") != std::string::npos)
            return finish(Outcome::declined, errorText(error));
        // On screen the error's own name is enough; its interface stays in the detail.
        finish(Outcome::failed, errorText(error), name.empty() ? "dbus-error" : name.substr(name.rfind('.') + 1));
    }

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                         GVariant* parameters, gpointer data) {
        Job& job = *static_cast<Held*>(data)->job;
        if (job.finished_) return;
        const std::string name = member;
        const std::string signature = g_variant_get_type_string(parameters);
        if (name == "Package" && signature == "(uss)") {
            guint32 state = 0;
            const gchar* id = nullptr;
            g_variant_get(parameters, "(u&s&s)", &state, &id, nullptr);
            if (job.packageId_.empty()) job.offered(id, state == valueOf(infos, "installed"));
        } else if (name == "ErrorCode") {
            // Whatever follows, the transaction failed.
            if (signature == "(us)") {
                guint32 code = 0;
                const gchar* details = nullptr;
                g_variant_get(parameters, "(u&s)", &code, &details);
                job.errorName_ = nameOf(errors, code);
                job.error_ = "PackageKit error " + job.errorName_ + ": " + details;
            } else {
                job.errorName_ = "malformed-answer";
                job.error_ = "PackageKit sent an ErrorCode of the signature " + signature;
            }
        } else if (name == "Finished") {
            if (signature != "(uu)")
                return job.finish(Outcome::failed, "PackageKit sent a Finished of the signature " + signature + ", not (uu)",
                                  "malformed-answer");
            guint32 exit = 0;
            g_variant_get(parameters, "(uu)", &exit, nullptr);
            job.transactionFinished(exit);
        } else if (name == "Destroy") {
            if (!job.errorName_.empty()) return job.endWithError();
            job.finish(job.cancelling_ ? Outcome::unknown : Outcome::stopped,
                       "PackageKit ended the transaction without finishing it");
        }
    }

    // Only what carries the name asked for; of several versions the newest, an installed one
    // before an available one of the same version.
    void offered(std::string_view id, bool installed) {
        if (idName(id) != package_) return;
        const int order = candidate_.empty() ? 1 : compareVersions(idVersion(id), idVersion(candidate_));
        if (order > 0 || (order == 0 && installed && !candidateInstalled_)) {
            candidate_ = id;
            candidateInstalled_ = installed;
        }
    }

    void endWithError() {
        const Outcome outcome = outcomeOfError(errorName_);
        finish(outcome, error_, outcome == Outcome::failed ? errorName_ : "");
    }

    void transactionFinished(guint32 exit) {
        running_ = false;
        unsubscribeTransaction();
        if (!errorName_.empty()) return endWithError();
        if (exit == valueOf(exits, "cancelled")) return finish(Outcome::cancelled, "cancelled");
        if (exit != valueOf(exits, "success"))
            return finish(Outcome::failed, "the transaction ended: " + nameOf(exits, exit), nameOf(exits, exit));
        if (!packageId_.empty()) return finish(Outcome::installed, {});
        // What was asked to stop does not go on to the install.
        if (cancelling_) return finish(Outcome::cancelled, "cancelled");
        if (candidate_.empty()) return finish(Outcome::notFound, "no package named " + package_ + " is in the package lists");
        if (candidateInstalled_)
            return finish(Outcome::installed, package_ + " is already installed at its newest version (" + candidate_ + ")");
        packageId_ = candidate_;
        createTransaction();
    }

    static void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
        Job& job = *static_cast<Held*>(data)->job;
        if (job.finished_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
        const gchar* owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &owner);
        if (owner && *owner == '\0' && !job.transaction_.empty()) job.finish(Outcome::stopped, "the package service stopped");
    }

    void unsubscribeTransaction() {
        for (guint id : signals_) g_dbus_connection_signal_unsubscribe(connection_, id);
        signals_.clear();
    }

    void finish(Outcome outcome, std::string detail, std::string reason = {}) {
        if (finished_) return;
        finished_ = true;
        running_ = false;
        clock_->cancel(deadline_);
        clock_->cancel(cancelDeadline_);
        if (connection_) {
            unsubscribeTransaction();
            if (ownerSignal_) g_dbus_connection_signal_unsubscribe(connection_, ownerSignal_);
            ownerSignal_ = 0;
            // What was sent (a last Cancel that expects no reply) is written first: closing
            // cancels a write still under way.
            g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
            g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
        }
        g_cancellable_cancel(cancellable_);
        refused_ = nullptr;
        auto done = std::move(done_);
        done({outcome, std::move(detail), std::move(reason)});
    }

    Loop& loop_;
    const ClockRef clock_;
    TimerId deadline_ = 0;
    TimerId cancelDeadline_ = 0;
    const std::string address_;
    const std::string package_;
    PackageService::Done done_;
    PackageService::CancelRefused refused_;
    GCancellable* cancellable_;
    GDBusConnection* connection_ = nullptr;
    guint ownerSignal_ = 0;
    std::vector<guint> signals_;
    std::string transaction_;
    std::string candidate_;
    bool candidateInstalled_ = false;
    std::string packageId_;
    std::string errorName_; // of the running transaction's ErrorCode
    std::string error_;
    bool running_ = false;
    bool cancelling_ = false;
    bool finished_ = false;
};

class Handle final : public PackageService::Installation {
public:
    Handle(GMainContext* context, std::weak_ptr<Job> job) : context_(g_main_context_ref(context)), job_(std::move(job)) {}
    ~Handle() override { g_main_context_unref(context_); }
    void cancel(PackageService::CancelRefused refused) override {
        invoke(context_, [job = job_, refused = std::move(refused)]() mutable {
            if (auto held = job.lock()) held->cancel(std::move(refused));
        });
    }

private:
    GMainContext* context_;
    std::weak_ptr<Job> job_;
};

class PackageKitService final : public PackageService {
public:
    PackageKitService(std::string address, ClockRef clock) : address_(std::move(address)), clock_(std::move(clock)) {
        loop_.context = g_main_context_new();
        mainLoop_ = g_main_loop_new(loop_.context, FALSE);
    }

    ~PackageKitService() override {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            thread = std::move(thread_);
        }
        if (thread.joinable()) {
            // Quitting from inside the loop: a quit before the loop runs would be lost.
            invoke(loop_.context, [loop = mainLoop_] { g_main_loop_quit(loop); });
            thread.join();
        }
        g_main_loop_unref(mainLoop_);
        g_main_context_unref(loop_.context);
    }

    std::shared_ptr<Installation> install(std::string package, Done done) override {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        auto job = std::make_shared<Job>(loop_, clock_, address_, std::move(package), std::move(done));
        invoke(loop_.context, [this, job] {
            std::erase_if(jobs_, [](const auto& held) { return held->finished(); });
            jobs_.push_back(job);
            job->start();
        });
        return std::make_shared<Handle>(loop_.context, job);
    }

private:
    void run() {
        g_main_context_push_thread_default(loop_.context);
        g_main_loop_run(mainLoop_);
        for (auto& job : jobs_) job->abandon();
        // Let the cancelled operations answer here, while their jobs and this context still exist.
        while (loop_.outstanding > 0) g_main_context_iteration(loop_.context, TRUE);
        jobs_.clear();
        g_main_context_pop_thread_default(loop_.context);
    }

    const std::string address_;
    const ClockRef clock_;
    Loop loop_;
    GMainLoop* mainLoop_ = nullptr;
    std::mutex mutex_;
    std::thread thread_;
    // The worker's own; a finished installation is let go at the next install.
    std::vector<std::shared_ptr<Job>> jobs_;
};

} // namespace
} // namespace packagekit

const char* describe(PackageService::Outcome outcome) noexcept {
    switch (outcome) {
    case PackageService::Outcome::installed: return "installed";
    case PackageService::Outcome::declined: return "declined";
    case PackageService::Outcome::notFound: return "not-found";
    case PackageService::Outcome::failed: return "failed";
    case PackageService::Outcome::stopped: return "stopped";
    case PackageService::Outcome::cancelled: return "cancelled";
    case PackageService::Outcome::unavailable: return "unavailable";
    case PackageService::Outcome::unknown: break;
    }
    return "unknown";
}

std::shared_ptr<PackageService> PackageService::packageKit(std::string busAddress, ClockRef clock) {
    return std::make_shared<packagekit::PackageKitService>(std::move(busAddress), clock ? std::move(clock) : Clock::continuous());
}

} // namespace tavik::platform

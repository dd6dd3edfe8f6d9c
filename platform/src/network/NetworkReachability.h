#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavik::platform {

// Follows whether the network can be used for downloads.
class NetworkReachability {
public:
    using Listener = std::function<void(bool reachable)>;

    virtual ~NetworkReachability() = default;
    // Starts following, once: `listener` gets the current answer soon after, then each change. The
    // system side calls it on its own thread; the fake on the thread that changes it.
    virtual void start(Listener listener) = 0;
    // Stops following. Once it returns no call of the listener runs or follows. Never call it from
    // the listener.
    virtual void cancel() = 0;

    // NetworkManager's "State" on the system bus, or on the bus at `busAddress` when one is given.
    // Without a bus, without NetworkManager or with a state it cannot read, the network counts as
    // usable: a user without NetworkManager must still be able to download. NetworkManager may not
    // manage the interface that carries the traffic (ifupdown, systemd-networkd): while it reports
    // no connection but `hasDefaultRoute` says yes, the network counts as usable too and a
    // transfer's own error decides. `hasDefaultRoute` is asked at each report; null means the
    // kernel's routing table, whose changes are followed as well.
    static std::shared_ptr<NetworkReachability> networkManager(std::string busAddress = {},
                                                               std::function<bool()> hasDefaultRoute = nullptr);
};

// Whether the kernel's main routing table has a default route (IPv4 or IPv6) to a gateway or an
// interface; false when the table cannot be read.
bool kernelHasDefaultRoute();

// Whether a NetworkManager state (NMState: 0 unknown, 10 asleep, 20 disconnected, 30 disconnecting,
// 40 connecting, 50 local, 60 site, 70 global) lets downloads run. Only the states without any
// connection say no; local and site connectivity may still reach a hosting service nearby.
// nullopt (no NetworkManager) and values this table does not know say yes.
bool networkManagerStateIsReachable(std::optional<std::uint32_t> state) noexcept;

// Reachability set by hand, for tests.
class FakeNetworkReachability final : public NetworkReachability {
public:
    explicit FakeNetworkReachability(bool reachable = true) : reachable_(reachable) {}

    // Tells the listener the current answer at once.
    void start(Listener listener) override;
    void cancel() override;

    // Tells a started listener when the answer changes.
    void set(bool reachable);
    bool started() const;
    bool cancelled() const;

private:
    mutable std::mutex mutex_;
    bool reachable_;
    bool cancelled_ = false;
    Listener listener_;
};

} // namespace tavik::platform

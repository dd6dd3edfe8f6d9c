/*
 * Keeps the X key grabs in step with three inputs per name: the stored binding, the live listeners
 * and the suspensions. Changing a binding, suspending, resuming, listening and dropping a
 * subscription each alter one input and then call update, which compares the wanted key with the
 * held one. Key events take the other way, from the watched socket or a queued call into dispatch,
 * which hands them to the listeners of each name holding that key. Callbacks refer to the object
 * weakly, so it has to live in a shared_ptr, as open arranges.
 */
#include "system/X11ShortcutFacility.hpp"

#include <QObject>
#include <QSocketNotifier>

#include <X11/X.h>

#include <system_error>

namespace TavikDesktop {
namespace {

// Keysyms are 29-bit values; anything else in a stored binding can never be grabbed.
constexpr std::int64_t keysymLimit = 0x1fffffff;

// A code outside 1 to 0x1fffffff gives no key, so its binding can be stored and read back but is
// not grabbed. Control with Alt becomes ControlMask | Mod1Mask, 4 | 8 = 12.
std::optional<XHotKeys::Key> toKey(KeyCombination combination) {
    if (combination.keyCode <= 0 || combination.keyCode > keysymLimit) return std::nullopt;
    unsigned int mask = 0;
    if (combination.modifiers & KeyModifier::shift) mask |= ShiftMask;
    if (combination.modifiers & KeyModifier::control) mask |= ControlMask;
    if (combination.modifiers & KeyModifier::alt) mask |= Mod1Mask;
    if (combination.modifiers & KeyModifier::super) mask |= Mod4Mask;
    return XHotKeys::Key{static_cast<unsigned long>(combination.keyCode), mask};
}

} // namespace

std::shared_ptr<X11ShortcutFacility> X11ShortcutFacility::open(std::shared_ptr<tavik::platform::SettingsStore> store,
                                                               const std::string& display) {
    auto keys = XHotKeys::open(display);
    if (!keys) return nullptr;
    std::shared_ptr<X11ShortcutFacility> facility(new X11ShortcutFacility(std::move(store), std::move(keys)));
    // Must follow the construction of the shared_ptr: inside the constructor weak_from_this would
    // still be empty and the notifier would never reach the object.
    facility->watch();
    return facility;
}

X11ShortcutFacility::X11ShortcutFacility(std::shared_ptr<tavik::platform::SettingsStore> store,
                                         std::unique_ptr<XHotKeys> keys)
    : store_(std::move(store)), keys_(std::move(keys)), context_(std::make_unique<QObject>()) {}

// Members are destroyed in reverse order of declaration, so context_ takes the notifier down
// before keys_, whose descriptor it watches, goes away.
X11ShortcutFacility::~X11ShortcutFacility() = default;

void X11ShortcutFacility::watch() {
    auto* notifier = new QSocketNotifier(keys_->fd(), QSocketNotifier::Read, context_.get());
    QObject::connect(notifier, &QSocketNotifier::activated, context_.get(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->dispatch();
    });
}

std::optional<KeyCombination> X11ShortcutFacility::binding(const std::string& name) const {
    // An empty cached value counts as an answer too: an unbound or unreadable name is not looked
    // up in the store again until setBinding changes it.
    if (auto cached = cache_.find(name); cached != cache_.end()) return cached->second;
    std::optional<KeyCombination> combination;
    try {
        if (auto stored = store_->data(storageKey(name))) combination = decodeKeyCombination(*stored);
    } catch (const std::exception&) {
        // An unreadable entry reads as unbound.
    }
    cache_[name] = combination;
    return combination;
}

void X11ShortcutFacility::setBinding(const std::string& name, std::optional<KeyCombination> combination) {
    try {
        if (combination) store_->set(storageKey(name), encodeKeyCombination(*combination));
        else store_->remove(storageKey(name));
        cache_[name] = combination;
    } catch (const std::system_error&) {
        // Not stored: the old binding stays, and reading it back shows the caller so.
    }
    update(name);
}

bool X11ShortcutFacility::isEnabled(const std::string& name) const {
    // A name without a listener has no entry in registered_, so it reads as not enabled even when
    // it is bound.
    return binding(name) && registered_.contains(name) && !suspended_.contains(name);
}

// Suspensions do not nest: names sit in a set, so one enable undoes any number of disables.
void X11ShortcutFacility::disable(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        suspended_.insert(name);
        update(name);
    }
}

void X11ShortcutFacility::enable(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        suspended_.erase(name);
        update(name);
    }
}

bool X11ShortcutFacility::takenBySystem(KeyCombination combination) const {
    auto key = toKey(combination);
    if (!key) return false;
    for (const auto& [name, held] : registered_)
        if (held == *key) return false; // our own grab
    // A trial grab: the server refuses it while another client holds the combination.
    if (!keys_->grab(*key)) return true;
    keys_->ungrab(*key);
    return false;
}

ShortcutFacility::Subscription X11ShortcutFacility::listen(const std::string& name, std::function<void(KeyEvent)> handler) {
    // Releasing the last subscription of a name releases its grab.
    std::shared_ptr<Handler> subscription(new Handler(std::move(handler)), [weak = weak_from_this(), name](Handler* h) {
        // By the time this deleter runs the weak entry in listeners_ has expired, so update prunes
        // it and no longer counts it as a listener.
        delete h;
        if (auto self = weak.lock()) self->update(name);
    });
    listeners_.emplace(name, subscription);
    update(name);
    // The function does nothing when called; its capture is what keeps the handler alive.
    return Subscription([subscription] {});
}

bool X11ShortcutFacility::wanted(const std::string& name) const {
    if (suspended_.contains(name)) return false;
    auto [first, last] = listeners_.equal_range(name);
    for (auto it = first; it != last; ++it)
        if (!it->second.expired()) return true;
    return false;
}

void X11ShortcutFacility::update(const std::string& name) {
    std::erase_if(listeners_, [](const auto& entry) { return entry.second.expired(); });
    std::optional<XHotKeys::Key> desired;
    if (wanted(name))
        if (auto bound = binding(name)) desired = toKey(*bound);
    auto current = registered_.find(name);
    // The right key is already held, so the server is not asked again and the grab has no gap.
    if (current != registered_.end() && desired && current->second == *desired) return;
    if (current != registered_.end()) release(name);
    if (!desired) return;
    // Names bound to the same key share one server grab. The first grabs it and sets the count to
    // 1, the second only raises it to 2; release then goes back to 1 and keeps the grab, and
    // ungrabs at 0.
    auto& count = grabs_[*desired];
    if (count > 0 || keys_->grab(*desired)) {
        ++count;
        registered_.emplace(name, *desired);
    } else {
        // Removes the zero entry that the lookup above created. The name stays out of registered_,
        // so the next update for it tries the grab again.
        grabs_.erase(*desired);
    }
    // Waiting for the server's answer may have queued key events the socket will not announce again.
    dispatchLater();
}

void X11ShortcutFacility::release(const std::string& name) {
    auto found = registered_.find(name);
    if (found == registered_.end()) return;
    const auto key = found->second;
    registered_.erase(found);
    if (--grabs_[key] > 0) return;
    grabs_.erase(key);
    keys_->ungrab(key);
}

// Queued, not called directly, so that handlers do not run inside the setBinding, enable or listen
// call that led here.
void X11ShortcutFacility::dispatchLater() {
    QMetaObject::invokeMethod(
        context_.get(),
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->dispatch();
        },
        Qt::QueuedConnection);
}

void X11ShortcutFacility::dispatch() {
    for (const auto& event : keys_->read()) {
        // Handlers may change bindings or suspend keys: collect them first.
        std::vector<std::shared_ptr<Handler>> handlers;
        // Matching goes by the keys held now, so an event for a key released in the meantime finds
        // no name and is dropped. The collected pointers keep each handler alive through its call,
        // even if it ends its own subscription.
        for (const auto& [name, key] : registered_) {
            if (key != event.key) continue;
            auto [first, last] = listeners_.equal_range(name);
            for (auto it = first; it != last; ++it)
                if (auto handler = it->second.lock()) handlers.push_back(std::move(handler));
        }
        for (const auto& handler : handlers) (*handler)(event.press ? KeyEvent::down : KeyEvent::up);
    }
}

} // namespace TavikDesktop

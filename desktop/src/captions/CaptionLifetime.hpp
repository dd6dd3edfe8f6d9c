#pragma once

// Which captions the overlay shows, with which translation, and since when: the live captions on
// screen, a bounded history to browse, and the captions that already aged off the screen so that a
// caption the engine still lists does not come back. A plain value used on the main thread; times
// are seconds of system uptime. It owns no timer: the desktop model calls expire() when
// nextExpiry() says so.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Records/EngineRecords.hpp"

namespace TavikDesktop {

using TavikServices::Caption;
using TavikServices::CaptionKey;
using TavikServices::EngineSnapshot;
using TavikServices::Translation;

class CaptionLifetime {
public:
    struct Entry {
        Caption caption;                          // the newest content the engine sent
        std::optional<Translation> displayed{};   // the translation shown with it
        double changed = 0;                       // when its displayed content last changed
    };

    struct Identity {
        std::uint64_t session = 0;
        std::uint64_t ordinal = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };

    std::unordered_map<CaptionKey, Entry> entries;
    std::unordered_map<CaptionKey, Caption> history; // each with the translation to show
    std::int64_t historyLimit = 16;
    bool browsing = false; // whoever changes it raises `version` too
    std::unordered_map<CaptionKey, Identity> expired;
    std::optional<double> lastOriginal; // last change or growth of caption text, or speech heard
    std::optional<double> lastReading;  // last change of anything displayed
    bool pending = false;               // the newest live caption is partial or awaits its translation
    std::optional<std::string> target;
    std::uint64_t version = 0;

    // Merges one engine snapshot.
    void update(const EngineSnapshot& snapshot, double now, double linger);
    // Keeps at most `limit` (clamped to 1...200) captions in the history and on screen.
    void limitHistory(std::int64_t limit);

    // The next time expire() would change something; none with linger 0 or nothing live.
    std::optional<double> nextExpiry(double linger) const;
    // Removes the live captions whose time is up.
    void expire(double now, double linger);
    // Speech on a source keeps its session's captions on screen: moves lastOriginal to `at` when
    // the report is at most one second old and a live caption has this source and session.
    void noteSpeechActivity(std::uint32_t source, std::uint64_t session, double at, double now);

    // The live captions with their displayed translations, in presentation order.
    std::vector<Caption> displayedCaptions() const;
    // What the overlay shows: the history while browsing, else the live captions; in presentation order.
    std::vector<Caption> captionsToShow() const;

    // The translation to show under a caption for the snapshot's target, given the one shown before.
    static std::optional<Translation> resolveDisplayedTranslation(const Caption& caption, const std::optional<std::string>& target,
                                                                  const std::optional<Translation>& prior);
    // Ascending display order; equal orders by key, so the result does not depend on map order.
    static void sortByPresentationOrder(std::vector<Caption>& captions);

private:
    // When every live caption leaves; none with linger 0 or nothing live.
    std::optional<double> deadline(double linger) const;
    void expireEntry(const CaptionKey& key);
};

} // namespace TavikDesktop

/*
 * Decides which captions are on screen, which stay in the history, and when the shown ones leave.
 * Each snapshot passes through update(), which prunes both collections, picks the translation to
 * display and stamps the entries whose content changed. Those stamps, with the times of the last
 * original text and the last readable change, give the deadlines that expire() acts on. Entries
 * that leave by time or by limit are remembered by identity, so a later snapshot repeating them
 * does not bring them back.
 */
#include "captions/CaptionLifetime.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace TavikDesktop {
namespace {

using KeySet = std::unordered_set<CaptionKey>;

constexpr double pendingSlack = 2;
constexpr double longestUnchanged = 30;
constexpr double speechReportLag = 1;

// Empty text is blank. A malformed byte sequence decodes to a negative value and counts as
// content, so such text is not dropped as blank.
bool isBlank(const std::string& text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

// A translation worth showing has a letter, a mark or a decimal digit, not only punctuation.
bool hasReadableText(const std::string& text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK))) return true;
    }
    return false;
}

bool sameTarget(const std::optional<std::string>& target, const std::string& other) { return target && *target == other; }

std::optional<std::string> textOf(const std::optional<Translation>& translation) {
    return translation ? std::optional<std::string>(translation->text) : std::nullopt;
}

KeySet keysOf(const std::vector<Caption>& captions) {
    KeySet keys;
    for (const auto& caption : captions) keys.insert(caption.key);
    return keys;
}

// An absent list gives an empty set, so a snapshot without withheld captions withholds nothing.
KeySet setOf(const std::optional<std::vector<CaptionKey>>& keys) {
    return keys ? KeySet(keys->begin(), keys->end()) : KeySet{};
}

} // namespace

void CaptionLifetime::sortByPresentationOrder(std::vector<Caption>& captions) {
    std::stable_sort(captions.begin(), captions.end(), [](const Caption& a, const Caption& b) {
        // Equal display orders are settled by the key's source, epoch and segment, so the result
        // does not hang on the order in which the map is walked.
        return std::make_tuple(a.displayOrder(), a.key.source, a.key.epoch, a.key.segment) <
               std::make_tuple(b.displayOrder(), b.key.source, b.key.epoch, b.key.segment);
    });
}

std::optional<Translation> CaptionLifetime::resolveDisplayedTranslation(const Caption& caption, const std::optional<std::string>& target,
                                                                        const std::optional<Translation>& prior) {
    // While a translation of the current text to the same target is on its way, the one shown
    // before stays.
    auto keepPrior = [&]() -> std::optional<Translation> {
        const auto& attempt = caption.translationAttempt;
        // The attempt must be for the caption's current text revision. Once the text moves to
        // revision 5 while the attempt is still for revision 4, the prior translation is dropped.
        if (prior && attempt && sameTarget(target, attempt->target) && attempt->sourceRevision == caption.textRevision) return prior;
        return std::nullopt;
    };
    if (!caption.translation) return keepPrior();
    const Translation& translation = *caption.translation;
    // A managed translation is taken as it stands or not at all: neither the readable-text test
    // nor the prior translation plays a part.
    if (translation.managed.value_or(false)) {
        if (sameTarget(target, translation.target)) return translation;
        return std::nullopt;
    }
    if (sameTarget(target, translation.target) && hasReadableText(translation.text)) {
        // A translation carrying an error does not replace one already shown, but is shown itself
        // when there is no prior.
        if (translation.error && prior) return prior;
        return translation;
    }
    return keepPrior();
}

void CaptionLifetime::expireEntry(const CaptionKey& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return;
    // Session and ordinal are stored beside the key because a key can come back with a different
    // caption; update() blocks only the same identity. The identity has to be copied before the
    // erase invalidates the iterator.
    expired.insert_or_assign(key, Identity{it->second.caption.session, it->second.caption.ordinal});
    entries.erase(it);
}

std::vector<Caption> CaptionLifetime::displayedCaptions() const {
    std::vector<Caption> captions;
    captions.reserve(entries.size());
    for (const auto& [key, entry] : entries) {
        Caption caption = entry.caption;
        // The entry keeps the snapshot's own translation in its caption; what the viewer sees is
        // the resolved one stored beside it.
        caption.translation = entry.displayed;
        captions.push_back(std::move(caption));
    }
    sortByPresentationOrder(captions);
    return captions;
}

std::vector<Caption> CaptionLifetime::captionsToShow() const {
    if (!browsing) return displayedCaptions();
    std::vector<Caption> captions;
    captions.reserve(history.size());
    for (const auto& [key, caption] : history) captions.push_back(caption);
    sortByPresentationOrder(captions);
    return captions;
}

void CaptionLifetime::limitHistory(std::int64_t limit) {
    limit = std::clamp<std::int64_t>(limit, 1, 200);
    const bool sameLimit = limit == historyLimit;
    historyLimit = limit;
    const auto keep = static_cast<std::size_t>(limit);
    bool lost = false;

    if (history.size() > keep) {
        std::vector<Caption> sorted;
        for (const auto& [key, caption] : history) sorted.push_back(caption);
        sortByPresentationOrder(sorted);
        // Drops from the front of the presentation order: with 5 captions and a limit of 3,
        // indexes 0 and 1 go and the last three stay.
        for (std::size_t i = 0; i + keep < sorted.size(); ++i) history.erase(sorted[i].key);
        lost = true;
    }
    if (entries.size() > keep) {
        std::vector<Caption> sorted = displayedCaptions();
        // Goes through expireEntry, so the next snapshot does not put the trimmed captions
        // straight back.
        for (std::size_t i = 0; i + keep < sorted.size(); ++i) expireEntry(sorted[i].key);
        lost = true;
    }
    // The version moves only when the limit changed or something was dropped, so repeating the
    // same limit causes no needless refresh.
    if (!sameLimit || lost) ++version;
}

void CaptionLifetime::update(const EngineSnapshot& snapshot, double now, double linger) {
    const std::optional<std::string>& snapshotTarget = snapshot.target;

    // 1. A new target: nothing shown so far belongs to it.
    if (snapshotTarget != target) {
        // Must come before the inheritance step, which reads the displayed translations and would
        // otherwise pass on one in the old target language.
        for (auto& [key, entry] : entries) entry.displayed.reset();
        target = snapshotTarget;
    }

    // 2. A caption that replaces others starts with the last translation shown for them.
    std::unordered_map<CaptionKey, Translation> inherited;
    // Collected before the pruning below, since the replaced captions may no longer be members and
    // their entries would then be gone. Where several previous captions have a translation, the
    // last in the list wins.
    if (snapshot.captionReplacements) {
        for (const auto& replacement : *snapshot.captionReplacements) {
            std::optional<Translation> last;
            for (const auto& previous : replacement.previous) {
                auto it = entries.find(previous);
                if (it != entries.end() && it->second.displayed) last = it->second.displayed;
            }
            if (last) inherited.insert_or_assign(replacement.key, *last);
        }
    }

    // 3-4. Key sets and the visible list.
    const KeySet captionKeys = keysOf(snapshot.captions);
    const KeySet members = snapshot.captionMembers ? setOf(snapshot.captionMembers) : captionKeys;
    const KeySet withheld = setOf(snapshot.withheldCaptions);
    const KeySet projectionKeys = snapshot.captionProjections ? keysOf(*snapshot.captionProjections) : KeySet{};
    auto isMember = [&](const CaptionKey& key) { return members.count(key) > 0; };
    auto isWithheld = [&](const CaptionKey& key) { return withheld.count(key) > 0; };

    // The pointers refer into the snapshot, so they are valid only during this call. The lists
    // rank as captions, projections, retained: a key found in an earlier list hides the same key
    // in a later one.
    std::vector<const Caption*> visible;
    for (const auto& caption : snapshot.captions) visible.push_back(&caption);
    if (snapshot.captionProjections)
        for (const auto& caption : *snapshot.captionProjections)
            if (!captionKeys.count(caption.key)) visible.push_back(&caption);
    if (snapshot.retainedCaptions)
        for (const auto& caption : *snapshot.retainedCaptions)
            if (!captionKeys.count(caption.key) && !projectionKeys.count(caption.key)) visible.push_back(&caption);

    // 5-6. History: members only, translations of the current target only.
    std::erase_if(history, [&](const auto& item) { return !isMember(item.first) || isWithheld(item.first); });
    for (auto& [key, caption] : history)
        if (caption.translation && !sameTarget(snapshotTarget, caption.translation->target)) caption.translation.reset();

    // 7. History refresh.
    for (const Caption* c : visible) {
        if (isWithheld(c->key) || isBlank(c->text)) continue;
        std::optional<Translation> prior;
        if (auto it = history.find(c->key); it != history.end()) {
            const Caption& old = it->second;
            // The history reuses a translation only for the identical text of the same caption, so
            // a changed text does not carry an older translation as its prior.
            if (old.session == c->session && old.ordinal == c->ordinal && old.text == c->text) prior = old.translation;
        }
        Caption stored = *c;
        stored.translation = resolveDisplayedTranslation(*c, snapshotTarget, prior);
        history.insert_or_assign(c->key, std::move(stored));
    }

    // 8-10.
    limitHistory(historyLimit);
    // An identity is remembered as long as its key is a member; after that the block on its return
    // is no longer needed.
    std::erase_if(expired, [&](const auto& item) { return !isMember(item.first); });
    // Not recorded as expired: such a caption may come back.
    std::erase_if(entries, [&](const auto& item) { return !isMember(item.first) || isWithheld(item.first); });

    // 11. Entries refresh.
    for (const Caption* c : visible) {
        if (isWithheld(c->key) || isBlank(c->text)) continue;
        auto existing = entries.find(c->key);
        // A projected or retained caption updates an entry but never creates one.
        if (!captionKeys.count(c->key) && existing == entries.end()) continue;
        // Without this, a caption that expired on screen would reappear with the next snapshot
        // that still lists it.
        if (auto gone = expired.find(c->key); gone != expired.end() && gone->second == Identity{c->session, c->ordinal}) continue;

        const Entry* old = nullptr;
        // An entry with the same key but another session or ordinal is treated as a different
        // caption, so it counts as new text and passes on no translation.
        if (existing != entries.end() && existing->second.caption.session == c->session && existing->second.caption.ordinal == c->ordinal)
            old = &existing->second;
        const bool textChanged = !old || old->caption.text != c->text;
        // A partial caption whose audio range extends counts as fresh even when its text is the
        // same, which keeps it on screen while speech goes on.
        const bool grew = old && c->phase == "partial" && c->session == old->caption.session &&
                          c->key.epoch == old->caption.key.epoch && old->caption.range.end < c->range.end;
        std::optional<Translation> prior;
        if (old && old->displayed)
            prior = old->displayed;
        else if (auto it = inherited.find(c->key); it != inherited.end())
            prior = it->second;
        std::optional<Translation> shown = resolveDisplayedTranslation(*c, snapshotTarget, prior);
        // Only the text is compared, so a change in the translation's other fields does not
        // prolong the display.
        const bool translationChanged = textOf(shown) != (old ? textOf(old->displayed) : std::nullopt);

        double changed = now;
        if (textChanged || grew) {
            lastOriginal = now;
            lastReading = now;
        } else if (translationChanged) {
            lastReading = now;
        } else {
            // Reached only with an old entry, because textChanged is true without one. Keeping the
            // old stamp lets the age of an unchanged caption grow across snapshots.
            changed = old->changed;
        }
        entries.insert_or_assign(c->key, Entry{*c, std::move(shown), changed});
    }

    // 12-13. Pending, the live limit and the 30-second cap.
    std::vector<Caption> sorted = displayedCaptions();
    // Looks at the newest caption only; an older one still waiting for its translation does not
    // extend the deadline.
    pending = !sorted.empty() && (sorted.back().phase == "partial" ||
                                  (sorted.back().translationAttempt && sorted.back().translationAttempt->state == "pending"));
    // The limit is applied again because the refresh above may have added entries since
    // limitHistory() ran.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(historyLimit, 1));
    for (std::size_t i = 0; i + keep < sorted.size(); ++i) expireEntry(sorted[i].key);
    // A linger of 0 turns timed expiry off, here as in deadline(). Keys are gathered first because
    // expireEntry erases from the map being walked.
    if (linger != 0) {
        std::vector<CaptionKey> stale;
        for (const auto& [key, entry] : entries)
            if (now - entry.changed >= longestUnchanged) stale.push_back(key);
        for (const auto& key : stale) expireEntry(key);
    }
    ++version;
}

std::optional<double> CaptionLifetime::deadline(double linger) const {
    if (linger == 0 || entries.empty() || !lastOriginal || !lastReading) return std::nullopt;
    // Linger after the last text change (longer while the newest caption is still coming); a later
    // translation extends that, but not beyond twice the linger after the text.
    const double base = *lastOriginal + linger + (pending ? pendingSlack : 0);
    // With linger 5, text at 100 and nothing pending, base is 105. A translation at 103 gives
    // min(112, 108), so the deadline is 108; one at 110 gives min(112, 115), so it is capped at
    // 112.
    const double reading = std::min(*lastOriginal + 2 * linger + pendingSlack, *lastReading + linger);
    return std::max(base, reading);
}

std::optional<double> CaptionLifetime::nextExpiry(double linger) const {
    std::optional<double> result = deadline(linger);
    if (!result) return std::nullopt;
    // One old entry can fall due before the common deadline. With linger 5, text last changed at
    // 108 and another entry unchanged since 80, the deadline is 113 but the next expiry is 110.
    for (const auto& [key, entry] : entries) result = std::min(*result, entry.changed + longestUnchanged);
    return result;
}

void CaptionLifetime::expire(double now, double linger) {
    std::optional<double> next = nextExpiry(linger);
    if (!next || now < *next) return;
    // Dereferencing is valid because nextExpiry() has a value only when deadline() has one.
    const double due = *deadline(linger);
    std::vector<CaptionKey> leaving;
    // From the common deadline on, every entry leaves together; before it, only those unchanged
    // for the full 30 seconds do.
    for (const auto& [key, entry] : entries)
        if (now >= due || now - entry.changed >= longestUnchanged) leaving.push_back(key);
    for (const auto& key : leaving) expireEntry(key);
    ++version;
}

void CaptionLifetime::noteSpeechActivity(std::uint32_t source, std::uint64_t session, double at, double now) {
    // Written as a negation so that a NaN time is rejected along with a future one. Reports more
    // than a second old are ignored: with now at 11.5, speech at 10 no longer counts.
    if (!(at <= now) || now - at > speechReportLag) return;
    bool live = std::any_of(entries.begin(), entries.end(), [&](const auto& item) {
        return item.first.source == source && item.second.caption.session == session;
    });
    if (!live) return;
    // The time only moves forward, so a late report cannot shorten the display. The entries' own
    // stamps are untouched, which means ongoing speech postpones the common deadline but not the
    // 30-second cap.
    if ((!lastOriginal && at > 0) || (lastOriginal && at > *lastOriginal)) lastOriginal = at;
}

} // namespace TavikDesktop

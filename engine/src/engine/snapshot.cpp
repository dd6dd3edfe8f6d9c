#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "caption/selections.hpp"
#include "engine/engine.hpp"
#include "engine/snapshot_publisher.hpp"

namespace tavik_core {

namespace {

template <class Map>
void erase_missing(Map& keyed, const std::map<Key, Segment>& captions) {
  std::erase_if(keyed, [&captions](const auto& entry) {
    if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, Key>) {
      return !captions.contains(entry);
    } else {
      return !captions.contains(entry.first);
    }
  });
}

// Sets taken[i] when keys[i] is missing from `known` or listed in `changed`. Visits the keys
// in ascending order: `order` lists their places in that order, or is empty when the keys
// already are. `known` (repeats allowed) and `changed` are ascending. One merge, no lookups.
template <class KnownIt>
void mark_unknown_or_changed(std::span<const Key> keys, std::span<const std::size_t> order, KnownIt known,
                             const KnownIt known_end, std::span<const Key> changed, std::vector<char>& taken) {
  auto changed_it = changed.begin();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t at = order.empty() ? i : order[i];
    const Key& key = keys[at];
    while (known != known_end && *known < key) ++known;
    while (changed_it != changed.end() && *changed_it < key) ++changed_it;
    taken[at] = known == known_end || *known != key || (changed_it != changed.end() && *changed_it == key);
  }
}

// Records per shared run of projected captions, at most twice this.
constexpr std::size_t kSharedRunLength = 32;

}  // namespace

EngineUpdate Engine::finish_update(EngineUpdate update, bool force) {
  if (config_.incremental_translation && (force || !changed_.empty())) plan_translation_units(update);
  // Only a caption that left the history leaves entries to forget.
  if (cleaned_layout_ != layout_revision_) {
    erase_missing(projected_, captions_);
    if (std::erase_if(withheld_, [this](const Key& key) { return !captions_.contains(key); }) > 0) captions_moved();
    erase_missing(replacements_, captions_);
    cleaned_layout_ = layout_revision_;
  }
  if (!withheld_.empty()) {
    std::erase_if(update.records, [this](const Segment& record) { return withheld_.contains(record.key); });
  }

  if (!force && changed_.empty()) {
    update.version = version_;
    return update;
  }
  ++version_;
  const std::set<Key> taken = std::exchange(changed_, {});
  forget_records(taken);
  for (const Key& key : taken) {
    const auto last = changed_at_.find(key);
    const bool present = captions_.contains(key);
    if (last == changed_at_.end()) {
      if (present) {
        changed_at_.emplace(key, version_);
        changes_by_version_.emplace(version_, key);
      }
      continue;
    }
    auto entry = changes_by_version_.extract({last->second, key});
    if (!present) {
      changed_at_.erase(last);
      continue;
    }
    // Moved to this version in place: no node is freed and made again.
    last->second = version_;
    entry.value().first = version_;
    changes_by_version_.insert(std::move(entry));
  }
  refresh_projections(taken);
  publisher_->publish(std::make_shared<const EngineSnapshot>(snapshot(true)));
  update.version = version_;
  return update;
}

const Engine::CaptionLayout& Engine::caption_layout() const {
  if (layout_.revision == layout_revision_) return layout_;
  std::vector<const Segment*>& shown = layout_.shown;
  shown.clear();
  shown.reserve(captions_.size());
  std::vector<Key> members;
  members.reserve(captions_.size());
  for (const auto& [key, caption] : captions_) {
    members.push_back(key);
    if (!withheld_.contains(key)) shown.push_back(&caption);
  }
  layout_.members = SharedKeys(std::move(members));
  const auto before = [](const Segment* a, const Segment* b) { return display_order(*a) < display_order(*b); };
  if (!std::is_sorted(shown.begin(), shown.end(), before)) std::stable_sort(shown.begin(), shown.end(), before);
  std::vector<Key>& keys = layout_.shown_keys;
  keys.clear();
  keys.reserve(shown.size());
  for (const Segment* caption : shown) keys.push_back(caption->key);
  layout_.sorted_from = keys.empty() ? 0 : keys.size() - 1;
  while (layout_.sorted_from > 0 && !(keys[layout_.sorted_from] < keys[layout_.sorted_from - 1])) --layout_.sorted_from;
  layout_.revision = layout_revision_;
  return layout_;
}

EngineSnapshot Engine::snapshot(bool include_projections) const {
  return build_snapshot(caption_layout().shown, include_projections);
}

EngineSnapshot Engine::build_snapshot(const std::vector<const Segment*>& shown, bool include_projections) const {
  EngineSnapshot snapshot;
  snapshot.version = version_;
  snapshot.withheld_captions.assign(withheld_.begin(), withheld_.end());
  if (include_projections) {
    snapshot.caption_projections = projections_version_ == version_ ? projections_ : projected_records();
  }
  snapshot.captions = shown_records(shown);
  snapshot.sources.reserve(sources_.size());
  for (const auto& [id, source] : sources_) snapshot.sources.push_back(source_status_of(source));
  snapshot.caption_members = caption_layout().members;
  for (const auto& [key, previous] : replacements_) snapshot.caption_replacements.push_back({key, previous});
  snapshot.target = translation_.target;
  return snapshot;
}

EngineSnapshot Engine::rebuilt_snapshot() const {
  EngineSnapshot rebuilt = build_snapshot(caption_layout().shown, false);
  std::vector<Segment> shown;
  for (const Segment& caption : rebuilt.captions) shown.push_back(captions_.at(caption.key));
  rebuilt.captions = SharedCaptions(shown);
  rebuilt.caption_projections = projected_records();
  return rebuilt;
}

SharedCaptions::Record Engine::record_of(const Segment& caption, bool keep) const {
  // A caption changed in the update under way has no lasting record yet.
  if (changed_.contains(caption.key)) return std::make_shared<const Segment>(caption);
  if (!keep) {
    const auto found = records_.find(caption.key);
    return found != records_.end() ? found->second : std::make_shared<const Segment>(caption);
  }
  SharedCaptions::Record& record = records_[caption.key];
  if (!record) record = std::make_shared<const Segment>(caption);
  return record;
}

SharedCaptions Engine::shown_records(const std::vector<const Segment*>& shown) const {
  using Run = SharedCaptions::Run;
  const std::size_t visible = std::min<std::size_t>(shown.size(), config_.visible_segments);
  const auto window = shown.end() - static_cast<std::ptrdiff_t>(visible);
  // Mid-update records are not kept: the update's changed captions have none that lasts.
  const Run* last = changed_.empty() ? last_shown_.get() : nullptr;
  if (last != nullptr && last->size() == visible &&
      std::find(last_shown_stale_.begin(), last_shown_stale_.end(), true) == last_shown_stale_.end() &&
      std::equal(window, shown.end(), last->begin(),
                 [](const Segment* caption, const SharedCaptions::Record& record) { return caption->key == record->key; })) {
    return SharedCaptions(SharedCaptions::Runs{last_shown_});
  }
  auto run = std::make_shared<Run>();
  run->reserve(visible);
  std::size_t at = 0;  // where the next caption most likely was last time
  for (auto it = window; it != shown.end(); ++it) {
    const Key& key = (*it)->key;
    SharedCaptions::Record record;
    if (last != nullptr) {
      if (at >= last->size() || (*last)[at]->key != key) {
        at = static_cast<std::size_t>(std::find_if(last->begin(), last->end(),
                                                   [&key](const auto& r) { return r->key == key; }) -
                                      last->begin());
      }
      if (at < last->size()) {
        if (!last_shown_stale_[at]) record = (*last)[at];
        ++at;
      }
    }
    run->push_back(record ? std::move(record) : record_of(**it, false));
  }
  if (changed_.empty()) {
    last_shown_ = run;
    last_shown_stale_.assign(run->size(), false);
  } else {
    last_shown_.reset();
  }
  return SharedCaptions(SharedCaptions::Runs{std::move(run)});
}

void Engine::forget_records(const std::set<Key>& keys) {
  for (const Key& key : keys) records_.erase(key);
  if (!last_shown_) return;
  for (std::size_t i = 0; i < last_shown_->size(); ++i) {
    if (keys.contains((*last_shown_)[i]->key)) last_shown_stale_[i] = true;
  }
}

void Engine::renew_records(const Key& key) {
  const std::set<Key> renewed{key};
  forget_records(renewed);
  // Projections of this version are patched in place; older ones are rebuilt when next read.
  if (projections_version_ == version_ && projected_.contains(key)) remake_projection_runs(renewed);
}

SharedCaptions Engine::projected_records() const {
  std::vector<Segment> records;
  for (const Key& key : projected_) {
    if (withheld_.contains(key)) continue;
    if (const auto caption = captions_.find(key); caption != captions_.end()) records.push_back(caption->second);
  }
  return SharedCaptions(records);
}

void Engine::refresh_projections(const std::set<Key>& changed) {
  const bool follows = projections_version_ + 1 == version_ && projections_withheld_ == withheld_;
  projections_version_ = version_;
  if (!follows) {
    projections_ = projected_records();
    projections_withheld_ = withheld_;
    return;
  }
  remake_projection_runs(changed);
}

void Engine::remake_projection_runs(const std::set<Key>& changed) {
  using Run = SharedCaptions::Run;
  if (changed.empty() || (projections_.empty() && projected_.empty())) return;
  // Run i holds the records from its first key up to the next run's first key (the first
  // run from the lowest key, the last one up to the highest).
  const SharedCaptions::Runs& old = projections_.runs();
  SharedCaptions::Runs runs;
  runs.reserve(old.size() + 1);
  // Records in all: the old count, less the rebuilt runs' old records, plus their new ones.
  std::size_t size = projections_.size();
  auto dirty = changed.begin();
  const std::size_t ranges = std::max<std::size_t>(old.size(), 1);
  const auto starts_after = [](const Key& key, const std::shared_ptr<const Run>& run) {
    return key < run->front()->key;
  };
  for (std::size_t i = 0; i < ranges; ++i) {
    if (dirty == changed.end()) {
      runs.insert(runs.end(), old.begin() + static_cast<std::ptrdiff_t>(i), old.end());
      break;
    }
    // The runs before the one holding the next changed key stay as they are; a search finds
    // it (a walk read the first record of every run).
    if (!old.empty()) {
      const auto next = std::upper_bound(old.begin() + static_cast<std::ptrdiff_t>(i) + 1, old.end(), *dirty, starts_after);
      const std::size_t holder = static_cast<std::size_t>(next - old.begin()) - 1;
      runs.insert(runs.end(), old.begin() + static_cast<std::ptrdiff_t>(i), old.begin() + static_cast<std::ptrdiff_t>(holder));
      i = holder;
    }
    const Key* high = i + 1 < old.size() ? &(*old[i + 1]->front()).key : nullptr;
    const auto below_high = [&](const Key& key) { return high == nullptr || key < *high; };
    while (dirty != changed.end() && below_high(*dirty)) ++dirty;
    static const Run kNone;
    const Run& before = old.empty() ? kNone : *old[i];
    size -= before.size();
    std::size_t at = 0;
    auto run = std::make_shared<Run>();
    auto key_it = i == 0 ? projected_.begin() : projected_.lower_bound(before.front()->key);
    for (; key_it != projected_.end() && below_high(*key_it); ++key_it) {
      const Key& key = *key_it;
      if (withheld_.contains(key)) continue;
      while (at < before.size() && before[at]->key < key) ++at;
      // An unchanged caption is still there (a removal is a change): its record stays.
      if (at < before.size() && before[at]->key == key && !changed.contains(key)) {
        run->push_back(before[at]);
      } else if (const auto caption = captions_.find(key); caption != captions_.end()) {
        run->push_back(record_of(caption->second, true));
      }
      // A run that has grown long is cut, so that a change copies few records.
      if (run->size() == 2 * kSharedRunLength) {
        auto rest = std::make_shared<Run>(run->begin() + kSharedRunLength, run->end());
        run->resize(kSharedRunLength);
        size += run->size();
        runs.push_back(std::move(run));
        run = std::move(rest);
      }
    }
    size += run->size();
    if (!run->empty()) runs.push_back(std::move(run));
  }
  projections_ = SharedCaptions(std::move(runs), size);
}

Result<SnapshotChanges> Engine::snapshot_changes(const SnapshotCursor& cursor) const {
  if (cursor.history_limit > kMaxRetainedSnapshotCaptions ||
      cursor.known_keys.size() > kMaxRetainedSnapshotCaptions || cursor.after > version_) {
    return kInvalidSnapshotRequest;
  }
  const CaptionLayout& layout = caption_layout();
  const std::vector<const Segment*>& shown = layout.shown;
  const std::size_t retained = std::min<std::size_t>(shown.size(), cursor.history_limit);

  const auto first = shown.end() - static_cast<std::ptrdiff_t>(retained);
  // The keys side by side: no visit to each caption's record.
  const auto first_key = layout.shown_keys.end() - static_cast<std::ptrdiff_t>(retained);

  // A retained caption goes to the holder when its key is unknown to the cursor or it
  // changed after the cursor's version. The changes come newest first from the version
  // index; one merge of the sorted key lists finds both the changed and the unknown keys,
  // so the cost follows the retained captions, not the history.
  std::vector<Key> recent;
  for (auto it = changes_by_version_.rbegin(); it != changes_by_version_.rend() && it->first > cursor.after; ++it) {
    recent.push_back(it->second);
  }
  std::sort(recent.begin(), recent.end());
  // The retained captions' places in key order (display order is mostly key order).
  std::vector<std::size_t> by_key;
  if (shown.size() - retained < layout.sorted_from) {
    by_key.resize(retained);
    for (std::size_t i = 0; i < retained; ++i) by_key[i] = i;
    std::sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) {
      return first_key[static_cast<std::ptrdiff_t>(a)] < first_key[static_cast<std::ptrdiff_t>(b)];
    });
  }
  std::vector<char> taken(retained, 0);
  const std::span<const Key> retained_keys(first_key, layout.shown_keys.end());
  // Holders send their keys in order or newest first; only other orders are sorted.
  const std::vector<Key>& known = cursor.known_keys;
  const bool sorted_retained = by_key.empty();
  if (sorted_retained && (std::equal(known.begin(), known.end(), retained_keys.begin(), retained_keys.end()) ||
                          std::equal(known.rbegin(), known.rend(), retained_keys.begin(), retained_keys.end()))) {
    // The usual holder knows exactly the retained captions: only the changed ones go.
    for (const Key& key : recent) {
      const auto at = std::lower_bound(retained_keys.begin(), retained_keys.end(), key);
      if (at != retained_keys.end() && *at == key) taken[static_cast<std::size_t>(at - retained_keys.begin())] = 1;
    }
  } else if (std::is_sorted(known.begin(), known.end())) {
    mark_unknown_or_changed(retained_keys, by_key, known.begin(), known.end(), recent, taken);
  } else if (std::is_sorted(known.rbegin(), known.rend())) {
    mark_unknown_or_changed(retained_keys, by_key, known.rbegin(), known.rend(), recent, taken);
  } else {
    std::vector<Key> sorted = known;
    std::sort(sorted.begin(), sorted.end());
    mark_unknown_or_changed(retained_keys, by_key, sorted.cbegin(), sorted.cend(), recent, taken);
  }

  SnapshotChanges changes;
  changes.history_members.assign(first_key, layout.shown_keys.end());
  for (std::size_t i = 0; i < retained; ++i) {
    if (taken[i]) changes.caption_changes.push_back(*first[static_cast<std::ptrdiff_t>(i)]);
  }
  changes.snapshot = build_snapshot(shown, false);
  return changes;
}

}  // namespace tavik_core

/*
 * Decides which accepted translations stay on show and writes their text onto the captions they
 * cover. A pass drops kept translations that lost their captions or their overlapping units, puts
 * the rest in a pool, lets switch_groups replace whole overlapping groups there, then updates
 * state.kept and projects the captions the units name. The full pass rebuilds the kept list; the
 * ranged pass edits it in place for units [first, end), or returns false before changing anything.
 * Both keep state.kept sorted by source, display order and start, and the ranged pass needs the
 * state.kept_reach that an earlier full pass left behind.
 */
#include <algorithm>
#include <utility>

#include "caption/selections.hpp"
#include "caption/word_checks.hpp"
#include "translation_units/translation_state.hpp"

namespace tavik_core {
namespace {

bool retained(const UnitEnvironment& env, const std::vector<TranslationSource>& sources) {
  return sources_retained(env.captions, env.withheld, sources);
}

// A unit can hold a translation of earlier content, so having one is not enough: it must answer
// the same request as the content the unit has now.
bool translated_for_current(const TranslationUnit& unit) {
  return unit.translation && TranslationUnit::same_request(unit.translation->content, unit.content);
}

// True when the group's kept translations are already exactly its units' stored ones.
template <class Pool>
bool shows_exactly(const Pool& pool, const std::vector<std::size_t>& group_kept,
                   const std::vector<TranslationUnit>& units, const std::vector<std::size_t>& group_units) {
  // Equal sizes close the gap left by the one-way search below: with two kept entries and one
  // unit, the unit could find its match while the other entry went unnoticed.
  if (group_kept.size() != group_units.size()) return false;
  return std::all_of(group_units.begin(), group_units.end(), [&](std::size_t u) {
    // Dereferenced without a test, so each unit in the group must have a translation;
    // switch_groups makes sure by testing all_current first.
    const UnitTranslation& own = *units[u].translation;
    return std::any_of(group_kept.begin(), group_kept.end(), [&](std::size_t k) {
      const UnitTranslation& shown = pool[k].translation;
      return shown.unit_id == own.unit_id && shown.request_id == own.request_id && shown.text == own.text &&
             shown.content == own.content && same_runs(shown.runs, own.runs);
    });
  });
}

// Replaced entries are marked dead instead of erased, because the key index and the group lists
// refer to entries by their position in the pool.
struct PoolEntry {
  UnitTranslation translation;
  bool alive = true;
};

// Switches the groups of overlapping units and kept translations that units [first, end)
// seed to newly accepted translations: replaced pool entries die, newly kept ones are
// appended to the pool. `unit_index` indexes the units, `kept_index` the pool.
void switch_groups(const std::vector<TranslationUnit>& units, std::size_t first, std::size_t end,
                   const KeyIndex& unit_index, const UnitEnvironment& env, std::vector<PoolEntry>& pool,
                   KeyIndex& kept_index) {
  // Indexed by position in the whole unit list, hence the full size even when only [first, end) is
  // being switched.
  std::vector<bool> handled(units.size(), false);
  std::vector<bool> in_group_kept;
  // The index entry is made with pool.size() before the push, which is the position the new entry
  // then takes. A translation whose captions are no longer retained is left out, even though the
  // entries it would replace are already dead by then.
  const auto append = [&](const UnitTranslation& t) {
    if (!retained(env, t.content.sources)) return;
    index_sources(kept_index, t.content.sources, pool.size());
    pool.push_back({t, true});
  };

  // The test comes before the decrement, so the unsigned counter stops at first without wrapping,
  // even when first is 0. With first 1 and end 3 it visits units 2 and 1.
  for (std::size_t last = end; last-- > first;) {
    if (handled[last]) continue;
    // Only this group's entries are set (and cleared again below): no walk over the pool.
    in_group_kept.resize(pool.size(), false);
    std::vector<std::size_t> group_units{last};
    std::vector<std::size_t> group_kept;
    handled[last] = true;
    // Both lists grow while they are read, which makes them work queues: units pull in the kept
    // translations they overlap, and those pull in further units, until neither adds anything. If
    // unit A overlaps kept K and K also overlaps unit B, then A, B and K end up in one group
    // although A and B share nothing.
    for (std::size_t next_unit = 0, next_kept = 0;
         next_unit < group_units.size() || next_kept < group_kept.size();) {
      if (next_unit < group_units.size()) {
        const TranslationUnit& unit = units[group_units[next_unit++]];
        for (const TranslationSource& s : unit.content.sources) {
          const auto it = kept_index.find(s.key);
          if (it == kept_index.end()) continue;
          for (const std::size_t k : it->second) {
            // Dead entries remain in the index and have to be skipped here. Entries appended for
            // an earlier group are indexed as well, so a later group can still pull them in.
            if (in_group_kept[k] || !pool[k].alive) continue;
            const auto& theirs = pool[k].translation.content.sources;
            // The index only finds entries that name the same caption. Two sources can name one
            // caption and cover different parts of it, so the overlap test decides.
            if (std::any_of(theirs.begin(), theirs.end(), [&](const TranslationSource& t) { return sources_overlap(s, t); })) {
              in_group_kept[k] = true;
              group_kept.push_back(k);
            }
          }
        }
      } else {
        // The reference holds because the pool does not grow during this search; append runs only
        // once the group is complete.
        const UnitTranslation& kept = pool[group_kept[next_kept++]].translation;
        for (const TranslationSource& t : kept.content.sources) {
          const auto it = unit_index.find(t.key);
          if (it == unit_index.end()) continue;
          for (const std::size_t u : it->second) {
            // A unit joins one group at most. Marking it here also keeps the outer loop from
            // starting another group from it.
            if (handled[u]) continue;
            const auto& theirs = units[u].content.sources;
            if (std::any_of(theirs.begin(), theirs.end(), [&](const TranslationSource& s) { return sources_overlap(s, t); })) {
              handled[u] = true;
              group_units.push_back(u);
            }
          }
        }
      }
    }
    for (const std::size_t k : group_kept) in_group_kept[k] = false;
    // Discovery order depends on which overlaps were followed first. Sorting restores unit order,
    // and the replacements are appended in that order.
    std::sort(group_units.begin(), group_units.end());
    const bool all_current = std::all_of(group_units.begin(), group_units.end(), [&](std::size_t u) {
      return translated_for_current(units[u]);
    });
    // An identical group is left alone, so its entries keep their places and the ranged pass has
    // nothing to erase or insert for it.
    if (all_current && shows_exactly(pool, group_kept, units, group_units)) continue;
    // A group of several units switches only as a whole. If kept K covers units A and B and only A
    // has a current translation, K stays, since removing it would leave B's part without text.
    if (all_current) {
      for (const std::size_t k : group_kept) pool[k].alive = false;
      for (const std::size_t u : group_units) append(*units[u].translation);
    } else if (group_units.size() == 1 && units[group_units.front()].translation) {
      // A lone unit takes its stored translation even when that answers earlier content, because
      // the group has no second unit that would lose its text. A lone unit with no translation
      // keeps what is shown.
      for (const std::size_t k : group_kept) pool[k].alive = false;
      append(*units[group_units.front()].translation);
    }
  }
}

// How far apart in display order the translation's captions lie from its first one.
std::uint64_t reach_of(const UnitTranslation& t, const std::map<Key, Segment>& captions, std::uint64_t first_order) {
  std::uint64_t reach = 0;
  for (const TranslationSource& s : t.content.sources) {
    const std::uint64_t order = display_order(captions.at(s.key));
    // The smaller order is subtracted from the larger because the values are unsigned. With a
    // first order of 5 and captions at 5, 9 and 3, the distances are 0, 4 and 2, and the reach is
    // 4.
    reach = std::max(reach, order > first_order ? order - first_order : first_order - order);
  }
  return reach;
}

// Puts the live pool entries in kept order (as unit_order_is_less, stable), with each first
// caption looked up once, and records their reach.
void keep_in_order(TranslationState& state, const UnitEnvironment& env, std::vector<PoolEntry>& pool) {
  // The sort keys are copied out beside the pool position, so sorting moves these small records
  // and not whole translations.
  struct Ordered {
    std::uint32_t source;
    std::uint64_t order;
    std::uint64_t start;
    std::size_t at;
  };
  std::vector<Ordered> order;
  order.reserve(pool.size());
  std::uint64_t reach = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (!pool[i].alive) continue;
    const UnitTranslation& t = pool[i].translation;
    const TranslationSource& first = t.content.sources.front();
    const std::uint64_t first_order = display_order(env.captions.at(first.key));
    reach = std::max(reach, reach_of(t, env.captions, first_order));
    order.push_back({first.key.source, first_order, first.start, i});
  }
  // Stability matters for equal keys: survivors come before newly appended entries because they
  // come first in the pool. The insertion in project_changed_translations has to give the same
  // result.
  std::stable_sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.order != b.order) return a.order < b.order;
    return a.start < b.start;
  });
  state.kept.clear();
  state.kept.reserve(order.size());
  for (const Ordered& o : order) state.kept.push_back(std::move(pool[o.at].translation));
  state.kept_reach = reach;
}

// An empty separator also tells project_caption to add no separator run at all.
std::string_view separator_for(std::string_view target) {
  return unspaced_locale(target) ? std::string_view() : std::string_view(" ");
}

// The runs one kept translation contributes to the caption where its text ends.
void contribute(const UnitTranslation& t, const std::vector<const TranslationUnit*>& units,
                std::vector<TranslationRun>& runs) {
  // The unit must still have the id the translation was made under, and its content must extend
  // the translated content. After retry_translation_units has given a unit a new id, its older
  // translation finds no unit here and goes out as a single run without an audio range.
  const TranslationUnit* unit = nullptr;
  for (const TranslationUnit* u : units) {
    if (u->id == t.unit_id && TranslationUnit::is_extended_by(t.content, u->content)) {
      unit = u;
      break;
    }
  }
  std::optional<AudioRange> span;
  if (unit != nullptr && unit->content.sources.size() == 1 && t.content.sources.size() == 1) {
    // Takes the words under the translated prefix of the unit's text. If the unit now reads "one
    // two three" and the translation was made from "one two", the cut ends at 7. Without a cut the
    // text is still shown, but with no range.
    const auto cut = slice_words(unit->content.words, unit->content.text, 0, t.content.text.size());
    if (cut) {
      const bool own_runs = std::any_of(t.runs.begin(), t.runs.end(),
                                        [](const TranslationRun& r) { return r.source_range.has_value(); });
      // The translation's own timed runs are reused only if the unit's words under that prefix
      // equal the words it was made from. If they differ, its ranges may be out of date, so the
      // whole text gets the extent of the present words.
      if (own_runs && *cut == t.content.words) {
        runs.insert(runs.end(), t.runs.begin(), t.runs.end());
        return;
      }
      if (const AudioRange extent = words_extent(*cut); extent.start < extent.end) span = extent;
    }
  }
  runs.push_back({t.text, span});
}

// True when some unit in `units_by_key` (only those) overlaps the kept translation.
bool overlaps_a_unit(const std::vector<TranslationUnit>& units, const KeyIndex& units_by_key,
                     const UnitTranslation& t) {
  // An empty source list gives false, so both passes drop such a translation. Later code can
  // therefore call front() on the sources of an old kept entry.
  for (const TranslationSource& s : t.content.sources) {
    const auto it = units_by_key.find(s.key);
    if (it == units_by_key.end()) continue;
    for (const std::size_t u : it->second) {
      if (any_sources_overlap(units[u].content.sources, {s})) return true;
    }
  }
  return false;
}

// Writes the caption's managed translation and attempt from the units that name it and the
// kept translations that name it (in list order).
void project_caption(TranslationState& state, UnitEnvironment& env, EngineUpdate& update, const Key& key,
                     Segment& caption, const std::vector<const TranslationUnit*>& units,
                     const std::vector<const UnitTranslation*>& translations, const std::string& target,
                     std::string_view separator) {
  Translation projected;
  projected.managed = true;
  projected.target = target;
  projected.source_revision = caption.text_revision;
  for (const UnitTranslation* t : translations) {
    projected.coverage.insert(projected.coverage.end(), t->content.sources.begin(), t->content.sources.end());
    // The list is in display order, not in order of request, so the largest id has to be searched
    // for.
    projected.request_id = std::max(projected.request_id, t->request_id);
    // Text goes only to the last caption a translation names. One that spans captions A and B puts
    // its text on B, while A gets just the coverage and request id, so the text does not appear
    // twice.
    if (t->content.sources.empty() || t->content.sources.back().key != key) continue;
    // The separator is a run of its own with no audio range, added only between contributions. "a"
    // and "b" become the runs "a", " " and "b".
    if (!projected.runs.empty() && !separator.empty()) {
      projected.runs.push_back({std::string(separator), std::nullopt});
    }
    contribute(*t, units, projected.runs);
  }
  // Building the text from the runs guarantees that the runs joined together equal it.
  for (const TranslationRun& run : projected.runs) projected.text += run.text;
  for (const TranslationUnit* unit : units) {
    if (unit->error) {
      projected.error = unit->error;
      break;
    }
  }
  // A current translation is not enough: it must also be among the kept ones. A unit whose group
  // could not switch yet therefore leaves the caption incomplete.
  projected.complete = std::all_of(units.begin(), units.end(), [&](const TranslationUnit* unit) {
    if (!translated_for_current(*unit)) return false;
    const UnitTranslation& own = *unit->translation;
    return std::any_of(translations.begin(), translations.end(), [&](const UnitTranslation* t) {
      return t->unit_id == unit->id && t->request_id == own.request_id && t->content == own.content;
    });
  });
  // A fully translated caption stays provisional while a unit naming it is still open or
  // unconfirmed.
  const bool settled = std::all_of(units.begin(), units.end(), [](const TranslationUnit* unit) {
    return unit->complete && unit->confirmed;
  });
  projected.provisional = !(projected.complete && settled);

  TranslationAttempt attempt;
  attempt.request_id = projected.request_id;
  attempt.source_revision = projected.source_revision;
  attempt.target = target;
  attempt.error = projected.error;
  // An error outranks the rest: with one failed unit and another still waiting, the attempt reads
  // failed, not pending.
  attempt.state = projected.error       ? TranslationAttemptState::failed
                  : projected.provisional ? TranslationAttemptState::pending
                                          : TranslationAttemptState::complete;

  // Returning here keeps an unchanged caption out of the change sets and the update, so running
  // the projection again with the same inputs reports nothing.
  if (caption.translation && caption.translation->managed && *caption.translation == projected &&
      caption.translation_attempt && *caption.translation_attempt == attempt) {
    return;
  }
  caption.translation = std::move(projected);
  caption.translation_attempt = std::move(attempt);
  state.pending_changes.insert(key);
  env.changed.insert(key);
  env.projected.insert(key);
  // An earlier record of this caption in the same update would now be out of date. Removing it
  // first leaves at most one record per projected caption, holding the text just written.
  std::erase_if(update.records, [&](const Segment& record) { return record.key == key; });
  if (caption.phase == CaptionPhase::committed) update.records.push_back(caption);
}

// Projects every caption `units_by_key` names, from the units it lists and the kept
// translations `kept_by_key` lists.
void project_captions(TranslationState& state, UnitEnvironment& env, EngineUpdate& update,
                      const KeyIndex& units_by_key, const KeyIndex& kept_by_key) {
  const std::string target = state.target.value_or(std::string());
  const std::string_view separator = separator_for(target);
  // Reused for each caption. They hold pointers into state.units and state.kept, so neither list
  // may be resized while this loop runs.
  std::vector<const TranslationUnit*> units;
  std::vector<const UnitTranslation*> translations;
  for (const auto& [key, unit_indexes] : units_by_key) {
    const auto caption_it = env.captions.find(key);
    if (caption_it == env.captions.end()) continue;
    units.clear();
    for (const std::size_t u : unit_indexes) units.push_back(&state.units[u]);
    translations.clear();
    // A caption without kept translations is still projected: its text comes out empty, and its
    // attempt reads failed if a unit has an error and pending otherwise.
    if (const auto kept_it = kept_by_key.find(key); kept_it != kept_by_key.end()) {
      for (const std::size_t k : kept_it->second) translations.push_back(&state.kept[k]);
    }
    project_caption(state, env, update, key, caption_it->second, units, translations, target, separator);
  }
}

// The kept translations (ascending) whose first caption is of `source` and lies in display
// order within [low, high], and which name a caption of `zone`. False when one of them also
// names a caption outside it.
bool kept_naming(const TranslationState& state, const UnitEnvironment& env, const std::vector<Key>& zone,
                 std::uint32_t source, std::uint64_t low, std::uint64_t high, std::vector<std::size_t>& out) {
  const auto first_order = [&](const UnitTranslation& t) {
    return display_order(env.captions.at(t.content.sources.front().key));
  };
  // The binary search needs state.kept sorted by source and then by the first caption's display
  // order, as keep_in_order leaves it.
  const auto from = std::partition_point(state.kept.begin(), state.kept.end(), [&](const UnitTranslation& t) {
    const std::uint32_t s = t.content.sources.front().key.source;
    return s < source || (s == source && first_order(t) < low);
  });
  for (auto it = from; it != state.kept.end(); ++it) {
    if (it->content.sources.front().key.source != source || first_order(*it) > high) break;
    std::size_t inside = 0;
    for (const TranslationSource& s : it->content.sources) {
      if (std::binary_search(zone.begin(), zone.end(), s.key)) ++inside;
    }
    if (inside == 0) continue;
    // A translation partly inside the zone would also affect captions outside it. By then out may
    // already hold earlier matches, so it is of use only after a true result.
    if (inside != it->content.sources.size()) return false;
    out.push_back(static_cast<std::size_t>(it - state.kept.begin()));
  }
  return true;
}

}  // namespace

void project_translations(TranslationState& state, UnitEnvironment& env, EngineUpdate& update) {
  // Keep a translation while its captions are retained and some unit still overlaps it.
  KeyIndex units_by_key;
  for (std::size_t u = 0; u < state.units.size(); ++u) index_sources(units_by_key, state.units[u].content.sources, u);
  std::erase_if(state.kept, [&](const UnitTranslation& t) {
    return !retained(env, t.content.sources) || !overlaps_a_unit(state.units, units_by_key, t);
  });

  std::vector<PoolEntry> pool;
  pool.reserve(state.kept.size());
  KeyIndex pool_index;
  // The pool starts in kept-list order, which the later stable sort preserves among equals. The
  // translations are moved out, so state.kept holds only emptied entries until keep_in_order
  // refills it.
  for (UnitTranslation& t : state.kept) {
    index_sources(pool_index, t.content.sources, pool.size());
    pool.push_back({std::move(t), true});
  }
  switch_groups(state.units, 0, state.units.size(), units_by_key, env, pool, pool_index);
  keep_in_order(state, env, pool);

  // Kept translations by the captions they name, in list order (units_by_key still holds:
  // switching groups changes only the kept list).
  KeyIndex kept_by_key;
  for (std::size_t k = 0; k < state.kept.size(); ++k) index_sources(kept_by_key, state.kept[k].content.sources, k);
  project_captions(state, env, update, units_by_key, kept_by_key);
}

// Does the work of the full pass for units [first, end) and the captions in zone. False means the
// change could not be confined to them, and state, env and update are then as they were on entry.
bool project_changed_translations(TranslationState& state, UnitEnvironment& env, EngineUpdate& update,
                                  std::size_t first, std::size_t end, std::vector<Key> zone) {
  // Without a recorded reach there is no bound on where to search the kept list. An empty range is
  // refused too, since the first unit's caption anchors the zone.
  if (!state.kept_reach || first >= end || end > state.units.size()) return false;
  KeyIndex units_by_key;
  for (std::size_t u = first; u < end; ++u) {
    index_sources(units_by_key, state.units[u].content.sources, u);
    for (const TranslationSource& s : state.units[u].content.sources) zone.push_back(s.key);
  }
  // The binary searches over the zone, here and in kept_naming, need it sorted.
  std::sort(zone.begin(), zone.end());
  zone.erase(std::unique(zone.begin(), zone.end()), zone.end());

  // The zone's captions are all retained and in one source at or after the first unit's
  // first caption, and no unit outside [first, end) names one of them.
  const Segment& opening = env.captions.at(state.units[first].content.sources.front().key);
  const std::uint32_t source = opening.key.source;
  const std::uint64_t low_order = display_order(opening);
  std::uint64_t high_order = low_order;
  for (const Key& key : zone) {
    const auto it = env.captions.find(key);
    if (it == env.captions.end() || key.source != source || display_order(it->second) < low_order) return false;
    high_order = std::max(high_order, display_order(it->second));
  }
  const auto names_zone = [&](const TranslationUnit& unit) {
    return std::any_of(unit.content.sources.begin(), unit.content.sources.end(), [&](const TranslationSource& s) {
      return std::binary_search(zone.begin(), zone.end(), s.key);
    });
  };
  // Testing only the two neighbours relies on unit order: a unit farther away must not name a zone
  // caption unless the neighbour does too.
  if (first > 0 && names_zone(state.units[first - 1])) return false;
  if (end < state.units.size() && names_zone(state.units[end])) return false;

  // Every kept translation naming a zone caption starts within the reach of the zone in
  // display order; none of them may reach outside the zone.
  const std::uint64_t reach = *state.kept_reach;
  // Stops at 0 instead of wrapping. With orders 10 to 12 and a reach of 4 the window is 6 to 16;
  // with a low order of 3 and a reach of 5 it starts at 0.
  const std::uint64_t low = low_order > reach ? low_order - reach : 0;
  const std::uint64_t high = saturating_add(high_order, reach);
  std::vector<std::size_t> touched;
  if (!kept_naming(state, env, zone, source, low, high, touched)) return false;

  // As the full pass, on the zone's groups only: the rest of the kept list stays in place.
  std::vector<PoolEntry> pool;
  std::vector<std::size_t> origin;
  KeyIndex pool_index;
  std::vector<std::size_t> dropped;
  for (const std::size_t k : touched) {
    const UnitTranslation& t = state.kept[k];
    if (!retained(env, t.content.sources) || !overlaps_a_unit(state.units, units_by_key, t)) {
      dropped.push_back(k);
      continue;
    }
    index_sources(pool_index, t.content.sources, pool.size());
    // Copied, not moved as in the full pass, because a false return is still possible below and
    // state.kept must be intact in that case.
    pool.push_back({t, true});
    origin.push_back(k);
  }
  // Pool positions below this count have a place in state.kept, recorded in origin; those from
  // here on were appended by switch_groups.
  const std::size_t originals = pool.size();
  switch_groups(state.units, first, end, units_by_key, env, pool, pool_index);
  // A unit's stored translation may have been made from earlier content that named other captions,
  // so an appended entry can reach outside the zone. This is the last point where the pass can
  // give up.
  for (std::size_t i = originals; i < pool.size(); ++i) {
    const auto& sources = pool[i].translation.content.sources;
    const bool inside = std::all_of(sources.begin(), sources.end(), [&](const TranslationSource& s) {
      return std::binary_search(zone.begin(), zone.end(), s.key);
    });
    if (pool[i].alive && !inside) return false;  // nothing is changed yet
  }
  for (std::size_t i = 0; i < originals; ++i) {
    if (!pool[i].alive) dropped.push_back(origin[i]);
  }
  std::sort(dropped.begin(), dropped.end());
  // Erasing from the back keeps the remaining positions valid: with 2 and 5 to drop, removing 5
  // first leaves 2 where it was.
  for (std::size_t i = dropped.size(); i-- > 0;) {
    state.kept.erase(state.kept.begin() + static_cast<std::ptrdiff_t>(dropped[i]));
  }
  // New kept translations go after every equal one, as the full pass's stable sort puts them.
  std::uint64_t new_reach = reach;
  for (std::size_t i = originals; i < pool.size(); ++i) {
    if (!pool[i].alive) continue;
    UnitTranslation& t = pool[i].translation;
    const TranslationSource& head = t.content.sources.front();
    const std::uint64_t order = display_order(env.captions.at(head.key));
    // The reach only grows here, even if the farthest-reaching entry was just dropped. A value
    // that is too large merely widens the search window; one that is too small would miss entries.
    new_reach = std::max(new_reach, reach_of(t, env.captions, order));
    const auto at = std::partition_point(state.kept.begin(), state.kept.end(), [&](const UnitTranslation& k) {
      const TranslationSource& other = k.content.sources.front();
      if (other.key.source != head.key.source) return other.key.source < head.key.source;
      const std::uint64_t other_order = display_order(env.captions.at(other.key));
      if (other_order != order) return other_order < order;
      // Equal starts count as coming before, so the new entry lands after them. Among entries with
      // the same source and order and starts 4, 4 and 9, a new start of 4 goes in just before the
      // 9.
      return other.start <= head.start;
    });
    state.kept.insert(at, std::move(t));
  }
  state.kept_reach = new_reach;

  // Every kept translation naming the zone names only the zone (checked above), so this
  // finds them all.
  touched.clear();
  (void)kept_naming(state, env, zone, source, low_order > new_reach ? low_order - new_reach : 0,
                    saturating_add(high_order, new_reach), touched);
  // The positions gathered before the erasures and insertions no longer hold, so the index is
  // built from the second search.
  KeyIndex kept_by_key;
  for (const std::size_t k : touched) index_sources(kept_by_key, state.kept[k].content.sources, k);
  project_captions(state, env, update, units_by_key, kept_by_key);
  return true;
}

}  // namespace tavik_core

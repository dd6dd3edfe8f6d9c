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

bool translated_for_current(const TranslationUnit& unit) {
  return unit.translation && TranslationUnit::same_request(unit.translation->content, unit.content);
}

// True when the group's kept translations are already exactly its units' stored ones.
template <class Pool>
bool shows_exactly(const Pool& pool, const std::vector<std::size_t>& group_kept,
                   const std::vector<TranslationUnit>& units, const std::vector<std::size_t>& group_units) {
  if (group_kept.size() != group_units.size()) return false;
  return std::all_of(group_units.begin(), group_units.end(), [&](std::size_t u) {
    const UnitTranslation& own = *units[u].translation;
    return std::any_of(group_kept.begin(), group_kept.end(), [&](std::size_t k) {
      const UnitTranslation& shown = pool[k].translation;
      return shown.unit_id == own.unit_id && shown.request_id == own.request_id && shown.text == own.text &&
             shown.content == own.content && same_runs(shown.runs, own.runs);
    });
  });
}

// Switches groups of overlapping units and kept translations to newly accepted ones.
// `unit_index` indexes state.units.
void switch_groups(TranslationState& state, const UnitEnvironment& env, const KeyIndex& unit_index) {
  struct Entry {
    UnitTranslation translation;
    bool alive = true;
  };
  std::vector<Entry> pool;
  pool.reserve(state.kept.size());
  KeyIndex kept_index;
  for (UnitTranslation& t : state.kept) {
    index_sources(kept_index, t.content.sources, pool.size());
    pool.push_back({std::move(t), true});
  }

  std::vector<bool> handled(state.units.size(), false);
  std::vector<bool> in_group_kept;
  const auto append = [&](const UnitTranslation& t) {
    if (!retained(env, t.content.sources)) return;
    index_sources(kept_index, t.content.sources, pool.size());
    pool.push_back({t, true});
  };

  for (std::size_t last = state.units.size(); last-- > 0;) {
    if (handled[last]) continue;
    // Only this group's entries are set (and cleared again below): no walk over the pool.
    in_group_kept.resize(pool.size(), false);
    std::vector<std::size_t> group_units{last};
    std::vector<std::size_t> group_kept;
    handled[last] = true;
    for (std::size_t next_unit = 0, next_kept = 0;
         next_unit < group_units.size() || next_kept < group_kept.size();) {
      if (next_unit < group_units.size()) {
        const TranslationUnit& unit = state.units[group_units[next_unit++]];
        for (const TranslationSource& s : unit.content.sources) {
          const auto it = kept_index.find(s.key);
          if (it == kept_index.end()) continue;
          for (const std::size_t k : it->second) {
            if (in_group_kept[k] || !pool[k].alive) continue;
            const auto& theirs = pool[k].translation.content.sources;
            if (std::any_of(theirs.begin(), theirs.end(), [&](const TranslationSource& t) { return sources_overlap(s, t); })) {
              in_group_kept[k] = true;
              group_kept.push_back(k);
            }
          }
        }
      } else {
        const UnitTranslation& kept = pool[group_kept[next_kept++]].translation;
        for (const TranslationSource& t : kept.content.sources) {
          const auto it = unit_index.find(t.key);
          if (it == unit_index.end()) continue;
          for (const std::size_t u : it->second) {
            if (handled[u]) continue;
            const auto& theirs = state.units[u].content.sources;
            if (std::any_of(theirs.begin(), theirs.end(), [&](const TranslationSource& s) { return sources_overlap(s, t); })) {
              handled[u] = true;
              group_units.push_back(u);
            }
          }
        }
      }
    }
    for (const std::size_t k : group_kept) in_group_kept[k] = false;
    std::sort(group_units.begin(), group_units.end());
    const bool all_current = std::all_of(group_units.begin(), group_units.end(), [&](std::size_t u) {
      return translated_for_current(state.units[u]);
    });
    if (all_current && shows_exactly(pool, group_kept, state.units, group_units)) continue;
    if (all_current) {
      for (const std::size_t k : group_kept) pool[k].alive = false;
      for (const std::size_t u : group_units) append(*state.units[u].translation);
    } else if (group_units.size() == 1 && state.units[group_units.front()].translation) {
      for (const std::size_t k : group_kept) pool[k].alive = false;
      append(*state.units[group_units.front()].translation);
    }
  }

  state.kept.clear();
  for (Entry& e : pool) {
    if (e.alive) state.kept.push_back(std::move(e.translation));
  }
  // Kept order (as unit_order_is_less), with each first caption looked up once.
  struct Ordered {
    std::uint32_t source;
    std::uint64_t order;
    std::uint64_t start;
    std::size_t at;
  };
  std::vector<Ordered> order;
  order.reserve(state.kept.size());
  for (std::size_t i = 0; i < state.kept.size(); ++i) {
    const TranslationSource& first = state.kept[i].content.sources.front();
    const Segment& caption = env.captions.at(first.key);
    order.push_back({first.key.source, display_order(caption), first.start, i});
  }
  std::stable_sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.order != b.order) return a.order < b.order;
    return a.start < b.start;
  });
  std::vector<UnitTranslation> sorted;
  sorted.reserve(state.kept.size());
  for (const Ordered& o : order) sorted.push_back(std::move(state.kept[o.at]));
  state.kept = std::move(sorted);
}

std::string_view separator_for(std::string_view target) {
  return unspaced_locale(target) ? std::string_view() : std::string_view(" ");
}

// The runs one kept translation contributes to the caption where its text ends.
void contribute(const UnitTranslation& t, const std::vector<const TranslationUnit*>& units,
                std::vector<TranslationRun>& runs) {
  const TranslationUnit* unit = nullptr;
  for (const TranslationUnit* u : units) {
    if (u->id == t.unit_id && TranslationUnit::is_extended_by(t.content, u->content)) {
      unit = u;
      break;
    }
  }
  std::optional<AudioRange> span;
  if (unit != nullptr && unit->content.sources.size() == 1 && t.content.sources.size() == 1) {
    const auto cut = slice_words(unit->content.words, unit->content.text, 0, t.content.text.size());
    if (cut) {
      const bool own_runs = std::any_of(t.runs.begin(), t.runs.end(),
                                        [](const TranslationRun& r) { return r.source_range.has_value(); });
      if (own_runs && *cut == t.content.words) {
        runs.insert(runs.end(), t.runs.begin(), t.runs.end());
        return;
      }
      if (const AudioRange extent = words_extent(*cut); extent.start < extent.end) span = extent;
    }
  }
  runs.push_back({t.text, span});
}

}  // namespace

void project_translations(TranslationState& state, UnitEnvironment& env, EngineUpdate& update) {
  // Keep a translation while its captions are retained and some unit still overlaps it.
  KeyIndex units_by_key;
  for (std::size_t u = 0; u < state.units.size(); ++u) index_sources(units_by_key, state.units[u].content.sources, u);
  std::erase_if(state.kept, [&](const UnitTranslation& t) {
    if (!retained(env, t.content.sources)) return true;
    for (const TranslationSource& s : t.content.sources) {
      const auto it = units_by_key.find(s.key);
      if (it == units_by_key.end()) continue;
      for (const std::size_t u : it->second) {
        if (any_sources_overlap(state.units[u].content.sources, {s})) return false;
      }
    }
    return true;
  });
  switch_groups(state, env, units_by_key);

  const std::string target = state.target.value_or(std::string());
  const std::string_view separator = separator_for(target);

  // Kept translations by the captions they name, in list order (units_by_key still holds:
  // switching groups changes only the kept list).
  KeyIndex kept_by_key;
  for (std::size_t k = 0; k < state.kept.size(); ++k) index_sources(kept_by_key, state.kept[k].content.sources, k);

  std::vector<const TranslationUnit*> units;
  std::vector<const UnitTranslation*> translations;
  for (const auto& [key, unit_indexes] : units_by_key) {
    const auto caption_it = env.captions.find(key);
    if (caption_it == env.captions.end()) continue;
    Segment& caption = caption_it->second;
    units.clear();
    for (const std::size_t u : unit_indexes) units.push_back(&state.units[u]);
    translations.clear();
    if (const auto kept_it = kept_by_key.find(key); kept_it != kept_by_key.end()) {
      for (const std::size_t k : kept_it->second) translations.push_back(&state.kept[k]);
    }

    Translation projected;
    projected.managed = true;
    projected.target = target;
    projected.source_revision = caption.text_revision;
    for (const UnitTranslation* t : translations) {
      projected.coverage.insert(projected.coverage.end(), t->content.sources.begin(), t->content.sources.end());
      projected.request_id = std::max(projected.request_id, t->request_id);
      if (t->content.sources.empty() || t->content.sources.back().key != key) continue;
      if (!projected.runs.empty() && !separator.empty()) {
        projected.runs.push_back({std::string(separator), std::nullopt});
      }
      contribute(*t, units, projected.runs);
    }
    for (const TranslationRun& run : projected.runs) projected.text += run.text;
    for (const TranslationUnit* unit : units) {
      if (unit->error) {
        projected.error = unit->error;
        break;
      }
    }
    projected.complete = std::all_of(units.begin(), units.end(), [&](const TranslationUnit* unit) {
      if (!translated_for_current(*unit)) return false;
      const UnitTranslation& own = *unit->translation;
      return std::any_of(translations.begin(), translations.end(), [&](const UnitTranslation* t) {
        return t->unit_id == unit->id && t->request_id == own.request_id && t->content == own.content;
      });
    });
    const bool settled = std::all_of(units.begin(), units.end(), [](const TranslationUnit* unit) {
      return unit->complete && unit->confirmed;
    });
    projected.provisional = !(projected.complete && settled);

    TranslationAttempt attempt;
    attempt.request_id = projected.request_id;
    attempt.source_revision = projected.source_revision;
    attempt.target = target;
    attempt.error = projected.error;
    attempt.state = projected.error       ? TranslationAttemptState::failed
                    : projected.provisional ? TranslationAttemptState::pending
                                            : TranslationAttemptState::complete;

    if (caption.translation && caption.translation->managed && *caption.translation == projected &&
        caption.translation_attempt && *caption.translation_attempt == attempt) {
      continue;
    }
    caption.translation = std::move(projected);
    caption.translation_attempt = std::move(attempt);
    state.pending_changes.insert(key);
    env.changed.insert(key);
    env.projected.insert(key);
    std::erase_if(update.records, [&](const Segment& record) { return record.key == key; });
    if (caption.phase == CaptionPhase::committed) update.records.push_back(caption);
  }
}

}  // namespace tavik_core

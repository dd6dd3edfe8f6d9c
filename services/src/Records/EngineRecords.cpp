/*
 * Codes the engine's status, snapshot, job, effect and update records as JSON and turns
 * incremental snapshots into full ones. A SnapshotChanges carries a snapshot, the ordered keys of
 * the history and the captions that changed; apply merges these into a RetainedCaptions map owned
 * by the caller and returns a snapshot with the whole history filled in. The map is the only state
 * carried between calls, so the same one must be passed for successive changes, in the order they
 * arrive. SnapshotChanges, EngineEffect and EngineUpdate have readers here but no writers.
 */
#include "Records/EngineRecords.hpp"

#include <type_traits>
#include <unordered_set>

#include "Records/TextEquality.hpp"

namespace TavikServices {
namespace {

// Brings retained in line with the new history, then builds the list from it. Example: retained
// holds A and B, historyMembers is B, C and captionChanges holds C and D. A is erased, C is
// inserted, D is skipped, and the returned history is B, C. Changes is deduced as a const
// reference or as a plain type, which decides whether captions are copied or moved out.
template <class Changes> EngineSnapshot merge(Changes&& changes, RetainedCaptions& retained) {
    // A set for fast lookup only; the order of the history is taken from the historyMembers list
    // further down.
    std::unordered_set<CaptionKey> members(changes.historyMembers.begin(), changes.historyMembers.end());
    // Removes captions that have left the history. Without this the map would grow for as long as
    // the caller keeps it. An empty historyMembers empties the map.
    std::erase_if(retained, [&](const auto& entry) { return !members.contains(entry.first); });
    for (auto& caption : changes.captionChanges) {
        // A change for a key outside the history would put back an entry the step above is meant
        // to keep out, and it would stay until the next apply.
        if (!members.contains(caption.key)) continue;
        // Copied first so that the key argument does not refer into the caption being moved from.
        // If captionChanges names a key twice, the later caption wins.
        CaptionKey key = caption.key;
        // True only for the && overload of apply. For the const overload, Changes&& collapses to a
        // const lvalue reference and the caption is copied, leaving the changes usable again.
        if constexpr (std::is_rvalue_reference_v<Changes&&>)
            retained.insert_or_assign(key, std::move(caption));
        else
            retained.insert_or_assign(key, caption);
    }
    // Follows the order of historyMembers, not that of the map. Captions are copied out because
    // retained must still hold them for the next merge.
    std::vector<Caption> history;
    history.reserve(changes.historyMembers.size());
    for (const CaptionKey& key : changes.historyMembers) {
        auto it = retained.find(key);
        // A member with neither a retained nor a changed caption is left out without an error, so
        // the history can be shorter than historyMembers. That happens when merging starts from an
        // empty map and the changes do not cover every member.
        if (it != retained.end()) history.push_back(it->second);
    }
    // Moves the snapshot out for an rvalue and copies it otherwise. Only the snapshot member is
    // taken here, after the last use of the other lists.
    EngineSnapshot snapshot = std::forward<Changes>(changes).snapshot;
    // Replaces whatever retainedCaptions the incoming snapshot carried; an empty history still
    // gives a present, empty list.
    snapshot.retainedCaptions = std::move(history);
    return snapshot;
}

} // namespace

// Compares the same fourteen fields that the writer emits, with the texts by canonical
// equivalence. Written by hand for that reason, so a new field must be added here as well as to
// the writer and the reader.
bool operator==(const SourceStatus& a, const SourceStatus& b) {
    return textEqual(a.languageStatus, b.languageStatus) && a.languageBoundary == b.languageBoundary &&
           a.languageRequest == b.languageRequest &&
           a.source == b.source && a.epoch == b.epoch && a.session == b.session && textEqual(a.locale, b.locale) &&
           textEqual(a.backend, b.backend) && textEqual(a.state, b.state) && a.automatic == b.automatic &&
           a.auxiliaryDisabled == b.auxiliaryDisabled && a.diarizationDisabled == b.diarizationDisabled &&
           a.languageDetectionDisabled == b.languageDetectionDisabled && textEqual(a.error, b.error);
}

// Leaves the changes intact, at the cost of copying the snapshot and each accepted caption;
// retained is still modified.
EngineSnapshot SnapshotChanges::apply(RetainedCaptions& retained) const& { return merge(*this, retained); }

// Chosen for a temporary or a moved object, whose captions and snapshot are then moved from and
// should not be read again. The std::move is needed because *this is an lvalue even in a &&
// method; without it merge would copy.
EngineSnapshot SnapshotChanges::apply(RetainedCaptions& retained) && { return merge(std::move(*this), retained); }

// --- writing -------------------------------------------------------------------------------------

void writeJson(JsonWriter& w, const SourceStatus& v) {
    // The three disabled flags are written separately from state, so a source's state text does
    // not have to express them.
    w.beginObject();
    writeField(w, "language_status", v.languageStatus);
    writeField(w, "language_boundary", v.languageBoundary);
    writeField(w, "language_request", v.languageRequest);
    writeField(w, "source", v.source);
    writeField(w, "epoch", v.epoch);
    writeField(w, "session", v.session);
    writeField(w, "locale", v.locale);
    writeField(w, "backend", v.backend);
    writeField(w, "state", v.state);
    writeField(w, "automatic", v.automatic);
    writeField(w, "auxiliary_disabled", v.auxiliaryDisabled);
    writeField(w, "diarization_disabled", v.diarizationDisabled);
    writeField(w, "language_detection_disabled", v.languageDetectionDisabled);
    writeField(w, "error", v.error);
    w.endObject();
}

void writeJson(JsonWriter& w, const CaptionReplacement& v) {
    w.beginObject();
    writeField(w, "key", v.key);
    writeField(w, "previous", v.previous);
    w.endObject();
}

// captions and retainedCaptions are separate lists and are written under separate keys; after
// apply the second one holds the merged history.
void writeJson(JsonWriter& w, const EngineSnapshot& v) {
    w.beginObject();
    writeField(w, "version", v.version);
    writeField(w, "sources", v.sources);
    writeField(w, "captions", v.captions);
    writeField(w, "caption_members", v.captionMembers);
    writeField(w, "caption_projections", v.captionProjections);
    writeField(w, "withheld_captions", v.withheldCaptions);
    writeField(w, "caption_replacements", v.captionReplacements);
    writeField(w, "retained_captions", v.retainedCaptions);
    writeField(w, "target", v.target);
    w.endObject();
}

// The job carries its source text together with sourceRevision and targetGeneration, so both
// numbers reach whoever handles the job along with the text they belong to.
void writeJson(JsonWriter& w, const TranslationJob& v) {
    w.beginObject();
    writeField(w, "unit_id", v.unitId);
    writeField(w, "id", v.id);
    writeField(w, "key", v.key);
    writeField(w, "source_revision", v.sourceRevision);
    writeField(w, "lineage", v.lineage);
    writeField(w, "target_generation", v.targetGeneration);
    writeField(w, "source_locale", v.sourceLocale);
    writeField(w, "target", v.target);
    writeField(w, "text", v.text);
    writeField(w, "context", v.context);
    writeField(w, "final_request", v.finalRequest);
    writeField(w, "source_range", v.sourceRange);
    writeField(w, "words", v.words);
    writeField(w, "speakers", v.speakers);
    writeField(w, "force_refresh", v.forceRefresh);
    w.endObject();
}

// --- reading -------------------------------------------------------------------------------------

void readJson(const JSON& json, SourceStatus& out) {
    // Reads into a local and assigns out last, as do the readers below, so an exception part-way
    // leaves out unchanged.
    ObjectReader r(json, "SourceStatus");
    SourceStatus v;
    r.optional("languageStatus", v.languageStatus);
    r.optional("languageBoundary", v.languageBoundary);
    r.optional("languageRequest", v.languageRequest);
    r.required("source", v.source);
    r.required("epoch", v.epoch);
    r.required("session", v.session);
    r.required("locale", v.locale);
    r.required("backend", v.backend);
    r.required("state", v.state);
    r.required("automatic", v.automatic);
    r.optional("auxiliaryDisabled", v.auxiliaryDisabled);
    r.optional("diarizationDisabled", v.diarizationDisabled);
    r.optional("languageDetectionDisabled", v.languageDetectionDisabled);
    r.optional("error", v.error);
    out = std::move(v);
}

void readJson(const JSON& json, CaptionReplacement& out) {
    ObjectReader r(json, "CaptionReplacement");
    CaptionReplacement v;
    r.required("key", v.key);
    r.required("previous", v.previous);
    out = std::move(v);
}

// Only version, sources and captions are required. retainedCaptions may be missing, as it can be
// when the snapshot arrives inside a SnapshotChanges, since merge sets that list itself.
void readJson(const JSON& json, EngineSnapshot& out) {
    ObjectReader r(json, "EngineSnapshot");
    EngineSnapshot v;
    r.required("version", v.version);
    r.required("sources", v.sources);
    r.required("captions", v.captions);
    r.optional("captionMembers", v.captionMembers);
    r.optional("captionProjections", v.captionProjections);
    r.optional("withheldCaptions", v.withheldCaptions);
    r.optional("captionReplacements", v.captionReplacements);
    r.optional("retainedCaptions", v.retainedCaptions);
    r.optional("target", v.target);
    out = std::move(v);
}

// All three parts are required: a missing historyMembers read as empty would make the next apply
// drop every retained caption. Reading does not merge anything; the caller has to call apply.
void readJson(const JSON& json, SnapshotChanges& out) {
    ObjectReader r(json, "SnapshotChanges");
    SnapshotChanges v;
    r.required("snapshot", v.snapshot);
    r.required("historyMembers", v.historyMembers);
    r.required("captionChanges", v.captionChanges);
    out = std::move(v);
}

// context is required while words, speakers and sourceRange are optional, so code that uses the
// timing details must handle a job with text alone.
void readJson(const JSON& json, TranslationJob& out) {
    ObjectReader r(json, "TranslationJob");
    TranslationJob v;
    r.optional("unitId", v.unitId);
    r.required("id", v.id);
    r.required("key", v.key);
    r.required("sourceRevision", v.sourceRevision);
    r.required("lineage", v.lineage);
    r.required("targetGeneration", v.targetGeneration);
    r.required("sourceLocale", v.sourceLocale);
    r.required("target", v.target);
    r.required("text", v.text);
    r.required("context", v.context);
    r.required("finalRequest", v.finalRequest);
    r.optional("sourceRange", v.sourceRange);
    r.optional("words", v.words);
    r.optional("speakers", v.speakers);
    r.optional("forceRefresh", v.forceRefresh);
    out = std::move(v);
}

// One record serves every kind of effect, so only type is required and the reader does not check
// which other fields go with it. Code acting on an effect must test the optionals it needs before
// using them.
void readJson(const JSON& json, EngineEffect& out) {
    ObjectReader r(json, "EngineEffect");
    EngineEffect v;
    r.optional("session", v.session);
    r.optional("range", v.range);
    r.optional("candidates", v.candidates);
    r.optional("outsideHint", v.outsideHint);
    r.required("type", v.type);
    r.optional("source", v.source);
    r.optional("epoch", v.epoch);
    r.optional("locale", v.locale);
    r.optional("backend", v.backend);
    r.optional("origin", v.origin);
    r.optional("drain", v.drain);
    r.optional("requestId", v.requestId);
    out = std::move(v);
}

// effects, records and warnings must be present even when empty; translation alone may be missing.
void readJson(const JSON& json, EngineUpdate& out) {
    ObjectReader r(json, "EngineUpdate");
    EngineUpdate v;
    r.required("version", v.version);
    r.required("effects", v.effects);
    r.required("records", v.records);
    r.required("warnings", v.warnings);
    r.optional("translation", v.translation);
    r.required("ignored", v.ignored);
    out = std::move(v);
}

} // namespace TavikServices

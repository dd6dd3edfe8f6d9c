/*
 * Gives the caption records their equality, their JSON writers and their JSON readers. Small
 * records such as ranges and keys come first in each section, and the larger ones use those
 * overloads for their nested fields, up to Caption, which carries a translation and its attempt.
 * Writers emit snake_case keys, while readers pass camelCase names to ObjectReader, so a renamed
 * or added field has to be changed in both places. Nothing here keeps state between calls, and no
 * reader checks values against one another.
 */
#include "Records/CaptionRecords.hpp"

#include "Records/TextEquality.hpp"

namespace TavikServices {

// Written out because a defaulted comparison would compare std::string byte by byte. With
// textEqual, "é" stored as one code point equals "e" followed by a combining acute accent, though
// their bytes differ. The ranges must still match exactly.
bool operator==(const TimedText& a, const TimedText& b) { return a.range == b.range && textEqual(a.text, b.text); }

bool operator==(const SpeakerSpan& a, const SpeakerSpan& b) {
    return a.range == b.range && textEqual(a.speaker, b.speaker);
}

// An absent sourceRange equals only another absent one. A run without a range therefore differs
// from a run whose range is present and is 0 to 0.
bool operator==(const TranslationRun& a, const TranslationRun& b) {
    return a.sourceRange == b.sourceRange && textEqual(a.text, b.text);
}

// The optional flags compare with their presence included: managed absent and managed false make
// two translations unequal. Runs compare element by element in order through the TranslationRun
// operator above, so their texts get the same canonical comparison as target, text and error. A
// field added to Translation must be added here by hand, or changes to it will go unnoticed by
// code that compares captions.
bool operator==(const Translation& a, const Translation& b) {
    return a.managed == b.managed && a.provisional == b.provisional && a.coverage == b.coverage &&
           textEqual(a.target, b.target) && textEqual(a.text, b.text) && a.sourceRevision == b.sourceRevision &&
           a.requestId == b.requestId && a.sourceRange == b.sourceRange && a.runs == b.runs &&
           a.complete == b.complete && textEqual(a.error, b.error);
}

// Caption equality reaches this through its optional translationAttempt, so a change of state
// alone, such as "pending" to "complete", makes the two captions differ.
bool operator==(const TranslationAttempt& a, const TranslationAttempt& b) {
    return a.requestId == b.requestId && a.sourceRevision == b.sourceRevision && textEqual(a.target, b.target) &&
           textEqual(a.state, b.state) && textEqual(a.error, b.error);
}

bool operator==(const Caption& a, const Caption& b) {
    return a.key == b.key && a.session == b.session && a.ordinal == b.ordinal &&
           a.presentationOrder == b.presentationOrder && a.asrSequence == b.asrSequence && a.range == b.range &&
           textEqual(a.locale, b.locale) && textEqual(a.text, b.text) && a.textRevision == b.textRevision &&
           a.alignmentRevision == b.alignmentRevision && a.speakerRevision == b.speakerRevision &&
           textEqual(a.phase, b.phase) && a.words == b.words && a.speakers == b.speakers &&
           a.speakerFrames == b.speakerFrames && a.speakerCoverage == b.speakerCoverage &&
           a.speakerDisabled == b.speakerDisabled && a.translation == b.translation &&
           a.translationAttempt == b.translationAttempt;
}

// --- writing -------------------------------------------------------------------------------------

void writeJson(JsonWriter& w, const SampleRange& v) {
    // Both ends are written as stored; a range with start beyond end is passed on without
    // correction. For example, start 16000 and end 32000 stand for the second second of audio at
    // 16 kHz.
    w.beginObject();
    writeField(w, "start", v.start);
    writeField(w, "end", v.end);
    w.endObject();
}

// All three parts are needed, since equality and hashing of a key use source, epoch and segment
// together.
void writeJson(JsonWriter& w, const CaptionKey& v) {
    w.beginObject();
    writeField(w, "source", v.source);
    writeField(w, "epoch", v.epoch);
    writeField(w, "segment", v.segment);
    w.endObject();
}

void writeJson(JsonWriter& w, const TimedText& v) {
    w.beginObject();
    writeField(w, "text", v.text);
    writeField(w, "range", v.range);
    w.endObject();
}

void writeJson(JsonWriter& w, const SpeakerSpan& v) {
    w.beginObject();
    writeField(w, "speaker", v.speaker);
    writeField(w, "range", v.range);
    w.endObject();
}

void writeJson(JsonWriter& w, const SpeakerFrame& v) {
    w.beginObject();
    writeField(w, "range", v.range);
    // One float for each vector element, in the vector's order; the reader takes the list back
    // with no check on its length.
    writeField(w, "probabilities", v.probabilities);
    w.endObject();
}

void writeJson(JsonWriter& w, const TranslationRun& v) {
    w.beginObject();
    writeField(w, "text", v.text);
    writeField(w, "source_range", v.sourceRange);
    w.endObject();
}

// start and end are offsets into one particular revision of the caption's text, so the revision
// has to travel with them; against another revision the same numbers could cut the text elsewhere.
void writeJson(JsonWriter& w, const TranslationSource& v) {
    w.beginObject();
    writeField(w, "key", v.key);
    writeField(w, "start", v.start);
    writeField(w, "end", v.end);
    writeField(w, "revision", v.revision);
    w.endObject();
}

// Every field that equality compares is written, in declaration order. The optional ones are
// handed to writeField as optionals, so this function makes no choice of its own about absent
// values.
void writeJson(JsonWriter& w, const Translation& v) {
    w.beginObject();
    writeField(w, "managed", v.managed);
    writeField(w, "provisional", v.provisional);
    writeField(w, "coverage", v.coverage);
    writeField(w, "target", v.target);
    writeField(w, "text", v.text);
    writeField(w, "source_revision", v.sourceRevision);
    writeField(w, "request_id", v.requestId);
    writeField(w, "source_range", v.sourceRange);
    writeField(w, "runs", v.runs);
    writeField(w, "complete", v.complete);
    writeField(w, "error", v.error);
    w.endObject();
}

void writeJson(JsonWriter& w, const TranslationAttempt& v) {
    w.beginObject();
    writeField(w, "request_id", v.requestId);
    writeField(w, "source_revision", v.sourceRevision);
    writeField(w, "target", v.target);
    writeField(w, "state", v.state);
    writeField(w, "error", v.error);
    w.endObject();
}

// The keys follow the declaration order of Caption, and both orderings are written:
// presentationOrder stays separate from ordinal rather than being merged through displayOrder(),
// so a reader can still tell whether it was present.
void writeJson(JsonWriter& w, const Caption& v) {
    w.beginObject();
    writeField(w, "key", v.key);
    writeField(w, "session", v.session);
    writeField(w, "ordinal", v.ordinal);
    writeField(w, "presentation_order", v.presentationOrder);
    writeField(w, "asr_sequence", v.asrSequence);
    writeField(w, "range", v.range);
    writeField(w, "locale", v.locale);
    writeField(w, "text", v.text);
    writeField(w, "text_revision", v.textRevision);
    writeField(w, "alignment_revision", v.alignmentRevision);
    writeField(w, "speaker_revision", v.speakerRevision);
    writeField(w, "phase", v.phase);
    writeField(w, "words", v.words);
    writeField(w, "speakers", v.speakers);
    writeField(w, "speaker_frames", v.speakerFrames);
    writeField(w, "speaker_coverage", v.speakerCoverage);
    writeField(w, "speaker_disabled", v.speakerDisabled);
    writeField(w, "translation", v.translation);
    writeField(w, "translation_attempt", v.translationAttempt);
    w.endObject();
}

// --- reading -------------------------------------------------------------------------------------

void readJson(const JSON& json, SampleRange& out) {
    // The pattern for all readers here: fields go into a fresh local and out is assigned last. An
    // exception thrown while reading a field leaves the caller's record as it was, and a reused
    // out keeps no values from an earlier record.
    ObjectReader r(json, "SampleRange");
    SampleRange v;
    r.required("start", v.start);
    r.required("end", v.end);
    out = v;
}

void readJson(const JSON& json, CaptionKey& out) {
    ObjectReader r(json, "CaptionKey");
    CaptionKey v;
    r.required("source", v.source);
    r.required("epoch", v.epoch);
    r.required("segment", v.segment);
    out = v;
}

void readJson(const JSON& json, TimedText& out) {
    ObjectReader r(json, "TimedText");
    TimedText v;
    r.required("text", v.text);
    r.required("range", v.range);
    // Moved rather than copied because the record owns a string; v is not used afterwards. The
    // range and key readers copy, as they hold only integers.
    out = std::move(v);
}

void readJson(const JSON& json, SpeakerSpan& out) {
    ObjectReader r(json, "SpeakerSpan");
    SpeakerSpan v;
    r.required("speaker", v.speaker);
    r.required("range", v.range);
    out = std::move(v);
}

void readJson(const JSON& json, SpeakerFrame& out) {
    ObjectReader r(json, "SpeakerFrame");
    SpeakerFrame v;
    r.required("range", v.range);
    r.required("probabilities", v.probabilities);
    out = std::move(v);
}

// Only the text is required, so a run that can't be tied to a stretch of audio is still accepted.
void readJson(const JSON& json, TranslationRun& out) {
    ObjectReader r(json, "TranslationRun");
    TranslationRun v;
    r.required("text", v.text);
    r.optional("sourceRange", v.sourceRange);
    out = std::move(v);
}

// The offsets are signed and taken as they come: neither a negative value nor an end before start
// is rejected here. Code that slices the caption text with them must do its own bounds check.
void readJson(const JSON& json, TranslationSource& out) {
    ObjectReader r(json, "TranslationSource");
    TranslationSource v;
    r.required("key", v.key);
    r.required("start", v.start);
    r.required("end", v.end);
    r.required("revision", v.revision);
    out = v;
}

// target, text, both identifiers and complete must be present, while error stays optional whatever
// complete says. No rule ties complete to error, so a record holding both is accepted.
void readJson(const JSON& json, Translation& out) {
    ObjectReader r(json, "Translation");
    Translation v;
    r.optional("managed", v.managed);
    r.optional("provisional", v.provisional);
    r.optional("coverage", v.coverage);
    r.required("target", v.target);
    r.required("text", v.text);
    r.required("sourceRevision", v.sourceRevision);
    r.required("requestId", v.requestId);
    r.optional("sourceRange", v.sourceRange);
    r.optional("runs", v.runs);
    r.required("complete", v.complete);
    r.optional("error", v.error);
    out = std::move(v);
}

void readJson(const JSON& json, TranslationAttempt& out) {
    ObjectReader r(json, "TranslationAttempt");
    TranslationAttempt v;
    r.required("requestId", v.requestId);
    r.required("sourceRevision", v.sourceRevision);
    r.required("target", v.target);
    r.required("state", v.state);
    r.optional("error", v.error);
    out = std::move(v);
}

// words and speakers are required even when there is nothing to list, whereas speakerFrames and
// speakerCoverage are optional, which keeps "not given" apart from "given but empty". phase is
// kept as text and not matched against the known values, so an unfamiliar phase passes through
// unchanged.
void readJson(const JSON& json, Caption& out) {
    ObjectReader r(json, "Caption");
    Caption v;
    r.required("key", v.key);
    r.required("session", v.session);
    r.required("ordinal", v.ordinal);
    r.optional("presentationOrder", v.presentationOrder);
    r.required("asrSequence", v.asrSequence);
    r.required("range", v.range);
    r.required("locale", v.locale);
    r.required("text", v.text);
    r.required("textRevision", v.textRevision);
    r.required("alignmentRevision", v.alignmentRevision);
    r.required("speakerRevision", v.speakerRevision);
    r.required("phase", v.phase);
    r.required("words", v.words);
    r.required("speakers", v.speakers);
    r.optional("speakerFrames", v.speakerFrames);
    r.optional("speakerCoverage", v.speakerCoverage);
    r.optional("speakerDisabled", v.speakerDisabled);
    r.optional("translation", v.translation);
    r.optional("translationAttempt", v.translationAttempt);
    out = std::move(v);
}

} // namespace TavikServices

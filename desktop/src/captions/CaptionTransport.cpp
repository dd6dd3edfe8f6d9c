/*
 * Works out which captions differ from the state the application last accepted, and writes that
 * difference as JSON. candidate() returns both the delta and the baseline that would follow from
 * it, and only accept() stores that baseline. A candidate that is not accepted therefore leaves
 * the next delta built against the old state.
 */
#include "captions/CaptionTransport.hpp"

#include "Records/RecordCoding.hpp"

namespace TavikDesktop {

using TavikServices::JsonWriter;
using TavikServices::writeField;

CaptionTransport::Candidate CaptionTransport::candidate(std::uint64_t generation, const std::optional<std::vector<Caption>>& captions,
                                                        const std::optional<std::string>& target, bool speakerStyles, bool full) const {
    // A new generation always starts from a full replacement.
    std::optional<Baseline> base = generation_ == generation ? baseline_ : std::nullopt;
    // Carries the baseline along unchanged; for a new generation that is none, so accepting the
    // candidate clears the old one.
    if (!captions) return Candidate{std::nullopt, generation, base};
    // A forced replacement ignores the old entries but keeps base for numbering: after version 4
    // it goes out as 5 with no base version, while a new generation begins at 1.
    const Baseline* previous = full || !base ? nullptr : &*base;

    Baseline next;
    next.target = target;
    next.speakerStyles = speakerStyles;
    std::vector<CaptionDelta::Entry> upserts;
    for (const Caption& caption : *captions) {
        next.order.push_back(caption.key);
        if (previous && previous->speakerStyles == speakerStyles) {
            auto old = previous->entries.find(caption.key);
            // The style is built from the caption alone, so an equal caption can keep its stored
            // entry. Switching speaker styles on or off skips this test and sends every caption
            // again.
            if (old != previous->entries.end() && old->second.caption == caption) {
                next.entries.insert_or_assign(caption.key, old->second);
                continue;
            }
        }
        CaptionDelta::Entry entry{caption, std::nullopt};
        if (speakerStyles) {
            CaptionStyling style{caption.key, caption.session, caption.textRevision, std::nullopt, {}, {}};
            if (caption.translation) style.translationRequestId = caption.translation->requestId;
            style.original = TavikServices::SpeakerAttribution::original(caption);
            if (caption.translation) style.translation = TavikServices::SpeakerAttribution::translated(*caption.translation, caption);
            entry.style = std::move(style);
        }
        next.entries.insert_or_assign(caption.key, entry);
        upserts.push_back(std::move(entry));
    }

    // Captions that left the screen show up only as a changed order, so the order is compared as
    // well as the upserts.
    if (previous && previous->order == next.order && previous->target == target && upserts.empty())
        return Candidate{std::nullopt, generation, *previous};

    next.version = base ? base->version + 1 : 1;
    CaptionDelta delta{previous ? std::optional<std::uint64_t>(previous->version) : std::nullopt, next.version, target, next.order,
                       std::move(upserts)};
    return Candidate{std::move(delta), generation, std::move(next)};
}

void CaptionTransport::accept(const Candidate& candidate) {
    generation_ = candidate.generation;
    baseline_ = candidate.baseline;
}

void writeJson(JsonWriter& w, const CaptionStyling& s) {
    w.beginObject();
    writeField(w, "key", s.key);
    writeField(w, "session", s.session);
    writeField(w, "text_revision", s.textRevision);
    writeField(w, "translation_request_id", s.translationRequestId);
    writeField(w, "original", s.original);
    writeField(w, "translation", s.translation);
    w.endObject();
}

void writeJson(JsonWriter& w, const CaptionDelta::Entry& entry) {
    w.beginObject();
    writeField(w, "caption", entry.caption);
    writeField(w, "style", entry.style);
    w.endObject();
}

// There is no list of removals: a caption whose key is missing from order is gone.
void writeJson(JsonWriter& w, const CaptionDelta& delta) {
    w.beginObject();
    writeField(w, "base_version", delta.baseVersion);
    writeField(w, "version", delta.version);
    writeField(w, "target", delta.target);
    writeField(w, "order", delta.order);
    writeField(w, "upserts", delta.upserts);
    w.endObject();
}

} // namespace TavikDesktop

/*
 * Replaces the held caption state with the one a delta describes, or refuses the delta with a
 * reason. The generation is tested first, then base and version, then the keys. The next snapshot
 * is built aside from new and held records and put in place at the end, so snapshots already
 * handed out do not change.
 */
#include "caption_transport/caption_receiver.hpp"

#include <set>

namespace tavik_app::caption_transport {

namespace {
ReceiveResult reject(Rejection reason) { return {reason, nullptr}; }
}  // namespace

ReceiveResult CaptionReceiver::apply(std::uint64_t generation, std::optional<CaptionDelta> delta) {
  if (generation_ && generation < *generation_) return reject(Rejection::StaleGeneration);

  if (!delta) {
    // The same generation returns what is held; a first or newer one empties the receiver and is
    // accepted with a null snapshot.
    if (generation_ == generation) return {std::nullopt, snapshot_};
    generation_ = generation;
    snapshot_.reset();
    captions_.clear();
    return {};
  }

  // Versions are compared only within one generation. With version 7 held, a base must be 7 and
  // the new version at least 8; after a generation change only a full baseline passes, with any
  // version but 0.
  const bool comparable = generation_ == generation && snapshot_ != nullptr;
  if (delta->base_version && (!comparable || *delta->base_version != snapshot_->version)) {
    return reject(Rejection::BaseMismatch);
  }
  if (delta->version == 0 || (comparable && delta->version <= snapshot_->version)) {
    return reject(Rejection::StaleVersion);
  }

  const std::set<Key> shown(delta->order.begin(), delta->order.end());
  if (shown.size() < delta->order.size()) return reject(Rejection::InconsistentKeys);

  std::map<Key, presenter::SharedCaption> upserted;
  for (auto& upsert : delta->upserts) {
    const Key key = upsert.caption.key;
    if (!shown.contains(key) || upserted.contains(key)) return reject(Rejection::InconsistentKeys);
    upserted.emplace(key, std::make_shared<const DisplayCaption>(std::move(upsert)));
  }

  auto next = std::make_shared<presenter::DisplaySnapshot>();
  next->captions.reserve(delta->order.size());
  std::map<Key, presenter::SharedCaption> kept;
  for (const Key& key : delta->order) {
    presenter::SharedCaption record;
    if (auto found = upserted.find(key); found != upserted.end()) {
      record = found->second;
    } else if (auto held = captions_.find(key); delta->base_version && held != captions_.end()) {
      // Held records count only when a base is given; a full baseline must upsert every key it
      // orders.
      record = held->second;
    } else {
      return reject(Rejection::InconsistentKeys);
    }
    next->captions.push_back(record);
    kept.emplace(key, std::move(record));
  }
  next->target = std::move(delta->target);
  next->version = delta->version;

  generation_ = generation;
  captions_ = std::move(kept);
  snapshot_ = std::move(next);
  return {std::nullopt, snapshot_};
}

}  // namespace tavik_app::caption_transport

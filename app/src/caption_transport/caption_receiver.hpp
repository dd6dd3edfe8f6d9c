#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "caption_transport/desktop_message.hpp"
#include "presenter/display_snapshot.hpp"

namespace tavik_app::caption_transport {

enum class Rejection : std::uint8_t { StaleGeneration, BaseMismatch, StaleVersion, InconsistentKeys };

// The outcome of applying a delta: accepted with the snapshot the message carries (possibly
// none), or rejected with a reason.
struct ReceiveResult {
  std::optional<Rejection> rejection;
  std::shared_ptr<const presenter::DisplaySnapshot> snapshot;

  bool accepted() const { return !rejection; }
};

// Keeps the application's copy of the shown captions and applies the desktop's deltas to it.
// Every check comes before any change: a rejected delta leaves the receiver as it was.
// Single-threaded; the owner refuses nested use.
class CaptionReceiver {
 public:
  ReceiveResult apply(std::uint64_t generation, std::optional<CaptionDelta> delta);

  std::optional<std::uint64_t> generation() const { return generation_; }

 private:
  std::optional<std::uint64_t> generation_;
  std::shared_ptr<const presenter::DisplaySnapshot> snapshot_;
  std::map<Key, presenter::SharedCaption> captions_;
};

}  // namespace tavik_app::caption_transport

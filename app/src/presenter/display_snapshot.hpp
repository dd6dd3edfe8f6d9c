#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caption_transport/desktop_message.hpp"

namespace tavik_app::presenter {

using SharedCaption = std::shared_ptr<const caption_transport::DisplayCaption>;

// The complete caption state of one message. A caption that a delta keeps without
// upserting it is the same shared record as before; the presenter relies on that identity.
struct DisplaySnapshot {
  std::vector<SharedCaption> captions;
  std::optional<std::string> target;
  std::uint64_t version = 0;
};

}  // namespace tavik_app::presenter

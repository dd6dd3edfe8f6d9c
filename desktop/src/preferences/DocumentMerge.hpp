#pragma once

// One program's changes to a JSON document written over the document as another left it.

#include <optional>
#include <string>
#include <string_view>

namespace TavikDesktop {

// `stored` with what changed from `base` to `mine` on top: a member that `mine` changed is its
// value, or, when the three are objects, the three merged member by member; a member it removed
// goes; every other member, one this program does not know included, is the stored one, in the
// stored order and byte for byte as stored (members `mine` adds come last). Without `stored`,
// `mine` itself. The three are JSON texts (`stored` already checked by the strict reader); the
// result is JSON text, compact but for what it keeps as stored. Throws std::exception for a text
// that is not JSON.
std::string mergedDocument(std::string_view base, std::string_view mine, std::optional<std::string_view> stored);

} // namespace TavikDesktop

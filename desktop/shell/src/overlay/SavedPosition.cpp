/*
 * Turns the remembered frame into a flat JSON object and back. Both directions spell out the same
 * five key names, so renaming one means changing both functions, and records stored under the old
 * name then decode to nothing.
 */
#include "overlay/SavedPosition.hpp"

#include "Records/Json.hpp"
#include "Records/RecordCoding.hpp"
#include "StoredJson.hpp"

namespace TavikDesktop {

namespace Stored = TavikSession::StoredJson;

std::string encodeSavedPosition(const SavedPosition& position) {
    TavikServices::JsonWriter writer;
    writer.beginObject();
    writer.key("display");
    writer.value(std::string_view(position.display));
    writer.key("left");
    writer.value(position.left);
    writer.key("bottom");
    writer.value(position.bottom);
    writer.key("width");
    writer.value(position.width);
    writer.key("height");
    writer.value(position.height);
    writer.endObject();
    return std::move(writer).text();
}

std::optional<SavedPosition> decodeSavedPosition(std::string_view bytes) {
    try {
        const auto json = TavikServices::JSON::parse(bytes);
        const auto& o = Stored::object(json, "Saved position");
        return SavedPosition{Stored::requiredString(o, "display"), Stored::requiredDouble(o, "left"),
                             Stored::requiredDouble(o, "bottom"), Stored::requiredDouble(o, "width"),
                             Stored::requiredDouble(o, "height")};
    } catch (const std::exception&) {
        // A parse error or a missing field that throws ends here, so the caller gets a complete
        // record or none, never a half-filled one.
        return std::nullopt;
    }
}

} // namespace TavikDesktop

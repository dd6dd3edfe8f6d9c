#pragma once

#include <map>
#include <string>
#include <utility>

namespace tavik_app::testing {

// A caption record in object form with every required key; `extra` adds members.
inline std::string caption_json(unsigned source, unsigned long long segment, const std::string& text,
                                const std::string& extra = "") {
  std::string key = "{\"source\":" + std::to_string(source) + ",\"epoch\":0,\"segment\":" +
                    std::to_string(segment) + "}";
  std::string out = "{\"key\":" + key + ",\"session\":1,\"ordinal\":" + std::to_string(segment) +
                    ",\"asr_sequence\":0,\"range\":{\"start\":0,\"end\":16000},\"locale\":\"en-US\","
                    "\"text\":\"" + text + "\",\"text_revision\":1,\"alignment_revision\":0,"
                    "\"speaker_revision\":0,\"phase\":\"final\",\"words\":[],\"speakers\":[]";
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

// The members of a valid message as raw JSON, in the desktop's key order.
inline std::map<std::string, std::string> message_members() {
  const std::string appearance =
      R"({"mode":"bilingual","original_font_size":30,"translation_font_size":28,"opacity":0.65,"line_height":1.3})";
  return {
      {"generation", "1"},
      {"ui_text", R"({"microphone":"Mic","system_audio":"System","preview_title":"Preview","pause_and_close_subtitles":"Close"})"},
      {"appearance", appearance},
      {"diarization", "false"},
      {"interacting", "false"},
      {"hovered", "false"},
      {"selection_colors", R"({"background":1,"foreground":2})"},
      {"visible", "true"},
      {"visibility_revision", "3"},
      {"source_labels", R"(["mic"])"},
      {"preview", "{\"appearance\":" + appearance +
                      R"(,"original":["Hello"],"translation":[],"diarization":false,"source_labels":["mic"]})"},
      {"preview_active", "false"},
      {"preview_requested", "false"},
      {"quit", "false"},
  };
}

// Serialises members as one object. A value of "<absent>" leaves the key out.
inline std::string message_json(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (value == "<absent>") continue;
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

// A valid message with one member replaced (or left out with "<absent>").
inline std::string message_with(const std::string& key, const std::string& value) {
  auto members = message_members();
  members[key] = value;
  return message_json(members);
}

}  // namespace tavik_app::testing

/*
 * Turns JSON text into a flat node array and one string buffer, driven by nlohmann's SAX parser.
 * Each value is pushed on stack_, while frames_ holds the stack index of every open container.
 * Closing a container moves its children to nodes_, so it needs only a first index and a count to
 * find them. Each parse clears the previous content, so values taken from the document earlier
 * must not be used afterwards.
 */
#include "wire/json_document.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace tavik_core {

// Builds a JsonDocument from nlohmann's SAX events. Values of open containers wait on a
// stack; when a container closes, its children move into the node array as one block.
class JsonSaxBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit JsonSaxBuilder(JsonDocument& doc) : doc_(doc) {}

  bool null() {
    push_node(JsonType::null);
    return true;
  }
  bool boolean(bool value) {
    push_node(JsonType::boolean).boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) {
    push_node(JsonType::negative_integer).negative_integer = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    push_node(JsonType::unsigned_integer).unsigned_integer = value;
    return true;
  }
  // Drops the converted number and keeps the token, so the reader can later parse it as float or
  // double without rounding twice.
  bool number_float(number_float_t, const string_t& text) { return push_text(JsonType::fraction, text); }
  bool string(string_t& value) { return push_text(JsonType::string, value); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(JsonType::object); }
  bool start_array(std::size_t) { return open(JsonType::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Runs before the member's value arrives. push_node hands the stored range to that value and
  // resets it, which leaves array elements and the root with an empty key.
  bool key(string_t& value) {
    if (!store(value, pending_key_offset_)) return false;
    pending_key_length_ = static_cast<std::uint32_t>(value.size());
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Offsets are 32-bit, so the total is checked before appending. A false result travels back
  // through the SAX event and ends the parse.
  bool store(const std::string& text, std::uint32_t& offset) {
    if (doc_.strings_.size() + text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    offset = static_cast<std::uint32_t>(doc_.strings_.size());
    doc_.strings_.append(text);
    return true;
  }

  JsonDocument::Node& push_node(JsonType type) {
    JsonDocument::Node& n = doc_.stack_.emplace_back();
    n.type = type;
    // Counts the containers already open; open() adds one for the container itself. In [[1]] the
    // outer array gets 1, the inner array 2 and the number 2.
    n.depth = static_cast<std::uint32_t>(doc_.frames_.size());
    n.key_offset = pending_key_offset_;
    n.key_length = pending_key_length_;
    pending_key_offset_ = 0;
    pending_key_length_ = 0;
    return n;
  }

  bool push_text(JsonType type, const std::string& text) {
    std::uint32_t offset = 0;
    if (!store(text, offset)) return false;
    JsonDocument::Node& n = push_node(type);
    n.text.offset = offset;
    n.text.length = static_cast<std::uint32_t>(text.size());
    return true;
  }

  bool open(JsonType type) {
    // With 127 containers open, one more is refused. Under read_values nothing is refused here,
    // and the readers check depth instead.
    if (doc_.limit_ == NestingLimit::every_value && doc_.frames_.size() >= JsonDocument::max_depth) {
      return false;
    }
    push_node(type).depth += 1;
    doc_.frames_.push_back(static_cast<std::uint32_t>(doc_.stack_.size() - 1));
    return true;
  }

  // For a root [1,2] the array sits at stack index 0 and the stack holds three nodes, so
  // first_child is 1 and count is 2. Inner containers closed earlier, and their children.first is
  // an absolute index into nodes_, so it stays right when the container node itself is copied.
  bool close() {
    const std::uint32_t frame = doc_.frames_.back();
    doc_.frames_.pop_back();
    const std::size_t first_child = frame + 1;
    const std::size_t count = doc_.stack_.size() - first_child;
    if (doc_.nodes_.size() + count > std::numeric_limits<std::uint32_t>::max()) return false;
    JsonDocument::Node& container = doc_.stack_[frame];
    container.children.first = static_cast<std::uint32_t>(doc_.nodes_.size());
    container.children.count = static_cast<std::uint32_t>(count);
    doc_.nodes_.insert(doc_.nodes_.end(), doc_.stack_.begin() + static_cast<std::ptrdiff_t>(first_child),
                       doc_.stack_.end());
    // Removes the children but keeps the container, which is now a finished child of the enclosing
    // one.
    doc_.stack_.resize(first_child);
    return true;
  }

  JsonDocument& doc_;
  std::uint32_t pending_key_offset_ = 0;
  std::uint32_t pending_key_length_ = 0;
};

bool JsonDocument::parse(std::string_view text, NestingLimit limit) {
  limit_ = limit;
  nodes_.clear();
  stack_.clear();
  frames_.clear();
  strings_.clear();
  root_ = 0;
  // A byte-order mark is not white space.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return false;
  }
  // A NUL byte is never valid JSON; the tokenizer would take it for the end of input.
  if (text.find('\0') != std::string_view::npos) return false;
  strings_.reserve(text.size());
  JsonSaxBuilder builder(*this);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (...) {
    ok = false;
  }
  if (!ok || stack_.size() != 1 || !frames_.empty()) return false;
  // The root has no parent to move it, so it is appended last, after all its descendants.
  root_ = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(stack_.front());
  stack_.clear();
  return true;
}

// Callers on one thread share this document. Finish with its values before calling again, because
// trimming may already free their buffers.
JsonDocument& thread_json_document() {
  thread_local JsonDocument document;
  document.trim_capacity();
  return document;
}

void JsonDocument::trim_capacity() {
  constexpr std::size_t kKeepNodes = 1 << 14;
  constexpr std::size_t kKeepBytes = 1 << 16;
  // clear() keeps capacity, so swapping with an empty temporary is what releases the memory.
  if (nodes_.capacity() > kKeepNodes) std::vector<Node>().swap(nodes_);
  if (stack_.capacity() > kKeepNodes) std::vector<Node>().swap(stack_);
  if (strings_.capacity() > kKeepBytes) std::string().swap(strings_);
}

}  // namespace tavik_core

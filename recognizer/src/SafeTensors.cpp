/*
 * Opens a weight file, checks its whole header and hands out its arrays as views into the file's
 * bytes. Both open and fromBytes place the bytes in shared storage, let parse build the entries
 * over them, and then keep that storage in the file object so the views stay valid. parse works
 * from cheap checks to costly ones: lengths, a count over the raw header text, the JSON itself,
 * each array's shape and range, and last the overlap between arrays. Failures found here leave as
 * SafeTensorsError. The float conversions at the end read entries byte by byte and copy the values
 * out.
 */
#include "SafeTensors.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>

#include <sys/mman.h>

#include "Records/Json.hpp"
#include "Records/RecordCoding.hpp"
#include "files/BoundedFile.h"

namespace TavikNemotron {
namespace {

using TavikServices::JSON;

// Every array's record holds a few values (its element type, a shape of a few dimensions, two offsets).
constexpr std::size_t kMostValuesAnArray = 32;
// A header nests three deep (the header, an array's record, its shape); a few more levels are let
// through for the parser to judge.
constexpr int kDeepestHeader = 8;

[[noreturn]] void fail(const std::string& message) { throw SafeTensorsError("Weight file: " + message); }
// `cause`: the system's own words for why the file cannot be read.
[[noreturn]] void failUnreadable(const std::string& cause) {
    // The cause is passed a second time on its own, so that unreadable() is non-empty for this
    // kind of failure and empty for those raised by fail.
    throw SafeTensorsError("Weight file: the file cannot be read (" + cause + ")", cause);
}

// Names match exactly, case included; `entry` serves only the error message.
SafeTensorsDType dtypeNamed(const std::string& name, const std::string& entry) {
    if (name == "F32") return SafeTensorsDType::F32;
    if (name == "BF16") return SafeTensorsDType::BF16;
    if (name == "F16") return SafeTensorsDType::F16;
    if (name == "U32") return SafeTensorsDType::U32;
    if (name == "U8") return SafeTensorsDType::U8;
    fail("array \"" + entry + "\" has the unsupported element type \"" + name + "\"");
}

// For {"a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}} the counts are 1 member, 12
// separators (4 openings, 4 colons, 4 commas) and depth 3.
struct HeaderCount {
    std::size_t members = 0;    // of the outermost object
    std::size_t separators = 0; // commas, colons and openings at every depth: about one a value
    int depth = 0;              // of the deepest opening
};

// Counts what the header's text holds without building it, so that a header naming more than any
// network could is refused before its values are allocated. Malformed text counts as it comes; the
// parser then refuses it.
HeaderCount countHeader(std::string_view text) {
    HeaderCount count;
    int depth = 0;
    bool inString = false, empty = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            // Brackets, commas and colons inside a string are text and must not be counted.
            continue;
        }
        // A quote directly inside the outermost object means it has at least one key, which tells
        // {} from an object with a single member.
        if (depth == 1 && c == '"') empty = false;
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            count.depth = std::max(count.depth, ++depth);
            ++count.separators;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' || c == ':') {
            ++count.separators;
            // Commas at depth 1 stand between members, so two members give one comma; the last
            // member is added after the loop.
            if (c == ',' && depth == 1) ++count.members;
        }
    }
    if (!empty) ++count.members;
    return count;
}

// The caller's `what` names the value in the error, as in "a dimension of ...".
std::uint64_t unsignedAt(const JSON& value, const std::string& what) {
    const std::uint64_t* number = value.asUint();
    if (!number) fail(what + " is not a non-negative integer");
    return *number;
}

// Owns one read-only mapping of a whole file and unmaps it on destruction. The spans from bytes()
// are valid only while the object lives.
class Mapping {
public:
    // The file is opened without blocking and refused unless it is a regular file.
    explicit Mapping(const std::filesystem::path& path) {
        auto opened = tavik::platform::openRegularFile(path);
        if (auto* refusal = std::get_if<tavik::platform::BoundedReadRefusal>(&opened)) {
            // A file the system would not let us read carries the system's words; other refusals,
            // such as a path that is not a regular file, carry only a reason.
            if (refusal->kind == tavik::platform::BoundedReadRefusal::Kind::unreadable) failUnreadable(refusal->cause);
            fail(refusal->reason);
        }
        const tavik::platform::RegularFile& file = std::get<tavik::platform::RegularFile>(opened);
        size_ = file.size();
        // mmap refuses a length of zero. An empty file therefore keeps a null address and size 0,
        // and parse turns it away as too short.
        if (size_ > 0) {
            // The mapping does not need the descriptor to stay open, so `opened` may end with this
            // constructor.
            void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
            if (address == MAP_FAILED) failUnreadable(std::strerror(errno));
            address_ = address;
        }
    }
    ~Mapping() {
        if (address_) ::munmap(address_, size_);
    }
    // A copy would unmap the same address twice.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(address_), size_}; }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

// Puts the low byte first whatever the host's byte order, and needs no alignment: bytes 80 3F give
// 0x3F80.
std::uint16_t load16(const std::byte* p) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}

} // namespace

std::size_t elementSize(SafeTensorsDType dtype) {
    switch (dtype) {
    case SafeTensorsDType::F32:
    case SafeTensorsDType::U32: return 4;
    case SafeTensorsDType::U8: return 1;
    case SafeTensorsDType::BF16:
    case SafeTensorsDType::F16: return 2;
    }
    // Reached only by a value outside the enumeration.
    return 4;
}

// An empty shape is a scalar and counts 1; a zero dimension gives 0. For entries built by parse
// the product cannot overflow, since parse bounds it as it multiplies.
std::int64_t SafeTensorsEntry::elementCount() const {
    std::int64_t count = 1;
    for (std::int64_t d : shape) count *= d;
    return count;
}

SafeTensorsFile SafeTensorsFile::open(const std::filesystem::path& path) {
    auto mapping = std::make_shared<Mapping>(path);
    SafeTensorsFile file;
    // Parsing comes before the storage is handed over; moving the shared pointer leaves the bytes
    // where they are, so the entries' spans hold. If parse throws, the local pointer releases the
    // mapping. Copies of the file object share the same storage.
    file.parse(mapping->bytes());
    file.storage_ = std::move(mapping);
    return file;
}

SafeTensorsFile SafeTensorsFile::fromBytes(std::vector<std::byte> bytes) {
    auto owned = std::make_shared<std::vector<std::byte>>(std::move(bytes));
    SafeTensorsFile file;
    // The vector already sits at its final place on the heap, so spans taken into it survive the
    // move below.
    file.parse(*owned);
    file.storage_ = std::move(owned);
    return file;
}

// Fills entries_ and metadata_ from the file's bytes, or throws. It stores views into `file`, so
// the caller must keep those bytes alive as long as the entries.
void SafeTensorsFile::parse(std::span<const std::byte> file) {
    if (file.size() < 8) fail("shorter than its 8-byte header length");
    std::uint64_t headerLength = 0;
    // Starts from the last byte because the length is little-endian: bytes 10 01 followed by six
    // zeros give 0x110, or 272.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | std::to_integer<std::uint64_t>(file[static_cast<std::size_t>(i)]);
    if (headerLength > kLargestSafeTensorsHeader)
        fail("the header is " + std::to_string(headerLength) + " bytes long, more than the " +
             std::to_string(kLargestSafeTensorsHeader >> 20) + " MiB a weight file's header may be");
    // The subtraction cannot wrap, as the size is known to be at least 8 here.
    if (headerLength > file.size() - 8) fail("header length exceeds the file");
    const std::string_view headerText(reinterpret_cast<const char*>(file.data() + 8), headerLength);
    // Counted before JSON::parse, which would otherwise allocate every value of an oversized
    // header. A "__metadata__" member counts towards the limits as well.
    const HeaderCount count = countHeader(headerText);
    if (count.members > kMostSafeTensorsArrays)
        fail("the header names more than the " + std::to_string(kMostSafeTensorsArrays) + " arrays a recogniser's network can name");
    if (count.depth > kDeepestHeader)
        fail("the header nests its values " + std::to_string(count.depth) + " deep, deeper than the " + std::to_string(kDeepestHeader) +
             " levels a weight file's header may take");
    // The limit is 65536 * 32 = 2097152 separators over the whole header, so one array may exceed
    // 32 as long as the total stays within it.
    if (count.separators > kMostSafeTensorsArrays * kMostValuesAnArray)
        fail("the header holds more than the " + std::to_string(kMostSafeTensorsArrays * kMostValuesAnArray) + " values of " +
             std::to_string(kMostSafeTensorsArrays) + " arrays of " + std::to_string(kMostValuesAnArray) + " values each");
    JSON header;
    try {
        // Parser errors are turned into SafeTensorsError, so callers have one type to catch.
        header = JSON::parse(headerText);
    } catch (const TavikServices::JsonError& error) {
        fail(std::string("malformed header: ") + error.what());
    }
    const JSON::Object* object = header.asObject();
    if (!object) fail("header is not a JSON object");
    // Array offsets count from the first byte after the header, not from the start of the file.
    const std::span<const std::byte> data = file.subspan(8 + headerLength);

    for (const auto& [name, value] : *object) {
        if (name == "__metadata__") {
            try {
                TavikServices::readJson(value, metadata_);
            } catch (const TavikServices::JsonError&) {
                fail("\"__metadata__\" is not a map of texts");
            }
            continue;
        }
        const JSON* dtype = value.find("dtype");
        const JSON* shape = value.find("shape");
        const JSON* offsets = value.find("data_offsets");
        // The null checks come first in each pair, so a missing key is reported and not
        // dereferenced.
        if (!dtype || !dtype->asString() || !shape || !shape->asArray() || !offsets || !offsets->asArray() ||
            offsets->asArray()->size() != 2)
            fail("array \"" + name + "\" lacks a dtype, shape or data_offsets");
        SafeTensorsEntry entry;
        entry.name = name;
        entry.dtype = dtypeNamed(*dtype->asString(), name);
        // Starting at 1 makes an empty shape hold one element.
        std::uint64_t count = 1;
        for (const JSON& dimension : *shape->asArray()) {
            const std::uint64_t d = unsignedAt(dimension, "a dimension of \"" + name + "\"");
            // The first test keeps the cast to int64_t in range. The second keeps count * 8 within
            // 64 bits, so multiplying by an element size of at most 4 below cannot wrap. For the
            // shape [2^40, 2^30], the second dimension finds count = 2^40 above its limit of 2^31
            // - 1 and is refused. A zero dimension skips the division.
            if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
                (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / 8 / d))
                fail("array \"" + name + "\" is too large");
            count *= d;
            entry.shape.push_back(static_cast<std::int64_t>(d));
        }
        const std::uint64_t begin = unsignedAt((*offsets->asArray())[0], "the data offset of \"" + name + "\"");
        const std::uint64_t end = unsignedAt((*offsets->asArray())[1], "the data offset of \"" + name + "\"");
        // With begin <= end settled, end - begin below cannot wrap.
        if (begin > end || end > data.size()) fail("array \"" + name + "\" lies outside the file");
        // The range must match exactly: F32 with shape [2, 3] needs 6 * 4 = 24 bytes. toFloat32
        // relies on this when it reads by element count.
        if (end - begin != count * elementSize(entry.dtype)) fail("array \"" + name + "\" has a byte range that does not fit its shape");
        entry.bytes = data.subspan(begin, end - begin);
        entries_.push_back(std::move(entry));
    }
    // The JSON object is a name-ordered map, so entries_ is sorted by name.
    checkDisjoint(data);
}

// Two arrays over the same bytes would change together: no writer stores that.
void SafeTensorsFile::checkDisjoint(std::span<const std::byte> data) const {
    // Empty arrays share no bytes with anything, so they are left out and may have any offset
    // within the data.
    std::vector<const SafeTensorsEntry*> byOffset;
    for (const SafeTensorsEntry& entry : entries_)
        if (!entry.bytes.empty()) byOffset.push_back(&entry);
    // Once sorted by start, comparing neighbours is enough: if an array reaches into a later one,
    // it also reaches into the one right after it.
    std::sort(byOffset.begin(), byOffset.end(), [](const auto* a, const auto* b) { return a->bytes.data() < b->bytes.data(); });
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        const SafeTensorsEntry& before = *byOffset[i - 1];
        const SafeTensorsEntry& after = *byOffset[i];
        const std::byte* end = before.bytes.data() + before.bytes.size();
        if (after.bytes.data() < end) {
            const auto from = static_cast<std::size_t>(after.bytes.data() - data.data());
            // The shared part ends where the first of the two does, which also covers an array
            // lying wholly inside another. Ranges 0 to 24 and 16 to 32 are reported as sharing 16
            // to 24.
            const auto to = static_cast<std::size_t>(std::min(end, after.bytes.data() + after.bytes.size()) - data.data());
            fail("arrays \"" + before.name + "\" and \"" + after.name + "\" share the bytes " + std::to_string(from) + " to " +
                 std::to_string(to) + " of the data");
        }
    }
}

// A binary search that depends on entries_ being sorted by name, as parse leaves it. The pointer
// refers into entries_ and is valid only while they are.
const SafeTensorsEntry* SafeTensorsFile::find(std::string_view name) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const SafeTensorsEntry& e, std::string_view n) { return e.name < n; });
    return it != entries_.end() && it->name == name ? &*it : nullptr;
}

float bfloat16ToFloat(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

// Each half-precision value, subnormals included, has an exact float, so nothing is rounded.
float float16ToFloat(std::uint16_t bits) {
    // Moves the sign from bit 15 to bit 31.
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1Fu;
    std::uint32_t mantissa = bits & 0x3FFu;
    std::uint32_t out;
    if (exponent == 0x1F) {
        out = sign | 0x7F800000u | (mantissa << 13); // infinity or NaN
    } else if (exponent != 0) {
        // 112 is the difference between the exponent biases, 127 - 15, and 13 the difference
        // between the mantissa widths, 23 - 10. For 0x3C00 the exponent 15 becomes 127, giving
        // 1.0.
        out = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        out = sign;
    } else { // subnormal: normalise
        // Shifts until the leading one reaches bit 10, lowering the exponent each time. 0x0200
        // takes one shift and ends with exponent 112, which is 2^-15. The mantissa is not zero
        // here, so the loop ends after at most ten shifts, and the mask then drops the leading one
        // that a normal float implies.
        exponent = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        out = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
    }
    return std::bit_cast<float>(out);
}

// The result is a copy that does not depend on the file staying open. An entry with no elements
// gives an empty vector.
std::vector<float> toFloat32(const SafeTensorsEntry& entry) {
    const auto count = static_cast<std::size_t>(entry.elementCount());
    std::vector<float> out(count);
    const std::byte* p = entry.bytes.data();
    switch (entry.dtype) {
    case SafeTensorsDType::F32:
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits = 0;
            // Assembled from single bytes because an array may start at any offset, so the data
            // may not be aligned for a float; bytes 00 00 80 3F give 0x3F800000, which is 1.0.
            for (int b = 3; b >= 0; --b) bits = (bits << 8) | std::to_integer<std::uint32_t>(p[4 * i + static_cast<std::size_t>(b)]);
            out[i] = std::bit_cast<float>(bits);
        }
        break;
    case SafeTensorsDType::BF16:
        for (std::size_t i = 0; i < count; ++i) out[i] = bfloat16ToFloat(load16(p + 2 * i));
        break;
    case SafeTensorsDType::F16:
        for (std::size_t i = 0; i < count; ++i) out[i] = float16ToFloat(load16(p + 2 * i));
        break;
    case SafeTensorsDType::U32:
    case SafeTensorsDType::U8: throw SafeTensorsError("Weight file: array \"" + entry.name + "\" holds integers, not floats");
    }
    return out;
}

} // namespace TavikNemotron

/*
 * Checks the SafeTensors reader on files assembled in memory: eight bytes of header length, a JSON
 * header, then the raw data. One valid header and its data serve both the test that decodes each
 * element type and the one that opens a file from disk. The damaged files are small variations,
 * and each must end in a SafeTensorsError. The half-precision conversions are also checked
 * directly on bit patterns.
 */
#include "SafeTensors.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>


#include <gtest/gtest.h>

#include "test_support/TemporaryFolder.hpp"

namespace TavikNemotron {
namespace {

// The length goes first as a little-endian 64-bit number, so a header of 2 bytes starts the file
// with 02 and seven zero bytes. Nothing checks that header and data agree, which lets the tests
// build broken files.
std::vector<std::byte> fileWith(const std::string& header, const std::vector<std::uint8_t>& data) {
    std::vector<std::byte> out;
    std::uint64_t length = header.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((length >> (8 * i)) & 0xFF));
    for (char c : header) out.push_back(static_cast<std::byte>(c));
    for (std::uint8_t b : data) out.push_back(static_cast<std::byte>(b));
    return out;
}

// 1.5f, -2.0f as F32; 1.0 and -0.5 as BF16; 1.0 and a subnormal as F16; 7 as U32.
const std::string header =
    R"({"__metadata__":{"format":"pt"},)"
    R"("w.f32":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
    R"("w.bf16":{"dtype":"BF16","shape":[1,2],"data_offsets":[8,12]},)"
    R"("w.f16":{"dtype":"F16","shape":[2],"data_offsets":[12,16]},)"
    R"("w.u32":{"dtype":"U32","shape":[],"data_offsets":[16,20]}})";
// Values are little-endian: 1.5f is 0x3FC00000 and is stored as 00 00 C0 3F. The offsets in the
// header count from the start of these 20 bytes, not from the start of the file, and must be
// changed together with them.
const std::vector<std::uint8_t> data = {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0, // F32
                                        0x80, 0x3F, 0x00, 0xBF,                         // BF16
                                        0x00, 0x3C, 0x01, 0x00,                         // F16
                                        0x07, 0x00, 0x00, 0x00};                        // U32

TEST(SafeTensors, ReadsTheFourElementTypes) {
    const SafeTensorsFile file = SafeTensorsFile::fromBytes(fileWith(header, data));
    // The header has five keys, but "__metadata__" is not a tensor and is reached through
    // metadata() instead.
    ASSERT_EQ(file.entries().size(), 4u);
    EXPECT_EQ(file.metadata().at("format"), "pt");
    EXPECT_EQ(toFloat32(*file.find("w.f32")), (std::vector<float>{1.5f, -2.0f}));
    const SafeTensorsEntry& bf16 = *file.find("w.bf16");
    EXPECT_EQ(bf16.shape, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(toFloat32(bf16), (std::vector<float>{1.0f, -0.5f}));
    // The second value is the bit pattern 0x0001, the smallest subnormal, 2^-24.
    EXPECT_EQ(toFloat32(*file.find("w.f16")), (std::vector<float>{1.0f, 5.9604645e-8f}));
    const SafeTensorsEntry& u32 = *file.find("w.u32");
    // An empty shape is a scalar: the product over no dimensions is 1.
    EXPECT_EQ(u32.elementCount(), 1);
    std::uint32_t value = 0;
    // Copied instead of cast, since the bytes need not be aligned for a 32-bit integer.
    std::memcpy(&value, u32.bytes.data(), 4);
    EXPECT_EQ(value, 7u);
    EXPECT_THROW(toFloat32(u32), SafeTensorsError);
    EXPECT_EQ(file.find("w.missing"), nullptr);
}

TEST(SafeTensors, HalfPrecisionSpecialValues) {
    // An exponent of all ones means infinity when the fraction is zero and NaN otherwise, as in
    // the next check.
    EXPECT_EQ(float16ToFloat(0x7C00), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(float16ToFloat(0x7E00)));
    EXPECT_EQ(float16ToFloat(0xC000), -2.0f);
    EXPECT_EQ(float16ToFloat(0x8000), -0.0f);
    // 1023 · 2^-24: all ten fraction bits set under a zero exponent.
    EXPECT_EQ(float16ToFloat(0x03FF), 6.0975552e-5f); // largest subnormal
    EXPECT_EQ(bfloat16ToFloat(0x7F80), std::numeric_limits<float>::infinity());
}

TEST(SafeTensors, RejectsDamagedFiles) {
    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
    };
    std::vector<std::byte> lengthBeyondFile = fileWith("{}", {});
    // The low byte of the length turns 2 into 255, while only two bytes of header follow.
    lengthBeyondFile[0] = std::byte{0xFF};
    // The entries are kept consistent apart from the named fault, so that no other check rejects
    // them first. In the overflow case the product is 2^64, which wraps to 0 in 64 bits and would
    // then fit the empty range, so the multiplication itself has to be checked. The reversed range
    // goes with a shape of no elements, where a length taken as end minus start would be negative.
    const Case cases[] = {
        {"shorter than the length", {std::byte{1}, std::byte{0}}},
        {"length beyond the file", lengthBeyondFile},
        {"malformed header", fileWith("{\"a\":", {})},
        {"header not an object", fileWith("[]", {})},
        {"unsupported type", fileWith(R"({"a":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", std::vector<std::uint8_t>(8))},
        {"range beyond the data", fileWith(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", std::vector<std::uint8_t>(4))},
        {"range not fitting the shape", fileWith(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::vector<std::uint8_t>(8))},
        {"reversed range", fileWith(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", std::vector<std::uint8_t>(8))},
        {"negative dimension", fileWith(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})", {})},
        {"missing offsets", fileWith(R"({"a":{"dtype":"F32","shape":[1]}})", std::vector<std::uint8_t>(4))},
        {"overflowing shape", fileWith(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", {})},
        {"metadata not texts", fileWith(R"({"__metadata__":{"a":1}})", {})},
    };
    for (const Case& c : cases) EXPECT_THROW(SafeTensorsFile::fromBytes(c.bytes), SafeTensorsError) << c.what;
}

TEST(SafeTensors, OpensFilesAndReportsMissingOnes) {
    const tavik::test_support::TemporaryFolder folder("tavik-safetensors");
    const auto path = folder / "model.safetensors";
    const auto bytes = fileWith(header, data);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const SafeTensorsFile file = SafeTensorsFile::open(path);
    std::filesystem::remove(path);
    EXPECT_EQ(toFloat32(*file.find("w.f32")), (std::vector<float>{1.5f, -2.0f})); // mapping outlives the name
    // The name is gone by now, and a missing file is reported with the same error type as a
    // damaged one.
    EXPECT_THROW(SafeTensorsFile::open(path), SafeTensorsError);
}

} // namespace
} // namespace TavikNemotron

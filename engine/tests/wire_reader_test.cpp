/*
 * Exercises the JSON reading layer from the bottom up: which documents are well formed, how
 * numbers convert to each field type, how object keys are matched, and how caption, language and
 * snapshot cursor records are read. Most tests go through read_as, which runs one read_field
 * overload inside wire::read_document, so the record and whatever surrounds it in the text must
 * both be acceptable. well_formed uses the same entry point but skips the value, which checks
 * syntax alone. The last tests cover the two ways of limiting nesting depth.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "caption/value_records.hpp"
#include "engine/snapshot_records.hpp"
#include "engine_commands/language_records.hpp"
#include "wire/record_reader.hpp"
#include "wire_test_support.hpp"

namespace tavik_core {
namespace {

using wire::read_field;

// Reads `json` as one record of type T; nullopt when unreadable.
template <class T>
std::optional<T> read_as(std::string_view json) {
  // The record is filled in place and handed back only if the whole document was read, so a
  // half-filled value never reaches a test.
  T value{};
  if (!wire::read_document(json, NestingLimit::every_value, [&](JsonReader& r) { return read_field(r, value); })) {
    return std::nullopt;
  }
  return value;
}

// True when `json` is one well-formed document.
bool well_formed(std::string_view json, NestingLimit limit = NestingLimit::every_value) {
  // Skipping checks syntax without converting or storing anything. That is why a number too big
  // for a double and a repeated key both pass here, while a typed read can refuse them.
  return wire::read_document(json, limit, [](JsonReader& r) { return r.skip_value(); });
}

TEST(WireDocument, AcceptsOneValueWithSurroundingWhiteSpace) {
  for (const char* ok : {"{}", " \t\r\n[1, 2] \t\r\n", "\"x\"", "0", "null", "{\"a\":{\"b\":[true,false]}}",
                         "[1e400,-1E+999,1e-400]", R"({"a":1,"a":2})"}) {
    EXPECT_TRUE(well_formed(ok)) << ok;
  }
  // 127 open levels is the deepest document accepted; the list of malformed documents below holds
  // the same shape with 128.
  EXPECT_TRUE(well_formed(testing::nested_arrays(127)));
}

TEST(WireDocument, RefusesMalformedDocuments) {
  // The cases are std::string because some contain a NUL. std::string("[]\0", 3) keeps all three
  // bytes, whereas a plain C string would end at the NUL and leave the valid document "[]". The
  // literal with the control character is split in two because the b after \x01 would otherwise be
  // taken as another hex digit.
  const std::string cases[] = {
      "",
      " ",
      "{}{}",
      "{} {}",
      "{}x",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:1}",
      "[1 2]",
      "[1] /* c */",
      "// c\n[]",
      "\xEF\xBB\xBF{}",                   // byte-order mark
      "[\"\xff\"]",                       // invalid UTF-8
      "[\"\xc0\x80\"]",                   // overlong
      "[\"\xed\xa0\x80\"]",               // encoded surrogate
      "[\"\\ud800\"]",                    // lone surrogate escape
      "[\"\\udc00\\ud800\"]",            // pair in the wrong order
      "[\"a\x01" "b\"]",                  // raw control character
      "[\"\\x\"]",                        // bad escape
      "[\"\\u12G4\"]",                    // bad hex digit
      "[\"abc]",                          // unterminated string
      std::string("[]\0", 3),             // NUL after the value
      std::string("[1\0]", 4),            // NUL inside the value
      std::string("[\"a\0\"]", 5),        // raw NUL inside a string
      "\f[]",                             // form feed is not white space
      "[01]",
      "[+1]",
      "[-]",
      "[1.]",
      "[.5]",
      "[1e]",
      "[1e+]",
      "[NaN]",
      "[tru]",
      "[nul]",
      "[True]",
      testing::nested_arrays(128),
  };
  for (const auto& text : cases) EXPECT_FALSE(well_formed(text)) << text;
}

TEST(WireDocument, NumbersByFieldType) {
  // Each text is read twice, once per field type. The unsigned type takes plain digits only: "-0",
  // "1.0" and "1e3" are refused although their values are whole, and 18446744073709551615 is the
  // largest that fits. For a double, digits and exponent count together: "0.00001e313" is 1e308
  // and fits, "0.00001e314" is 1e309 and does not. Values too small become zero instead of
  // failing.
  struct Case {
    const char* json;
    std::optional<std::uint64_t> as_u64;
    std::optional<double> as_double;
  };
  const Case cases[] = {
      {"0", 0, 0.0},
      {"-0", std::nullopt, -0.0},
      {"-1", std::nullopt, -1.0},
      {"1.0", std::nullopt, 1.0},
      {"1e3", std::nullopt, 1000.0},
      {"18446744073709551615", 18446744073709551615ull, 18446744073709551615.0},
      {"18446744073709551616", std::nullopt, 18446744073709551616.0},
      {"9999999999999999999", 9999999999999999999ull, 9999999999999999999.0},
      {"12345678901234567890", 12345678901234567890ull, 12345678901234567890.0},
      {"99999999999999999999", std::nullopt, 99999999999999999999.0},
      {"100000000000000000000", std::nullopt, 100000000000000000000.0},
      {"1e400", std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, 0.0},
      {"-1e-400", std::nullopt, -0.0},
      {"0.000001e-320", std::nullopt, 0.0},
      {"1000000e-330", std::nullopt, 0.0},
      {"0.00001e313", std::nullopt, 1e308},
      {"0.00001e314", std::nullopt, std::nullopt},
      {"4.9e-324", std::nullopt, 4.9e-324},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_as<std::uint64_t>(c.json), c.as_u64) << c.json;
    const auto as_double = read_as<double>(c.json);
    EXPECT_EQ(as_double, c.as_double) << c.json;
    // 0.0 and -0.0 compare equal, so the sign needs a check of its own. It shows that "-1e-400"
    // shrinks to negative zero.
    if (as_double && c.as_double) {
      EXPECT_EQ(std::signbit(*as_double), std::signbit(*c.as_double)) << c.json;
    }
  }
  // Floats: beyond their range an infinity, below it a zero, beyond the double range unreadable.
  EXPECT_EQ(read_as<float>("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_as<float>("-1e300"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_as<float>("1e-60"), 0.0f);
  EXPECT_EQ(read_as<float>("1e-400"), 0.0f);
  EXPECT_FALSE(read_as<float>("1e400").has_value());
}

// Every length of unsigned number, with few and with many bytes after it, and a fraction, an
// exponent, a leading zero or a stray byte right after its digits.
TEST(WireDocument, UnsignedNumbersOfEveryLength) {
  // Nineteen digits, chosen so that every prefix fits in 64 bits: the full number is below
  // 18446744073709551615.
  const std::string digits = "9876543210987654321";
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    const std::string number = digits.substr(0, n);
    const std::uint64_t value = std::stoull(number);
    // Here the digits run up to the very end of the input; the next line puts ten spaces after
    // them.
    EXPECT_EQ(read_as<std::uint64_t>(number), value) << number;
    EXPECT_EQ(read_as<std::uint64_t>(number + "          "), value) << number;
    // The number is placed in epoch and segment, which take 64 bits, and is followed once by a
    // comma and once by a bracket. source stays 0 because it holds only 32 bits.
    EXPECT_EQ(read_as<Key>("[0," + number + "," + number + "]"), (Key{0, value, value})) << number;
    // "/" and ":" are the characters just before "0" and just after "9" in ASCII, so a digit test
    // that is off by one would let them through. "\x80" tries a byte with the top bit set.
    for (const char* after : {".5", "e3", "E3", "/", ":", "x", "\x80"}) {
      EXPECT_FALSE(read_as<std::uint64_t>(number + after + "          ").has_value()) << number << after;
    }
    EXPECT_FALSE(read_as<std::uint64_t>("0" + number + "          ").has_value()) << number;
  }
}

TEST(WireDocument, KeysMatchAfterTheirEscapesAreDecoded) {
  EXPECT_EQ(read_as<Key>(R"({"sour\u0063e":1,"epoch":2,"\u0073egment":3})"), (Key{1, 2, 3}));
  EXPECT_FALSE(read_as<Key>(R"({"source":1,"epoch":2,"segment":3,"s\u006furce":1})").has_value());
}

// Keys that start like, or end like, the field the writer's order gives next are other keys.
TEST(WireDocument, KeysNearTheExpectedNameAreOtherKeys) {
  // "sources" and "epochs" continue a real name, "sourc" stops short of one and "xepoch" ends like
  // one. All are skipped as unknown keys, and the real fields still get their own values.
  EXPECT_EQ(read_as<Key>(R"({"sources":9,"source":1,"epoch":2,"epochs":8,"segment":3})"), (Key{1, 2, 3}));
  EXPECT_EQ(read_as<Key>(R"({"sourc":9,"source":1,"xepoch":8,"epoch":2,"segment":3})"), (Key{1, 2, 3}));
  // The text breaks off or goes wrong right at the expected key: no colon and value, no closing
  // quote, no colon before the value, and a raw control character inside the name.
  for (const char* bad : {R"({"source":1,"epoch":2,"segment")", R"({"source":1,"epoch":2,"segment)",
                          R"({"source":1,"epoch":2,"segment"3})", "{\"source\":1,\"epoch\":2,\"segm\x01nt\":3}"}) {
    EXPECT_FALSE(read_as<Key>(bad).has_value()) << bad;
  }
}

TEST(WireValueRecords, Key) {
  // In object form the fields may come in any order, and an unknown key is skipped whatever its
  // value, nested ones included. The array form is strict: exactly three values, in the order
  // source, epoch, segment.
  EXPECT_EQ(read_as<Key>(R"({"source":1,"epoch":2,"segment":3,"note":"x"})"), (Key{1, 2, 3}));
  EXPECT_EQ(read_as<Key>(R"({"segment":3,"note":{"deep":[1]},"epoch":2,"source":1})"), (Key{1, 2, 3}));
  EXPECT_EQ(read_as<Key>("[1,2,3]"), (Key{1, 2, 3}));
  // source is limited to 32 bits while epoch and segment use all 64. 4294967295 is the largest
  // source, and 4294967296 is among the refused cases below.
  EXPECT_EQ(read_as<Key>("[4294967295,18446744073709551615,0]"),
            (Key{4294967295u, 18446744073709551615ull, 0}));
  for (const char* bad : {"[1,2]", "[1,2,3,4]", R"({"source":4294967296,"epoch":2,"segment":3})",
                          R"({"source":-1,"epoch":2,"segment":3})", R"({"source":1.0,"epoch":2,"segment":3})",
                          R"({"source":"1","epoch":2,"segment":3})", R"({"source":1,"epoch":2})",
                          R"({"source":1,"source":1,"epoch":2,"segment":3})", R"({"source":null,"epoch":2,"segment":3})",
                          "1", "null", "\"k\""}) {
    EXPECT_FALSE(read_as<Key>(bad).has_value()) << bad;
  }
}

TEST(WireValueRecords, AudioRange) {
  // The reader does not compare the two ends, so a range that ends before it starts is read as it
  // stands. Code that needs start <= end has to check for itself.
  EXPECT_EQ(read_as<AudioRange>(R"({"start":10,"end":5})"), (AudioRange{10, 5}));
  EXPECT_EQ(read_as<AudioRange>("[0,48000]"), (AudioRange{0, 48000}));
  EXPECT_FALSE(read_as<AudioRange>(R"({"start":1,"start":2,"end":3})").has_value());
  EXPECT_FALSE(read_as<AudioRange>(R"({"start":1e3,"end":3})").has_value());
}

TEST(WireValueRecords, TimedTextAndSpeakerSpan) {
  // The outer record and the range inside it choose their forms independently: an object may hold
  // an array and the reverse. In array form the text comes first.
  EXPECT_EQ(read_as<TimedText>(R"({"range":[1,2],"text":"hi","x":null})"), (TimedText{"hi", {1, 2}}));
  EXPECT_EQ(read_as<TimedText>(R"(["hi",{"start":1,"end":2}])"), (TimedText{"hi", {1, 2}}));
  EXPECT_FALSE(read_as<TimedText>(R"({"text":"hi"})").has_value());
  EXPECT_FALSE(read_as<TimedText>(R"({"text":5,"range":[1,2]})").has_value());
  EXPECT_EQ(read_as<SpeakerSpan>(R"({"speaker":"A","range":[0,9]})"), (SpeakerSpan{"A", {0, 9}}));
  EXPECT_EQ(read_as<SpeakerSpan>(R"(["",[0,9]])"), (SpeakerSpan{"", {0, 9}}));
}

TEST(WireValueRecords, SpeakerFrame) {
  // Values are stored as read, with no limiting to 0..1. 1e300 is a valid double but too large for
  // a float, so it becomes infinity; in the second frame -2 is kept and 1e-60 becomes zero.
  auto frame = read_as<SpeakerFrame>(R"({"range":[0,160],"probabilities":[1,0,0.5,1e300]})");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->probabilities[0], 1.0f);
  EXPECT_EQ(frame->probabilities[2], 0.5f);
  EXPECT_TRUE(std::isinf(frame->probabilities[3]) && frame->probabilities[3] > 0);
  auto negative = read_as<SpeakerFrame>(R"([[0,1],[-1e300,-2,0.1,1e-60]])");
  ASSERT_TRUE(negative.has_value());
  EXPECT_TRUE(std::isinf(negative->probabilities[0]) && negative->probabilities[0] < 0);
  EXPECT_EQ(negative->probabilities[1], -2.0f);
  EXPECT_EQ(negative->probabilities[2], 0.1f);
  EXPECT_EQ(negative->probabilities[3], 0.0f);
  // The list must hold exactly four numbers. Three, five, a null among them, or no list at all
  // makes the whole frame unreadable.
  for (const char* bad : {R"({"range":[0,1],"probabilities":[1,0,0]})",
                          R"({"range":[0,1],"probabilities":[1,0,0,0,0]})",
                          R"({"range":[0,1],"probabilities":[1,0,0,null]})",
                          R"({"range":[0,1],"probabilities":null})", R"({"range":[0,1]})"}) {
    EXPECT_FALSE(read_as<SpeakerFrame>(bad).has_value()) << bad;
  }
}

TEST(WireValueRecords, TranslationRun) {
  // An object may leave source_range out or set it to null, with the same result. An array has to
  // keep the place, so ["x",null] is read and ["x"] is not.
  const TranslationRun plain{"x", std::nullopt};
  EXPECT_EQ(read_as<TranslationRun>(R"({"text":"x"})"), plain);
  EXPECT_EQ(read_as<TranslationRun>(R"({"text":"x","source_range":null})"), plain);
  EXPECT_EQ(read_as<TranslationRun>(R"(["x",null])"), plain);
  EXPECT_EQ(read_as<TranslationRun>(R"(["x",[1,2]])"), (TranslationRun{"x", AudioRange{1, 2}}));
  EXPECT_FALSE(read_as<TranslationRun>(R"(["x"])").has_value());
}

TEST(WireLanguageRecords, Evidence) {
  auto object = read_as<Evidence>(
      R"({"range":{"start":0,"end":48000},"probabilities":{"en":0.7,"zh":0.3},"speech_samples":40000,"model":"x"})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->range, (AudioRange{0, 48000}));
  EXPECT_EQ(object->speech_samples, 40000u);
  EXPECT_EQ(object->probabilities.size(), 2u);
  EXPECT_EQ(object->probabilities.at("zh"), 0.3);

  auto array = read_as<Evidence>(R"([[0,48000],{"en":1},48000])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->probabilities.at("en"), 1.0);

  // probabilities is a map, not a record, so a repeated key is allowed and the last value wins:
  // "en" ends at 0.1, not 0.9, and two entries remain. Iteration starts at "de" because the
  // entries are held in key order.
  auto repeated = read_as<Evidence>(R"([[0,1],{"en":0.9,"de":0.2,"en":0.1},1])");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->probabilities.size(), 2u);
  EXPECT_EQ(repeated->probabilities.at("en"), 0.1);
  EXPECT_EQ(repeated->probabilities.begin()->first, "de");

  // An empty map is fine, but the field itself may not be missing or null. speech_samples is
  // required as well.
  EXPECT_TRUE(read_as<Evidence>(R"([[0,1],{},1])").has_value());
  for (const char* bad : {R"({"range":[0,1],"probabilities":{}})", R"({"range":[0,1],"probabilities":{},"speech_samples":-1})",
                          R"([[0,1],{"en":"0.5"},1])", R"([[0,1],[0.5],1])", R"([[0,1],null,1])",
                          R"({"range":[0,1],"range":[0,1],"probabilities":{},"speech_samples":1})"}) {
    EXPECT_FALSE(read_as<Evidence>(bad).has_value()) << bad;
  }
}

TEST(WireLanguageRecords, VerifiedDecision) {
  // locale, boundary and calibration_id may be left out of an object. base may be empty but must
  // be present, as the first refused case below shows.
  auto minimal = read_as<VerifiedDecision>(
      R"({"source":1,"session":2,"epoch":3,"sequence":4,"range":[0,9],"base":[],"outcome":"keep","extra":1})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_TRUE(minimal->base.empty());
  EXPECT_FALSE(minimal->locale || minimal->boundary || minimal->calibration_id);

  // The array form needs all ten positions, and the nine-value case below is refused even though
  // only optional fields are left at its end. The two base entries mix the forms: an object
  // holding an array key, then an array holding an object key.
  auto full = read_as<VerifiedDecision>(
      R"([1,2,3,4,[0,9],[{"key":[1,3,5],"text_revision":2},[{"source":1,"epoch":3,"segment":6},4]],)"
      R"({"switch":{}},"en-US",5,"cal"])");
  ASSERT_TRUE(full.has_value());
  // Must stop the test on a wrong size, since the next lines index the second entry.
  ASSERT_EQ(full->base.size(), 2u);
  EXPECT_EQ(full->base[1].key, (Key{1, 3, 6}));
  EXPECT_EQ(full->base[1].text_revision, 4u);
  // The name on the wire is "switch", a reserved word in C++, so the enumerator is called
  // switch_language.
  EXPECT_EQ(full->outcome, VerificationOutcome::switch_language);
  EXPECT_EQ(full->locale, std::optional<std::string>("en-US"));
  EXPECT_EQ(full->boundary, std::optional<std::uint64_t>(5));

  for (const char* bad : {
           R"({"source":1,"session":2,"epoch":3,"sequence":4,"range":[0,9],"outcome":"keep"})",
           R"([1,2,3,4,[0,9],[],"keep",null,null])",
           R"({"source":1,"session":2,"epoch":3,"sequence":4,"range":[0,9],"base":[],"outcome":"outside"})",
       }) {
    EXPECT_FALSE(read_as<VerifiedDecision>(bad).has_value()) << bad;
  }
}

TEST(WireLanguageRecords, EnumeratedValueForms) {
  // A value may be a bare string or an object with that name as its single key, holding null or an
  // empty object. Two keys, a payload such as 1 or [], or a different case in the name are
  // refused.
  for (const char* ok : {R"("keep")", R"({"keep":null})", R"({"keep":{}})"}) {
    EXPECT_EQ(read_as<VerificationOutcome>(ok), VerificationOutcome::keep) << ok;
  }
  EXPECT_EQ(read_as<VerificationOutcome>(R"("suspected_mixed")"), VerificationOutcome::suspected_mixed);
  EXPECT_EQ(read_as<VerificationOutcome>(R"("insufficient")"), VerificationOutcome::insufficient);
  for (const char* bad : {R"({"keep":1})", R"({"keep":null,"switch":null})", R"({})", "0", R"("KEEP")",
                          R"("suspected-mixed")", R"({"keep":{"a":1}})", R"({"keep":[]})", "null", R"(["keep"])"}) {
    EXPECT_FALSE(read_as<VerificationOutcome>(bad).has_value()) << bad;
  }
  // Each enumeration has its own names: "outside" is valid here but refused for
  // VerificationOutcome, and "switch" the other way round.
  EXPECT_EQ(read_as<SelectionOutcome>(R"("outside")"), SelectionOutcome::outside);
  EXPECT_EQ(read_as<SelectionOutcome>(R"({"accepted":{}})"), SelectionOutcome::accepted);
  EXPECT_FALSE(read_as<SelectionOutcome>(R"("switch")").has_value());
  EXPECT_EQ(read_as<AuxiliaryCapability>(R"("language_detection")"), AuxiliaryCapability::language_detection);
  EXPECT_EQ(read_as<AuxiliaryCapability>(R"("diarization")"), AuxiliaryCapability::diarization);
  EXPECT_FALSE(read_as<AuxiliaryCapability>(R"("speakers")").has_value());
}

std::string cursor_with_keys(std::size_t keys, std::uint64_t limit) {
  // Even entries use the object form and odd ones the array form: the first two keys are
  // {"source":0,"epoch":1,"segment":0} and [0,1,1]. The index goes into segment, so no two keys
  // are equal.
  std::string json = R"({"after":0,"history_limit":)" + std::to_string(limit) + R"(,"known_keys":[)";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) json += ',';
    json += i % 2 ? "[0,1," + std::to_string(i) + "]" : R"({"source":0,"epoch":1,"segment":)" + std::to_string(i) + "}";
  }
  return json + "]}";
}

TEST(WireSnapshotCursor, ReadsBothFormsAndMixedKeys) {
  // The key inside the list carries an unknown "note" and is still read. The cursor itself is
  // stricter, and the next test refuses the same extra key at its top level.
  auto object = read_snapshot_cursor(
      R"({"known_keys":[[1,2,3],{"source":1,"epoch":2,"segment":4,"note":1}],"after":5,"history_limit":200})");
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(*object, (SnapshotCursor{5, 200, {{1, 2, 3}, {1, 2, 4}}}));
  auto array = read_snapshot_cursor("[5,200,[[1,2,3],[1,2,4]]] \n");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, *object);
}

TEST(WireSnapshotCursor, RefusesUnreadableCursors) {
  for (const char* bad : {R"({"after":null,"history_limit":0,"known_keys":[]})", R"({"after":0,"history_limit":0})",
                          R"({"after":0,"history_limit":0,"known_keys":[],"note":1})", "[0,0]", "[0,0,[],1]",
                          R"({"after":0,"after":0,"history_limit":0,"known_keys":[]})",
                          R"({"after":0,"history_limit":0,"known_keys":[[1,2]]})",
                          R"({"after":0,"history_limit":1.5,"known_keys":[]})", "{}", "null", "[0,0,[]]]"}) {
    auto cursor = read_snapshot_cursor(bad);
    ASSERT_FALSE(cursor.ok()) << bad;
    EXPECT_EQ(cursor.error(), kInvalidSnapshotCursorJson);
  }
}

TEST(WireSnapshotCursor, Limits) {
  // Reading and limiting are separate steps. 200 is the highest allowed both for the number of
  // keys and for history_limit; 201 of either still reads without error, and only
  // check_snapshot_cursor_limits turns it down. A caller that skips the second step gets no cap.
  auto at_limit = read_snapshot_cursor(cursor_with_keys(200, 200));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->known_keys.size(), 200u);
  EXPECT_TRUE(check_snapshot_cursor_limits(*at_limit).ok());
  for (const auto& json : {cursor_with_keys(201, 0), cursor_with_keys(0, 201)}) {
    auto cursor = read_snapshot_cursor(json);
    ASSERT_TRUE(cursor.ok());
    auto limits = check_snapshot_cursor_limits(*cursor);
    ASSERT_FALSE(limits.ok());
    EXPECT_EQ(limits.error(), kSnapshotCursorLimit);
  }
}

}  // namespace
}  // namespace tavik_core

namespace tavik_core {
namespace {

// Descends through `depth - 1` arrays and reads the innermost one as a list.
bool read_innermost_list(JsonReader& r, int depth) {
  // For depth 3 and "[[[]]]" two arrays are opened by hand and the third is read as an empty list.
  if (depth == 1) {
    std::vector<std::uint64_t> list;
    return wire::read_field(r, list);
  }
  bool first = true;
  // The && chain keeps the calls in document order and stops at the first failure: open, one item,
  // the inner list, then the end. An array with a second element would therefore give false.
  return r.begin_array() && r.next_element(first) == JsonReader::Step::item &&
         read_innermost_list(r, depth - 1) && r.next_element(first) == JsonReader::Step::end;
}

// Objects and arrays alternating, `levels` deep, around a null.
std::string nested_mixed(int levels, char last_closer = 0) {
  // Even levels are objects, odd ones arrays, and each closer goes in front of the earlier ones so
  // that the two halves mirror. Three levels give {"k":[{"k":null}]}. last_closer replaces the
  // final character, which closes the outermost object; it needs at least one level, because
  // back() on an empty string is undefined.
  std::string open;
  std::string close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 ? "[" : R"({"k":)";
    close.insert(close.begin(), i % 2 ? ']' : '}');
  }
  if (last_closer) close.back() = last_closer;
  return open + "null" + close;
}

TEST(WireDocument, SkipsDeepValuesUnderTheReadValuesLimit) {
  // With read_values, skipped nesting has no limit in this range, while every_value stops after
  // 127 levels. Skipping must still match each closer with its opener, so the wrong bracket at the
  // very end is noticed even after 1000 levels.
  for (const int levels : {63, 64, 65, 129, 1000}) {
    EXPECT_TRUE(well_formed(nested_mixed(levels), NestingLimit::read_values)) << levels;
    EXPECT_EQ(well_formed(nested_mixed(levels)), levels <= 127) << levels;
    // The outermost object closed as an array.
    EXPECT_FALSE(well_formed(nested_mixed(levels, ']'), NestingLimit::read_values)) << levels;
  }
}

TEST(WireDocument, ReadValuesLimitCountsOnlyWhatIsRead) {
  // The unknown key holds 200 nested arrays. Under every_value they exceed the limit and the whole
  // document fails, although the range itself is shallow. Under read_values they are merely
  // skipped and do not count.
  const std::string deep = "{\"start\":1,\"end\":2,\"skipped\":" + testing::nested_arrays(200) + "}";
  AudioRange range;
  const auto read_range = [&](JsonReader& r) { return read_field(r, range); };
  EXPECT_FALSE(wire::read_document(deep, NestingLimit::every_value, read_range));
  EXPECT_TRUE(wire::read_document(deep, NestingLimit::read_values, read_range));
  EXPECT_EQ(range.end, 2u);
  // An (empty) list read at 127 open levels is accepted, at 128 refused.
  for (const int depth : {127, 128}) {
    const bool read = wire::read_document(testing::nested_arrays(depth), NestingLimit::read_values,
                                          [&](JsonReader& r) { return read_innermost_list(r, depth); });
    EXPECT_EQ(read, depth == 127) << depth;
  }
}

}  // namespace
}  // namespace tavik_core

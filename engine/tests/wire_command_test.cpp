/*
 * Pins down the JSON form in which commands reach the engine, by reading text with read_command
 * and comparing the result with a Command value. A command can be an object with a "type" member
 * or an array whose first element is the type name, and the main table pairs both forms with one
 * expected value. Further tables cover left-out values, limits and input that must be refused.
 * Refused input has to end in one and the same error, whatever is wrong with it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine_commands/command.hpp"
#include "wire_test_support.hpp"

namespace tavik_core {
namespace {

// One command in both wire forms. The two strings have to describe the same value, since each is
// compared with expected.
struct CommandCase {
  const char* object_form;
  const char* array_form;
  Command expected;
};

Evidence sample_evidence() {
  Evidence e;
  e.range = {0, 48000};
  // The two forms list these languages in opposite order and must still compare equal, so the
  // order of members in the JSON carries no meaning.
  e.probabilities = {{"en", 0.7}, {"zh", 0.3}};
  e.speech_samples = 40000;
  return e;
}

VerifiedDecision sample_decision() {
  VerifiedDecision d;
  d.source = 1;
  d.session = 2;
  d.epoch = 3;
  d.sequence = 4;
  d.range = {0, 9};
  // One base entry: the key {1, 3, 5} at text revision 2. On the wire it is an object in one form
  // and [[1,3,5],2] in the other.
  d.base = {{{1, 3, 5}, 2}};
  // This outcome is spelled "switch" on the wire, unlike its name here.
  d.outcome = VerificationOutcome::switch_language;
  d.locale = "en-US";
  d.boundary = 5;
  d.calibration_id = "cal";
  return d;
}

// The table is a function-local static, so it is built on the first call and lives until the
// program ends, which keeps the returned reference valid.
const std::vector<CommandCase>& command_cases() {
  // Some rows also vary the notation. The type need not be the first member, as in the "ready"
  // row. Nested records such as keys, ranges and words may be objects or arrays in either form,
  // even mixed within one list. An enum may be a plain string or an object with that one name,
  // such as {"accepted":null} or {"language_detection":{}}. A run without a source range may give
  // null or leave the member out. The evidence object also carries an extra "model" member, which
  // is skipped. A new command type needs a row here, or the count check in the test fails.
  static const std::vector<CommandCase> cases = {
      {R"({"type":"start","source":0,"locale":"en-US","backend":"soniox","candidates":["en","zh"]})",
       R"(["start",0,"en-US","soniox",["en","zh"]])", Command::Start{0, "en-US", "soniox", {"en", "zh"}}},
      {R"({"epoch":7,"type":"ready","source":1})", R"(["ready",1,7])", Command::Ready{1, 7}},
      {R"({"type":"stop","source":1,"drain":true})", R"(["stop",1,true])", Command::Stop{1, true}},
      {R"({"type":"retired","source":1,"epoch":2})", R"(["retired",1,2])", Command::Retired{1, 2}},
      {R"({"type":"switch","source":1,"locale":"ja","backend":"apple-speech","replay_from":100,"manual":true})",
       R"(["switch",1,"ja","apple-speech",100,true])", Command::Switch{1, "ja", "apple-speech", 100, true}},
      {R"({"type":"resume_automatic","source":3})", R"(["resume_automatic",3])", Command::ResumeAutomatic{3}},
      {R"({"type":"enable_language_selection","source":1,"session":2})", R"(["enable_language_selection",1,2])",
       Command::EnableLanguageSelection{1, 2}},
      {R"({"type":"speech_segment","source":1,"session":2,"sequence":3,"start":4,"end":5,"through":6})",
       R"(["speech_segment",1,2,3,4,5,6])", Command::SpeechSegment{1, 2, 3, 4, 5, 6}},
      {R"({"type":"utterance_consumed","source":1,"session":2,"epoch":3,"request_id":4,"through":5})",
       R"(["utterance_consumed",1,2,3,4,5])", Command::UtteranceConsumed{1, 2, 3, 4, 5}},
      {R"({"type":"asr_finalized","source":1,"epoch":2,"sequence":3,"through":4})", R"(["asr_finalized",1,2,3,4])",
       Command::AsrFinalized{1, 2, 3, 4}},
      {R"({"type":"formal_language","key":{"source":1,"epoch":2,"segment":3},"sequence":4,"language":"en","confidence":1})",
       R"(["formal_language",[1,2,3],4,"en",1])", Command::FormalLanguage{{1, 2, 3}, 4, "en", 1.0}},
      {R"({"type":"language_selected","source":1,"session":2,"epoch":3,"request_id":4,"outcome":"accepted","locale":"en-US"})",
       R"(["language_selected",1,2,3,4,{"accepted":null},"en-US"])",
       Command::LanguageSelected{1, 2, 3, 4, SelectionOutcome::accepted, "en-US"}},
      {R"({"type":"auxiliary_disabled","source":1,"session":2})", R"(["auxiliary_disabled",1,2])",
       Command::AuxiliaryDisabled{1, 2}},
      {R"({"type":"auxiliary_capability_disabled","source":1,"session":2,"capability":"language_detection"})",
       R"(["auxiliary_capability_disabled",1,2,{"language_detection":{}}])",
       Command::AuxiliaryCapabilityDisabled{1, 2, AuxiliaryCapability::language_detection}},
      {R"({"type":"language_verification","decision":{"source":1,"session":2,"epoch":3,"sequence":4,"range":[0,9],)"
       R"("base":[{"key":[1,3,5],"text_revision":2}],"outcome":"switch","locale":"en-US","boundary":5,"calibration_id":"cal"}})",
       R"(["language_verification",[1,2,3,4,{"start":0,"end":9},[[[1,3,5],2]],"switch","en-US",5,"cal"]])",
       Command::LanguageVerification{sample_decision()}},
      {R"({"type":"failure","source":1,"epoch":2,"message":"boom"})", R"(["failure",1,2,"boom"])",
       Command::Failure{1, 2, "boom"}},
      {R"({"type":"provider_recognition","key":[0,1,2],"sequence":3,"range":[0,32000],"text":"Hi you","is_final":true,)"
       R"("words":[{"text":"Hi","range":[0,100]},[" you",[100,200]]],"locale":"en","speakers":[{"speaker":"1","range":[0,200]}]})",
       R"(["provider_recognition",[0,1,2],3,[0,32000],"Hi you",true,[["Hi",[0,100]],[" you",[100,200]]],"en",[["1",[0,200]]]])",
       Command::ProviderRecognition{{0, 1, 2}, 3, {0, 32000}, "Hi you", true,
                                    {{"Hi", {0, 100}}, {" you", {100, 200}}}, "en", {{"1", {0, 200}}}}},
      {R"({"type":"asr","key":[0,1,2],"sequence":3,"range":[0,5],"text":"x","is_final":false})",
       R"(["asr",[0,1,2],3,[0,5],"x",false])", Command::Asr{{0, 1, 2}, 3, {0, 5}, "x", false}},
      {R"({"type":"recognition","key":[0,1,2],"sequence":3,"range":[0,5],"text":"x","is_final":false,"words":[["x",[0,5]]]})",
       R"(["recognition",[0,1,2],3,[0,5],"x",false,[["x",[0,5]]]])",
       Command::Recognition{{0, 1, 2}, 3, {0, 5}, "x", false, {{"x", {0, 5}}}}},
      {R"({"type":"replay_timeout","source":1,"epoch":2})", R"(["replay_timeout",1,2])", Command::ReplayTimeout{1, 2}},
      {R"({"type":"alignment","key":[0,1,2],"source_sequence":3,"revision":4,"words":[]})",
       R"(["alignment",[0,1,2],3,4,[]])", Command::Alignment{{0, 1, 2}, 3, 4, {}}},
      {R"({"type":"speakers","source":1,"session":2,"revision":3,"range":[0,9],"spans":[["A",[0,9]]]})",
       R"(["speakers",1,2,3,[0,9],[["A",[0,9]]]])", Command::Speakers{1, 2, 3, AudioRange{0, 9}, {{"A", {0, 9}}}}},
      {R"({"type":"speaker_evidence","source":1,"session":2,"revision":3,"range":[0,9],"spans":[],)"
       R"("frames":[{"range":[0,9],"probabilities":[0.5,0.25,0.125,0.125]}]})",
       R"(["speaker_evidence",1,2,3,[0,9],[],[[[0,9],[0.5,0.25,0.125,0.125]]]])",
       Command::SpeakerEvidence{1, 2, 3, {0, 9}, {}, {{{0, 9}, {0.5f, 0.25f, 0.125f, 0.125f}}}}},
      {R"({"type":"lid","source":1,"epoch":2,"evidence":{"range":{"start":0,"end":48000},"probabilities":{"en":0.7,"zh":0.3},)"
       R"("speech_samples":40000,"model":"x"}})",
       R"(["lid",1,2,[[0,48000],{"zh":0.3,"en":0.7},40000]])", Command::Lid{1, 2, sample_evidence()}},
      {R"({"type":"target","locale":"fr"})", R"(["target","fr"])", Command::Target{"fr"}},
      {R"({"type":"translation_boundary","key":[0,1,2],"sequence":3,"confirmed_bytes":4,"utterance_end":true})",
       R"(["translation_boundary",[0,1,2],3,4,true])", Command::TranslationBoundary{{0, 1, 2}, 3, 4, true}},
      {R"({"type":"next_translation"})", R"(["next_translation"])", Command::NextTranslation{}},
      {R"({"type":"next_final_translation"})", R"(["next_final_translation"])", Command::NextFinalTranslation{}},
      {R"({"type":"translation","request_id":1,"sequence":2,"text":"t","complete":true,"error":"e",)"
       R"("runs":[{"text":"t","source_range":[0,9]},["u",null]]})",
       R"(["translation",1,2,"t",true,"e",[["t",[0,9]],{"text":"u"}]])",
       Command::Translation{1, 2, "t", true, "e", {{"t", AudioRange{0, 9}}, {"u", std::nullopt}}}},
      {R"({"type":"retry_translation","key":{"source":0,"epoch":1,"segment":2}})", R"(["retry_translation",[0,1,2]])",
       Command::RetryTranslation{{0, 1, 2}}},
  };
  return cases;
}

TEST(WireCommand, EveryTypeReadsInObjectAndArrayForm) {
  // A set, so a type that has several rows would still count once.
  std::set<std::string_view> covered;
  for (const auto& c : command_cases()) {
    auto object = read_command(c.object_form);
    // The assertion stops the test here on failure; going on would dereference a result that holds
    // no command.
    ASSERT_TRUE(object.ok()) << c.object_form;
    EXPECT_EQ(*object, c.expected) << c.object_form;
    auto array = read_command(c.array_form);
    ASSERT_TRUE(array.ok()) << c.array_form;
    EXPECT_EQ(*array, c.expected) << c.array_form;
    covered.insert(c.expected.type_name());
  }
  // Compares the distinct names seen with the number of types, so a type without a row is noticed
  // even though each existing row passes.
  EXPECT_EQ(covered.size(), kCommandTypeCount);
}

// Unlike the main table, a case here has a single text, because the object and array forms do not
// always allow the same values to be left out.
struct DefaultCase {
  const char* json;
  Command expected;
};

TEST(WireCommand, DefaultsAndAbsentValues) {
  // In an object, an optional field may be missing or null. In an array, null holds the place of
  // an absent value when others follow: ["switch",1,"ja",null,7] has no backend but replays from
  // 7. Fields with a plain default, such as drain or candidates, may only be left out, as null is
  // refused for them. Commands without fields accept unknown members, and so do nested records
  // like a key, while a command with fields refuses them. 4294967295 and 18446744073709551615 are
  // the largest 32-bit and 64-bit values; one more is refused in the table of unreadable commands.
  const DefaultCase cases[] = {
      {R"({"type":"start","source":0,"locale":"en","backend":"soniox"})", Command::Start{0, "en", "soniox", {}}},
      {R"(["start",0,"en","soniox"])", Command::Start{0, "en", "soniox", {}}},
      {R"({"type":"stop","source":1})", Command::Stop{1, false}},
      {R"(["stop",1])", Command::Stop{1, false}},
      {R"({"type":"switch","source":1,"locale":"ja"})", Command::Switch{1, "ja", std::nullopt, std::nullopt, false}},
      {R"({"type":"switch","source":1,"locale":"ja","backend":null,"replay_from":null})",
       Command::Switch{1, "ja", std::nullopt, std::nullopt, false}},
      {R"(["switch",1,"ja"])", Command::Switch{1, "ja", std::nullopt, std::nullopt, false}},
      {R"(["switch",1,"ja",null,7])", Command::Switch{1, "ja", std::nullopt, 7, false}},
      {R"({"type":"speech_segment","source":1,"session":2,"sequence":3,"through":6})",
       Command::SpeechSegment{1, 2, 3, std::nullopt, std::nullopt, 6}},
      {R"(["speech_segment",1,2,3,null,5,6])", Command::SpeechSegment{1, 2, 3, std::nullopt, 5, 6}},
      {R"({"type":"formal_language","key":[1,2,3],"sequence":4})",
       Command::FormalLanguage{{1, 2, 3}, 4, std::nullopt, std::nullopt}},
      {R"(["formal_language",[1,2,3],4,null,0.5])", Command::FormalLanguage{{1, 2, 3}, 4, std::nullopt, 0.5}},
      {R"(["language_selected",1,2,3,4,"outside"])",
       Command::LanguageSelected{1, 2, 3, 4, SelectionOutcome::outside, std::nullopt}},
      {R"({"type":"speakers","source":1,"session":2,"revision":3,"spans":[]})",
       Command::Speakers{1, 2, 3, std::nullopt, {}}},
      {R"(["speakers",1,2,3,null,[]])", Command::Speakers{1, 2, 3, std::nullopt, {}}},
      {R"({"type":"target"})", Command::Target{std::nullopt}},
      {R"({"type":"target","locale":null})", Command::Target{std::nullopt}},
      {R"(["target",null])", Command::Target{std::nullopt}},
      {R"({"type":"recognition","key":[0,1,2],"sequence":3,"range":[0,5],"text":"x","is_final":true})",
       Command::Recognition{{0, 1, 2}, 3, {0, 5}, "x", true, {}}},
      {R"(["recognition",[0,1,2],3,[0,5],"x",true])", Command::Recognition{{0, 1, 2}, 3, {0, 5}, "x", true, {}}},
      {R"(["translation",1,2,"t",false])", Command::Translation{1, 2, "t", false, std::nullopt, {}}},
      {R"(["translation",1,2,"t",false,null])", Command::Translation{1, 2, "t", false, std::nullopt, {}}},
      {R"({"type":"next_translation","anything":[1,{"x":null}],"type2":5})", Command::NextTranslation{}},
      {R"({"source":1,"type":"next_final_translation","epoch":-1})", Command::NextFinalTranslation{}},
      {R"({"type":"ready","source":4294967295,"epoch":18446744073709551615})",
       Command::Ready{4294967295u, 18446744073709551615ull}},
      {R"({"type":"retry_translation","key":{"source":0,"epoch":1,"segment":2,"note":"x"}})",
       Command::RetryTranslation{{0, 1, 2}}},
      // A number beyond the double range is still well-formed where it is skipped.
      {R"({"type":"retry_translation","key":{"source":0,"epoch":1,"segment":2,"note":[1e400,-1E+999]}})",
       Command::RetryTranslation{{0, 1, 2}}},
      {R"({"type":"next_translation","pad":1e400})", Command::NextTranslation{}},
      // Below the smallest double: zero.
      {R"(["formal_language",[1,2,3],4,null,1e-400])", Command::FormalLanguage{{1, 2, 3}, 4, std::nullopt, 0.0}},
      {" \t\r\n{\"type\":\"ready\",\"source\":1,\"epoch\":2}\n \t\r", Command::Ready{1, 2}},
  };
  for (const auto& c : cases) {
    auto command = read_command(c.json);
    // The input is printed on failure, as it is the only thing that tells which row of the table
    // went wrong.
    ASSERT_TRUE(command.ok()) << c.json;
    EXPECT_EQ(*command, c.expected) << c.json;
  }
}

// Needs at least 1 for levels, as one level is spent on the object itself: 127 asks for 126 nested
// arrays.
std::string deep_command(int levels) {
  // The command object is level 1 and the innermost empty array level `levels`.
  return R"({"type":"next_translation","pad":)" + testing::nested_arrays(levels - 1) + "}";
}

TEST(WireCommand, NestingLimit) {
  // The arrays sit in a member that this command skips, so the limit of 127 levels holds for
  // skipped values as well as for those that are read.
  EXPECT_TRUE(read_command(deep_command(127)).ok());
  EXPECT_FALSE(read_command(deep_command(128)).ok());
}

TEST(WireCommand, UnreadableCommands) {
  // The elements are std::string rather than const char* because one case ends in a NUL character,
  // which a C string would drop, turning the input into a valid command. Integers must be written
  // as plain digits: 1.0, 1e3 and -0 are refused although their values are whole. 1e400 is refused
  // as a confidence, where it has to fit a double, but passes where the value is skipped; 1e is
  // refused even there, since it is not a JSON number. The bytes c3 28 are not valid UTF-8,
  // because c3 needs a continuation byte after it.
  const std::string cases[] = {
      // shape and tag
      "null", "5", R"("ready")", "[]", "{}", R"({"source":1,"epoch":2})", R"([1,1,2])",
      R"({"type":"Ready","source":1,"epoch":2})", R"({"type":"READY","source":1,"epoch":2})",
      R"({"type":"unknown"})", R"({"type":7,"source":1,"epoch":2})", R"({"type":null})",
      R"({"type":"ready","type":"ready","source":1,"epoch":2})",
      R"({"type":{"ready":null},"source":1,"epoch":2})",
      // fields: missing, undefined, repeated
      R"({"type":"ready","source":1})", R"({"type":"ready","source":1,"epoch":2,"extra":null})",
      R"({"type":"ready","source":1,"source":1,"epoch":2})", R"({"type":"ready","source":1,"epoch":2,"drain":false})",
      R"({"type":"provider_recognition","key":[0,1,2],"sequence":3,"range":[0,5],"text":"x","is_final":true,"locale":"en","speakers":[]})",
      // integer forms and ranges
      R"({"type":"ready","source":4294967296,"epoch":2})", R"({"type":"ready","source":-1,"epoch":2})",
      R"({"type":"ready","source":1.0,"epoch":2})", R"({"type":"ready","source":1e3,"epoch":2})",
      R"({"type":"ready","source":"1","epoch":2})", R"({"type":"ready","source":1,"epoch":18446744073709551616})",
      R"({"type":"ready","source":true,"epoch":2})", R"({"type":"ready","source":-0,"epoch":2})",
      // types
      R"({"type":"stop","source":1,"drain":null})", R"({"type":"stop","source":1,"drain":1})",
      R"({"type":"start","source":0,"locale":"en","backend":"soniox","candidates":null})",
      R"({"type":"start","source":0,"locale":"en","backend":"soniox","candidates":[1]})",
      R"({"type":"start","source":0,"locale":null,"backend":"soniox"})",
      R"({"type":"recognition","key":[0,1,2],"sequence":3,"range":[0,5],"text":"x","is_final":true,"words":null})",
      R"({"type":"translation","request_id":1,"sequence":2,"text":"t","complete":true,"runs":null})",
      R"({"type":"switch","source":1,"locale":"ja","manual":null})",
      R"({"type":"formal_language","key":[1,2,3],"sequence":4,"confidence":"1"})",
      R"({"type":"formal_language","key":[1,2,3],"sequence":4,"confidence":1e400})",
      R"({"type":"retry_translation","key":{"source":0,"epoch":1,"segment":2,"note":1e})",
      R"({"type":"language_selected","source":1,"session":2,"epoch":3,"request_id":4,"outcome":"keep"})",
      R"({"type":"auxiliary_capability_disabled","source":1,"session":2,"capability":"speakers"})",
      R"({"type":"speaker_evidence","source":1,"session":2,"revision":3,"range":[0,9],"spans":[],"frames":[[[0,9],[1,0,0]]]})",
      R"({"type":"retry_translation","key":{"source":0,"epoch":1}})",
      R"({"type":"retry_translation","key":[0,1,2],"note":1})",
      // array arity
      R"(["ready",1])", R"(["ready",1,2,3])", R"(["stop"])", R"(["stop",1,false,0])", R"(["start",0,"en"])",
      R"(["switch",1])", R"(["speech_segment",1,2,3,4,5])", R"(["formal_language",[1,2,3],4,"en"])",
      R"(["language_selected",1,2,3,4])", R"(["speakers",1,2,3,[]])", R"(["recognition",[0,1,2],3,[0,5],"x"])",
      R"(["translation",1,2,"t"])", R"(["target"])", R"(["next_translation",null])", R"(["next_final_translation",1])",
      R"(["provider_recognition",[0,1,2],3,[0,5],"x",true,[],"en"])",
      R"(["language_verification",[1,2,3,4,[0,9],[],"keep",null,null]])",
      // documents
      R"({"type":"ready","source":1,"epoch":2}{})", R"({"type":"ready","source":1,"epoch":2} x)",
      std::string(R"({"type":"ready","source":1,"epoch":2})") + '\0',
      R"({"type":"failure","source":1,"epoch":2,"message":")" + std::string("\xc3\x28") + "\"}",
      R"({"type":"ready","source":1,"epoch":2,})",
  };
  // Several array cases fail only by length. ["target"] is refused although the object form may
  // omit the locale, so an array has to say null. In the same way "formal_language" needs its
  // confidence slot and "speakers" its range slot, while "stop" may end before drain. The
  // "language_verification" case has 9 values where the decision takes 10, and the speaker frame
  // has 3 probabilities where 4 are needed.
  for (const auto& json : cases) {
    auto command = read_command(json);
    // Must stop here if the command was read, because there would be no error to compare on the
    // next line.
    ASSERT_FALSE(command.ok()) << json;
    // Callers get no detail about the cause: a syntax error, a wrong type and an unknown command
    // give the same error.
    EXPECT_EQ(command.error(), kInvalidCommandJson) << json;
  }
}

TEST(WireCommand, StringsAreDecodedNotTrimmed) {
  // The raw string literal passes the backslashes on unchanged, so the escapes are decoded by the
  // reader and not by the C++ compiler.
  auto command = read_command(R"({"type":"failure","source":1,"epoch":2,"message":" a\"\\\/\n\u00e9\ud83d\ude42 "})");
  ASSERT_TRUE(command.ok());
  // The spaces at both ends survive. The escape \/ becomes a plain slash, and the surrogate pair
  // d83d de42 is combined into one character, U+1F642, instead of two broken halves.
  EXPECT_EQ(std::get<Command::Failure>(command->value).message, " a\"\\/\né🙂 ");
}

TEST(WireCommand, TypeNames) {
  // Names are looked up by position. The main table has 30 types, so the valid positions checked
  // here are the first, 0, and the last, 29. Inserting or moving a type shifts these numbers.
  EXPECT_EQ(command_type_name(0), "start");
  EXPECT_EQ(command_type_name(29), "retry_translation");
  // Here the name comes from the command the value holds, not from a position given by the caller.
  EXPECT_EQ(Command(Command::NextFinalTranslation{}).type_name(), "next_final_translation");
}

}  // namespace
}  // namespace tavik_core

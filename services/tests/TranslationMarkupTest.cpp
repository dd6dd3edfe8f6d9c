/*
 * Checks how translated HTML is read back into plain text and into runs tied to source sample
 * ranges. Most tests pass markup and the anchors that were sent to translatedRuns, then compare
 * its two results separately: the text survives damaged markup, while the runs are given in full
 * or not at all. Character references and tag attributes are tested on their own through their
 * helper functions. The shared anchors are constant, so the tests do not affect each other.
 */
#include "Translation/TranslatedMarkup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TavikServices;
namespace TM = TavikServices::TranslatedMarkup;

namespace {

const SampleRange first{0, 16000};
const SampleRange second{16000, 32000};
// An identifier in the markup counts as known if it is a key here; one that is not makes the runs
// disappear.
const TM::Anchors sent{{"tavik-0", first}, {"tavik-1", second}};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

} // namespace

TEST(TranslatedMarkupTest, DecodesCharacterReferences) {
    // Names are case-sensitive, and a reference without its semicolon stays as written. Decoding
    // is done once, so "&amp;amp;" becomes "&amp;" and not "&". Zero, surrogates and values above
    // 0x10FFFF become U+FFFD; 4294967296 is 2 to the power 32, which would wrap to zero in 32
    // bits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&lt;", "<"},
        {"&#60;", "<"},
        {"&#x3C;", "<"},
        {"&#X3c;", "<"},
        {"a &amp; b &quot;c&quot; &apos;d&apos;", "a & b \"c\" 'd'"},
        {"&nbsp;&ndash;&mdash;&hellip;&lsquo;&rsquo;&ldquo;&rdquo;&copy;&reg;&gt;",
         "\u00A0\u2013\u2014\u2026\u2018\u2019\u201C\u201D\u00A9\u00AE>"},
        {"&unknown; &AMP; &a;", "&unknown; &AMP; &a;"},
        {"&#0; &#xD800; &#4294967296; &#x110000; &#99999999999999999999;",
         "\uFFFD \uFFFD \uFFFD \uFFFD \uFFFD"},
        {"&#x1F600; &#233;", "\U0001F600 \u00E9"},
        {"&&lt; &#; &#x; &lt &amp;amp;", "&< &#; &#x; &lt &amp;"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(TM::decodingEntities(input), expected) << input;
}

TEST(TranslatedMarkupTest, AnchorIdentifierOfAttributes) {
    struct Case {
        std::string attributes;
        std::optional<std::string> identifier;
        bool wellFormed;
    };
    // Having no id is well formed, but an id without a value, a second id or an unclosed quote is
    // not, and then no identifier is returned even if one was read. Attribute names ignore case,
    // the closing slash is not part of an unquoted value, and references inside a value are
    // decoded: "&#x2D;" is a hyphen.
    const std::vector<Case> cases = {
        {"", std::nullopt, true},
        {" id=\"tavik-0\"", "tavik-0", true},
        {" class='x' ID='tavik-1' /", "tavik-1", true},
        {" id=tavik-2/", "tavik-2", true},
        {" id=\"tavik&#x2D;3\"", "tavik-3", true},
        {" hidden data-x = \"a b\"", std::nullopt, true},
        {" id", std::nullopt, false},
        {" id=\"a\" id=\"b\"", std::nullopt, false},
        {" id=\"tavik-0", std::nullopt, false},
        {" title='unclosed", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const TM::AnchorAttribute result = TM::anchorIdentifier(c.attributes);
        EXPECT_EQ(result.identifier, c.identifier) << c.attributes;
        EXPECT_EQ(result.wellFormed, c.wellFormed) << c.attributes;
    }
}

TEST(TranslatedMarkupTest, AnchoredSpansReadBackAsRuns) {
    const TM::Reading reading =
        TM::translatedRuns("<p><span id=\"tavik-0\">Hola a todos</span> <span id=\"tavik-1\">Adi&oacute;s</span></p>", sent);
    EXPECT_EQ(reading.text, "Hola a todos Adi&oacute;s");
    // The blank between the spans gets a run without a range, so the run texts put together still
    // equal the whole text.
    ASSERT_EQ(reading.runs.size(), 3u);
    EXPECT_EQ(reading.runs[0], (TranslationRun{"Hola a todos", first}));
    EXPECT_EQ(reading.runs[1], (TranslationRun{" ", std::nullopt}));
    EXPECT_EQ(reading.runs[2], (TranslationRun{"Adi&oacute;s", second}));
}

TEST(TranslatedMarkupTest, LineBreaksAndNestedSpans) {
    TM::Reading br = TM::translatedRuns("<span id=\"tavik-0\">a<br>b</span>", sent);
    EXPECT_EQ(br.text, "a\nb");
    // The break splits the span into "a", a newline without a range and "b", which takes up the
    // anchor's range again.
    ASSERT_EQ(br.runs.size(), 3u);
    EXPECT_EQ(br.runs[1], (TranslationRun{"\n", std::nullopt}));
    EXPECT_EQ(br.runs[2], (TranslationRun{"b", first}));

    TM::Reading paragraphs = TM::translatedRuns("<p><span id='tavik-0'>a</span></p><p>b</p><div></div>", sent);
    // The second paragraph and the div each add a line break because text stands before them; the
    // first paragraph adds none at the start.
    EXPECT_EQ(paragraphs.text, "a\nb\n");

    TM::Reading nested = TM::translatedRuns("<span id=\"tavik-0\">a <span class=\"x\">b</span> c</span>", sent);
    // An inner span without an id keeps the outer anchor, and neighbouring text with the same
    // range merges into one run.
    ASSERT_EQ(nested.runs.size(), 1u);
    EXPECT_EQ(nested.runs[0], (TranslationRun{"a b c", first}));

    TM::Reading selfClosing = TM::translatedRuns("<span id=\"tavik-0\">a<img src=x/><x/>b</span>", sent);
    // Neither the img nor the self-closed tag may count as open; otherwise the closing span would
    // not match and the runs would be dropped.
    EXPECT_EQ(selfClosing.runs.size(), 1u);
}

TEST(TranslatedMarkupTest, DamagedMarkupKeepsTheTextWithoutRuns) {
    struct Case {
        std::string markup;
        std::string text;
    };
    // Later damage also discards an intact first span, as in the row with the stray closing "i".
    // Script and style contents stay out of the text, while a "<" that starts no tag is kept as a
    // character.
    const std::vector<Case> cases = {
        {"<span id=\"tavik-7\">a</span>", "a"},                                    // not sent
        {"<span id=\"tavik-0\">a", "a"},                                           // left open
        {"<b><span id=\"tavik-0\">a</b></span>", "a"},                             // wrong order
        {"<span id=\"tavik-0\">a</span></i>", "a"},                                // closes nothing
        {"<span id=\"tavik-0\">a<span id=\"tavik-1\">b</span></span>", "ab"},      // anchor inside another
        {"<span id=\"tavik-0\" id=\"x\">a</span>", "a"},                           // malformed attributes
        {"<span id=\"tavik-0\">a</span><script>x()</script><style>p{}</style>", "a"},
        {"<span id=\"tavik-0\">a</span><!-- note", "a<!-- note"},                  // unterminated comment
        {"<!DOCTYPE html><span id=\"tavik-0\">a</span>", "<!DOCTYPE html>a"},
        {"<span id=\"tavik-0\">a</span> 1 < 2", "a 1 < 2"},
        {"<span id=\"tavik-0\">a</span>< >", "a<>"},
        {"plain text only", "plain text only"},                                    // nothing anchored
    };
    for (const auto& c : cases) {
        const TM::Reading reading = TM::translatedRuns(c.markup, sent);
        EXPECT_EQ(reading.text, c.text) << c.markup;
        EXPECT_TRUE(reading.runs.empty()) << c.markup;
    }
    // A comment that is closed is skipped without costing the runs.
    EXPECT_EQ(TM::translatedRuns("<!-- note --><span id=\"tavik-0\">a</span>", sent).runs.size(), 1u);
    EXPECT_TRUE(TM::translatedRuns("<span id=\"tavik-0\">a</span>", {}).runs.empty());
}

TEST(TranslatedMarkupTest, BoundsOnTagsAndNesting) {
    // 8,192 tags are read for runs; one more drops them.
    const std::string anchored = "<span id=\"tavik-0\">a</span>";
    // The anchored span has 2 tags and the 4,095 empty pairs have 8,190, which makes exactly
    // 8,192.
    const std::string atLimit = anchored + repeated("<i></i>", (TM::tagLimit - 2) / 2);
    EXPECT_EQ(TM::translatedRuns(atLimit, sent).runs.size(), 1u);
    const TM::Reading over = TM::translatedRuns(atLimit + "<br>", sent);
    // The tag past the limit still adds its line break to the text.
    EXPECT_EQ(over.text, "a\n");
    EXPECT_TRUE(over.runs.empty());

    // 128 open elements are allowed; the 129th drops the runs.
    const auto nested = [&](std::size_t depth) {
        // The anchored span is itself one level, so depth - 1 outer elements give the wanted
        // depth: 127 plus the span make 128.
        return repeated("<b>", depth - 1) + anchored + repeated("</b>", depth - 1);
    };
    EXPECT_EQ(TM::translatedRuns(nested(128), sent).runs.size(), 1u);
    const TM::Reading deep = TM::translatedRuns(nested(129), sent);
    EXPECT_EQ(deep.text, "a");
    EXPECT_TRUE(deep.runs.empty());
}

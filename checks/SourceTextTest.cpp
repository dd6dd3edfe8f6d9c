// Every text a person reads and every name in the code says what runs here (PocketSphinx, Apertium,
// libtorch), not another platform's frameworks. This reads every string literal and identifier of
// the sources; the few literals that are wire values or fixed engine messages are listed below.
// Stored and wire spellings ("apple-speech", "apple") stay literals: identifiers name the kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The line counts from 1 and is the one where the token starts, even when a raw literal runs over
// several lines.
struct Token {
    std::string text; // as written, escapes unread
    int line = 0;
};

struct Scanned {
    std::vector<Token> literals;
    std::vector<Token> identifiers;
};

// The cast is needed because isalnum is undefined for negative values, which the bytes of
// non-ASCII characters can be where char is signed.
bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The string literals and identifiers of one C++ source, comments and character literals skipped.
Scanned scan(std::string_view source) {
    Scanned scanned;
    std::vector<Token>& found = scanned.literals;
    int line = 1;
    // Adds the line feeds in [from, to) to the line count. The branches for block comments and raw
    // literals jump over whole stretches and need it; the last branch counts single line feeds
    // itself.
    auto advance = [&](std::size_t from, std::size_t to) {
        line += static_cast<int>(std::count(source.begin() + from, source.begin() + to, '\n'));
    };
    std::size_t i = 0;
    while (i < source.size()) {
        const char c = source[i];
        // Comments are tested before quotes so that a quote inside a comment does not open a
        // literal. The scan stops on the line feed, not after it, so that the last branch counts
        // it.
        if (source.substr(i, 2) == "//") {
            std::size_t end = source.find('\n', i);
            i = end == std::string_view::npos ? source.size() : end;
        } else if (source.substr(i, 2) == "/*") {
            std::size_t end = source.find("*/", i + 2);
            end = end == std::string_view::npos ? source.size() : end + 2;
            advance(i, end);
            i = end;
        } else if (c == 'R' && i + 1 < source.size() && source[i + 1] == '"' &&
                   (i == 0 || !identifierChar(source[i - 1]) || source.substr(i - 1, 1) == "8" ||
                    std::string_view("LuU").find(source[i - 1]) != std::string_view::npos)) {
            // The text between the quote and the parenthesis is the delimiter: for R"x(...)x" it
            // is x, and the literal ends at the first )x" after the opening. Quotes and
            // backslashes inside have no effect.
            const std::size_t open = source.find('(', i + 2);
            if (open == std::string_view::npos) break;
            const std::string close = ")" + std::string(source.substr(i + 2, open - i - 2)) + "\"";
            std::size_t end = source.find(close, open + 1);
            if (end == std::string_view::npos) end = source.size();
            // Stored before advance runs, so the token gets its first line.
            found.push_back({std::string(source.substr(open + 1, end - open - 1)), line});
            end = std::min(source.size(), end + close.size());
            advance(i, end);
            i = end;
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < source.size() && source[j] != '"' && source[j] != '\n') j += source[j] == '\\' ? 2 : 1;
            // A backslash skips two characters, so j can pass the end of the source when the text
            // stops after a backslash; min keeps the length in range.
            found.push_back({std::string(source.substr(i + 1, std::min(j, source.size()) - i - 1)), line});
            i = j + 1;
        } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(source[i - 1])))) {
            std::size_t j = i + 1; // a character literal, not a digit separator
            while (j < source.size() && source[j] != '\'' && source[j] != '\n') j += source[j] == '\\' ? 2 : 1;
            i = j + 1;
        } else if (identifierChar(c) && (i == 0 || !identifierChar(source[i - 1]))) {
            std::size_t end = i;
            while (end < source.size() && identifierChar(source[end])) ++end;
            const std::string_view word = source.substr(i, end - i);
            // A raw prefix is read as a word first, because its letters are identifier characters.
            // Without this check u8R would be listed as an identifier and the raw text would be
            // read as an ordinary literal, ending at its first inner quote.
            const bool rawPrefix = end < source.size() && source[end] == '"' && word.back() == 'R' &&
                                   (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR");
            if (rawPrefix) {
                // For u8R this leaves i on the R, whose branch accepts the 8 before it.
                i = end - 1; // the raw literal's branch reads it from its R
                continue;
            }
            // Words that start with a digit are numbers and are dropped. In 1'000 the separator is
            // passed over as a single character, and both 1 and 000 are dropped here.
            if (!std::isdigit(static_cast<unsigned char>(c))) scanned.identifiers.push_back({std::string(word), line});
            i = end;
        } else {
            if (c == '\n') ++line;
            ++i;
        }
    }
    return scanned;
}

// Names of the other platform's frameworks and products, as a person would read them: each a
// pattern over the texts, and run together (without its word bounds and spaces) over identifiers.
constexpr std::string_view otherPlatformNames[] = {
    R"(\bApple\b)", R"(\bMLX\b)", "Core ?ML", R"(\bcoreml\b)", R"(\bmacOS\b)", R"(\bOS X\b)", R"(\bAppKit\b)",
    R"(\bCocoa\b)", "SpeechTranscriber", R"(\bSpeech framework\b)", R"(\bAVFoundation\b)", R"(\bAVAudio)",
    R"(\bCore ?Audio\b)", R"(\bTCC\b)", R"(\bmenu bar\b)", "苹果"};

// Joins the patterns into one expression, built on the first call and kept. Alternation binds
// weakest, so the word bounds of a pattern stay with that pattern. Matching heeds case: "Apple" is
// found, "apple-speech" is not.
const std::regex& otherPlatform() {
    static const std::regex names = [] {
        std::string alternatives;
        for (std::string_view name : otherPlatformNames) {
            if (!alternatives.empty()) alternatives += '|';
            alternatives += name;
        }
        return std::regex(alternatives);
    }();
    return names;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

// The same names inside an identifier, in any case and in any word of it.
bool namesAnotherPlatform(std::string_view identifier) {
    static const std::vector<std::string> runTogether = [] {
        // Matches the two characters \b as they stand in a pattern, not a word bound, and also
        // spaces and question marks. "Core ?ML" becomes coreml and "\bOS X\b" becomes osx. A new
        // pattern that uses other regex syntax would keep it here and be searched for literally.
        const std::regex boundsAndSpaces(R"(\\b|[ ?])");
        std::vector<std::string> names;
        for (std::string_view pattern : otherPlatformNames)
            names.push_back(lowerCase(std::regex_replace(std::string(pattern), boundsAndSpaces, "")));
        return names;
    }();
    const std::string lower = lowerCase(identifier);
    return std::any_of(runTogether.begin(), runTogether.end(),
                       [&](const std::string& name) { return lower.find(name) != std::string::npos; });
}

// Literals that are wire values, stored keys or the engine's own fixed messages.
const std::set<std::string, std::less<>> allowed{
    "Automatic changes require an accepted Apple selection",
    "Enable Apple selection before automatic source capture starts",
    "Outside rejection needs acoustic and Apple evidence",
};

// The directory iterator throws when a listed module does not exist, so renaming or removing one
// means changing this list too. The order of the files is unspecified.
std::vector<fs::path> sources() {
    const fs::path root = TAVIK_SOURCE_DIR;
    std::vector<fs::path> files;
    for (const char* module : {"app", "desktop", "engine", "engine-c", "on-device", "platform", "recognizer", "services", "session"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / module)) {
            const std::string extension = entry.path().extension().string();
            if (entry.is_regular_file() && (extension == ".cpp" || extension == ".hpp" || extension == ".h" || extension == ".cc"))
                files.push_back(entry.path());
        }
    }
    return files;
}

// A file that cannot be opened yields an empty string, which scans to no tokens.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(SourceText, LiteralsAreReadAsTheCompilerReadsThem) {
    const std::string source = "// \"Apple\" in a comment\n"
                               "/* \"MLX\" */ char q = '\"'; int n = 1'000;\n"
                               "auto a = \"one \\\"two\\\"\"; auto b = R\"x(raw \"three\")x\"; auto c = u8R\"(four)\";\n";
    std::vector<std::string> texts;
    const Scanned scanned = scan(source);
    for (const Token& literal : scanned.literals) texts.push_back(std::to_string(literal.line) + ":" + literal.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"3:one \\\"two\\\"", "3:raw \"three\"", "3:four"}));
    std::vector<std::string> names;
    for (const Token& name : scanned.identifiers) names.push_back(std::to_string(name.line) + ":" + name.text);
    EXPECT_EQ(names, (std::vector<std::string>{"2:char", "2:q", "2:int", "2:n", "3:auto", "3:a", "3:auto", "3:b", "3:auto", "3:c"}));
}

// An identifier is read for every name a text is, run together and in any case.
TEST(SourceText, IdentifiersAreReadForEveryNameTheTextsAre) {
    const std::string source = "auto speechTranscriberTask = osxVersion + tccStatus + menuBarItem;\n"
                               "auto speechFrameworkLocale = appleSpeech + coreAudioDevice;\n"
                               "auto applicationExecutable = pocketSphinxRecogniser;\n";
    std::vector<std::string> named;
    for (const Token& name : scan(source).identifiers)
        if (namesAnotherPlatform(name.text)) named.push_back(name.text);
    // The third source line adds nothing: applicationExecutable starts with appli, which is not
    // apple. osxVersion is found through "OS X" with its space removed.
    EXPECT_EQ(named, (std::vector<std::string>{"speechTranscriberTask", "osxVersion", "tccStatus", "menuBarItem",
                                               "speechFrameworkLocale", "appleSpeech", "coreAudioDevice"}));
}

TEST(SourceText, NoTextNamesAnotherPlatformsFrameworks) {
    const auto files = sources();
    // With no files the final comparison would pass without having checked anything, so a wrong
    // root has to stop the test here.
    ASSERT_GT(files.size(), 100u) << "the sources were not found under " << TAVIK_SOURCE_DIR;
    std::ostringstream offending;
    for (const fs::path& file : files) {
        if (file.filename() == "SourceTextTest.cpp") continue;
        const Scanned scanned = scan(read(file));
        for (const Token& literal : scanned.literals) {
            // The exemption needs the whole literal to be equal, so changing one character of an
            // allowed message makes it reported again. Identifiers have no such list.
            if (allowed.contains(literal.text) || !std::regex_search(literal.text, otherPlatform())) continue;
            offending << fs::relative(file, TAVIK_SOURCE_DIR).string() << ":" << literal.line << ": \"" << literal.text << "\"\n";
        }
        for (const Token& name : scanned.identifiers) {
            if (!namesAnotherPlatform(name.text)) continue;
            offending << fs::relative(file, TAVIK_SOURCE_DIR).string() << ":" << name.line << ": " << name.text << "\n";
        }
    }
    // Offenders are gathered and compared once at the end, so a single failing run shows all of
    // them with file and line.
    EXPECT_EQ(offending.str(), "") << "name what runs here (PocketSphinx, Apertium, libtorch) instead";
}

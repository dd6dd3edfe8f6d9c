/*
 * Turns mode names, locale strings and mode file text into plain data without starting a program
 * or opening a file. Two-letter and three-letter codes meet in languageOf: mode codes, locales and
 * package names pass through it before they are compared, so "eng" and "en" count as one language.
 * bestMode ranks modes of the right languages by how their variants fit the locales' regions, and
 * the two package lookups read one table of names. parsePipeline scans its text once and yields
 * either the stages or a refusal without stages. The only shared state is constant tables, so
 * calls need no order.
 */
#include "translation/ApertiumModes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tavik::platform::apertium {
namespace {

// Changes ASCII letters only and ignores the process locale; bytes of multi-byte characters pass
// through untouched.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isCode(std::string_view text) {
    if (text.size() < 2 || text.size() > 3) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Splits at the first underscore, so "cat_valencia" gives code "cat" and variant "valencia". The
// code must already be lowercase, while the variant keeps its case ("eng_US" gives "US") until fit
// compares it.
std::optional<ModeLanguage> parseSide(std::string_view side) {
    const std::size_t underscore = side.find('_');
    // Without an underscore the position is npos, and substr then takes the whole side as the
    // code.
    ModeLanguage language{std::string(side.substr(0, underscore)), ""};
    if (underscore != std::string_view::npos) language.variant = std::string(side.substr(underscore + 1));
    if (!isCode(language.code)) return std::nullopt;
    // "eng_" is refused here: an empty variant must only ever mean that there was no underscore.
    if (underscore != std::string_view::npos && language.variant.empty()) return std::nullopt;
    return language;
}

// Apertium's three-letter codes that have a two-letter equivalent.
constexpr std::array<std::pair<std::string_view, std::string_view>, 33> twoLetter{{
    {"afr", "af"}, {"arg", "an"}, {"bel", "be"}, {"bre", "br"}, {"bul", "bg"}, {"cat", "ca"}, {"dan", "da"},
    {"eng", "en"}, {"epo", "eo"}, {"eus", "eu"}, {"fra", "fr"}, {"glg", "gl"}, {"hin", "hi"}, {"ind", "id"},
    {"isl", "is"}, {"ita", "it"}, {"mkd", "mk"}, {"nld", "nl"}, {"nno", "nn"}, {"nob", "nb"}, {"nor", "no"},
    {"oci", "oc"}, {"pol", "pl"}, {"por", "pt"}, {"ron", "ro"}, {"rus", "ru"}, {"slv", "sl"}, {"spa", "es"},
    {"srd", "sc"}, {"swe", "sv"}, {"ukr", "uk"}, {"urd", "ur"}, {"zlm", "ms"},
}};

// Pair packages of Debian 12 (apertium-<a>-<b>), newer three-letter names first.
constexpr std::array<std::string_view, 58> packages{
    "afr-nld", "arg-cat", "bel-rus", "cat-ita", "cat-srd", "dan-nor", "eng-cat", "eng-spa", "fra-cat", "fra-frp",
    "hbs-eng", "hbs-mkd", "hbs-slv", "ind-zlm", "isl-eng", "isl-swe", "mkd-bul", "mkd-eng", "nno-nob", "oci-fra",
    "pol-szl", "por-cat", "rus-ukr", "spa-arg", "spa-ast", "spa-cat", "spa-ita", "srd-ita", "swe-dan", "swe-nor",
    "urd-hin", "af-nl",   "br-fr",   "ca-it",   "en-gl",   "en-ca",   "en-es",   "eo-ca",   "eo-en",   "eo-es",
    "eo-fr",   "es-gl",   "es-pt",   "es-ro",   "eu-en",   "eu-es",   "fr-es",   "id-ms",   "is-sv",   "mk-bg",
    "mk-en",   "oc-ca",   "oc-es",   "pt-ca",   "pt-gl",   "es-ast",  "es-ca",   "es-it",
};

// Both ends go through languageOf, so "eng-spa" and "en-es" give the same pair, "en" and "es".
// Each table entry must hold exactly one dash for this split to work.
std::pair<std::string, std::string> packageLanguages(std::string_view package) {
    const std::size_t dash = package.find('-');
    return {languageOf(package.substr(0, dash)), languageOf(package.substr(dash + 1))};
}

// How well a mode side fits a locale: 2 variant equals region, 1 no variant, 0 another variant.
int fit(const ModeLanguage& side, const LocaleParts& locale) {
    if (side.variant.empty()) return 1;
    // localeParts has already lowercased the region, so only the variant needs it here. A region
    // has at most three letters, so a variant such as "valencia" can never score 2.
    return lowercased(side.variant) == locale.region ? 2 : 0;
}

// NAME=… or NAME+=… with NAME a shell variable name (a letter or '_', then letters, digits or '_').
bool isAssignment(std::string_view word) {
    std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) return false;
    // For "PATH+=x" this steps back onto the plus sign, so that only "PATH" is checked as a name.
    if (equals > 0 && word[equals - 1] == '+') --equals;
    if (equals == 0 || (word[0] >= '0' && word[0] <= '9')) return false;
    // Only the part before the sign counts: "./a=b" has a dot and a slash there, so it is no
    // assignment and stays a program name.
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(equals), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Words the shell runs itself when they stand where a program goes: bash's builtins and keywords
// made only of the characters a mode may hold. Nothing here runs a shell, so none of them can mean
// what the mode's author meant (a program of that name, /usr/bin/time say, is not what "time"
// means there).
bool isShellBuiltin(std::string_view word) {
    constexpr std::array<std::string_view, 77> builtins{
        ".", ":", "alias", "bg", "bind", "break", "builtin", "caller", "case", "cd", "command", "compgen",
        "complete", "compopt", "continue", "coproc", "declare", "dirs", "disown", "do", "done", "echo", "elif",
        "else", "enable", "esac", "eval", "exec", "exit", "export", "false", "fc", "fg", "fi", "for", "function",
        "getopts", "hash", "help", "history", "if", "in", "jobs", "kill", "let", "local", "logout", "mapfile",
        "popd", "printf", "pushd", "pwd", "read", "readarray", "readonly", "return", "select", "set", "shift",
        "shopt", "source", "suspend", "test", "then", "time", "times", "trap", "true", "type", "typeset", "ulimit",
        "umask", "unalias", "unset", "until", "wait", "while"};
    // The whole word is compared, so a program given with its path is not matched.
    return std::find(builtins.begin(), builtins.end(), word) != builtins.end();
}

} // namespace

std::optional<Mode> parseMode(std::string_view name) {
    const std::size_t dash = name.find('-');
    // Exactly one dash is allowed; a second one marks a name that is not a plain language pair.
    if (dash == std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    auto source = parseSide(name.substr(0, dash));
    auto target = parseSide(name.substr(dash + 1));
    if (!source || !target) return std::nullopt;
    return Mode{std::string(name), *source, *target};
}

std::string languageOf(std::string_view code) {
    const std::string lower = lowercased(code);
    for (const auto& [three, two] : twoLetter) {
        if (lower == three) return std::string(two);
    }
    // A code outside the table, such as "hbs", or one that already has two letters comes back
    // merely lowercased.
    return lower;
}

LocaleParts localeParts(std::string_view locale) {
    std::string text = lowercased(locale);
    std::replace(text.begin(), text.end(), '_', '-');
    LocaleParts parts;
    std::size_t start = 0;
    bool first = true;
    // The bound includes text.size() so that the last piece is handled; start then becomes size +
    // 1 and the loop ends. An empty locale makes one pass with an empty piece and leaves both
    // parts empty.
    while (start <= text.size()) {
        std::size_t end = text.find('-', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            if (first) {
                parts.language = languageOf(piece);
                first = false;
            } else if (parts.region.empty() && (piece.size() == 2 || piece.size() == 3) &&
                       std::all_of(piece.begin(), piece.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
                // The first later piece of two or three letters wins. In "zh_Hant_TW" the
                // four-letter "hant" is passed over and the region becomes "tw".
                parts.region = piece;
            }
        }
        start = end + 1;
    }
    return parts;
}

std::optional<Mode> bestMode(const std::vector<Mode>& modes, std::string_view source, std::string_view target) {
    const LocaleParts from = localeParts(source);
    const LocaleParts to = localeParts(target);
    if (from.language.empty() || to.language.empty()) return std::nullopt;
    std::optional<Mode> best;
    // Starts below the lowest score, 0, so a mode with another variant is still chosen when
    // nothing fits better.
    int bestScore = -1;
    for (const Mode& mode : modes) {
        if (languageOf(mode.source.code) != from.language || languageOf(mode.target.code) != to.language) continue;
        // The factor 3 exceeds the largest target fit, 2, so the source side decides first and the
        // target only breaks ties. From "en_US" to "es", "eng-spa" scores 1*3+1=4 and "eng_US-spa"
        // scores 2*3+1=7.
        const int score = fit(mode.source, from) * 3 + fit(mode.target, to);
        // The strict comparison keeps the earlier mode on equal scores, so the order of the list
        // matters.
        if (score > bestScore) {
            best = mode;
            bestScore = score;
        }
    }
    return best;
}

std::optional<std::string> packageFor(std::string_view sourceLanguage, std::string_view targetLanguage) {
    for (std::string_view package : packages) {
        const auto [a, b] = packageLanguages(package);
        // A package matches in either direction, and the first entry wins, which is why the
        // table's order counts: "en" and "es" give "apertium-eng-spa", not "apertium-en-es". The
        // arguments are compared as given, so they must already be in the form languageOf returns.
        if ((a == sourceLanguage && b == targetLanguage) || (a == targetLanguage && b == sourceLanguage))
            return "apertium-" + std::string(package);
    }
    return std::nullopt;
}

std::vector<std::string> packagedLanguages() {
    std::vector<std::string> languages;
    for (std::string_view package : packages) {
        const auto [a, b] = packageLanguages(package);
        for (const std::string& language : {a, b}) {
            // Languages recur across packages; each is kept once, in order of first appearance,
            // starting "af", "nl", "an", "ca".
            if (std::find(languages.begin(), languages.end(), language) == languages.end()) languages.push_back(language);
        }
    }
    return languages;
}

ModePipeline parsePipeline(std::string_view text, std::string_view unknownWords, std::string_view taggerOption) {
    ModePipeline pipeline;
    auto refuse = [&](std::string why, std::size_t at) {
        // Drops the stages read so far, so a caller can never run the first half of a refused
        // pipeline.
        pipeline.stages.clear();
        pipeline.refusal = std::move(why) + " at byte " + std::to_string(at);
        return pipeline;
    };
    // A trailing line break ends the file; any other one would start a second command.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);

    std::vector<std::string> stage;
    std::string word;
    std::size_t wordStart = 0;
    bool inWord = false;
    bool quoted = false; // the word has a quoted part, so it stays even when empty
    // Refused where a program goes: NAME=… (the shell takes it for an assignment) and the shell's
    // own builtins and keywords.
    std::optional<std::string> programRefusal;
    // Closes the current word, if there is one, and returns false when it may not stand as a
    // program. An empty stage means that this word is the program's name, so the checks apply to
    // it alone and not to arguments.
    auto endWord = [&] {
        if (!inWord) return true;
        if (stage.empty() && isAssignment(word)) programRefusal = "an environment assignment";
        else if (stage.empty() && isShellBuiltin(word)) programRefusal = "a shell builtin '" + word + "'";
        if (programRefusal) return false;
        // Replacement happens after splitting, so a value with blanks stays one argument. A quoted
        // '$1' is left as literal text, as in the shell.
        if (!quoted && word == "$1") word = unknownWords;
        else if (!quoted && word == "$2") word = taggerOption;
        // An empty parameter value vanishes here, while a quoted empty word is kept as an empty
        // argument.
        if (!word.empty() || quoted) stage.push_back(word);
        word.clear();
        inWord = quoted = false;
        return true;
    };
    auto startWord = [&](std::size_t at) {
        // Only the first piece sets the start: a"b"c is one word, and a refusal points at its
        // first byte.
        if (!inWord) wordStart = at;
        inWord = true;
    };
    // An allow list: a character not named here, such as a semicolon, a star or a hash, ends in a
    // refusal unless it is quoted. The cast matters where char is signed, since bytes from 0x80 up
    // would otherwise be negative.
    auto isPlain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._/+,:=@%-").find(c) != std::string_view::npos || static_cast<unsigned char>(c) >= 0x80;
    };
    const auto refuseProgram = [&] { return refuse(*programRefusal, wordStart); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            if (!endWord()) return refuseProgram();
        } else if (c == '|') {
            if (!endWord()) return refuseProgram();
            // Catches a leading bar and "a | | b" through the empty stage. In "a || b" the look
            // ahead refuses at the first bar, byte 2.
            if (stage.empty() || (i + 1 < text.size() && text[i + 1] == '|')) return refuse("an empty command", i);
            pipeline.stages.push_back(std::move(stage));
            // A moved-from vector has no guaranteed content, so it is cleared before the next
            // stage uses it.
            stage.clear();
        } else if (c == '\'' || c == '"') {
            // Looks for the same kind of quote, so the other kind may appear inside as ordinary
            // text.
            const std::size_t end = text.find(c, i + 1);
            if (end == std::string_view::npos) return refuse("an unterminated quote", i);
            const std::string_view inside = text.substr(i + 1, end - i - 1);
            // Inside double quotes the shell still expands "$", "`" and "\\".
            if (c == '"' && inside.find_first_of("$`\\!") != std::string_view::npos) return refuse("an expansion inside double quotes", i);
            word += inside;
            startWord(i);
            quoted = true;
            // Jumps to the closing quote; the loop's increment then steps past it.
            i = end;
        } else if (c == '$' && !inWord && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2') &&
                   (i + 2 == text.size() || text[i + 2] == ' ' || text[i + 2] == '\t' || text[i + 2] == '|')) {
            // Reached only for a parameter that is a whole word; "x$1" and "$10" fall through to
            // the refusal of the dollar sign.
            word = text.substr(i, 2);
            startWord(i);
            ++i;
        } else if (isPlain(c)) {
            word += c;
            startWord(i);
        } else {
            // A line break inside the text is spelled out, so the message stays on one line.
            return refuse(std::string("shell syntax '") + (c == '\n' ? std::string("\\n") : std::string(1, c)) + "'", i);
        }
    }
    // The last word has no blank or bar after it to close it.
    if (!endWord()) return refuseProgram();
    if (stage.empty() && pipeline.stages.empty()) return pipeline; // an empty file: nothing to run
    // Something must follow the last bar: "a |" is refused at byte 3, the end of the text.
    if (stage.empty()) return refuse("an empty command", text.size());
    pipeline.stages.push_back(std::move(stage));
    return pipeline;
}

std::optional<std::string_view> nullFlushOption(std::string_view program) {
    const std::size_t slash = program.rfind('/');
    // Shortens only the local view: "/usr/bin/lt-proc" is looked up as "lt-proc".
    if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
    // Each of these documents "-z" as flushing its output at every NUL (see its --help).
    constexpr std::array<std::string_view, 7> flushing{"lt-proc",           "lrx-proc",           "apertium-tagger",
                                                       "apertium-pretransfer", "apertium-transfer", "apertium-interchunk",
                                                       "apertium-postchunk"};
    if (std::find(flushing.begin(), flushing.end(), program) == flushing.end()) return std::nullopt;
    // The view refers to a string literal, so it stays valid however long the caller keeps it.
    return "-z";
}

} // namespace tavik::platform::apertium

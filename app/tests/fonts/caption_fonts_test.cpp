// Every language the desktop offers for recognition or translation is drawn with real glyphs:
// a missing font package shows up here, not as empty boxes on a user's screen.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QRawFont>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/DesktopChoices.hpp"
#include "LanguageCatalogs.hpp"
#include "caption_layout/caption_layout.hpp"
#include "layout_fixture.hpp"
#include "qt/qt_line_face.hpp"
#include "qt/qt_painter.hpp"
#include "qt/qt_text_system.hpp"
#include "test_support/QtApplication.hpp"

namespace tavik_app::qt {
namespace {

namespace Catalogs = TavikSession::LanguageCatalogs;

// Serves as the layout area and as the image size, so the sides are whole numbers that convert to
// pixels without loss.
constexpr caption_layout::Rect kBounds{0, 0, 1200, 140};

// One caption per language, with the letters that set the language apart from its neighbours.
const std::map<std::string, std::string>& samples() {
  // Keys must be spelled as offered_languages returns them, such as "zh-Hant". An offered code
  // without an entry fails the test, while an entry for a language that is not offered is simply
  // not drawn.
  static const std::map<std::string, std::string> captions = {
      {"af", "Goeie môre, hoe gaan dit? Dis 'n mooi dag."},
      {"ar", "مرحبا، كيف حالك اليوم؟"},
      {"az", "Salam, necəsən? Bu gün şəhərdə hava çox gözəldir, ağaclar yaşıldır."},
      {"be", "Прывітанне, як справы? Усё добра, дзякуй. Ў, і, ё."},
      {"bg", "Здравейте, как сте? Щастлив ден, юни, ъгъл."},
      {"bn", "নমস্কার, আপনি কেমন আছেন?"},
      {"bo", "བཀྲ་ཤིས་བདེ་ལེགས། ཁྱེད་རང་སྐུ་གཟུགས་བདེ་པོ་ཡིན་པས།"},
      {"bs", "Zdravo, kako si? Čaša, ćevapi, đak, šuma, žaba."},
      {"ca", "Hola, com estàs? Col·legi, plaça, què, òpera."},
      {"cs", "Dobrý den, jak se máte? Příliš žluťoučký kůň úpěl ďábelské ódy."},
      {"cy", "Bore da, sut mae? Dŵr, tŷ, ŵ, ŷ."},
      {"da", "Hej, hvordan går det? Blåbærsyltetøj og æbler."},
      {"de", "Guten Tag, wie geht es Ihnen? Größe, Übung, Ärger, Öl."},
      {"el", "Γειά σας, τι κάνετε; Ωραία μέρα σήμερα."},
      {"en", "Hello, how are you today?"},
      {"es", "Hola, ¿cómo estás? ¡Mañana será un día fantástico!"},
      {"et", "Tere, kuidas läheb? Õun, äär, öö, üks, šokolaad, žürii."},
      {"eu", "Kaixo, zer moduz? Egun on guztioi."},
      {"fa", "سلام، حال شما چطور است؟ گچ، پژوهش."},
      {"fi", "Hei, mitä kuuluu? Hyvää päivää, äiti ja öljy."},
      {"fr", "Bonjour, comment ça va ? L'été à Noël, œuvre, « guillemets »."},
      {"gl", "Ola, como estás? Bo día a todos, mañá."},
      {"gu", "નમસ્તે, તમે કેમ છો?"},
      {"he", "שלום, מה שלומך היום?"},
      {"hi", "नमस्ते, आप कैसे हैं? आज मौसम अच्छा है।"},
      {"hr", "Bok, kako si? Čaša, ćup, đak, šuma, žaba."},
      {"hu", "Jó napot, hogy van? Árvíztűrő tükörfúrógép."},
      {"id", "Halo, apa kabar? Selamat pagi semuanya."},
      {"it", "Ciao, come stai? È una bella giornata, perché no."},
      {"ja", "こんにちは、今日はいい天気ですね。カタカナ。"},
      {"kk", "Сәлеметсіз бе, қалыңыз қалай? Әңгіме, ғылым, өнер, ұлт, үй, һ, і."},
      {"km", "សួស្តី តើអ្នកសុខសប្បាយទេ?"},
      {"kn", "ನಮಸ್ಕಾರ, ನೀವು ಹೇಗಿದ್ದೀರಿ?"},
      {"ko", "안녕하세요, 오늘 날씨가 좋네요."},
      {"lt", "Laba diena, kaip sekasi? Ąžuolas, čia, ę, ė, į, š, ų, ū, ž."},
      {"lv", "Labdien, kā jums klājas? Ģimene, ķirsis, ļoti, ņemt, šis, žogs."},
      {"mk", "Здраво, како си? Ѓорѓи, ѕвезда, ќе, љубов, њива, џеб."},
      {"ml", "നമസ്കാരം, സുഖമാണോ?"},
      {"mn", "Сайн байна уу? Өнөөдөр цаг агаар сайхан байна, үү."},
      {"mr", "नमस्कार, तुम्ही कसे आहात? ळ"},
      {"ms", "Helo, apa khabar? Selamat pagi semua."},
      {"my", "မင်္ဂလာပါ၊ နေကောင်းလား။"},
      {"nb", "Hei, hvordan har du det? Blåbær, ærlig, søt."},
      {"nl", "Hallo, hoe gaat het? Eén café, ruïne."},
      {"no", "Hei, hvordan har du det? Blåbær, ærlig, søt."},
      {"pa", "ਸਤਿ ਸ੍ਰੀ ਅਕਾਲ, ਤੁਸੀਂ ਕਿਵੇਂ ਹੋ?"},
      {"pl", "Dzień dobry, jak się masz? Zażółć gęślą jaźń."},
      {"pt", "Olá, tudo bem? Ação, coração, você, à."},
      {"ro", "Bună ziua, ce mai faceți? Știință, țară, încă, mâine."},
      {"ru", "Здравствуйте, как дела? Съешь же ещё этих мягких булок."},
      {"sk", "Dobrý deň, ako sa máte? Ľúbostný kôň, ťava, ä, ŕ, ĺ."},
      {"sl", "Dober dan, kako ste? Čaša, šola, žaba."},
      {"sq", "Mirëdita, si jeni? Çdo ditë është e bukur."},
      {"sr", "Здраво, како си? Ђак, ћерка, џеп, љубав, њива. Zdravo, đak, ćerka."},
      {"sv", "Hej, hur mår du? Räksmörgås."},
      {"sw", "Habari, hujambo? Asante sana, rafiki."},
      {"ta", "வணக்கம், எப்படி இருக்கிறீர்கள்?"},
      {"te", "నమస్కారం, మీరు ఎలా ఉన్నారు?"},
      {"th", "สวัสดีครับ วันนี้อากาศดีมาก"},
      {"tl", "Kumusta ka? Magandang umaga sa inyong lahat, Señor."},
      {"tr", "Merhaba, nasılsınız? Çok güzel bir gün, İstanbul'da ağaçlar yeşil."},
      {"ug", "ياخشىمۇسىز، قانداق ئەھۋالىڭىز؟ ۆ ۈ ې"},
      {"uk", "Добрий день, як справи? Ґанок, їжак, єнот, і."},
      {"ur", "السلام علیکم، آپ کیسے ہیں؟ ٹ ڈ ڑ ں ے"},
      {"vi", "Xin chào, bạn có khỏe không? Tiếng Việt rất đẹp."},
      {"yue", "你好，今日天氣好好。佢哋喺度。"},
      {"zh", "你好，今天天气很好。"},
      {"zh-Hant", "你好，今天天氣很好。謝謝。"},
  };
  return captions;
}

// The languages the desktop offers: what each recogniser takes and every translation target.
std::set<std::string> offered_languages() {
  // A set, because several locales may reduce to one language and the sources below may overlap; a
  // language is then drawn once.
  std::set<std::string> out;
  // The recognisers are named by hand, so a new one must be added here or the languages that it
  // alone takes go untested.
  for (const char* engine : {"soniox", "nemotron-0.6b"}) {
    for (const auto& locale : TavikDesktop::speechLocales(TavikServices::RecognitionBackendName(engine), {})) out.insert(Catalogs::language(locale));
  }
  // Translation targets go through their own mapping, not the one for recognition locales, while
  // the translator's codes are used as they come.
  for (const auto& locale : TavikDesktop::defaultTranslationTargets()) out.insert(Catalogs::translationLanguage(locale));
  for (const auto& code : Catalogs::translatorLanguages()) out.insert(code);
  return out;
}

// The plan is kept for its rows and fonts, the image for its pixels. The glyph check reads the
// plan and the colour test needs both.
struct Rendered {
  caption_layout::PaintPlan plan;
  QImage image;
};

// The caption laid out and painted as the overlay does it.
Rendered render(QtTextSystem& text_system, const std::string& caption) {
  caption_layout::UnitText unit;
  unit.ordinal = 1;
  unit.original = {tavik_app::testing::plain(caption)};
  caption_layout::CaptionLayout layout;
  Rendered out;
  // One source with one unit that has original text alone, shown in the "original" mode, so the
  // rows of the plan come from the sample and nothing else.
  out.plan = layout.prepare(kBounds, {tavik_app::testing::source(0, {unit})}, "original", {1, &text_system}, 30, 30,
                            1.3f);
  out.image = QImage(static_cast<int>(kBounds.width), static_cast<int>(kBounds.height), QImage::Format_ARGB32);
  // A new QImage holds undefined pixels. Starting from transparent means that whatever is visible
  // later was painted by the plan.
  out.image.fill(Qt::transparent);
  QPainter qpainter(&out.image);
  QtPainter painter(qpainter);
  out.plan.paint(false, painter, 0);
  return out;
}

// What is wrong with the glyphs drawn for a caption: a glyph 0 (the missing-glyph box) in
// some font, or a character that none of the fonts drawing the line has (Qt leaves out a run
// of a script no installed font covers).
std::vector<std::string> missing_glyphs(const caption_layout::PaintPlan& plan, const std::string& caption) {
  std::vector<std::string> out;
  // Collects the fonts that drew some part of the caption. The second pass asks just these, so a
  // font that is installed but was not used for the line does not count.
  std::vector<QRawFont> fonts;
  for (const auto& row : plan.rows) {
    for (const auto& run : row.line->runs) {
      // Qt's glyph runs are reached through QtLineFace. A run with another kind of face, or with
      // none, gives a null pointer here and is passed over; its characters must then be found in
      // the fonts of other runs.
      const auto* face = dynamic_cast<const QtLineFace*>(run.font.get());
      if (face == nullptr) continue;
      for (const QGlyphRun& glyphs : face->glyph_runs) {
        const QRawFont font = glyphs.rawFont();
        // A script no installed font covers is drawn as boxes by a stand-in without font tables.
        if (!font.isValid() || font.fontTable("cmap").isEmpty()) {
          // This font is not added to the list, so the characters of the run can be reported again
          // below, one by one, if no other font of the line has them.
          out.push_back("a run drawn as boxes, without a font");
          continue;
        }
        fonts.push_back(font);
        for (const quint32 id : glyphs.glyphIndexes()) {
          if (id == 0) out.push_back("a missing-glyph box in " + font.familyName().toStdString());
        }
      }
    }
  }
  // Goes by code points rather than UTF-16 units, so an emoji beyond U+FFFF is looked up once and
  // not as two surrogate halves.
  for (const char32_t c : QString::fromStdString(caption).toUcs4()) {
    const auto category = QChar::category(c);
    // Spaces, format characters such as the zero-width joiner and variation selectors have no
    // picture of their own, so a font need not contain them. For a heart followed by U+FE0F, a
    // font for the heart is enough.
    if (QChar::isSpace(c) || category == QChar::Other_Format || (c >= 0xFE00 && c <= 0xFE0F)) continue;
    // One font of the line that has the character is enough, even if another drew it. With no
    // usable font the list is empty and each visible character is reported.
    const bool drawn =
        std::any_of(fonts.begin(), fonts.end(), [&](const QRawFont& font) { return font.supportsCharacter(c); });
    if (!drawn) out.push_back("no font for U+" + QString::number(c, 16).toUpper().toStdString());
  }
  return out;
}

TEST(CaptionFonts, EveryOfferedLanguageIsDrawnWithRealGlyphs) {
  // Qt's fonts need an application object, so it must exist before the text system is created.
  tavik::test_support::ensureQtApplication();
  QtTextSystem text_system;
  const auto languages = offered_languages();
  // Guards the loop below, which would pass without drawing anything if the catalogues came back
  // empty. At least 61 languages must be offered.
  ASSERT_GT(languages.size(), 60u);
  for (const auto& language : languages) {
    const auto sample = samples().find(language);
    if (sample == samples().end()) {
      // Records the failure and goes on, so one run names the other languages that lack a sample
      // or a font as well.
      ADD_FAILURE() << "no sample caption for the offered language " << language;
      continue;
    }
    const Rendered frame = render(text_system, sample->second);
    ASSERT_FALSE(frame.plan.rows.empty()) << language;
    const auto missing = missing_glyphs(frame.plan, sample->second);
    if (!missing.empty()) {
      // Prints the first finding and the number of the rest: three findings end in "(and 2 more)".
      // The subtraction cannot wrap, since the list is not empty here.
      ADD_FAILURE() << language << ": \"" << sample->second << "\": " << missing.front() << " (and "
                    << missing.size() - 1 << " more)";
    }
  }
}

// Emoji come from a colour font: drawn in white text, they still leave coloured pixels.
TEST(CaptionFonts, EmojiAreDrawnInColour) {
  tavik::test_support::ensureQtApplication();
  QtTextSystem text_system;
  const std::string caption = "Great news \xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xE2\x9D\xA4\xEF\xB8\x8F"
                              "\xE2\x98\x95\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const Rendered frame = render(text_system, caption);
  // Compares with an empty list rather than testing for emptiness, so a failure prints what was
  // missing.
  EXPECT_EQ(missing_glyphs(frame.plan, caption), std::vector<std::string>{});
  int coloured = 0;
  for (int y = 0; y < frame.image.height(); ++y) {
    for (int x = 0; x < frame.image.width(); ++x) {
      const QColor p = frame.image.pixelColor(x, y);
      // Both values run from 0 to 255. White has saturation 0, so plain letters and emoji drawn in
      // the text colour add nothing. Pure red has 255 and counts, while a pale (255, 200, 200) has
      // 55 and does not. The alpha limit leaves out faint edges.
      if (p.alpha() > 200 && p.hsvSaturation() > 120) ++coloured;
    }
  }
  // Asks for a real patch of colour; a few stray pixels are not enough.
  EXPECT_GT(coloured, 200);
}

}  // namespace
}  // namespace tavik_app::qt

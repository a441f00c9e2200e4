/*
 * Checks which language the detector names for a text, and what text it hands to the recogniser.
 * Sample sentences cover the ten speech languages, then languages outside them and texts too short
 * to judge, which must give no answer. The last test looks at the cleaning step alone and then
 * runs a damaged French text through the whole detection.
 */
#include "TalvoroCore/Text/SpeechLanguageDetector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// An empty optional stands for no answer, which is a result the tests expect and not an error.
struct Case {
  std::string text;
  std::optional<SpeechLanguage> expected;
};

void expectDetected(const std::vector<Case> &cases) {
  for (const auto &c : cases) {
    EXPECT_EQ(SpeechLanguageDetector::detect(c.text), c.expected) << c.text;
  }
}

TEST(SpeechLanguageDetector, NamesTheTenSpeechLanguages) {
  expectDetected({
      {"The weather was lovely this morning, so we walked to the market. Later we cooked dinner "
       "together and talked about the trip.",
       SpeechLanguage::english},
      {"Il faisait très beau ce matin, alors nous sommes allés au marché à pied. Ensuite, nous "
       "avons préparé le dîner ensemble.",
       SpeechLanguage::french},
      {"Esta mañana hacía muy buen tiempo, así que fuimos caminando al mercado. Después "
       "preparamos la cena juntos y hablamos del viaje.",
       SpeechLanguage::spanish},
      {"今朝はとても天気が良かったので、歩いて市場に行きました。そのあと、一緒に夕食を作って旅行の"
       "話"
       "をしました。",
       SpeechLanguage::japanese},
      {"今天早上天气很好，所以我们走路去了市场。后来我们一起做了晚饭，还聊了这次旅行。",
       SpeechLanguage::chinese},
      {"今天早上天氣很好，所以我們走路去了市場。後來我們一起做了晚飯，還聊了這次旅行。",
       SpeechLanguage::chinese}, // Traditional script
      {"오늘 아침에는 날씨가 정말 좋아서 시장까지 걸어갔어요. 그리고 함께 저녁을 만들면서 여행 "
       "이야기를 했어요.",
       SpeechLanguage::korean},
      {"Heute Morgen war das Wetter wunderbar, deshalb sind wir zum Markt gelaufen. Danach haben "
       "wir zusammen gekocht und über die Reise gesprochen.",
       SpeechLanguage::german},
      {"Stamattina il tempo era bellissimo, quindi siamo andati al mercato a piedi. Poi abbiamo "
       "cucinato insieme e parlato del viaggio.",
       SpeechLanguage::italian},
      {"Esta manhã o tempo estava ótimo, por isso fomos a pé até ao mercado. Depois fizemos o "
       "jantar juntos e falámos sobre a viagem.",
       SpeechLanguage::portuguese},
      {"Сегодня утром была прекрасная погода, поэтому мы пошли на рынок пешком. Потом мы вместе "
       "приготовили ужин и поговорили о поездке.",
       SpeechLanguage::russian},
      // From four letters on, even one word goes to the recogniser, and its answer decides.
      {"Hola", SpeechLanguage::spanish},
      {"Bonjour", SpeechLanguage::french},
      {"Привет", SpeechLanguage::russian},
  });
}

// The two long samples have plenty of letters, but their languages are not among the ten. The
// short ones stay below four letters: digits, spaces and punctuation do not count, so "Oui! 12345
// ?" has three. Letters are counted and not bytes, as "日本語" has three letters in nine bytes.
TEST(SpeechLanguageDetector, OtherLanguagesAndShortTextsGiveNone) {
  expectDetected({
      {"Vanochtend was het prachtig weer, dus we zijn naar de markt gelopen. Daarna hebben we "
       "samen gekookt en over de reis gepraat.",
       std::nullopt}, // Dutch
      {"كان الطقس جميلاً جداً هذا الصباح، لذلك ذهبنا إلى السوق سيراً على الأقدام. ثم طبخنا العشاء "
       "معاً وتحدثنا عن الرحلة.",
       std::nullopt}, // Arabic
      {"", std::nullopt},
      {"Hi", std::nullopt},
      {"ab 123", std::nullopt},
      {"Oui! 12345 ?", std::nullopt},
      {"日本語", std::nullopt},
      {"谢谢你", std::nullopt},
  });
}

// Control characters (tabs and line breaks among them), malformed bytes, encoded surrogates and
// non-characters reach the recogniser as spaces; everything else passes unchanged.
TEST(SpeechLanguageDetector, RecogniserGetsWellFormedText) {
  using namespace std::string_literals;
  // Hides the Case of the outer namespace inside this test, since the expected value here is a
  // text and not a language.
  struct Case {
    std::string text;
    std::string expected;
  };
  // A well-formed but unwanted character becomes one space however many bytes it takes, while
  // malformed input becomes one space per byte. So U+0085, two bytes long, gives one space, and
  // the three bytes of the surrogate give three. The s suffix makes the literal a std::string, so
  // that + '\0' appends a zero byte instead of moving a pointer. Octal escapes stop after three
  // digits; a hex escape would take the following b as another digit.
  const std::vector<Case> cases = {
      {"Ça va ? 日本 😀 \u200D", "Ça va ? 日本 😀 \u200D"},
      {"a\tb\nc\r\x01\x7F\u0085"s + '\0' + "d", "a b c     d"},
      {"a\377b\303", "a b "},                   // malformed and cut sequences
      {"a\300\257b", "a  b"},                   // an overlong form
      {"a\355\240\200b", "a   b"},              // an encoded surrogate, byte by byte
      {"a\uFDD0\uFDEF\uFFFE\uFFFFb", "a    b"}, // non-characters
      {"a\U0001FFFE\U0010FFFFb", "a  b"},
      {"\uFFFD", "\uFFFD"}, // the replacement character itself is text
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SpeechLanguageDetector::recogniserInput(c.text), c.expected) << c.text;
  }
  const std::string french = "Il faisait très beau ce matin, alors nous sommes allés au marché à "
                             "pied. Ensuite, nous avons préparé le dîner ensemble.";
  // Byte 40 falls inside the word "nous", between plain ASCII letters, so the cut itself damages
  // no character. The surrogate bytes put there split the word with spaces, and there is more
  // damage at both ends, yet the rest is enough for French.
  EXPECT_EQ(SpeechLanguageDetector::detect("\xFF\x01" + french.substr(0, 40) + "\xED\xA0\x80" +
                                           french.substr(40) + "\xC3"),
            SpeechLanguage::french);
}

} // namespace

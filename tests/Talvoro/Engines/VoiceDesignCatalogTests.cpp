/*
 * Pins the preset texts, the sample sentences and the rules for finding an installed voice design
 * model. The first two tests compare tables with the values the code returns. The locator tests
 * build model folders with placeholder files under a temporary home, ask for the installed one and
 * compare paths. Their fixture passes the home, support and caches folders in explicitly, so a
 * result depends on the folders and the stored path that a test has set up.
 */
#include "Talvoro/Engines/VoiceDesignModelLocator.h"
#include "Talvoro/Engines/VoiceDesignPreset.h"
#include "Talvoro/Engines/VoiceDesignPrompt.h"

#include "TalvoroCore/Foundation/InMemoryDefaults.h"
#include "tests/TalvoroCore/TemporaryHome.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

TEST(VoiceDesignPresetTest, Presets) {
  struct Case {
    std::string rawValue;
    std::string title;
    std::string subtitle;
    std::string defaultName;
    std::string instructionStart;
  };
  const std::vector<Case> cases = {
      {"conversational", "Conversational", "Warm, close and natural", "Nova",
       "A warm contemporary adult voice, medium pitch,"},
      {"narrator", "Narrator", "Clear, grounded and precise", "Atlas",
       "A polished adult narrator, low-medium pitch,"},
      {"luminous", "Luminous", "Bright, soft and lively", "Lumi",
       "A bright young adult voice, medium-high pitch,"},
      {"cinematic", "Cinematic", "Deep, textured and measured", "Soren",
       "A mature adult voice, low pitch,"},
  };
  // An assertion, since the loop indexes `allCases` by the table's positions and a shorter list
  // would be read past its end. It also makes the order of the presets part of the contract.
  ASSERT_EQ(VoiceDesignPreset::allCases.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const VoiceDesignPreset preset = VoiceDesignPreset::allCases[i];
    EXPECT_EQ(preset.rawValue(), cases[i].rawValue);
    EXPECT_EQ(preset.id(), cases[i].rawValue);
    EXPECT_EQ(preset.title(), cases[i].title);
    EXPECT_EQ(preset.subtitle(), cases[i].subtitle);
    EXPECT_EQ(preset.defaultName(), cases[i].defaultName);
    // Just the opening words are compared, so the rest of an instruction can be reworded without
    // touching the table; the cinematic one also has its ending checked below.
    EXPECT_TRUE(preset.instruction().starts_with(cases[i].instructionStart));
    EXPECT_EQ(VoiceDesignPreset::fromRawValue(cases[i].rawValue), preset);
  }
  EXPECT_TRUE(VoiceDesignPreset(VoiceDesignPreset::cinematic)
                  .instruction()
                  .ends_with("controlled and never exaggerated."));
  // Lookup is exact: a capital letter or a trailing space is enough to find no preset.
  for (const char *other : {"", "Narrator", "narrator ", "custom"}) {
    EXPECT_FALSE(VoiceDesignPreset::fromRawValue(other)) << other;
  }
}

TEST(VoiceDesignPromptTest, SampleSentences) {
  struct Case {
    SpeechLanguage language;
    std::string start;
  };
  // Automatic has no sentence of its own and shares the English one.
  const std::vector<Case> cases = {
      {SpeechLanguage::automatic, "With quiet confidence, I give"},
      {SpeechLanguage::english, "With quiet confidence, I give"},
      {SpeechLanguage::french, "Avec une confiance tranquille"},
      {SpeechLanguage::spanish, "Con una confianza tranquila"},
      {SpeechLanguage::japanese, "穏やかな自信を持って"},
      {SpeechLanguage::chinese, "我用从容而自信的声音"},
      {SpeechLanguage::korean, "차분한 자신감으로"},
      {SpeechLanguage::german, "Mit ruhigem Selbstvertrauen"},
      {SpeechLanguage::italian, "Con calma e sicurezza"},
      {SpeechLanguage::portuguese, "Com confiança tranquila"},
      {SpeechLanguage::russian, "Спокойно и уверенно"},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(VoiceDesignPrompt::sample(c.language).starts_with(c.start)) << c.start;
  }
  // One sentence is compared whole, so that a text cut off after its opening would be noticed.
  EXPECT_EQ(
      VoiceDesignPrompt::sample(SpeechLanguage::japanese),
      "穏やかな自信を持って、一つ一つの言葉に自然なリズムと明確な意図、温かな表情を与えます。");
}

class VoiceDesignModelLocatorTest : public TemporaryHomeTest {
protected:
  // A model folder with every required file, of the given type, less the file named `missing`.
  void makeModel(const fs::path &folder, const std::string &type = "voice_design",
                 const std::string &missing = "") {
    for (const char *file :
         {"model.safetensors", "tokenizer_config.json", "speech_tokenizer/config.json",
          "speech_tokenizer/model.safetensors"}) {
      // `missing` has to be spelled as in this list, subfolder included; another spelling leaves
      // nothing out. Files already in the folder are not removed.
      if (file != missing) {
        writeText(folder / file, "");
      }
    }
    // Written apart from the others because its content counts: with the default type it reads
    // {"tts_model_type": "voice_design"}.
    if (missing != "config.json") {
      writeText(folder / "config.json", R"({"tts_model_type": ")" + type + R"("})");
    }
  }

  // Searches afresh on each call, so a test can add folders or change the stored path between two
  // calls.
  std::optional<fs::path> located() {
    return VoiceDesignModelLocator::installedModelURL(defaults_, home(), support(), caches());
  }

  fs::path support() const { return home() / "support"; }
  fs::path caches() const { return home() / "caches"; }
  fs::path stored() const { return home() / "chosen"; }
  // The last path component is the same revision as in `snapshot()`. A complete model here counts
  // only once `.installed.json` lies beside it.
  fs::path delivered() const {
    return support() / "Talvoro/Models/voice-design/7d3824abff87e49756bb0f83fb5411de75d160c4";
  }
  fs::path cached() const {
    return caches() / "TalvoroVoiceDesign/Qwen3-TTS-12Hz-1.7B-VoiceDesign-bf16";
  }
  fs::path earlier() const {
    return support() / "Talvoro/Models/Qwen3-TTS-12Hz-1.7B-VoiceDesign-bf16";
  }
  fs::path snapshot() const {
    return home() / ".cache/huggingface/hub/models--mlx-community--Qwen3-TTS-12Hz-1.7B-"
                    "VoiceDesign-bf16/snapshots/7d3824abff87e49756bb0f83fb5411de75d160c4";
  }

  // Empty at the start of each test, which means no chosen folder until a test sets
  // "voiceDesignModelPath".
  InMemoryDefaults defaults_;
};

// Folders are added from the lowest rank to the highest and none is removed, so each new result
// shows that the added place outranks all those before it.
TEST_F(VoiceDesignModelLocatorTest, SearchOrder) {
  EXPECT_EQ(located(), std::nullopt);
  makeModel(snapshot());
  EXPECT_EQ(located(), snapshot());
  makeModel(earlier());
  EXPECT_EQ(located(), earlier());
  makeModel(cached());
  EXPECT_EQ(located(), cached());
  makeModel(delivered());
  EXPECT_EQ(located(), cached()); // no receipt yet
  writeText(delivered() / ".installed.json", "{}");
  EXPECT_EQ(located(), delivered());
  makeModel(stored());
  defaults_.setString("voiceDesignModelPath", stored().string());
  EXPECT_EQ(located(), stored());
}

TEST_F(VoiceDesignModelLocatorTest, UnusableFoldersAreSkipped) {
  // The snapshot ranks last, so getting it back shows that the search went on past the unusable
  // chosen folder.
  makeModel(snapshot());
  defaults_.setString("voiceDesignModelPath", stored().string());
  for (const auto &[type, missing] : std::vector<std::pair<std::string, std::string>>{
           {"voice_design", "speech_tokenizer/model.safetensors"},
           {"base", ""},
           {"voice_design", "config.json"},
       }) {
    // Without this, files from the previous round would remain and fill the gap that `missing` is
    // meant to leave.
    fs::remove_all(stored());
    makeModel(stored(), type, missing);
    EXPECT_EQ(located(), snapshot()) << type << " " << missing;
  }
  // With no support folder the two places beneath it drop out, yet the search still reaches the
  // snapshot. The chosen folder still lacks its config.json from the last round.
  EXPECT_EQ(VoiceDesignModelLocator::installedModelURL(defaults_, home(), std::nullopt, caches()),
            snapshot());
}

TEST_F(VoiceDesignModelLocatorTest, ConfigMustDeclareVoiceDesign) {
  makeModel(stored());
  // Shows that the folder is complete, so the refusals below can come only from the config written
  // over it.
  EXPECT_TRUE(VoiceDesignModelLocator::isUsableModel(stored()));
  for (const char *config : {"", "[]", "{", R"({"tts_model_type": 3})", R"({"other": 1})",
                             R"({"tts_model_type": "Voice_Design"})"}) {
    writeText(stored() / "config.json", config);
    EXPECT_FALSE(VoiceDesignModelLocator::isUsableModel(stored())) << config;
  }
}

} // namespace

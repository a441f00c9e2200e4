// Measures the recogniser's no-speech rule on recordings that Debian packages install: English and
// French telephone prompts, and game soundtracks. Each clip goes the way a voice sample goes in
// the application: classified, cut to its preferred range, prepared as a reference clip, then
// heard by the PocketSphinx recogniser. Prints, for several confidence floors, how many
// transcripts are right, wrong or refused; `--clips` first prints every
// clip's measures. The packages are in scripts/install-deps.
//
//   RecognitionMeasurement [--clips]

#include "Platform/PocketSphinxRecognitionService.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Talvoro/Intake/AudioPreprocessor.h"
#include "Talvoro/Intake/VoiceSampleAnalyzer.h"
#include "TalvoroCore/Text/SpeechLanguageDetector.h"
#include "TalvoroCore/Text/SpeechTranscript.h"
#include "bench/DebianRecordings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using DebianRecordings::englishPrompts;
using DebianRecordings::frenchPrompts;
// Where in a track the excerpts start, in seconds; each lasts as long as a reference clip.
constexpr double excerptStarts[] = {20, 60};
// The same 12 seconds are written out in measure's call to preferredRange and in sourceName's
// label for the soundtracks, so the three change together.
constexpr double excerptLength = 12;

// Prompts whose words their names give.
struct Prompt {
  const char *file;
  const char *words;
};
// Order matters: addPassages joins neighbours in this table, so with every file present the first
// clip says "zero one two three four five". Adding, moving or removing a row regroups all the
// passages after it.
constexpr Prompt prompts[] = {
    {"digits/0.g722", "zero"},
    {"digits/1.g722", "one"},
    {"digits/2.g722", "two"},
    {"digits/3.g722", "three"},
    {"digits/4.g722", "four"},
    {"digits/5.g722", "five"},
    {"digits/6.g722", "six"},
    {"digits/7.g722", "seven"},
    {"digits/8.g722", "eight"},
    {"digits/9.g722", "nine"},
    {"digits/10.g722", "ten"},
    {"digits/11.g722", "eleven"},
    {"digits/12.g722", "twelve"},
    {"digits/13.g722", "thirteen"},
    {"digits/14.g722", "fourteen"},
    {"digits/15.g722", "fifteen"},
    {"digits/16.g722", "sixteen"},
    {"digits/17.g722", "seventeen"},
    {"digits/18.g722", "eighteen"},
    {"digits/19.g722", "nineteen"},
    {"digits/20.g722", "twenty"},
    {"digits/30.g722", "thirty"},
    {"digits/40.g722", "forty"},
    {"digits/50.g722", "fifty"},
    {"digits/60.g722", "sixty"},
    {"digits/70.g722", "seventy"},
    {"digits/80.g722", "eighty"},
    {"digits/90.g722", "ninety"},
    {"digits/hundred.g722", "hundred"},
    {"digits/thousand.g722", "thousand"},
    {"digits/million.g722", "million"},
    {"digits/billion.g722", "billion"},
    {"digits/today.g722", "today"},
    {"digits/tomorrow.g722", "tomorrow"},
    {"digits/yesterday.g722", "yesterday"},
    {"digits/dollars.g722", "dollars"},
    {"digits/minus.g722", "minus"},
    {"digits/day-0.g722", "sunday"},
    {"digits/day-1.g722", "monday"},
    {"digits/day-2.g722", "tuesday"},
    {"digits/day-3.g722", "wednesday"},
    {"digits/day-4.g722", "thursday"},
    {"digits/day-5.g722", "friday"},
    {"digits/day-6.g722", "saturday"},
    {"digits/mon-0.g722", "january"},
    {"digits/mon-1.g722", "february"},
    {"digits/mon-2.g722", "march"},
    {"digits/mon-3.g722", "april"},
    {"digits/mon-4.g722", "may"},
    {"digits/mon-5.g722", "june"},
    {"digits/mon-6.g722", "july"},
    {"digits/mon-7.g722", "august"},
    {"digits/mon-8.g722", "september"},
    {"digits/mon-9.g722", "october"},
    {"digits/mon-10.g722", "november"},
    {"digits/mon-11.g722", "december"},
    {"phonetic/a_p.g722", "alpha"},
    {"phonetic/b_p.g722", "bravo"},
    {"phonetic/c_p.g722", "charlie"},
    {"phonetic/d_p.g722", "delta"},
    {"phonetic/e_p.g722", "echo"},
    {"phonetic/f_p.g722", "foxtrot"},
    {"phonetic/g_p.g722", "golf"},
    {"phonetic/h_p.g722", "hotel"},
    {"phonetic/i_p.g722", "india"},
    {"phonetic/j_p.g722", "juliet"},
    {"phonetic/k_p.g722", "kilo"},
    {"phonetic/l_p.g722", "lima"},
    {"phonetic/m_p.g722", "mike"},
    {"phonetic/n_p.g722", "november"},
    {"phonetic/o_p.g722", "oscar"},
    {"phonetic/p_p.g722", "papa"},
    {"phonetic/q_p.g722", "quebec"},
    {"phonetic/r_p.g722", "romeo"},
    {"phonetic/s_p.g722", "sierra"},
    {"phonetic/t_p.g722", "tango"},
    {"phonetic/u_p.g722", "uniform"},
    {"phonetic/v_p.g722", "victor"},
    {"phonetic/w_p.g722", "whiskey"},
    {"phonetic/x_p.g722", "x ray"},
    {"phonetic/y_p.g722", "yankee"},
    {"phonetic/z_p.g722", "zulu"},
    {"activated.g722", "activated"},
    {"added.g722", "added"},
    {"calling.g722", "calling"},
    {"disabled.g722", "disabled"},
    {"enabled.g722", "enabled"},
    {"extension.g722", "extension"},
    {"goodbye.g722", "goodbye"},
    {"hello.g722", "hello"},
    {"hours.g722", "hours"},
    {"invalid.g722", "invalid"},
    {"location.g722", "location"},
    {"minute.g722", "minute"},
    {"minutes.g722", "minutes"},
    {"number.g722", "number"},
    {"removed.g722", "removed"},
    {"seconds.g722", "seconds"},
    {"sorry.g722", "sorry"},
    {"time.g722", "time"},
    {"transfer.g722", "please hold while i try that extension"},
    {"hello-world.g722", "hello world"},
    {"call-waiting.g722", "call waiting"},
    {"call-forwarding.g722", "call forwarding"},
    {"do-not-disturb.g722", "do not disturb"},
    {"telephone-number.g722", "telephone number"},
    {"one-moment-please.g722", "one moment please"},
    {"please-try-again.g722", "please try again"},
    {"im-sorry.g722", "i'm sorry"},
    {"tt-weasels.g722", "weasels have eaten our phone system"},
};
// Prompts joined into one clip of several seconds, as a voice sample lasts.
constexpr std::size_t promptsPerPassage = 6;

enum class Source { english, french, music, sound };
// This order is the order of the columns in printRow, and the table heading in main has to follow
// it.
constexpr Source sources[] = {Source::english, Source::french, Source::music, Source::sound};
const char *sourceName(Source source) {
  switch (source) {
  case Source::english:
    return "English, 6 prompts a clip";
  case Source::french:
    return "French, 6 prompts a clip";
  case Source::music:
    return "soundtracks, 12 s excerpts";
  case Source::sound:
    return "silences, tones, monkeys";
  }
  // Reached only by a value outside the enumeration. With no default case in the switch, a
  // compiler can warn when a new source has no label.
  return "";
}

struct Clip {
  std::string name;
  Source source;
  // A WAV in the scratch folder for passages and excerpts, but the installed recording itself for
  // the single sounds, so it must not be deleted or changed.
  fs::path file;
  std::string words; // the words spoken, "" when not English
};

// A letters-only form, so that "good-bye" matches "goodbye" and "x. ray" matches "x ray".
std::string letters(const std::string &text) {
  std::string kept;
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      kept.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return kept;
}

// Used both to decode the prompts and to write the joined WAV. The two must agree, or the passage
// would play at the wrong speed and pitch.
constexpr int promptRate = 16000;

// Prompts one after another in one file, as a voice sample of several seconds holds them.
void addPassages(std::vector<Clip> &clips, const fs::path &folder, Source source,
                 const fs::path &scratch) {
  std::vector<float> samples;
  std::string words;
  std::size_t joined = 0;
  for (const Prompt &prompt : prompts) {
    if (!fs::exists(folder / prompt.file)) {
      continue; // the French prompts lack a few
    }
    qwen3tts::AudioFileDecoder::Options options;
    options.sampleRate = promptRate;
    const std::vector<float> spoken =
        qwen3tts::AudioFileDecoder(folder / prompt.file, options).readAll();
    samples.insert(samples.end(), spoken.begin(), spoken.end());
    // Words are added only for a prompt whose samples were just added, so a skipped file is
    // missing from both and the expected text still matches the sound.
    words += (words.empty() ? "" : " ") + std::string(prompt.words);
    // A clip is made only when a group is full, so up to five prompts left at the end of the table
    // make none. A skipped file does not count, and the next one present takes its place in the
    // group.
    if (++joined == promptsPerPassage) {
      // The number is the count of clips gathered so far, which runs on from the English folder to
      // the French one, so no two passages share a file name.
      const std::string name = folder.filename().string() + "-" + std::to_string(clips.size());
      const fs::path file = scratch / (name + ".wav");
      DebianRecordings::writeWAV(samples, promptRate, file);
      // French passages carry no expected words, because the table holds only the English ones.
      // They are there to show how often the recogniser finds English words in other speech.
      clips.push_back({name, source, file, source == Source::english ? words : ""});
      samples.clear();
      words.clear();
      joined = 0;
    }
  }
}

std::vector<Clip> gatherClips(const fs::path &scratch) {
  std::vector<Clip> clips;
  addPassages(clips, englishPrompts, Source::english, scratch);
  addPassages(clips, frenchPrompts, Source::french, scratch);
  for (const char *name :
       {"beep.g722", "beeperr.g722", "ascending-2tone.g722", "descending-2tone.g722",
        "tt-monkeys.g722", "silence/1.g722", "silence/5.g722", "silence/10.g722"}) {
    clips.push_back({name, Source::sound, englishPrompts / name, ""});
  }
  for (const auto &track : DebianRecordings::soundtracks()) {
    const double duration = DebianRecordings::fileDuration(track);
    for (double start : excerptStarts) {
      // An excerpt has to fit whole within the track: 40 seconds of music give only the one from
      // 20 to 32, 72 seconds give both, and a track under 32 seconds gives none.
      if (start + excerptLength <= duration) {
        // The start is part of the name so that the second excerpt of a track does not overwrite
        // the first.
        const std::string name =
            track.filename().string() + "@" + std::to_string(static_cast<int>(start));
        const fs::path file = scratch / (name + ".wav");
        DebianRecordings::writeExcerpt(track, start, excerptLength, file);
        clips.push_back({name, Source::music, file, ""});
      }
    }
  }
  return clips;
}

struct Measured {
  // Points into the clip list in main, which must outlive the results and not grow once measuring
  // has begun.
  const Clip *clip = nullptr;
  bool prepared = false; // false: the clip conversion found no clear voice
  // Stays as default-constructed when the clip was not prepared.
  PocketSphinxRecognitionService::Hearing hearing;
  // The part of the windows that isSpeechWindow accepts, 0 when there are none. It appears only in
  // the --clips listing and has no say in the table.
  double speechShare = 0;
  bool detectedEnglish = false; // the language detector names English in the hypothesis
};

// The application's way: classify, choose the preferred range, prepare, hear.
Measured measure(const Clip &clip, const PocketSphinxRecognitionService &service) {
  Measured measured;
  measured.clip = &clip;
  std::optional<TimeRange> range;
  // A failed classification does not end the measurement: the range stays empty and the clip is
  // prepared without a preferred one.
  try {
    range = VoiceSampleAnalyzer::analyze(clip.file).preferredRange(
        12, DebianRecordings::fileDuration(clip.file));
  } catch (const std::exception &) {
  }
  try {
    const auto reference = AudioPreprocessor::prepare(clip.file, false, range);
    measured.prepared = true;
    measured.hearing = service.hear(reference.url);
    fs::remove(reference.url);
  } catch (const AudioPreprocessorError &error) {
    // Finding no clear voice is a result to count, as taken turns it into a refusal. Other
    // preparation errors are passed on, so that a broken clip is not mistaken for a refused one.
    if (error.kind() != AudioPreprocessorError::Kind::noClearVoice) {
      throw;
    }
  }
  const auto &windows = measured.hearing.windows;
  // Guards the division: without windows it would be 0 / 0. With three speech windows out of four
  // the share is 0.75.
  if (!windows.empty()) {
    measured.speechShare =
        static_cast<double>(std::count_if(windows.begin(), windows.end(),
                                          PocketSphinxRecognitionService::isSpeechWindow)) /
        static_cast<double>(windows.size());
  }
  // Looks at the raw hypothesis, before any floor or sanitising, so a clip can count as detected
  // English even where every row of the table refuses it.
  measured.detectedEnglish =
      SpeechLanguageDetector::detect(measured.hearing.hypothesis) == SpeechLanguage::english;
  return measured;
}

// The words the application would keep with a confidence floor: sanitised, "" for no speech.
std::string taken(const Measured &measured, double floor) {
  // A confidence equal to the floor passes: 0.30 is kept at a floor of 0.30 and refused at 0.40.
  // An unprepared clip is refused at every floor.
  if (!measured.prepared || measured.hearing.confidence < floor) {
    return "";
  }
  // Sanitising may leave nothing of the hypothesis, and printRow then counts the clip as refused
  // although its confidence was high enough.
  return SpeechTranscript::sanitized(measured.hearing.hypothesis);
}

void printRow(const std::vector<Measured> &all, double floor) {
  std::printf("| %.2f |", floor);
  for (Source source : sources) {
    int right = 0;
    int wrong = 0;
    int refused = 0;
    for (const Measured &measured : all) {
      if (measured.clip->source != source) {
        continue;
      }
      const std::string words = taken(measured, floor);
      // Empty text is tested first, so silence is a refusal and never compared with the expected
      // words. Clips other than English expect "", so text with any letter in it counts as wrong
      // there.
      if (words.empty()) {
        ++refused;
      } else if (letters(words) == letters(measured.clip->words)) {
        ++right;
      } else {
        ++wrong;
      }
    }
    // Only English clips have words to be right about, so the other columns print two figures. The
    // heading in main names the figures in the same order.
    if (source == Source::english) {
      std::printf(" %d / %d / %d |", right, wrong, refused);
    } else {
      std::printf(" %d / %d |", wrong, refused);
    }
  }
  std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
  const bool listClips = argc > 1 && std::strcmp(argv[1], "--clips") == 0;
  // The process id keeps runs at the same time apart. The folder also becomes XDG_DATA_HOME below,
  // so user data written under that base goes when the folder is removed.
  const fs::path scratch =
      fs::temp_directory_path() / ("RecognitionMeasurement-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms::owner_all); // the working folder must be private
  ::setenv("XDG_DATA_HOME", scratch.c_str(), 1);
  // Each clip's samples travel with the rate its decoder reports. The braces fix the order of
  // evaluation, so readAll runs before sampleRate is asked.
  const PocketSphinxRecognitionService service([](const fs::path &clip) {
    qwen3tts::AudioFileDecoder decoder(clip);
    return PocketSphinxRecognitionService::Audio{decoder.readAll(), decoder.sampleRate()};
  });

  // Each recognition has its own decoder, so the clips are heard in parallel.
  const std::vector<Clip> clips = gatherClips(scratch);
  // Sized in advance so that each worker writes only its own slots, without a lock, and the
  // results keep the order of the clips whichever finishes first.
  std::vector<Measured> all(clips.size());
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> workers;
  // hardware_concurrency may return 0 when the count is unknown, and one worker is started then.
  for (unsigned worker = 0; worker < std::max(1u, std::thread::hardware_concurrency()); ++worker) {
    workers.emplace_back([&] {
      // The atomic increment gives each index to one worker only. A worker that draws an index
      // past the end stops, so long and short clips share out by themselves.
      for (std::size_t i = next++; i < clips.size(); i = next++) {
        all[i] = measure(clips[i], service);
      }
    });
  }
  // All workers must be done before the results are read and before the folder holding their clips
  // is removed.
  for (auto &worker : workers) {
    worker.join();
  }
  fs::remove_all(scratch);

  if (listClips) {
    for (const Measured &measured : all) {
      std::printf("%s\t%s\tspeech windows %.2f of %zu\tconfidence %.3f\t%s\t\"%s\"\n",
                  sourceName(measured.clip->source), measured.clip->name.c_str(),
                  measured.speechShare, measured.hearing.windows.size(),
                  measured.hearing.confidence, measured.prepared ? "" : "(no clear voice)",
                  measured.hearing.hypothesis.c_str());
    }
  }
  std::printf("\nclips:");
  for (Source source : sources) {
    // count_if returns a signed difference type, which is why the figures are printed with %td.
    const auto count = std::count_if(all.begin(), all.end(),
                                     [&](const Measured &m) { return m.clip->source == source; });
    const auto detected = std::count_if(all.begin(), all.end(), [&](const Measured &m) {
      return m.clip->source == source && m.detectedEnglish;
    });
    std::printf(" %s %td (hypothesis detected as English: %td);", sourceName(source), count,
                detected);
  }
  std::printf("\n\n| floor | English: right / wrong / refused | French: with English words / "
              "refused | music | sounds |\n|---|---|---|---|---|\n");
  // The floors are applied to the stored hearings, so each clip is recognised once for all seven
  // rows. A transcript with confidence 0.35 is counted as right or wrong up to the 0.30 row and as
  // refused from 0.40 on.
  for (double floor : {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6}) {
    printRow(all, floor);
  }
  return 0;
}

// Take generation, playback and take files of the application model.

#include "Talvoro/AppModel/AppModel.h"

#include "Talvoro/AppModel/AudioExport.h"
#include "Talvoro/AppModel/ErrorDescription.h"
#include "Talvoro/AppModel/ErrorTypeName.h"
#include "Talvoro/AppModel/TelemetryPayload.h"
#include "Talvoro/Foundation/QtText.h"
#include "TalvoroCore/Foundation/AtomicFile.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/Text/PronunciationLibrary.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace {

// How often the position of a playing file is copied.
constexpr std::chrono::milliseconds playbackPollInterval{33};
// A sound that stopped this close to its length has reached its end.
constexpr double playbackEndTolerance = 0.04;

// A fraction limited to 0...1; a negative or non-number fraction counts as 0.
double clampedFraction(double fraction) {
  // NaN needs a test of its own: it compares false with any number, so it would slip past the test
  // below 0, and std::min would hand it back unchanged. A fraction of 1.2 becomes 1.
  if (std::isnan(fraction) || fraction < 0) {
    return 0;
  }
  return std::min(fraction, 1.0);
}

// Works on the text of the path and leaves the disk alone, so a take whose file is gone can still
// be matched. Both "takes/./a.wav" and "takes/b/../a.wav" become "takes/a.wav"; symbolic links are
// not resolved.
std::filesystem::path standardized(const std::filesystem::path &path) {
  return path.lexically_normal();
}

// Runs `work` on the main thread, after the caller returns; dropped when the model is gone.
template <typename Work> void onMainThread(QPointer<AppModel> model, Work work) {
  // The application object is the receiver, so the call can be posted from a worker without
  // touching the model. Whether the model still exists is asked on the main thread, at the moment
  // the work is due.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [model = std::move(model), work = std::move(work)]() mutable {
        if (model) {
          work(*model);
        }
      },
      Qt::QueuedConnection);
}

} // namespace

// What a Studio run captured when it started, and the takes it has made so far.
struct AppModel::Run {
  explicit Run(VoiceProfile voice)
      : voice(std::move(voice)) {}

  // The token that ties late callbacks to this run. A callback changes the model's state only
  // while activeSpeechGenerationID_ still holds this value; otherwise the run has ended or been
  // replaced.
  UUID id = UUID::random();
  VoiceProfile voice;
  SpeechLanguage language = SpeechLanguage::automatic;
  int takeCount = 1;
  std::string text;
  std::filesystem::path modelURL;
  double deliveryAmount = 0.5;
  std::map<std::string, std::string> replacements;
  // A steady clock keeps the measured time right when the system's clock is set during a run.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool autoPlay = true;
  // Empty until the step that generate posts has resolved it; runTakes relies on it being filled.
  VoiceReference reference;
  // The run's own list: the displayed takes may be cleared meanwhile by a voice's activation.
  std::vector<std::filesystem::path> takes;
  // Each take's own progress, from 0 to 1.
  std::vector<double> fractions;

  // The elapsed time is taken at the moment of the call, so this is called when the run ends. The
  // result carries no error; failRun adds the error's type name to its own copy.
  TelemetryPayload::Details details() const {
    return {std::string(language.rawValue()), voice.isBuiltIn() ? "built_in" : "custom",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            takeCount, std::nullopt};
  }
};

// Captures the inputs in a Run, so that later edits in the interface do not reach takes already
// under way. Control then goes through a posted step to runTakes, from there to a worker, and back
// through publishTake to endRun, or to failRun on an error.
void AppModel::generate() {
  if (activeSpeechGenerationID_ || !canPrepareGeneration()) {
    return;
  }
  const auto voice = selectedVoice();
  if (!voice || !modelURL_) {
    return;
  }
  auto run = std::make_shared<Run>(*voice);
  run->language = resolvedSpeechLanguage();
  run->text = trimmed(targetText_);
  run->modelURL = *modelURL_;
  run->deliveryAmount = deliveryAmount_;
  run->takeCount = takeCount_;
  run->fractions.assign(static_cast<std::size_t>(run->takeCount), 0.0);
  run->autoPlay = autoPlay_;
  // The rules are filtered by language, so the language must have been resolved above.
  run->replacements = PronunciationLibrary::replacements(pronunciationRules_, run->language);
  // From here on callbacks of an earlier run no longer match and are ignored, and another call of
  // generate returns at its first test.
  activeSpeechGenerationID_ = run->id;
  stopPlayback();
  setPhase({Phase::Kind::generating, {}, {}});
  assign(outputURLs_, {}, &AppModel::outputURLsChanged);
  assign(outputNames_, {}, &AppModel::outputNamesChanged);
  assign(selectedOutputIndex_, 0, &AppModel::selectedOutputIndexChanged);
  assign(generationProgress_, 0.0, &AppModel::generationProgressChanged);
  announceDerivedChanges();
  persistSettings();
  // Set again so that the measured time leaves out the setup above, including the saving of the
  // settings.
  run->start = std::chrono::steady_clock::now();
  // Posted rather than called, so that generate returns before the voice's reference is resolved.
  // An error there ends the run through failRun, as a failed take would.
  onMainThread(this, [run](AppModel &model) {
    try {
      run->reference = VoiceLibrary::reference(run->voice, run->language.rawValue());
    } catch (...) {
      model.failRun(run, std::current_exception());
      return;
    }
    model.runTakes(run);
  });
}

void AppModel::runTakes(std::shared_ptr<Run> run) {
  // The run may have been ended between the posting of this step and its arrival.
  if (activeSpeechGenerationID_ != run->id) {
    return;
  }
  assign(currentTake_, 1, &AppModel::currentTakeChanged);
  std::vector<CloneTakeRequest> requests;
  // Take numbers count from 1, while the engine reports an index from 0: index 0 is take 1.
  for (int take = 1; take <= run->takeCount; ++take) {
    requests.push_back(
        {run->text, run->reference.url, run->reference.transcript, run->modelURL,
         std::string(run->language.rawValue()), run->deliveryAmount, run->replacements, take,
         [model = QPointer<AppModel>(this), run, take](double fraction) {
           // Progress may be reported off the main thread, so each report is posted and touches
           // the model only there.
           onMainThread(model,
                        [=](AppModel &target) { target.reportProgress(run, take, fraction); });
         }});
  }
  // The engine blocks its caller, so it waits on a worker; each take comes back here in order,
  // and a failed one is the last.
  workers_.start([engine = engine_.get(), requests = std::move(requests),
                  model = QPointer<AppModel>(this), run = std::move(run)]() mutable {
    // The requests belong to the worker's closure and so live until generateTakes returns. The
    // outcome is copied into each posted step, because the reference is good only during the
    // callback.
    engine->generateTakes(requests, [&](std::size_t index, const CloneTakeOutcome &outcome) {
      const int take = static_cast<int>(index) + 1;
      onMainThread(model, [run, take, outcome](AppModel &target) {
        if (outcome.error) {
          target.failRun(run, outcome.error);
        } else {
          target.publishTake(run, take, outcome.file);
        }
      });
    });
  });
}

// Adds one finished take to the run and to the displayed lists. In a run of three, take 2 moves
// currentTake_ to 3, and take 3 goes on to endRun.
void AppModel::publishTake(const std::shared_ptr<Run> &run, int take, std::filesystem::path file) {
  if (activeSpeechGenerationID_ != run->id) {
    return;
  }
  // Copied before the next line moves the path away; in the opposite order the run would store a
  // moved-from path.
  run->takes.push_back(file);
  outputURLs_.push_back(std::move(file));
  emit outputURLsChanged();
  // An empty chosen name stands for the numbered default, which outputName builds from the take
  // number stored here.
  outputNames_.push_back({QString(), take});
  emit outputNamesChanged();
  announceDerivedChanges();
  if (take < run->takeCount) {
    assign(currentTake_, take + 1, &AppModel::currentTakeChanged);
    return;
  }
  engine_->scheduleIdleRelease();
  endRun(run);
}

void AppModel::endRun(const std::shared_ptr<Run> &run) {
  if (activeSpeechGenerationID_ != run->id) {
    return;
  }
  assign(currentTake_, 0, &AppModel::currentTakeChanged);
  assign(selectedOutputIndex_, 0, &AppModel::selectedOutputIndexChanged);
  assign(generationProgress_, 1.0, &AppModel::generationProgressChanged);
  // A take keeps the name it has in the list when it is still listed there.
  QStringList names;
  // The stored take number matters when the displayed lists were emptied during the run. If take 2
  // is then the first one listed, it sits at position 0 but is still named by its number 2, while
  // the unlisted take 1 gets its number from its index here, 0 + 1.
  for (std::size_t index = 0; index < run->takes.size(); ++index) {
    const auto listed = std::find(outputURLs_.begin(), outputURLs_.end(), run->takes[index]);
    const auto position = listed - outputURLs_.begin();
    names.append(listed != outputURLs_.end() ? outputName(static_cast<int>(position))
                                             : qText(::tr("Take %d", static_cast<int>(index) + 1)));
  }
  // The project is saved while the run still counts as active. Were the ID reset first, failRun
  // would take the run for an old one and the failed save would go unreported.
  try {
    saveCurrentProject(run->voice, run->language, run->text, run->takes, names);
  } catch (...) {
    failRun(run, std::current_exception());
    return;
  }
  activeSpeechGenerationID_.reset();
  setPhase({Phase::Kind::complete, {}, {}});
  announceDerivedChanges();
  sendTelemetry(TelemetryEventName::generationSucceeded, run->details());
  // The selection was set to 0 above, so playback begins with the first listed take.
  if (run->autoPlay) {
    playOutput();
  }
}

// Ends a run whose reference, take or project save failed. Takes already published stay in the
// displayed list, but since endRun alone saves a run's takes, a run that fails earlier adds none
// to a project.
void AppModel::failRun(const std::shared_ptr<Run> &run, std::exception_ptr error) {
  // Comes before the test of the ID, so the engine is scheduled for release even when the failure
  // belongs to a run that is no longer active.
  engine_->scheduleIdleRelease();
  if (activeSpeechGenerationID_ != run->id) {
    return;
  }
  activeSpeechGenerationID_.reset();
  assign(currentTake_, 0, &AppModel::currentTakeChanged);
  assign(generationProgress_, 0.0, &AppModel::generationProgressChanged);
  setPhase(Phase::failed(error));
  announceDerivedChanges();
  auto details = run->details();
  details.errorCode = errorTypeName(error);
  sendTelemetry(TelemetryEventName::generationFailed, details);
}

// Needs a take from 1 to takeCount, the size generate gave to the fractions. With four takes at 1,
// 0.5, 0 and 0 the sum is 1.5 and the progress 0.375.
void AppModel::reportProgress(const std::shared_ptr<Run> &run, int take, double fraction) {
  if (activeSpeechGenerationID_ != run->id) {
    return;
  }
  // The takes advance together: the run has come as far as its takes have on average.
  run->fractions[static_cast<std::size_t>(take - 1)] = clampedFraction(fraction);
  double sum = 0;
  for (const double part : run->fractions) {
    sum += part;
  }
  assign(generationProgress_, sum / run->takeCount, &AppModel::generationProgressChanged);
}

std::optional<VoiceProfile> AppModel::voiceWithID(const QString &voiceID) const {
  const auto id = UUID::fromString(voiceID.toStdString());
  const auto found = std::find_if(voices_.begin(), voices_.end(),
                                  [&](const VoiceProfile &voice) { return voice.id == id; });
  // Hands out a copy, so the caller's voice stays valid when the list is changed or replaced.
  return found == voices_.end() ? std::nullopt : std::optional(*found);
}

// Playback.

void AppModel::play(const std::filesystem::path &url, std::optional<int> outputIndex,
                    std::optional<UUID> voiceID) {
  // Clears the previous sound first, so a file that cannot be opened leaves nothing marked as
  // playing.
  stopPlayback();
  // A missing opener is treated like a file that failed to open.
  auto player = openAudioPlayer_ ? openAudioPlayer_(url) : nullptr;
  if (!player) {
    setPhase(Phase::failed([] { return ::tr("The audio could not be played."); }));
    return;
  }
  player_ = std::move(player);
  // A player that has been replaced or dropped meanwhile is not heard any more.
  player_->observe(
      [this, owner = player_.get()] {
        // The captured pointer is compared before it is used: it is followed only when it is still
        // the current player.
        if (player_.get() == owner) {
          assign(playbackDuration_, owner->duration(), &AppModel::playbackDurationChanged);
        }
      },
      [this, owner = player_.get()] {
        if (player_.get() == owner) {
          failPlayback();
        }
      });
  // The state below is set after the start, and the polling comes last because followPlayback
  // stops at once when it finds a player that is not playing.
  player_->play();
  assign(isPlaying_, true, &AppModel::isPlayingChanged);
  assign(playingOutputIndex_, outputIndex, &AppModel::playingOutputIndexChanged);
  assign(playingVoiceID_, voiceID, &AppModel::playingVoiceIDChanged);
  assign(playbackCurrentTime_, 0.0, &AppModel::playbackCurrentTimeChanged);
  assign(playbackDuration_, player_->duration(), &AppModel::playbackDurationChanged);
  trackPlayback();
}

void AppModel::failPlayback() {
  // The player reports from inside its own notification, so it goes once that has returned.
  auto failing = std::shared_ptr<AudioPlayer>(std::move(player_));
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [failing] {}, Qt::QueuedConnection);
  stopPlayback();
  setPhase(Phase::failed([] { return ::tr("The audio could not be played."); }));
}

// Puts the whole playback state back to its resting values and works just as well when nothing is
// loaded. Both play and failPlayback build on this.
void AppModel::stopPlayback() {
  playbackTimer_->stop();
  player_.reset();
  assign(isPlaying_, false, &AppModel::isPlayingChanged);
  assign(playingOutputIndex_, std::optional<int>(), &AppModel::playingOutputIndexChanged);
  assign(playingVoiceID_, std::optional<UUID>(), &AppModel::playingVoiceIDChanged);
  assign(playbackCurrentTime_, 0.0, &AppModel::playbackCurrentTimeChanged);
  assign(playbackDuration_, 0.0, &AppModel::playbackDurationChanged);
}

void AppModel::stopAudioPlayback() {
  stopPlayback();
}

// Switches the loaded player between playing and paused, keeping its position. It needs a player:
// toggleOutput and playVoice test for one before they call.
void AppModel::togglePlayer() {
  if (!player_->isPlaying()) {
    player_->play();
    assign(isPlaying_, true, &AppModel::isPlayingChanged);
    trackPlayback();
    return;
  }
  player_->pause();
  playbackTimer_->stop();
  // The timer has stopped, so the position is copied once more; otherwise the display could stay
  // one poll behind.
  assign(playbackCurrentTime_, player_->currentTime(), &AppModel::playbackCurrentTimeChanged);
  assign(isPlaying_, false, &AppModel::isPlayingChanged);
}

// Moves within the loaded file and resumes it when it was paused. A fraction of 0.25 in a file of
// 8 seconds goes to second 2; without a player nothing happens.
void AppModel::seek(double fraction) {
  if (!player_) {
    return;
  }
  player_->setCurrentTime(clampedFraction(fraction) * player_->duration());
  // Read back from the player, so that the shown position is the one it really took.
  assign(playbackCurrentTime_, player_->currentTime(), &AppModel::playbackCurrentTimeChanged);
  if (!player_->isPlaying()) {
    player_->play();
    assign(isPlaying_, true, &AppModel::isPlayingChanged);
    trackPlayback();
  }
}

void AppModel::trackPlayback() {
  playbackTimer_->start(playbackPollInterval, [this] { followPlayback(); });
}

void AppModel::followPlayback() {
  if (!player_) {
    playbackTimer_->stop();
    return;
  }
  assign(playbackCurrentTime_, player_->currentTime(), &AppModel::playbackCurrentTimeChanged);
  if (player_->isPlaying()) {
    return;
  }
  playbackTimer_->stop();
  // In a file of 10 seconds a stop at 9.97 counts as the end and clears the playback state, since
  // the limit is 9.96. A stop at 5 keeps the player and its position.
  if (player_->currentTime() < player_->duration() - playbackEndTolerance) {
    return;
  }
  stopPlayback();
}

void AppModel::playOutput() {
  if (const auto file = outputURL()) {
    play(*file, selectedOutputIndex_, std::nullopt);
  }
}

void AppModel::toggleOutput(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= outputURLs_.size()) {
    return;
  }
  // A paused take keeps its playing index, so a second toggle resumes it. After the end
  // stopPlayback has cleared the index, and the take starts from the beginning.
  if (playingOutputIndex_ == index && player_) {
    togglePlayer();
    return;
  }
  assign(selectedOutputIndex_, index, &AppModel::selectedOutputIndexChanged);
  play(outputURLs_[static_cast<std::size_t>(index)], index, std::nullopt);
}

void AppModel::seekOutput(int index, double progress) {
  if (index < 0 || static_cast<std::size_t>(index) >= outputURLs_.size()) {
    return;
  }
  // A take that is not loaded is started first, because seek acts on the current player. If it
  // cannot be opened there is no player, and the seek does nothing.
  if (playingOutputIndex_ != index) {
    assign(selectedOutputIndex_, index, &AppModel::selectedOutputIndexChanged);
    play(outputURLs_[static_cast<std::size_t>(index)], index, std::nullopt);
  }
  seek(progress);
}

std::optional<std::filesystem::path>
AppModel::previewFile(const VoiceProfile &voice, const std::optional<std::string> &code) const {
  // A lookup that throws counts as "no preview", so playVoice simply returns instead of showing an
  // error.
  try {
    return VoiceLibrary::previewURL(voice, code.value_or(previewLanguageCode().toStdString()));
  } catch (...) {
    return std::nullopt;
  }
}

void AppModel::playVoice(const VoiceProfile &voice,
                         const std::optional<std::string> &previewLanguageCode) {
  const auto file = previewFile(voice, previewLanguageCode);
  if (!file) {
    return;
  }
  // The file is compared as well as the voice: the same voice in another preview language has
  // another file, which must start anew instead of toggling the loaded one.
  if (playingVoiceID_ == voice.id && player_ && player_->url() == *file) {
    togglePlayer();
    return;
  }
  play(*file, std::nullopt, voice.id);
}

void AppModel::seekVoice(const VoiceProfile &voice, double progress,
                         const std::optional<std::string> &previewLanguageCode) {
  const auto file = previewFile(voice, previewLanguageCode);
  if (!(file && playingVoiceID_ == voice.id && player_ && player_->url() == *file)) {
    playVoice(voice, previewLanguageCode);
  }
  seek(progress);
}

void AppModel::playVoice(const QString &voiceID, const QString &previewLanguageCode) {
  if (const auto voice = voiceWithID(voiceID)) {
    // An empty code from the interface means that none was given, and previewFile then uses the
    // current preview language.
    playVoice(*voice, previewLanguageCode.isEmpty()
                          ? std::nullopt
                          : std::optional(previewLanguageCode.toStdString()));
  }
}

void AppModel::seekVoice(const QString &voiceID, double progress,
                         const QString &previewLanguageCode) {
  if (const auto voice = voiceWithID(voiceID)) {
    seekVoice(*voice, progress,
              previewLanguageCode.isEmpty() ? std::nullopt
                                            : std::optional(previewLanguageCode.toStdString()));
  }
}

// Take files.

QString AppModel::outputName(int index) const {
  // An index without an entry still gets a name, made from its position: index 4 gives "Take 5".
  if (index < 0 || static_cast<std::size_t>(index) >= outputNames_.size()) {
    return qText(::tr("Take %d", index + 1));
  }
  const auto &name = outputNames_[static_cast<std::size_t>(index)];
  return name.chosen.isEmpty() ? qText(::tr("Take %d", name.takeNumber)) : name.chosen;
}

QStringList AppModel::outputNames() const {
  QStringList names;
  for (std::size_t index = 0; index < outputNames_.size(); ++index) {
    names.append(outputName(static_cast<int>(index)));
  }
  return names;
}

// Renames the take in the displayed list and in the saved projects that hold the same file. A
// blank name is ignored, so a take cannot lose its name.
void AppModel::renameOutput(int index, const QString &name) {
  if (index < 0 || static_cast<std::size_t>(index) >= outputNames_.size()) {
    return;
  }
  const std::string newName = trimmed(name);
  if (newName.empty()) {
    return;
  }
  outputNames_[static_cast<std::size_t>(index)].chosen = qText(newName);
  emit outputNamesChanged();
  if (static_cast<std::size_t>(index) >= outputURLs_.size()) {
    return;
  }
  const auto file = standardized(outputURLs_[static_cast<std::size_t>(index)]);
  bool changed = false;
  // Paths are compared in normalized form, since a project may spell the same file differently.
  // The search goes on after a hit because several projects can hold the take.
  for (auto &project : projects_) {
    const auto take = std::find_if(project.takes.begin(), project.takes.end(),
                                   [&](const SpeechProjectTake &candidate) {
                                     return standardized(candidate.outputPath) == file;
                                   });
    if (take != project.takes.end()) {
      take->name = newName;
      changed = true;
    }
  }
  // The projects are written once, after the loop, and not at all when no project holds the take.
  if (changed) {
    emit projectsChanged();
    saveProjects();
  }
}

QString AppModel::proposedOutputFileName(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= outputURLs_.size()) {
    return {};
  }
  QString name = qText(trimmed(outputName(index)));
  // A slash would be read as a folder separator: "Intro/Outro" is proposed as "Intro-Outro.wav".
  name.replace(QLatin1Char('/'), QLatin1Char('-'));
  if (name.isEmpty()) {
    return QString::fromStdString(outputURLs_[static_cast<std::size_t>(index)].filename().string());
  }
  return name + QStringLiteral(".wav");
}

void AppModel::saveOutput(int index, const QString &destination) {
  if (index < 0 || static_cast<std::size_t>(index) >= outputURLs_.size()) {
    return;
  }
  const std::string chosen = localPath(destination).toStdString();
  if (chosen.empty()) {
    return;
  }
  try {
    // The take itself stays where it is; the user receives a copy, and a failure shows up as the
    // failed phase.
    AtomicFile::copy(outputURLs_[static_cast<std::size_t>(index)],
                     AudioExport::normalizedWAVDestination(chosen));
  } catch (...) {
    setPhase(Phase::failed(std::current_exception()));
  }
}

void AppModel::revealOutput(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= outputURLs_.size() || !revealInFileManager_) {
    return;
  }
  revealInFileManager_(outputURLs_[static_cast<std::size_t>(index)]);
}

QString AppModel::revealGenerations() {
  std::filesystem::path folder;
  try {
    folder = VoiceLibrary::generationsDirectory();
  } catch (...) {
    setPhase(Phase::failed(std::current_exception()));
    return {};
  }
  // An empty answer means that there is nothing more to do. The folder's path is returned when
  // opening it failed, so the caller can still show where it is.
  if (!openFolder_ || openFolder_(folder)) {
    return {};
  }
  return qText(folder.string());
}

#pragma once

#include "Platform/CredentialStore.h"
#include "Talvoro/AppModel/AudioPlayer.h"
#include "Talvoro/AppModel/TelemetryClient.h"
#include "Talvoro/AppModel/VoiceAccentContext.h"
#include "Talvoro/Engines/CloneEngine.h"
#include "Talvoro/Engines/DesignEngine.h"
#include "Talvoro/Foundation/RepeatingTimer.h"
#include "Talvoro/Foundation/TimeRange.h"
#include "Talvoro/Intake/AudioPreprocessor.h"
#include "Talvoro/Intake/VoiceSampleAnalyzer.h"
#include "Talvoro/LocalAPI/LocalAPIServer.h"
#include "TalvoroCore/Foundation/Defaults.h"
#include "TalvoroCore/Foundation/UUID.h"
#include "TalvoroCore/Library/SpeechProjectRecord.h"
#include "TalvoroCore/Library/VoiceProfile.h"
#include "TalvoroCore/Localisation/SpeechLanguage.h"
#include "TalvoroCore/ModelStorage/AppModelFolders.h"
#include "TalvoroCore/Text/PronunciationRule.h"
#include "TalvoroCore/Text/SpeechLanguageDetector.h"
#include "TalvoroCore/Text/SpeechTranslationSuggestion.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVariantList>
#include <QVariantMap>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The one application model that every screen observes: the voices, the active voice and its
// reference clip, the script, the current takes, the projects, the settings, the model folders,
// the application-wide phase and the labels derived from them. It lives on the main thread, and
// every read and write of its state happens there. Each observed value has a change signal,
// emitted when the value changes; a derived value is recomputed only when a value it reads
// changes, and a read gives it as last recomputed.
class AppModel : public QObject, public AppModelFolders {
  Q_OBJECT
  // Ids, locations and languages reach the interface as text ("" for none), take positions as
  // integers (-1 for none); lists of records go through list models of their own.
  Q_PROPERTY(QString selectedVoiceID READ selectedVoiceIDText NOTIFY selectedVoiceIDChanged)
  Q_PROPERTY(QString sourceURL READ sourceURLText NOTIFY sourceURLChanged)
  Q_PROPERTY(QString targetText READ targetText WRITE setTargetText NOTIFY targetTextChanged)
  Q_PROPERTY(QString transcript READ transcript NOTIFY transcriptChanged)
  Q_PROPERTY(
      bool reduceBackgroundNoise READ reduceBackgroundNoise NOTIFY reduceBackgroundNoiseChanged)
  Q_PROPERTY(QStringList outputURLs READ outputURLsText NOTIFY outputURLsChanged)
  Q_PROPERTY(QStringList outputNames READ outputNames NOTIFY outputNamesChanged)
  Q_PROPERTY(int selectedOutputIndex READ selectedOutputIndex NOTIFY selectedOutputIndexChanged)
  Q_PROPERTY(double generationProgress READ generationProgress NOTIFY generationProgressChanged)
  Q_PROPERTY(int playingOutputIndex READ playingOutputIndexNumber NOTIFY playingOutputIndexChanged)
  Q_PROPERTY(QString playingVoiceID READ playingVoiceIDText NOTIFY playingVoiceIDChanged)
  Q_PROPERTY(double playbackCurrentTime READ playbackCurrentTime NOTIFY playbackCurrentTimeChanged)
  Q_PROPERTY(double playbackDuration READ playbackDuration NOTIFY playbackDurationChanged)
  Q_PROPERTY(QString modelURL READ modelURLText NOTIFY modelURLChanged)
  // Why the base model folder last chosen, or found at start, is not used; "" when none was
  // refused.
  Q_PROPERTY(QString modelFolderRefusal READ modelFolderRefusal NOTIFY modelFolderRefusalChanged)
  Q_PROPERTY(
      QString voiceDesignModelURL READ voiceDesignModelURLText NOTIFY voiceDesignModelURLChanged)
  Q_PROPERTY(bool isDesigningVoice READ isDesigningVoice NOTIFY isDesigningVoiceChanged)
  Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
  Q_PROPERTY(QString appLanguage READ appLanguage WRITE setAppLanguage NOTIFY appLanguageChanged)
  Q_PROPERTY(bool autoPlay READ autoPlay WRITE setAutoPlay NOTIFY autoPlayChanged)
  Q_PROPERTY(double deliveryAmount READ deliveryAmount WRITE setDeliveryAmount NOTIFY
                 deliveryAmountChanged)
  Q_PROPERTY(int takeCount READ takeCount WRITE setTakeCount NOTIFY takeCountChanged)
  Q_PROPERTY(int currentTake READ currentTake NOTIFY currentTakeChanged)
  Q_PROPERTY(bool shareAnonymousDiagnostics READ shareAnonymousDiagnostics NOTIFY
                 shareAnonymousDiagnosticsChanged)
  Q_PROPERTY(bool localAPIEnabled READ localAPIEnabled NOTIFY localAPIEnabledChanged)
  Q_PROPERTY(QString localAPIToken READ localAPIToken CONSTANT)
  // Derived, read-only.
  Q_PROPERTY(QString outputURL READ outputURLText NOTIFY outputURLChanged)
  Q_PROPERTY(QString selectedSpeechLanguage READ selectedSpeechLanguageText NOTIFY
                 selectedSpeechLanguageChanged)
  Q_PROPERTY(QString resolvedSpeechLanguage READ resolvedSpeechLanguageText NOTIFY
                 resolvedSpeechLanguageChanged)
  Q_PROPERTY(
      QString detectedLanguageLabel READ detectedLanguageLabel NOTIFY detectedLanguageLabelChanged)
  Q_PROPERTY(QString previewLanguageCode READ previewLanguageCode NOTIFY previewLanguageCodeChanged)
  Q_PROPERTY(QString deliveryStyleLabel READ deliveryStyleLabel NOTIFY deliveryStyleLabelChanged)
  Q_PROPERTY(bool canPrepareGeneration READ canPrepareGeneration NOTIFY canPrepareGenerationChanged)
  Q_PROPERTY(bool isGenerationLocked READ isGenerationLocked NOTIFY isGenerationLockedChanged)
  Q_PROPERTY(QString localAPIAddress READ localAPIAddress NOTIFY localAPIAddressChanged)
  Q_PROPERTY(QString localAPIStatusLabel READ localAPIStatusLabel NOTIFY localAPIStatusLabelChanged)
  Q_PROPERTY(
      QString localAPIFailureReason READ localAPIFailureReason NOTIFY localAPIFailureReasonChanged)
  Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY statusLabelChanged)
  // Lists and the phase for the interface (see InterfaceRecords for the maps' keys).
  Q_PROPERTY(QVariantList voiceList READ voiceList NOTIFY voicesChanged)
  Q_PROPERTY(QVariantList builtInVoiceList READ builtInVoiceList NOTIFY voicesChanged)
  Q_PROPERTY(QVariantList customVoiceList READ customVoiceList NOTIFY voicesChanged)
  Q_PROPERTY(QVariantList projectList READ projectList NOTIFY projectsChanged)
  Q_PROPERTY(QVariantList pronunciationRuleList READ pronunciationRuleList NOTIFY
                 pronunciationRulesChanged)
  Q_PROPERTY(QString phaseKind READ phaseKind NOTIFY phaseChanged)
  Q_PROPERTY(QString phaseMessage READ phaseMessage NOTIFY phaseChanged)
  // For the Studio page: the suggestion as {source, target} and the accent note as
  // {referenceLanguage, outputLanguage}, raw speech-language values; an empty map for none.
  Q_PROPERTY(QVariantMap translationSuggestion READ translationSuggestionMap NOTIFY
                 translationSuggestionChanged)
  Q_PROPERTY(
      QVariantMap voiceAccentContext READ voiceAccentContextMap NOTIFY voiceAccentContextChanged)

public:
  // The application-wide status. Two phases are equal when they are the same case and, for
  // failed, carry the same message.
  struct Phase {
    enum class Kind { idle, preparing, transcribing, ready, generating, complete, failed };

    static Phase failed(std::string message) { return {Kind::failed, std::move(message), {}}; }
    // A failure told in the interface language current whenever it is shown.
    static Phase failed(std::function<std::string()> tell) {
      std::string message = tell();
      return {Kind::failed, std::move(message), std::move(tell)};
    }
    // The error's localised description.
    static Phase failed(std::exception_ptr error);

    // The message in the current interface language.
    std::string shownMessage() const { return tell ? tell() : message; }

    Kind kind = Kind::idle;
    // failed: the text to show, as it was first told.
    std::string message;
    std::function<std::string()> tell;

    friend bool operator==(const Phase &a, const Phase &b) {
      return a.kind == b.kind && a.message == b.message;
    }
  };

  // What the model is made with: the application's own services (systemServices) or, in tests,
  // fakes.
  struct Services {
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<CredentialStore> credentials;
    std::unique_ptr<CloneEngine> engine;
    std::unique_ptr<DesignEngine> voiceDesignEngine;
    // Verifies a base model folder against its integrity lock, throwing why it may not be used;
    // it blocks, and is called off the main thread for a chosen folder. Empty: every folder
    // passes.
    std::function<void(const std::filesystem::path &)> verifyModelFolder;
    // Where a settings file that could not be read to its end was copied; told at start.
    std::optional<std::filesystem::path> damagedSettingsCopy;
    // Voice creation and transcription: the speech and music classification of a sample, its
    // conversion to a reference clip, and on-device recognition of a clip trying locales in
    // order (none: recognition is unavailable). Each blocks; the model calls them off the main
    // thread.
    std::function<VoiceSampleAnalysis(const std::filesystem::path &, std::stop_token)>
        analyzeSample = VoiceSampleAnalyzer::analyze;
    std::function<PreparedReference(const std::filesystem::path &, bool, std::optional<TimeRange>)>
        prepareReference = AudioPreprocessor::prepare;
    std::function<std::string(const std::filesystem::path &, const std::vector<std::string> &)>
        transcribe;
    // Sends the diagnostics events; none sends nothing.
    std::shared_ptr<TelemetryClient> telemetry;
    // Take generation and playback. Opens the one player; empty: no file can be played.
    AudioPlayerFactory openAudioPlayer;
    // Follows the playing file; empty: a timer of the Qt event loop.
    std::unique_ptr<RepeatingTimer> playbackTimer;
    // Shows a file selected in the desktop's file manager; empty: nothing is shown.
    std::function<void(const std::filesystem::path &)> revealInFileManager;
    // Opens a folder in the desktop's file manager, false when nothing could; empty: nothing is
    // opened.
    std::function<bool(const std::filesystem::path &)> openFolder;
    // Names the language of the script; asked once per change of the script.
    std::function<std::optional<SpeechLanguage>(std::string_view)> detectLanguage =
        SpeechLanguageDetector::detect;
  };

  // The application's own services around `defaults`, which the window shares with model
  // delivery: the system's credential store and the two engines on the speech model, preparing
  // model folders against the locks among the resources beside the executable.
  static Services systemServices(std::shared_ptr<Defaults> defaults);

  // Reads the settings, the token, the voices, the model folders, the pronunciation rules and the
  // projects, and activates the stored voice (or the first one). Starts nothing: no server, no
  // task, no model load, no network request.
  explicit AppModel(Services services, QObject *parent = nullptr);
  ~AppModel() override;

  // Observed state.
  const std::vector<VoiceProfile> &voices() const { return voices_; }
  const std::optional<UUID> &selectedVoiceID() const { return selectedVoiceID_; }
  const std::optional<std::filesystem::path> &sourceURL() const { return sourceURL_; }
  const std::optional<PreparedReference> &preparedReference() const { return preparedReference_; }
  QString transcript() const { return transcript_; }
  QString targetText() const { return targetText_; }
  bool reduceBackgroundNoise() const { return reduceBackgroundNoise_; }
  const std::vector<std::filesystem::path> &outputURLs() const { return outputURLs_; }
  QStringList outputNames() const;
  int selectedOutputIndex() const { return selectedOutputIndex_; }
  double generationProgress() const { return generationProgress_; }
  std::optional<int> playingOutputIndex() const { return playingOutputIndex_; }
  const std::optional<UUID> &playingVoiceID() const { return playingVoiceID_; }
  double playbackCurrentTime() const { return playbackCurrentTime_; }
  double playbackDuration() const { return playbackDuration_; }
  const std::vector<SpeechProjectRecord> &projects() const { return projects_; }
  const Phase &phase() const { return phase_; }
  std::optional<std::filesystem::path> modelURL() const override { return modelURL_; }
  QString modelFolderRefusal() const;
  std::optional<std::filesystem::path> voiceDesignModelURL() const override {
    return voiceDesignModelURL_;
  }
  bool isDesigningVoice() const { return isDesigningVoice_; }
  bool isPlaying() const { return isPlaying_; }
  QString language() const { return language_; }
  QString appLanguage() const { return appLanguage_; }
  bool autoPlay() const { return autoPlay_; }
  double deliveryAmount() const { return deliveryAmount_; }
  int takeCount() const { return takeCount_; }
  int currentTake() const { return currentTake_; }
  const std::vector<PronunciationRule> &pronunciationRules() const { return pronunciationRules_; }
  bool shareAnonymousDiagnostics() const { return shareAnonymousDiagnostics_; }
  bool localAPIEnabled() const { return localAPIEnabled_; }
  const LocalAPIState &localAPIState() const { return localAPIState_; }
  QString localAPIToken() const { return QString::fromStdString(localAPIToken_); }

  // The screens write these directly and call persistSettings() to store all but the script.
  void setTargetText(const QString &text);
  void setLanguage(const QString &rawValue);
  void setAppLanguage(const QString &rawValue);
  void setAutoPlay(bool on);
  void setDeliveryAmount(double amount);
  void setTakeCount(int count);
  // Model delivery and the folder choosers set the model folders; nothing further follows.
  void setModelURL(std::optional<std::filesystem::path> folder) override;
  void setVoiceDesignModelURL(std::optional<std::filesystem::path> folder) override;

  // The voice lists.
  // The first voice whose id is selectedVoiceID; none when there is none.
  std::optional<VoiceProfile> selectedVoice() const;
  std::vector<VoiceProfile> builtInVoices() const;
  std::vector<VoiceProfile> customVoices() const;

  // Derived values, as last recomputed from the state above.
  std::optional<std::filesystem::path> outputURL() const { return derived_.outputURL; }
  SpeechLanguage selectedSpeechLanguage() const { return derived_.selectedSpeechLanguage; }
  SpeechLanguage resolvedSpeechLanguage() const { return derived_.resolvedSpeechLanguage; }
  QString detectedLanguageLabel() const { return derived_.detectedLanguageLabel; }
  std::optional<SpeechTranslationSuggestion> translationSuggestion() const {
    return derived_.translationSuggestion;
  }
  std::optional<VoiceAccentContext> voiceAccentContext() const {
    return derived_.voiceAccentContext;
  }
  QString previewLanguageCode() const { return derived_.previewLanguageCode; }
  QString deliveryStyleLabel() const { return derived_.deliveryStyleLabel; }
  bool canPrepareGeneration() const { return derived_.canPrepareGeneration; }
  bool isGenerationLocked() const { return derived_.isGenerationLocked; }
  QString localAPIAddress() const { return derived_.localAPIAddress; }
  QString localAPIStatusLabel() const { return derived_.localAPIStatusLabel; }
  // Why the local API could not start, in the interface language; "" unless it failed.
  QString localAPIFailureReason() const { return derived_.localAPIFailureReason; }
  QString statusLabel() const { return derived_.statusLabel; }

  // The interface's forms of the values above.
  QString selectedVoiceIDText() const;
  QString sourceURLText() const;
  QStringList outputURLsText() const;
  int playingOutputIndexNumber() const { return playingOutputIndex_.value_or(-1); }
  QString playingVoiceIDText() const;
  QString modelURLText() const;
  QString voiceDesignModelURLText() const;
  QString outputURLText() const;
  QString selectedSpeechLanguageText() const;
  QString resolvedSpeechLanguageText() const;
  // For the Studio page.
  QVariantMap translationSuggestionMap() const;
  QVariantMap voiceAccentContextMap() const;

  // Makes `voice` the active voice; while busy returns false and changes nothing.
  bool selectVoice(const VoiceProfile &voice);
  // Stores voiceFocus, language, appLanguage, autoPlay, deliveryAmount and takeCount as they
  // are, unclamped. A new interface language takes effect here: every text the model shows is
  // announced again, then interfaceLanguageChanged() follows.
  Q_INVOKABLE void persistSettings();
  // Appends a rule of the trimmed texts when neither is blank, and saves the rules.
  Q_INVOKABLE void addPronunciation(const QString &language, const QString &source,
                                    const QString &replacement);
  // Removes every rule with the rule's id, and saves the rules.
  void deletePronunciation(const PronunciationRule &rule);

  // Voice creation, transcription, design, editing, deletion and the model folders.
  // The C++ forms end on the main thread by calling `done` once, with the error that ended the
  // operation or none; a refusal before the start calls it before returning.
  using OperationDone = std::function<void(std::exception_ptr error)>;
  using TranscriptionDone = std::function<void(std::string transcript, std::exception_ptr error)>;
  // Turns a recording or an audio or video file into a stored voice and activates it.
  void createVoice(const std::string &name, const std::filesystem::path &sourceURL,
                   const std::string &suppliedTranscript, bool reduceBackgroundNoise,
                   SpeechLanguage language, OperationDone done);
  // The words spoken in the sample, sanitised and never empty.
  void transcribeVoiceSample(const std::filesystem::path &sourceURL, bool reduceBackgroundNoise,
                             SpeechLanguage language, TranscriptionDone done);
  // Has the voice-design engine speak `previewText` in the voice `instruction` describes, and
  // stores and activates that sample as a new voice.
  void createDesignedVoice(const std::string &name, const std::string &instruction,
                           const std::string &previewText, SpeechLanguage language,
                           OperationDone done);
  // Edits a user's voice, rendering its preview when the preview text is new or never rendered.
  void updateVoice(const VoiceProfile &voice, const std::string &name,
                   const std::string &transcript, const std::string &previewText,
                   OperationDone done);
  // Removes a user's voice, its recording and its previews; failures show in the phase.
  void deleteVoice(const VoiceProfile &voice);
  // The interface's forms: voices by id, languages by raw value, files as a path or a "file:"
  // URL. The operations answer through operationFinished with the number they return.
  Q_INVOKABLE int createVoice(const QString &name, const QString &sourceURL,
                              const QString &suppliedTranscript, bool reduceBackgroundNoise,
                              const QString &language);
  Q_INVOKABLE int transcribeVoiceSample(const QString &sourceURL, bool reduceBackgroundNoise,
                                        const QString &language);
  Q_INVOKABLE int createDesignedVoice(const QString &name, const QString &instruction,
                                      const QString &previewText, const QString &language);
  Q_INVOKABLE int updateVoice(const QString &voiceID, const QString &name,
                              const QString &transcript, const QString &previewText);
  Q_INVOKABLE void deleteVoice(const QString &voiceID);
  // Whether a model folder may be chosen now: asked before the folder chooser opens.
  Q_INVOKABLE bool mayChooseModelFolder() const;
  // The folder the user chose for the base or the voice-design model ("" when cancelled); while
  // busy nothing happens, and an unusable folder shows in the phase. A base folder is verified
  // off the main thread before it is used and stored; modelFolderChecked() follows the verdict.
  Q_INVOKABLE void useModelFolder(const QString &folder);
  Q_INVOKABLE void useVoiceDesignModelFolder(const QString &folder);

  // Stores the user's answer to the diagnostics question; switching on sends
  // "diagnostics_enabled".
  Q_INVOKABLE void updateDiagnosticsConsent(bool share);

  // The interface's forms of the lists, the phase and the operations on records by id.
  QVariantList voiceList() const;
  QVariantList builtInVoiceList() const;
  QVariantList customVoiceList() const;
  QVariantList projectList() const;
  QVariantList pronunciationRuleList() const;
  QString phaseKind() const;
  QString phaseMessage() const { return QString::fromStdString(phase_.shownMessage()); }
  // False, changing nothing, when no voice has the id or while busy.
  Q_INVOKABLE bool selectVoiceByID(const QString &id);
  Q_INVOKABLE void deletePronunciationByID(const QString &id);
  // A location from the interface ("file:" URL or local path) as a local path; "" otherwise.
  Q_INVOKABLE static QString localPath(const QString &location);
  // Take generation and playback.
  // Starts a Studio run of takeCount takes of the trimmed script in the active voice and returns
  // at once; does nothing while a run goes or when canPrepareGeneration or the voice is missing.
  Q_INVOKABLE void generate();
  // Play or pause the take at `index`; another take starts from its beginning and is selected.
  Q_INVOKABLE void toggleOutput(int index);
  // Jumps to `progress` (0 to 1) of the take at `index`, starting it first when it is not loaded.
  Q_INVOKABLE void seekOutput(int index, double progress);
  // Play or pause the voice's preview for the language code (empty: previewLanguageCode).
  void playVoice(const VoiceProfile &voice,
                 const std::optional<std::string> &previewLanguageCode = {});
  Q_INVOKABLE void playVoice(const QString &voiceID, const QString &previewLanguageCode = {});
  void seekVoice(const VoiceProfile &voice, double progress,
                 const std::optional<std::string> &previewLanguageCode = {});
  Q_INVOKABLE void seekVoice(const QString &voiceID, double progress,
                             const QString &previewLanguageCode = {});
  // Stops and drops the player; nothing is marked as playing.
  Q_INVOKABLE void stopAudioPlayback();
  // The take's name, or "Take <index + 1>" outside the names.
  Q_INVOKABLE QString outputName(int index) const;
  // Gives the take a trimmed, non-blank name, also in every project that holds its file.
  Q_INVOKABLE void renameOutput(int index, const QString &name);
  // The file name the save dialog proposes for the take: its name made safe, plus ".wav".
  Q_INVOKABLE QString proposedOutputFileName(int index) const;
  // Copies the take's bytes to the destination chosen in the save dialog (a path or a "file:"
  // URL), its extension made ".wav".
  Q_INVOKABLE void saveOutput(int index, const QString &destination);
  // Shows the take's file in the file manager.
  Q_INVOKABLE void revealOutput(int index);
  // Opens the folder of all takes, creating it when missing. Returns the folder's path when no
  // application could open it, for the page to say so; "" otherwise. A folder that cannot be
  // made shows in the phase.
  Q_INVOKABLE QString revealGenerations();
  // Plays the project's first take when its file exists.
  void playProject(const SpeechProjectRecord &project);
  Q_INVOKABLE void playProject(const QString &projectID);
  // Opens the project in the Studio: its voice, language, script and takes. Not while busy.
  void useProject(const SpeechProjectRecord &project);
  Q_INVOKABLE void useProject(const QString &projectID);
  // Removes the project from the list and saves the list; its take files stay.
  void deleteProject(const SpeechProjectRecord &project);
  Q_INVOKABLE void deleteProject(const QString &projectID);
  // Writes the projects file; a failure shows in the phase.
  Q_INVOKABLE void saveProjects();

  // The local API bridge.
  // Stores the switch, then starts the server when on (restarting one that runs) and stops it
  // when off.
  Q_INVOKABLE void setLocalAPIEnabled(bool enabled);
  // The launch step the window runs once: starts the local API when it is on, then reports the
  // launch to diagnostics (sent only with the user's consent).
  Q_INVOKABLE void completeLaunch();
  // Voice previews for the voice cards.
  // The file a voice's card plays for an interface-language code, as a "file:" URL; "" when the
  // id names no voice or the voice has no audio at all.
  Q_INVOKABLE QString voicePreviewURL(const QString &voiceID, const QString &appLanguageCode) const;

signals:
  void voicesChanged();
  void selectedVoiceIDChanged();
  void sourceURLChanged();
  void preparedReferenceChanged();
  void transcriptChanged();
  void targetTextChanged();
  void reduceBackgroundNoiseChanged();
  void outputURLsChanged();
  void outputNamesChanged();
  void selectedOutputIndexChanged();
  void generationProgressChanged();
  void playingOutputIndexChanged();
  void playingVoiceIDChanged();
  void playbackCurrentTimeChanged();
  void playbackDurationChanged();
  void projectsChanged();
  void phaseChanged();
  void modelURLChanged();
  void modelFolderRefusalChanged();
  // The stored interface language changed: texts made elsewhere are to be told again.
  void interfaceLanguageChanged();
  // A base model folder chosen by hand has been accepted or refused.
  void modelFolderChecked();
  void voiceDesignModelURLChanged();
  void isDesigningVoiceChanged();
  void isPlayingChanged();
  void languageChanged();
  void appLanguageChanged();
  void autoPlayChanged();
  void deliveryAmountChanged();
  void takeCountChanged();
  void currentTakeChanged();
  void pronunciationRulesChanged();
  void shareAnonymousDiagnosticsChanged();
  void localAPIEnabledChanged();
  void localAPIStateChanged();
  // Derived values.
  void outputURLChanged();
  void selectedSpeechLanguageChanged();
  void resolvedSpeechLanguageChanged();
  void detectedLanguageLabelChanged();
  void translationSuggestionChanged();
  void voiceAccentContextChanged();
  void previewLanguageCodeChanged();
  void deliveryStyleLabelChanged();
  void canPrepareGenerationChanged();
  void isGenerationLockedChanged();
  void localAPIAddressChanged();
  void localAPIStatusLabelChanged();
  void localAPIFailureReasonChanged();
  void statusLabelChanged();

  // The end of an asynchronous operation the interface started: its request number, whether it
  // succeeded, the error's localised description when not, and its text result when it has one.
  void operationFinished(int request, bool succeeded, QString message, QString result);

private:
  // The port the local API always asks for.
  static constexpr int localAPIPort = 5105;

  // The derived values as last recomputed and announced, so that each signal fires only on a
  // change.
  struct Derived {
    std::optional<std::filesystem::path> outputURL;
    SpeechLanguage selectedSpeechLanguage = SpeechLanguage::automatic;
    SpeechLanguage resolvedSpeechLanguage = SpeechLanguage::automatic;
    QString detectedLanguageLabel;
    std::optional<SpeechTranslationSuggestion> translationSuggestion;
    std::optional<VoiceAccentContext> voiceAccentContext;
    QString previewLanguageCode;
    QString deliveryStyleLabel;
    bool canPrepareGeneration = false;
    bool isGenerationLocked = false;
    QString localAPIAddress;
    QString localAPIStatusLabel;
    QString localAPIFailureReason;
    QString statusLabel;
  };
  friend struct AppModelProbe;

  // The number of an asynchronous operation started from the interface.
  int nextRequest() { return ++lastRequest_; }
  // Sends `event` off the main thread when the user has opted in; returns at once.
  void sendTelemetry(TelemetryEventName event, TelemetryPayload::Details details = {});

  void readSettings();
  void retellTexts();
  // The base model folder to start with: the delivered or shared-cache folder, else the stored
  // one while it is usable (an unusable one is forgotten), provided it passes verification.
  std::optional<std::filesystem::path> startModelFolder();
  void refuseModelFolder(std::exception_ptr refusal);
  void activateStoredVoice();
  void activateVoice(const VoiceProfile &voice);
  void savePronunciations();
  void setPhase(Phase phase);
  // What the derived values read, a bit each; a change recomputes only the values that read it.
  // The interface language stands for every text they tell.
  enum DerivedInput : unsigned {
    takesInput = 1u << 0, // outputURLs, selectedOutputIndex
    languageInput = 1u << 1,
    scriptInput = 1u << 2,
    voiceInput = 1u << 3, // voices, selectedVoiceID
    appLanguageInput = 1u << 4,
    deliveryInput = 1u << 5,
    referenceInput = 1u << 6,
    modelFolderInput = 1u << 7,
    phaseInput = 1u << 8,
    takeProgressInput = 1u << 9, // takeCount, currentTake
    generationIDInput = 1u << 10,
    localAPIStateInput = 1u << 11,
    interfaceLanguageInput = 1u << 12,
    everyInput = ~0u,
  };
  // The inputs of the derived values that the change signal `changed` stands for.
  static unsigned derivedInputsOf(void (AppModel::*changed)());
  // What the derived values read of the script, found once per change of the script.
  struct ScriptFacts {
    QString script;
    bool isBlank = true;
    // Twenty characters or more once trimmed: long enough for a translation offer.
    bool isTranslatable = false;
    std::optional<SpeechLanguage> language;
  };
  ScriptFacts scriptFacts() const;
  Derived recomputed(unsigned changed) const;
  SpeechLanguage resolved(SpeechLanguage selected) const;
  std::optional<VoiceAccentContext> accentContext(SpeechLanguage output) const;
  QString localAPIStatusText() const;
  QString localAPIFailureText() const;
  QString statusText() const;
  // Recomputes the derived values that read any of the `changed` inputs and announces those that
  // moved.
  void announceDerivedChanges(unsigned changed = everyInput);
  // Assigns `value` to `field`, then announces `changed` and any derived value that moved, when
  // the value differs.
  template <typename Value> void assign(Value &field, Value value, void (AppModel::*changed)());

  // The local API bridge.
  friend struct AppModelLocalAPIProbe;
  // Starts (or restarts) the server on 127.0.0.1:5105 with the token and the handlers, which
  // hold the model weakly and continue on the main thread.
  void startLocalAPI();
  // One entry per voice, in the order of the voices.
  std::vector<LocalAPIVoice> localAPIVoices() const;
  // Checks the request in order on the main thread, then renders one take with the cloning
  // engine off the main thread and calls `reply` from there with the take or the failure. Never
  // touches the Studio's phase, takes, progress or projects.
  void generateForLocalAPI(const LocalAPISpeechRequest &request,
                           std::function<void(LocalAPIServer::SpeechOutcome)> reply);
  // The engine's request for `request`, or the first refusal (LocalAPIGenerationError) or the
  // voice library's failure.
  CloneTakeRequest localAPITakeRequest(const LocalAPISpeechRequest &request) const;
  VoiceProfile localAPIRequestedVoice(const std::optional<std::string> &requested) const;
  SpeechLanguage localAPIRequestedLanguage(const LocalAPISpeechRequest &request) const;
  // Take generation and playback.
  struct Run;
  // Asks the engine for every take of the run at once; the takes come back in order.
  void runTakes(std::shared_ptr<Run> run);
  void publishTake(const std::shared_ptr<Run> &run, int take, std::filesystem::path file);
  void endRun(const std::shared_ptr<Run> &run);
  void failRun(const std::shared_ptr<Run> &run, std::exception_ptr error);
  void reportProgress(const std::shared_ptr<Run> &run, int take, double fraction);
  void saveCurrentProject(const VoiceProfile &voice, SpeechLanguage language,
                          const std::string &text,
                          const std::vector<std::filesystem::path> &outputURLs,
                          const QStringList &outputNames);
  void playOutput();
  void play(const std::filesystem::path &url, std::optional<int> outputIndex,
            std::optional<UUID> voiceID);
  void stopPlayback();
  void togglePlayer();
  void seek(double fraction);
  void trackPlayback();
  void followPlayback();
  void failPlayback();
  std::optional<std::filesystem::path> previewFile(const VoiceProfile &voice,
                                                   const std::optional<std::string> &code) const;
  std::optional<VoiceProfile> voiceWithID(const QString &voiceID) const;
  std::optional<SpeechProjectRecord> projectWithID(const QString &projectID) const;

  std::shared_ptr<Defaults> defaults_;

  // Observed state, in the order the screens know it.
  std::vector<VoiceProfile> voices_;
  std::optional<UUID> selectedVoiceID_;
  std::optional<std::filesystem::path> sourceURL_;
  std::optional<PreparedReference> preparedReference_;
  QString transcript_;
  QString targetText_;
  bool reduceBackgroundNoise_ = true;
  std::vector<std::filesystem::path> outputURLs_;
  // A take the user has not named has its default name, told in the interface language when read.
  struct OutputName {
    QString chosen;
    int takeNumber = 0;
    bool operator==(const OutputName &) const = default;
  };
  std::vector<OutputName> outputNames_;
  int selectedOutputIndex_ = 0;
  double generationProgress_ = 0;
  std::optional<int> playingOutputIndex_;
  std::optional<UUID> playingVoiceID_;
  double playbackCurrentTime_ = 0;
  double playbackDuration_ = 0;
  std::vector<SpeechProjectRecord> projects_;
  Phase phase_;
  std::optional<std::filesystem::path> modelURL_;
  std::optional<std::filesystem::path> voiceDesignModelURL_;
  std::exception_ptr modelFolderRefusal_;
  // The refused folder was found at start, not chosen.
  bool refusedFolderWasFound_ = false;
  bool isDesigningVoice_ = false;
  bool isPlaying_ = false;
  QString language_ = QStringLiteral("auto");
  QString appLanguage_ = QStringLiteral("system");
  bool autoPlay_ = true;
  double deliveryAmount_ = 0.5;
  int takeCount_ = 1;
  int currentTake_ = 0;
  std::vector<PronunciationRule> pronunciationRules_;
  bool shareAnonymousDiagnostics_ = false;
  bool localAPIEnabled_ = false;
  LocalAPIState localAPIState_ = LocalAPIState::stopped();

  // Plain members.
  std::unique_ptr<CloneEngine> engine_;
  std::unique_ptr<DesignEngine> voiceDesignEngine_;
  std::function<void(const std::filesystem::path &)> verifyModelFolder_;
  std::shared_ptr<TelemetryClient> telemetry_;
  int lastRequest_ = 0;
  std::optional<UUID> activeSpeechGenerationID_;
  std::string localAPIToken_;

  std::function<std::optional<SpeechLanguage>(std::string_view)> detectLanguage_;
  ScriptFacts script_;
  Derived derived_;

  // The local API bridge. The server is made when the API first starts (making one starts its
  // I/O thread).
  std::unique_ptr<LocalAPIServer> localAPIServer_;
  // Voice operations.
  // PocketSphinx recognition of the clips' English speech.
  static std::function<std::string(const std::filesystem::path &, const std::vector<std::string> &)>
  systemTranscription();
  template <typename Value> struct Outcome {
    std::optional<Value> value;
    std::exception_ptr error;
  };
  // Runs `work` on workers_ and hands its outcome to `done` on the main thread, unless
  // the model is gone by then.
  template <typename Work, typename Done> void runInBackground(Work work, Done done);
  void prepareVoiceReference(const std::filesystem::path &sourceURL, bool reduceBackgroundNoise,
                             std::function<void(Outcome<PreparedReference>)> done);
  void insertNewVoice(const VoiceProfile &voice);
  void renderPreview(VoiceProfile edited, const std::string &previewText,
                     const std::filesystem::path &clip, OperationDone done);
  void finishEditing(const VoiceProfile &edited, const OperationDone &done);
  void failOperation(std::exception_ptr error, const OperationDone &done);
  void finishDesigning(const std::exception_ptr &error);
  int answerAtEnd(std::function<void(OperationDone)> operation);
  std::function<VoiceSampleAnalysis(const std::filesystem::path &, std::stop_token)>
      analyzeSample_;
  // Requested when the model goes, so that a running analysis ends at once rather than holding
  // the program until it is done.
  std::stop_source stopping_;
  std::function<PreparedReference(const std::filesystem::path &, bool, std::optional<TimeRange>)>
      prepareReference_;
  std::function<std::string(const std::filesystem::path &, const std::vector<std::string> &)>
      transcribe_;
  // Take generation and playback.
  AudioPlayerFactory openAudioPlayer_;
  std::unique_ptr<RepeatingTimer> playbackTimer_;
  std::function<void(const std::filesystem::path &)> revealInFileManager_;
  std::function<bool(const std::filesystem::path &)> openFolder_;
  std::unique_ptr<AudioPlayer> player_;
  // Runs the blocking work of every operation off the main thread (engine calls, classification,
  // conversion, recognition); declared last, so that destroying it waits for running work while
  // the engines and everything else still exist.
  QThreadPool workers_;
};

// Defined here so that every unit of the model can use it.
template <typename Value>
void AppModel::assign(Value &field, Value value, void (AppModel::*changed)()) {
  if (field == value) {
    return;
  }
  field = std::move(value);
  emit(this->*changed)();
  announceDerivedChanges(derivedInputsOf(changed));
}

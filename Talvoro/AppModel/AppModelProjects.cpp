// Projects in the application model: saving a run as a project, reopening, playing and deleting
// one.

#include "Talvoro/AppModel/AppModel.h"

#include "Talvoro/AppModel/ErrorDescription.h"
#include "Talvoro/Foundation/QtText.h"
#include "TalvoroCore/Library/ProjectLibrary.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <utility>

namespace {

// The length at which a title is cut: 54 characters and the "…" make 55 again.
constexpr qsizetype titleLength = 55;

// Covers LF, VT, FF and CR, then NEL and the Unicode line and paragraph separators. Each is a
// single UTF-16 unit, so testing one QChar at a time is enough.
bool isLineBreak(QChar character) {
  const char16_t unit = character.unicode();
  return (unit >= 0x0A && unit <= 0x0D) || unit == 0x85 || unit == 0x2028 || unit == 0x2029;
}

// The first line of the script, cut to 54 characters (as the user sees them) and "…" when it
// has 55 or more.
std::string projectTitle(const std::string &script) {
  QString line = qText(script);
  const auto lineEnd = std::find_if(line.begin(), line.end(), isLineBreak);
  line.truncate(lineEnd - line.begin());
  QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, line);
  qsizetype count = 0;
  qsizetype cut = 0;
  while (boundaries.toNextBoundary() > 0) {
    ++count;
    // The cut is noted at the end of the 54th character, but used only if a 55th follows. A line
    // of exactly 54 is returned whole; a line of 55 loses its last character to the "…". The
    // position lies on a character boundary, so no emoji or accent is split.
    if (count == titleLength - 1) {
      cut = boundaries.position();
    }
  }
  if (count < titleLength) {
    return line.toStdString();
  }
  return line.left(cut).toStdString() + "…";
}
} // namespace

// Puts the finished run at the front of the list and writes the list out. If writing fails, the
// entry is taken out again and the exception goes on to the caller, unlike in saveProjects().
void AppModel::saveCurrentProject(const VoiceProfile &voice, SpeechLanguage language,
                                  const std::string &text,
                                  const std::vector<std::filesystem::path> &outputURLs,
                                  const QStringList &outputNames) {
  // Trimming comes before the title is made, or a script starting with blank lines would get an
  // empty title.
  const std::string script(UnicodeText::trimmed(text));
  SpeechProjectRecord project{UUID::random(), projectTitle(script),
                              script,         voice.id,
                              voice.name,     std::string(language.rawValue()),
                              Date::now(),    {}};
  // There may be fewer names than outputs; a take without one is numbered from its place, so index
  // 2 becomes "Take 3".
  for (std::size_t index = 0; index < outputURLs.size(); ++index) {
    const auto position = static_cast<qsizetype>(index);
    project.takes.push_back({UUID::random(),
                             position < outputNames.size()
                                 ? outputNames[position].toStdString()
                                 : ::tr("Take %d", static_cast<int>(index) + 1),
                             outputURLs[index].string()});
  }
  projects_.insert(projects_.begin(), project);
  emit projectsChanged();
  try {
    ProjectLibrary::save(projects_);
  } catch (...) {
    // Removes the entry by its ID, so this does not depend on its still being first. The second
    // signal tells the views to drop it.
    std::erase_if(projects_,
                  [&](const SpeechProjectRecord &held) { return held.id == project.id; });
    emit projectsChanged();
    throw;
  }
}

// A failed write shows as the failed phase instead of an exception; the list in memory stays as it
// is.
void AppModel::saveProjects() {
  try {
    ProjectLibrary::save(projects_);
  } catch (...) {
    setPhase(Phase::failed(std::current_exception()));
  }
}

// Restores a project as if its run had just finished. Does nothing while a generation holds the
// lock, since the script and outputs would change under it.
void AppModel::useProject(const SpeechProjectRecord &project) {
  if (isGenerationLocked()) {
    return;
  }
  auto voice = std::find_if(voices_.begin(), voices_.end(), [&](const VoiceProfile &candidate) {
    return project.voiceID && candidate.id == *project.voiceID;
  });
  // The name is the fallback when the project holds no voice ID or that voice is gone. If neither
  // matches, the current voice stays selected.
  if (voice == voices_.end()) {
    voice = std::find_if(voices_.begin(), voices_.end(), [&](const VoiceProfile &candidate) {
      return candidate.name == project.voiceName;
    });
  }
  if (voice != voices_.end()) {
    // Passes a copy, so the argument does not refer into voices_ while the voice is being
    // activated.
    activateVoice(VoiceProfile(*voice));
  }
  if (SpeechLanguage::fromRawValue(project.language)) {
    setLanguage(qText(project.language));
  }
  setTargetText(qText(project.text));
  std::vector<std::filesystem::path> files;
  std::vector<OutputName> names;
  for (const auto &take : project.takes) {
    files.emplace_back(take.outputPath);
    // The size is read before the name is added, so the numbers run 1, 2, 3.
    names.push_back({qText(take.name), static_cast<int>(names.size()) + 1});
  }
  assign(outputURLs_, std::move(files), &AppModel::outputURLsChanged);
  assign(outputNames_, std::move(names), &AppModel::outputNamesChanged);
  // Set after the files, so index 0 refers to the new list. For a project without takes,
  // recomputed() finds the index out of range and gives no output.
  assign(selectedOutputIndex_, 0, &AppModel::selectedOutputIndexChanged);
  assign(generationProgress_, 1.0, &AppModel::generationProgressChanged);
  setPhase({Phase::Kind::complete, {}, {}});
}

void AppModel::useProject(const QString &projectID) {
  if (const auto project = projectWithID(projectID)) {
    useProject(*project);
  }
}

void AppModel::deleteProject(const SpeechProjectRecord &project) {
  std::erase_if(projects_, [&](const SpeechProjectRecord &held) { return held.id == project.id; });
  emit projectsChanged();
  saveProjects();
}

void AppModel::deleteProject(const QString &projectID) {
  if (const auto project = projectWithID(projectID)) {
    // projectWithID() returned a copy, so the reference passed on does not point into projects_
    // while the entry is erased.
    deleteProject(*project);
  }
}

void AppModel::playProject(const SpeechProjectRecord &project) {
  std::error_code error;
  // An empty project is ruled out before its output path is asked for. With the error code, a path
  // that cannot be examined counts as missing instead of throwing.
  if (project.takes.empty() || !std::filesystem::exists(project.outputURL(), error)) {
    return;
  }
  play(project.outputURL(), std::nullopt, std::nullopt);
}

void AppModel::playProject(const QString &projectID) {
  if (const auto project = projectWithID(projectID)) {
    playProject(*project);
  }
}

// Text that is not a UUID matches no project, so the callers taking an ID as text do nothing for
// malformed and unknown IDs alike.
std::optional<SpeechProjectRecord> AppModel::projectWithID(const QString &projectID) const {
  const auto id = UUID::fromString(projectID.toStdString());
  const auto found =
      std::find_if(projects_.begin(), projects_.end(),
                   [&](const SpeechProjectRecord &project) { return project.id == id; });
  return found == projects_.end() ? std::nullopt : std::optional(*found);
}

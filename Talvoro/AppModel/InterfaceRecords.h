#pragma once

#include "TalvoroCore/Library/SpeechProjectRecord.h"
#include "TalvoroCore/Library/VoiceProfile.h"
#include "TalvoroCore/Text/PronunciationRule.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <vector>

// The records of the application model as the interface reads them: maps of plain values keyed
// by the records' field names. Ids are UUID texts, dates milliseconds since 1970, absent values
// empty texts.
namespace InterfaceRecords {

QVariantMap voice(const VoiceProfile &voice);
QVariantMap project(const SpeechProjectRecord &project);
QVariantMap rule(const PronunciationRule &rule);

QVariantList voices(const std::vector<VoiceProfile> &voices);
QVariantList projects(const std::vector<SpeechProjectRecord> &projects);
QVariantList rules(const std::vector<PronunciationRule> &rules);

// A location the interface hands over: a "file:" URL or a local path; "" for anything else.
QString localPath(const QString &location);

} // namespace InterfaceRecords

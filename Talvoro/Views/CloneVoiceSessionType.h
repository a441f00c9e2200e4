#pragma once

#include "Talvoro/Intake/VoiceRecorder.h"
#include "Talvoro/Interface/CloneVoiceSession.h"

#include <QtQml/qqmlregistration.h>

// CloneVoiceSession as a QML type of this module, and its recorder's properties.
struct CloneVoiceSessionType {
  Q_GADGET
  QML_FOREIGN(CloneVoiceSession)
  QML_NAMED_ELEMENT(CloneVoiceSession)
};

struct VoiceRecorderType {
  Q_GADGET
  QML_FOREIGN(VoiceRecorder)
  QML_ANONYMOUS
};

/*
 * Forwards to the one shared LaunchChime, so every instance reports the same output.
 */
#include "Talvoro/Views/LaunchChimeSound.h"

#include "Talvoro/Interface/LaunchChime.h"

void LaunchChimeSound::play() {
  LaunchChime::shared().play();
}

bool LaunchChimeSound::isOutputRunning() const {
  return LaunchChime::shared().isOutputRunning();
}

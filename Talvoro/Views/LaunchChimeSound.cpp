#include "Talvoro/Views/LaunchChimeSound.h"

#include "Talvoro/LaunchChime.h"

void LaunchChimeSound::play() {
  LaunchChime::shared().play();
}

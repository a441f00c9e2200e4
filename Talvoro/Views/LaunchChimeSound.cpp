#include "Talvoro/Views/LaunchChimeSound.h"

#include "Talvoro/Interface/LaunchChime.h"

void LaunchChimeSound::play() {
  LaunchChime::shared().play();
}

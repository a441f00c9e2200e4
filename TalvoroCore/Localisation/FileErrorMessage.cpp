/*
 * Turns a few file error codes into advice translated at the moment of the call, and leaves the
 * rest to the caller.
 */
#include "TalvoroCore/Localisation/FileErrorMessage.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

#include <cerrno>

std::optional<std::string> fileErrorMessage(const std::error_code &code) {
  // The cases below are errno values; in another category the same number could mean something
  // else.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return std::nullopt;
  }
  switch (code.value()) {
  case ENOSPC:
  case EDQUOT:
  case EFBIG:
    return tr("There is not enough free space on the disk. Free some space and try again.");
  case EACCES:
  case EPERM:
    return tr("Talvoro has no permission to write there. Check the folder's permissions.");
  case EROFS:
    return tr("This disk is read-only, so Talvoro cannot write there. Choose a place on another "
              "disk, or make this one writable.");
  default:
    return std::nullopt;
  }
}

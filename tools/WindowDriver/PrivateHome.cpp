/*
 * Makes a uniquely named temporary folder, points HOME and the XDG variables into it, and deletes
 * the tree on destruction.
 */
#include "tools/WindowDriver/PrivateHome.h"

#include <QByteArray>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace fs = std::filesystem;

PrivateHome::PrivateHome() {
  std::string pattern = (fs::temp_directory_path() / "TalvoroHome-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and the final name is read
  // back from it.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("PrivateHome: no temporary folder could be made");
  }
  folder_ = pattern;
  fs::create_directory(folder_ / "runtime");
  // The XDG rules want the runtime folder open to its owner alone, whatever the umask.
  fs::permissions(folder_ / "runtime", fs::perms::owner_all);
  const std::pair<const char *, const char *> folders[] = {{"XDG_CONFIG_HOME", "config"},
                                                           {"XDG_DATA_HOME", "data"},
                                                           {"XDG_CACHE_HOME", "cache"},
                                                           {"XDG_STATE_HOME", "state"},
                                                           {"XDG_RUNTIME_DIR", "runtime"}};
  qputenv("HOME", QByteArray::fromStdString(folder_.string()));
  for (const auto &[variable, folder] : folders) {
    qputenv(variable, QByteArray::fromStdString((folder_ / folder).string()));
  }
}

PrivateHome::~PrivateHome() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

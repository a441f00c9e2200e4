#pragma once

#include <filesystem>

// A home folder of the process's own, private to the user (mode 700) in the temporary folder, with
// every folder the program writes to inside it: HOME and the XDG folders point there while it
// lives, and it is removed with everything in it when it goes. Made before the application object,
// so that nothing has read the old locations yet.
class PrivateHome {
public:
  PrivateHome();
  ~PrivateHome();
  PrivateHome(const PrivateHome &) = delete;
  PrivateHome &operator=(const PrivateHome &) = delete;

  const std::filesystem::path &folder() const { return folder_; }

private:
  std::filesystem::path folder_;
};

#pragma once

#include <QLockFile>

#include <filesystem>
#include <functional>
#include <memory>

class QLocalServer;

// One running Talvoro per profile, since every instance would write its own view of the voices,
// the projects and the settings over the others'. The first start holds a lock file in the
// profile's application folder and listens for later starts; a later start asks it to bring its
// window forward and leaves without touching a file of the profile. A lock whose process has
// ended (killed, crashed) is taken over. Main thread only.
class SingleInstance {
public:
  enum class Claim {
    // This process is the profile's instance.
    held,
    // The running instance was asked to show its window and answered that it did.
    forwarded,
    // Another instance holds the profile and gave no answer.
    refused,
  };

  // `folder`: the profile's application folder, where the lock lives.
  explicit SingleInstance(std::filesystem::path folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance &) = delete;
  SingleInstance &operator=(const SingleInstance &) = delete;

  // Takes the profile, or asks the instance that holds it to come forward. While this one holds
  // it, `onActivation` runs whenever a later start asks for the window. A folder where no lock
  // can be written at all (read-only, not a folder) holds nothing, and the start goes on as held:
  // nothing there could tell that another instance runs.
  Claim claim(std::function<void()> onActivation);

  // The local socket the instance of the profile at `folder` answers on.
  static std::filesystem::path socketPath(const std::filesystem::path &folder);

private:
  void listen(std::function<void()> onActivation);
  bool askToShow() const;

  std::filesystem::path folder_;
  QLockFile lock_;
  std::unique_ptr<QLocalServer> server_;
};

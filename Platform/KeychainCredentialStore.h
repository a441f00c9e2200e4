#pragma once

#include "Platform/CredentialStore.h"

#include <QString>

#include <chrono>

// A secret in the system's credential store (the Secret Service, through QtKeychain), as the item
// `key` of `service`. Each call waits for its job on a local event loop, so it needs a
// QCoreApplication and the thread that runs it. A keyring can wait for a password prompt that
// nobody answers: a job that has not finished within `timeout` counts as failed, and is left to
// end (and delete itself) whenever it does.
class KeychainCredentialStore final : public CredentialStore {
public:
  KeychainCredentialStore(QString service, QString key, std::chrono::milliseconds timeout);

  std::optional<std::string> read() override;
  bool write(std::string_view secret) override;
  bool remove() override;

private:
  QString service_;
  QString key_;
  std::chrono::milliseconds timeout_;
};

/*
 * Tests the service that translates by running the apertium program: which language pairs it
 * reports, how the text and the arguments reach the program, and what becomes a TranslationError.
 * The first two tests use the installed program and language data. The others have standIn() write
 * a shell script and pass its path in the configuration, then judge the service by its answer and
 * by the files the script leaves in the temporary folder.
 */
#include "Platform/ApertiumTranslationService.h"
#include "tests/Support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

class ApertiumTranslationServiceTest : public ::testing::Test {
protected:
  void SetUp() override { application_ = std::make_unique<QCoreApplication>(argc_, argv_); }

  // A stand-in for the apertium program with `body` as its shell script, over language data
  // that holds the single pair es-en.
  ApertiumTranslationService::Configuration standIn(const std::string &body,
                                                    int timeoutMilliseconds = 30'000) {
    fs::create_directories(folder_.path() / "data" / "modes");
    // Only the file's name matters to these tests, as it makes es-en a known pair.
    std::ofstream(folder_.path() / "data" / "modes" / "es-en.mode") << "unused\n";
    const fs::path program = folder_.path() / "apertium";
    // The script first changes to the temporary folder, so files it writes by relative name land
    // where fileText() looks. The unnamed stream closes at the end of the statement, before the
    // script can be run.
    std::ofstream(program) << "#!/bin/sh\ncd \"" << folder_.path().string() << "\"\n" << body;
    fs::permissions(program, fs::perms::owner_all);
    return {QString::fromStdString(program.string()),
            QString::fromStdString((folder_.path() / "data").string()), timeoutMilliseconds};
  }

  std::string fileText(const std::string &name) const {
    QFile file(QString::fromStdString((folder_.path() / name).string()));
    // The marker keeps a file that was not written apart from one that is empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "(missing)";
  }

  TemporaryFolder folder_;

private:
  // QCoreApplication refers to argc and argv for its whole life. Members are destroyed in reverse
  // order, so application_ comes after them.
  int argc_ = 1;
  char program_[8] = "test";
  char *argv_[2] = {program_, nullptr};
  std::unique_ptr<QCoreApplication> application_;
};

// The pairs of the installed Debian language data, in both directions where it has both; Apertium
// offers nothing for Japanese, Chinese, Korean, German or Russian, nor English with French.
TEST_F(ApertiumTranslationServiceTest, OnlyInstalledPairsAreAvailable) {
  const ApertiumTranslationService service;
  struct Case {
    const char *source;
    const char *target;
    TranslationAvailability expected;
  };
  // The codes must not act as paths: pasted into a file name, "../modes/es" with "en" would lead
  // through modes/../modes/es-en.mode to a file that can exist.
  const Case cases[] = {
      {"en", "es", TranslationAvailability::installed},
      {"es", "en", TranslationAvailability::installed},
      {"fr", "es", TranslationAvailability::installed},
      {"es", "fr", TranslationAvailability::installed},
      {"pt", "es", TranslationAvailability::installed},
      {"es", "it", TranslationAvailability::installed},
      {"en", "fr", TranslationAvailability::unsupported},
      {"ja", "en", TranslationAvailability::unsupported},
      {"es", "es", TranslationAvailability::unsupported},
      {"zh-Hans", "en", TranslationAvailability::unsupported},
      {"../modes/es", "en", TranslationAvailability::unsupported},
      {"spa", "eng", TranslationAvailability::unsupported}, // identifiers, not Apertium's codes
  };
  for (const Case &entry : cases) {
    EXPECT_EQ(service.status(entry.source, entry.target), entry.expected)
        << entry.source << " to " << entry.target;
  }
}

TEST_F(ApertiumTranslationServiceTest, TranslatesWithTheInstalledPair) {
  const ApertiumTranslationService service;
  EXPECT_EQ(service.translate("Buenos días.\n\nGracias.", "es", "en"),
            "Good morning.\n\nThank you.");
  EXPECT_THROW(service.translate("Bonjour", "en", "fr"), TranslationError);
}

// The text reaches the program on standard input only; its arguments are fixed.
TEST_F(ApertiumTranslationServiceTest, TheTextGoesOnStandardInputNeverOnTheCommandLine) {
  // Writes one argument per line to `arguments` and the whole input to `received`; "$@" in quotes
  // keeps an argument with spaces on one line.
  const ApertiumTranslationService service(
      standIn("printf '%s\\n' \"$@\" > arguments\ncat > received\nprintf 'translated'\n"));
  // Holds a closing quote, both forms of command substitution, a non-ASCII letter and a final
  // newline, all of which must arrive unchanged.
  const QString text =
      QStringLiteral("\"; touch quoted; $(touch substituted) `touch ticked` 'é'\n");
  EXPECT_EQ(service.translate(text, "es", "en"), "translated");
  EXPECT_EQ(fileText("received"), text.toStdString());
  EXPECT_EQ(fileText("arguments"), "-u\n-d\n" + (folder_.path() / "data").string() + "\nes-en\n");
  // Had a shell evaluated the text in this folder, its touch commands would have left these files.
  for (const char *name : {"quoted", "substituted", "ticked"}) {
    EXPECT_FALSE(fs::exists(folder_.path() / name)) << name;
  }
}

TEST_F(ApertiumTranslationServiceTest, AFailureOrATimeOutIsATranslationError) {
  // The input is read to the end first, so the exit status is the failure under test and not a
  // broken pipe.
  const ApertiumTranslationService failing(standIn("cat > /dev/null\nexit 3\n"));
  EXPECT_THROW(failing.translate("Hola", "es", "en"), TranslationError);
  // With exec the sleep takes the place of the shell, so stopping the program's process ends the
  // sleep too. The limit of 200 ms is far below its 10 s.
  const ApertiumTranslationService slow(standIn("exec sleep 10\n", 200));
  EXPECT_THROW(slow.translate("Hola", "es", "en"), TranslationError);

  auto configuration = standIn("");
  // The language data still holds es-en, so the missing program alone makes the pair unsupported.
  configuration.program = QString::fromStdString((folder_.path() / "none").string());
  const ApertiumTranslationService missing(configuration);
  EXPECT_EQ(missing.status("es", "en"), TranslationAvailability::unsupported);
  EXPECT_THROW(missing.translate("Hola", "es", "en"), TranslationError);
}

} // namespace

/*
 * Checks where the local API token comes from and how it is kept. The first tests run loadOrCreate
 * against defaults in memory and a fake store, covering the choice between a stored token, a
 * legacy one from the settings and a new one. The fixture then builds models on the application's
 * own services in a test home folder, where each new model acts as another launch and the token
 * and settings files carry the state between them. The last tests cover the settings file itself,
 * including one that cannot be read to its end.
 */
#include "Talvoro/AppModel/LocalAPICredential.h"

#include "Platform/SecretFile.h"
#include "Talvoro/AppModel/QSettingsDefaults.h"
#include "tests/Talvoro/AppModel/AppModelTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QStringList>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

std::string repeated(char character, std::size_t count) {
  return std::string(count, character);
}

// The tokens made with repeated('k', ...) and repeated('l', ...) can never pass this, as neither
// letter is a hex digit. A kept token is therefore not mistaken for a new one.
bool isNewToken(const std::string &token) {
  return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(LocalAPICredential, MadeTokensAreSixtyFourLowerCaseHexCharactersAndDiffer) {
  std::set<std::string> tokens;
  for (int index = 0; index < 20; ++index) {
    const std::string token = LocalAPICredential::makeToken();
    EXPECT_TRUE(isNewToken(token)) << token;
    tokens.insert(token);
  }
  // A set drops duplicates, so a size of 20 means that no two of the 20 tokens were equal.
  EXPECT_EQ(tokens.size(), 20u);
}

TEST(LocalAPICredential, TheTokenIsSettledFromTheStoreTheLegacyKeyOrAfresh) {
  struct Case {
    const char *name;
    std::optional<std::string> stored;
    std::optional<std::string> legacy;
    bool refusesWrites;
    // The expected token; none for a new one.
    std::optional<std::string> expected;
  };
  // A stored token wins over a legacy one. Length decides whether a token is usable: 31 characters
  // are refused in either place, while a legacy token of 32 is taken over. With 5 stored and 31
  // legacy characters neither will do, and a new token is made.
  const std::vector<Case> cases = {
      {"kept", repeated('k', 40), repeated('l', 40), false, repeated('k', 40)},
      {"stored too short", repeated('k', 31), std::nullopt, false, std::nullopt},
      {"taken over", std::nullopt, repeated('l', 32), false, repeated('l', 32)},
      {"legacy too short", std::nullopt, repeated('l', 31), false, std::nullopt},
      {"short both", repeated('k', 5), repeated('l', 31), false, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, false, std::nullopt},
      {"store refuses", std::nullopt, std::nullopt, true, std::nullopt},
      {"store refuses the legacy token", std::nullopt, repeated('l', 33), true, repeated('l', 33)},
  };
  for (const auto &row : cases) {
    InMemoryDefaults defaults;
    if (row.legacy) {
      defaults.setString("localAPIToken", *row.legacy);
    }
    // The test keeps its own hold on the state, so that it can see what the store was left with
    // after loadOrCreate.
    auto state = std::make_shared<FakeCredentialStore::State>();
    state->secret = row.stored;
    state->refusesWrites = row.refusesWrites;
    FakeCredentialStore store(state);

    const std::string token = LocalAPICredential::loadOrCreate(defaults, store);
    if (row.expected) {
      EXPECT_EQ(token, *row.expected) << row.name;
    } else {
      EXPECT_TRUE(isNewToken(token)) << row.name;
    }
    // A store that accepts writes ends up with the returned token, even where it held one that was
    // too short. A store that refuses stays as it was, yet the caller still gets a token to use.
    EXPECT_EQ(state->secret, row.refusesWrites ? row.stored : std::optional(token)) << row.name;
    // The legacy key is gone from the settings in every row, also when the store refused to take
    // the token over.
    EXPECT_FALSE(defaults.string("localAPIToken")) << row.name;
  }
}

// The application's own services, as on a machine without a keyring: no session bus.
class SystemCredentialTest : public AppModelTest {
protected:
  // D-Bus can also look for a session bus through the X display, so clearing the bus address alone
  // would not be enough.
  void SetUp() override {
    AppModelTest::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
  }

  std::filesystem::path configFolder() const { return home() / "config" / "Talvoro"; }
  std::filesystem::path tokenFile() const { return configFolder() / "local-api-token"; }

  // lstat looks at the path itself and does not follow a link, and the mask drops the file type
  // bits. If the call fails, the expectation names the path and the zeroed status gives 0.
  static unsigned mode(const std::filesystem::path &path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
  }

  std::unique_ptr<AppModel> makeSystemModel() {
    return std::make_unique<AppModel>(
        AppModel::systemServices(std::make_shared<QSettingsDefaults>()));
  }
};

TEST_F(SystemCredentialTest, WithoutAKeyringTheTokenLivesInAPrivateFileNeverInTheSettings) {
  const std::string legacy = repeated('a', 48);
  writeText(configFolder() / "Talvoro.conf", "[General]\nlocalAPIToken=" + legacy + "\n");
  // The folder starts out open to others, so that the 0700 expected below shows that it was
  // tightened.
  std::filesystem::permissions(configFolder(), std::filesystem::perms(0755));

  const auto model = makeSystemModel();
  EXPECT_EQ(model->localAPIToken().toStdString(), legacy);
  EXPECT_EQ(readText(tokenFile()), legacy);
  EXPECT_EQ(mode(tokenFile()), 0600u);
  EXPECT_EQ(mode(configFolder()), 0700u);
  // The file is read as plain text, since a look through the settings class would not show a token
  // left elsewhere in it. The flag that must be present shows that the settings were written, not
  // just emptied.
  const std::string settings = readText(configFolder() / "Talvoro.conf");
  EXPECT_EQ(settings.find(legacy), std::string::npos) << settings;
  EXPECT_NE(settings.find("didAdoptAutomaticSpeechLanguage=true"), std::string::npos) << settings;

  // The next launch finds the same token.
  EXPECT_EQ(makeSystemModel()->localAPIToken().toStdString(), legacy);
}

TEST_F(SystemCredentialTest, AFreshTokenIsKeptAcrossLaunches) {
  const std::string token = makeSystemModel()->localAPIToken().toStdString();
  EXPECT_TRUE(isNewToken(token));
  EXPECT_EQ(readText(tokenFile()), token);
  EXPECT_EQ(makeSystemModel()->localAPIToken().toStdString(), token);
  EXPECT_EQ(readText(configFolder() / "Talvoro.conf").find(token), std::string::npos);
}

TEST_F(SystemCredentialTest, ASecretFileThatIsNotAPlainFileOfTheUsersIsNotRead) {
  const auto elsewhere = home() / "elsewhere";
  // The target holds 64 hex characters, a well-formed token, so the refusal to read comes from the
  // link and not from the contents.
  writeText(elsewhere, repeated('e', 64));
  std::filesystem::create_directories(configFolder());
  std::filesystem::create_symlink(elsewhere, tokenFile());
  SecretFile file(tokenFile());
  EXPECT_FALSE(file.read());

  // Writing replaces the link itself; its target stays as it was.
  EXPECT_TRUE(file.write("secret"));
  EXPECT_FALSE(std::filesystem::is_symlink(tokenFile()));
  EXPECT_EQ(file.read(), "secret");
  EXPECT_EQ(readText(elsewhere), repeated('e', 64));
  EXPECT_TRUE(file.remove());
  EXPECT_FALSE(file.read());
  EXPECT_TRUE(file.remove()) << "nothing left to remove";
}

TEST_F(SystemCredentialTest, AHandWrittenTokenFileIsReadWithoutItsLineBreakAndMadePrivate) {
  const std::string token = repeated('c', 64);
  // The rows cover both kinds of line break and none, and modes that let the group or others read.
  // Each file must end at 0600 with the token unchanged. A failure prints the mode in decimal, so
  // 0644 appears as 420.
  const struct {
    std::string contents;
    unsigned mode;
  } cases[] = {
      {token + "\n", 0600},
      {token + "\r\n", 0644},
      {token, 0604},
      {token + "\n", 0640},
  };
  for (const auto &c : cases) {
    writeText(tokenFile(), c.contents);
    std::filesystem::permissions(tokenFile(), std::filesystem::perms(c.mode));
    // The folder gets the same private mode each time, which leaves the file's contents and mode
    // as the only differences between rows.
    std::filesystem::permissions(configFolder(), std::filesystem::perms(0700));
    EXPECT_EQ(makeSystemModel()->localAPIToken().toStdString(), token) << c.mode;
    EXPECT_EQ(mode(tokenFile()), 0600u) << c.mode;
  }
}

TEST_F(SystemCredentialTest, ASecretFileIsNotWrittenThroughALinkedFolder) {
  const auto real = home() / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(configFolder().parent_path());
  std::filesystem::create_directory_symlink(real, configFolder());
  SecretFile file(tokenFile());
  EXPECT_FALSE(file.write("secret"));
  // Empty means that the refused write left nothing behind in the link's target, not even a
  // temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(real));
}

// The settings file holds plain text, so each value has to be converted to its kind: "false" to a
// bool, "0.25" to a number. The language is also brought to lower case, from French to french.
TEST_F(SystemCredentialTest, SettingsWrittenByHandReadAsTheirKinds) {
  writeText(configFolder() / "Talvoro.conf",
            "[General]\ndidAdoptAutomaticSpeechLanguage=true\nlanguage=French\nautoPlay=false\n"
            "deliveryAmount=0.25\ntakeCount=2\nshareAnonymousDiagnostics=true\n");
  const auto model = makeSystemModel();
  EXPECT_EQ(model->language(), "french");
  EXPECT_FALSE(model->autoPlay());
  EXPECT_EQ(model->deliveryAmount(), 0.25);
  EXPECT_EQ(model->takeCount(), 2);
  EXPECT_TRUE(model->shareAnonymousDiagnostics());

  model->setAutoPlay(true);
  model->setDeliveryAmount(0.1);
  model->persistSettings();
  QSettingsDefaults reread;
  EXPECT_EQ(reread.string("autoPlay"), "true");
  // The amount is kept in its short form, not with the digits that the nearest binary value of 0.1
  // would add.
  EXPECT_EQ(reread.string("deliveryAmount"), "0.1");
  EXPECT_EQ(reread.string("language"), "french");
}

// The log lines written while it lives.
class LogCapture {
public:
  // Qt takes a plain function pointer as its handler, so the lambda can capture nothing and the
  // lines have to be static. They are cleared here because they outlive each capture; a second
  // capture inside a first would empty its list.
  LogCapture() {
    lines().clear();
    previous_ = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { lines() << text; });
  }
  // Without this the handler would go on collecting messages after the test is over.
  ~LogCapture() { qInstallMessageHandler(previous_); }
  static QStringList &lines() {
    static QStringList captured;
    return captured;
  }

private:
  QtMessageHandler previous_ = nullptr;
};

// Copied at once, so that the window can tell where at start.
TEST_F(SystemCredentialTest, ASettingsFileReadOnlyInPartIsCopiedAsideBeforeItIsRewritten) {
  const std::filesystem::path file = configFolder() / "Talvoro.conf";
  // Qt stops reading at the quote that ends the key: takeCount is lost from what it read.
  const std::string damaged = "[General]\nautoPlay=false\nbroken\"=1\ntakeCount=3\n";
  writeText(file, damaged);
  // The capture has to begin before the defaults are constructed, as the message is expected from
  // their construction.
  const LogCapture log;
  QSettingsDefaults defaults;
  EXPECT_EQ(defaults.string("autoPlay"), "false");
  const auto names = namesIn(configFolder());
  // names[1] is read next, so a missing copy must end the test here.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].rfind("Talvoro.conf.damaged-", 0), 0u) << names[1];
  EXPECT_EQ(defaults.damagedCopy(), configFolder() / names[1]);

  // Two changes follow, and the folder must still list the same names: one damaged file gives one
  // copy, however often the settings are written.
  defaults.setString("language", "french");
  defaults.remove("autoPlay");
  EXPECT_EQ(namesIn(configFolder()), names);
  // The copy has the original bytes, including the takeCount=3 that reading lost and a rewrite
  // would drop.
  EXPECT_EQ(readText(configFolder() / names[1]), damaged);
  EXPECT_EQ(log.lines(), QStringList{"The settings file " + QString::fromStdString(file.string()) +
                                     " could not be read to its end; a copy was kept as " +
                                     QString::fromStdString((configFolder() / names[1]).string())});

  // The rewritten file reads whole: no more copies.
  QSettingsDefaults reread;
  reread.setString("autoPlay", "true");
  EXPECT_EQ(namesIn(configFolder()).size(), 2u);
  EXPECT_EQ(reread.string("language"), "french");
}

} // namespace

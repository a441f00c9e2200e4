/*
 * Ties each page to its fixed strings and finds a page from text. rawValue holds the only table of
 * names: fromRawValue searches it by comparing every page, and launchPage passes a command-line
 * argument on to fromRawValue.
 */
#include "Talvoro/Interface/AppPage.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

std::optional<AppPage> AppPage::fromRawValue(std::string_view rawValue) {
  for (const Case page : allCases) {
    if (AppPage(page).rawValue() == rawValue) {
      return page;
    }
  }
  return std::nullopt;
}

std::optional<AppPage> AppPage::launchPage(const QStringList &arguments) {
  const auto flag = arguments.indexOf(QStringLiteral("--qa-page"));
  // With "app", "--qa-page", "voices" the flag is at 1 and the name at 2; without the name, 2
  // reaches the list's size and nothing is read.
  if (flag < 0 || flag + 1 >= arguments.size()) {
    return std::nullopt;
  }
  return fromRawValue(arguments[flag + 1].toStdString());
}

std::string_view AppPage::rawValue() const {
  switch (value_) {
  case studio:
    return "studio";
  case projects:
    return "projects";
  case voices:
    return "voices";
  case settings:
    return "settings";
  }
  // Reached only if value_ holds none of the four cases.
  return "studio";
}

std::string_view AppPage::title() const {
  switch (value_) {
  case studio:
    return trKey("Studio");
  case projects:
    return trKey("Projects");
  case voices:
    return trKey("Voices");
  case settings:
    return trKey("Settings");
  }
  return trKey("Studio");
}

std::string_view AppPage::symbol() const {
  switch (value_) {
  case studio:
    return "waveform";
  case projects:
    return "square.stack.3d.up";
  case voices:
    return "person.wave.2";
  case settings:
    return "slider.horizontal.3";
  }
  return "waveform";
}

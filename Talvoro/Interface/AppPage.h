#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string_view>

// The window's destinations, in the sidebar's order.
class AppPage {
public:
  enum Case { studio, projects, voices, settings };
  static constexpr std::array<Case, 4> allCases = {studio, projects, voices, settings};

  constexpr AppPage(Case value)
      : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The page whose raw value is exactly `rawValue`: no trimming, no case folding.
  static std::optional<AppPage> fromRawValue(std::string_view rawValue);

  // The page named after the first "--qa-page" among `arguments`; none when that argument is
  // the last one or names no page. Later occurrences are never looked at.
  static std::optional<AppPage> launchPage(const QStringList &arguments);

  std::string_view rawValue() const;
  // The English title; the interface passes it through the string tables.
  std::string_view title() const;
  // The name of the page's symbol.
  std::string_view symbol() const;

private:
  Case value_;
};

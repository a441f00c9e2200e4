/*
 * Fixes the set of application pages, their order and the exact strings that name them. A raw
 * value must lead back to its page, and the launch arguments use the same names to choose the page
 * shown first. Both lookups give no page, rather than a default one, when the text does not match.
 */
#include "Talvoro/Interface/AppPage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(AppPageTest, PagesInSidebarOrderWithTheirNamesAndSymbols) {
  struct Row {
    std::string rawValue, title, symbol;
  };
  const Row expected[] = {{"studio", "Studio", "waveform"},
                          {"projects", "Projects", "square.stack.3d.up"},
                          {"voices", "Voices", "person.wave.2"},
                          {"settings", "Settings", "slider.horizontal.3"}};
  // Stops here if the counts differ, since the loop indexes both lists by the same position.
  ASSERT_EQ(AppPage::allCases.size(), std::size(expected));
  for (std::size_t index = 0; index < std::size(expected); ++index) {
    const AppPage page = AppPage::allCases[index];
    EXPECT_EQ(page.rawValue(), expected[index].rawValue);
    EXPECT_EQ(page.title(), expected[index].title);
    EXPECT_EQ(page.symbol(), expected[index].symbol);
    EXPECT_EQ(AppPage::fromRawValue(expected[index].rawValue), page);
  }
}

TEST(AppPageTest, OnlyTheExactRawValuesNameAPage) {
  // Case, surrounding spaces and a trailing newline all count, so nothing is trimmed or folded
  // before matching.
  for (const char *text : {"Voices", " voices", "voices ", "VOICES", "", "studio\n"}) {
    EXPECT_EQ(AppPage::fromRawValue(text), std::nullopt) << text;
  }
}

TEST(AppPageTest, TheFirstQAPageArgumentChoosesTheInitialPage) {
  struct Case {
    QStringList arguments;
    std::optional<AppPage> page;
  };
  // The name must be the argument right after the flag. A flag at the end, the
  // "--qa-page=settings" form and an empty list therefore give no page.
  const Case cases[] = {
      {{"Talvoro", "--qa-page", "voices"}, AppPage::voices},
      {{"Talvoro", "--qa-page", "Voices"}, std::nullopt},
      {{"Talvoro", "--qa-page", "projects", "--qa-page", "voices"}, AppPage::projects},
      // An unknown name after the first occurrence stops the walk too.
      {{"Talvoro", "--qa-page", "nowhere", "--qa-page", "voices"}, std::nullopt},
      {{"Talvoro", "--qa-page"}, std::nullopt},
      {{"Talvoro", "settings", "--qa-page=settings"}, std::nullopt},
      {{"Talvoro", "-platform", "offscreen", "--qa-page", "settings"}, AppPage::settings},
      {{}, std::nullopt},
  };
  for (const Case &testCase : cases) {
    EXPECT_EQ(AppPage::launchPage(testCase.arguments), testCase.page)
        << testCase.arguments.join(' ').toStdString();
  }
}

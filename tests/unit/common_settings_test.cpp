/*
 * Checks how readSettings() turns environment variables into numbers. Each test walks a table: it
 * puts one value into the environment, calls readSettings() afresh and compares the resulting
 * field with the row's expectation. Two kinds of setting are covered: user settings, which carry a
 * value and a warning text, and optional test limits, which stay empty when the variable is
 * unusable. The last checks pass such a limit to lowered() together with a module's own limit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/settings.h"
#include "test_support.h"

namespace vlkr {
namespace {

// A wrong value keeps the default and says so in one line; an accepted or
// absent one says nothing.
TEST(Settings, DownloadsFromTheEnvironment) {
  // Begins with the quote that closes the value, so a row supplies only the name and the value:
  // "0" gives VELKARIS_DOWNLOADS="0" is not a whole number from 1 to 16; using 4.
  const std::string range = "\" is not a whole number from 1 to 16; using 4.\n";
  struct Case {
    const char* value;  // null: unset
    // The row of twenty nines is beyond int64_t, so it must end as the default 4, not as a wrapped
    // or clamped number.
    int64_t want;
    std::string warning;
  } cases[] = {
      {nullptr, 4, ""},
      {"", 4, ""},
      {"1", 1, ""},
      {"16", 16, ""},
      {"7", 7, ""},
      {"0", 4, "Warning: VELKARIS_DOWNLOADS=\"0" + range},
      {"17", 4, "Warning: VELKARIS_DOWNLOADS=\"17" + range},
      {"-2", 4, "Warning: VELKARIS_DOWNLOADS=\"-2" + range},
      {"abc", 4, "Warning: VELKARIS_DOWNLOADS=\"abc" + range},
      {"4x", 4, "Warning: VELKARIS_DOWNLOADS=\"4x" + range},
      {" 3", 4, "Warning: VELKARIS_DOWNLOADS=\" 3" + range},
      {"99999999999999999999", 4, "Warning: VELKARIS_DOWNLOADS=\"99999999999999999999" + range},
      // the value is outside text: it cannot drive the terminal
      {"\x1b]0;x\x07", 4, "Warning: VELKARIS_DOWNLOADS=\"\\x1b]0;x\\x07" + range},
  };
  vlkr_test::ScopedEnv downloads("VELKARIS_DOWNLOADS", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // Null has to become nullopt here, since a std::string cannot be built from a null pointer.
    // The "" row stays a variable that is set but empty.
    downloads.set(c.value ? std::optional<std::string>(c.value) : std::nullopt);
    const Settings s = readSettings();
    EXPECT_EQ(s.downloads.value, c.want);
    EXPECT_EQ(s.downloads.warning, c.warning);
  }
}

// Each setting is read under its own name with its own range.
TEST(Settings, EachSettingHasItsNameAndRange) {
  const std::string pages = "\" is not a whole number from 1 to 8; using 4.\n";
  const std::string retries = "\" is not a whole number from 0 to 10; using 4.\n";
  struct Case {
    const char* name;
    // A pointer to member lets each row choose the field that its variable should fill.
    IntSetting Settings::*setting;
    const char* value;
    int64_t want;
    std::string warning;
  } cases[] = {
      {"VELKARIS_SATELLITE_REQUESTS", &Settings::satelliteRequests, "1", 1, ""},
      {"VELKARIS_SATELLITE_REQUESTS", &Settings::satelliteRequests, "8", 8, ""},
      {"VELKARIS_SATELLITE_REQUESTS", &Settings::satelliteRequests, "9", 4,
       "Warning: VELKARIS_SATELLITE_REQUESTS=\"9" + pages},
      {"VELKARIS_SATELLITE_REQUESTS", &Settings::satelliteRequests, "0", 4,
       "Warning: VELKARIS_SATELLITE_REQUESTS=\"0" + pages},
      {"VELKARIS_RETRIES", &Settings::retries, nullptr, 4, ""},
      {"VELKARIS_RETRIES", &Settings::retries, "0", 0, ""},
      {"VELKARIS_RETRIES", &Settings::retries, "10", 10, ""},
      {"VELKARIS_RETRIES", &Settings::retries, "11", 4, "Warning: VELKARIS_RETRIES=\"11" + retries},
      {"VELKARIS_RETRIES", &Settings::retries, "-1", 4, "Warning: VELKARIS_RETRIES=\"-1" + retries},
      {"VELKARIS_RETRIES", &Settings::retries, "two", 4,
       "Warning: VELKARIS_RETRIES=\"two" + retries},
  };
  // 16 differs from the default 4 and lies outside both other ranges, so a setting read under the
  // wrong name would show.
  const vlkr_test::ScopedEnv downloads("VELKARIS_DOWNLOADS", "16");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "unset"));
    const vlkr_test::ScopedEnv env(c.name,
                                   c.value ? std::optional<std::string>(c.value) : std::nullopt);
    const Settings s = readSettings();
    EXPECT_EQ((s.*c.setting).value, c.want);
    EXPECT_EQ((s.*c.setting).warning, c.warning);
    EXPECT_EQ(s.downloads.value, 16);
  }
}

// The tests' own limits: read under their names, silently; only a positive
// whole number counts, and it can only lower a module's limit.
TEST(Settings, TestLimitsFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::optional<int64_t> want;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt}, {"0", std::nullopt}, {"-3", std::nullopt},
      {"2x", std::nullopt},    {"2", 2},           {"86400", 86400},
  };
  // Same order as the member pointers in field below: index i must mean the same limit in both.
  const char* names[] = {"VLKR_TEST_STALL_SECONDS",
                         "VLKR_TEST_CONNECT_SECONDS",
                         "VLKR_TEST_MAX_PAGES",
                         "VLKR_TEST_MAX_LISTING_BYTES",
                         "VLKR_TEST_MAX_LISTING_REPOSITORIES",
                         "VLKR_TEST_RETRY_WAIT_SECONDS",
                         "VLKR_TEST_RETRY_BUDGET_SECONDS"};
  const auto field = [](const TestLimits& t, int i) {
    const std::optional<int64_t> TestLimits::*fields[] = {&TestLimits::stallSeconds,
                                                          &TestLimits::connectSeconds,
                                                          &TestLimits::maxPages,
                                                          &TestLimits::maxListingBytes,
                                                          &TestLimits::maxListingRepositories,
                                                          &TestLimits::retryWaitSeconds,
                                                          &TestLimits::retryBudgetSeconds};
    // The subscript binds before .*, so the member pointer is picked first and then applied to t.
    return t.*fields[i];
  };
  for (int i = 0; i < 7; ++i) {
    // Scoped to one pass: a value left over from the previous name, 86400 in its last row, would
    // fail the check that the other limits are empty.
    vlkr_test::ScopedEnv env(names[i], std::nullopt);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(names[i]) + "=" + (c.value ? c.value : "unset"));
      env.set(c.value ? std::optional<std::string>(c.value) : std::nullopt);
      const Settings s = readSettings();
      EXPECT_EQ(field(s.test, i), c.want);
      for (int j = 0; j < 7; ++j) {
        if (j != i) {
          EXPECT_EQ(field(s.test, j), std::nullopt) << names[j];
        }
      }
      EXPECT_EQ(s.downloads.warning, "");
    }
  }
  // With no test limit the module's 60 stands, 2 replaces it, and 61 is ignored because it would
  // raise it.
  EXPECT_EQ(lowered(60, std::nullopt), 60);
  EXPECT_EQ(lowered(60, 2), 2);
  EXPECT_EQ(lowered(60, 61), 60);
}

}  // namespace
}  // namespace vlkr

// The administrator's settings read from the environment, once, at the start
// of a run, and handed down to the job that uses them. A value that is set
// but not accepted keeps the default and carries one warning line, which its
// job prints at its start: a wrong setting must never pass in silence.
//
// VELKARIS_CREDENTIALS_KEY is no setting of this record: it is a secret, so
// config/credentials_key reads it only at the moment a credentials file is
// sealed or opened, and it is never copied into a record that lives for the
// whole run and is handed to every job (the commands the jobs start lose it
// from their environment, see sync/run_command).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vlkr {

// A whole-number setting: its value in use and, when the environment held a
// value that was not accepted, the line that says so.
struct IntSetting {
  int64_t value = 0;
  std::string warning;  // "" when unset, empty or accepted
};

// Limits that only the tests lower, through VLKR_TEST_* variables, so that a
// time-out or a cap is reached in seconds and kilobytes. Unset (or not a
// positive whole number): each module keeps its own limit; a value above
// that limit keeps it too.
struct TestLimits {
  std::optional<int64_t> stallSeconds;            // VLKR_TEST_STALL_SECONDS
  std::optional<int64_t> connectSeconds;          // VLKR_TEST_CONNECT_SECONDS
  std::optional<int64_t> maxPages;                // VLKR_TEST_MAX_PAGES
  std::optional<int64_t> maxListingBytes;         // VLKR_TEST_MAX_LISTING_BYTES
  std::optional<int64_t> maxListingRepositories;  // VLKR_TEST_MAX_LISTING_REPOSITORIES
  std::optional<int64_t> retryWaitSeconds;        // VLKR_TEST_RETRY_WAIT_SECONDS: each wait
  std::optional<int64_t> retryBudgetSeconds;      // VLKR_TEST_RETRY_BUDGET_SECONDS: all waits
};

struct Settings {
  IntSetting downloads;          // VELKARIS_DOWNLOADS: job 2's transfers at once
  IntSetting satelliteRequests;  // VELKARIS_SATELLITE_REQUESTS: job 1's pages at once
  IntSetting retries;            // VELKARIS_RETRIES: more attempts for a file or a page
  TestLimits test;
};

// limit, or the lower one that a test asked for.
int64_t lowered(int64_t limit, const std::optional<int64_t>& test);

// The variable name as a whole number from min to max; fallback, with a
// warning line naming the value, the range and fallback, when it is anything else.
IntSetting readIntSetting(const char* name, int64_t min, int64_t max, int64_t fallback);
Settings readSettings();

}  // namespace vlkr

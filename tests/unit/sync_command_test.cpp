#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/out.h"
#include "sync/run_command.h"
#include "test_support.h"

using namespace vlkr;

TEST(RunCommandTest, OutcomeTexts) {
  const vlkr_test::ScopedEnv key("VELKARIS_CREDENTIALS_KEY", std::string(64, 'a'));
  const vlkr_test::ScopedEnv other("VLKR_OTHER", "kept");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;  // "" for success
  } cases[] = {
      {"true", {}, ""},
      {"false", {}, "exit status 1"},
      {"sh", {"-c", "exit 3"}, "exit status 3"},
      {"sh", {"-c", "exit 255"}, "exit status 255"},
      {"sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"sh", {"-c", "kill -KILL $$"}, "signal: killed"},
      {"vlkr-no-such-program",
       {},
       "exec: \"vlkr-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/dnf", {}, "exec: \"/nonexistent/dnf\": no such file or directory"},
      {"/etc/passwd", {}, "exec: \"/etc/passwd\": permission denied"},
      // Arguments arrive as separate words, patterns unexpanded.
      {"sh",
       {"-c",
        R"(test $# = 3 && test "$1" = "*" && test "$2" = "--enablerepo=*-vlkr-cache" && test "$3" = "a b")",
        "sh", "*", "--enablerepo=*-vlkr-cache", "a b"},
       ""},
      // The credentials key (set above) never reaches the program.
      {"sh",
       {"-c", R"sh(test -z "${VELKARIS_CREDENTIALS_KEY+set}" && test "$VLKR_OTHER" = kept)sh"},
       ""},
      // Standard input is the null device, never ours.
      {"sh", {"-c", R"sh(test "$(readlink /proc/self/fd/0)" = /dev/null)sh"}, ""},
      // A NUL byte would end the word early: "exit 0" would run instead.
      {"sh",
       {"-c", std::string("exit 0\0; exit 7", 15)},
       "argument exit 0\\x00; exit 7: contains a NUL byte"},
      {std::string("tr\0ue", 5), {}, "argument tr\\x00ue: contains a NUL byte"},
  };
  for (const auto& c : cases) {
    Error err = runCommand(c.program, c.args);
    EXPECT_EQ(err.text(), c.want) << c.program << " " << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(RunCommandTest, OurBufferedOutputComesBeforeTheProgramsOutput) {
  ::testing::internal::CaptureStdout();
  out("announce\n");
  Error err = runCommand("sh", {"-c", "echo from-child; echo to-stderr >&2"});
  out("after\n");
  flushOut();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "announce\nfrom-child\nafter\n");
  EXPECT_OK(err);
}

// The program ignores SIGPIPE and SIGXFSZ for its own writes; an ignored
// signal would stay ignored across exec, so the programs it runs must get
// the defaults back (a shell cannot undo an ignore it inherits).
TEST(RunCommandTest, ProgramsGetTheDefaultSignalDispositions) {
  const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  const auto oldSize = ::signal(SIGXFSZ, SIG_IGN);
  EXPECT_EQ(runCommand("sh", {"-c", "kill -PIPE $$; exit 0"}).text(), "signal: broken pipe");
  EXPECT_EQ(runCommand("sh", {"-c", "kill -XFSZ $$; exit 0"}).text(),
            "signal: file size limit exceeded");
  ::signal(SIGPIPE, oldPipe);
  ::signal(SIGXFSZ, oldSize);
}

// A captured run keeps the two outputs apart, bounds what it keeps while
// still reading the rest (the program is never blocked on a full pipe), and
// speaks C to the program so that its words can be parsed.
TEST(RunCommandTest, CapturedOutputsAreKeptApartAndBounded) {
  const vlkr_test::ScopedEnv lang("LC_ALL", "de_DE.UTF-8");
  const vlkr_test::ScopedEnv key("VELKARIS_CREDENTIALS_KEY", std::string(64, 'a'));
  CommandOutput r = captureCommand(
      "sh", {"-c", "echo out; echo err >&2; echo \"$LC_ALL${VELKARIS_CREDENTIALS_KEY}\"; exit 4"});
  EXPECT_EQ(r.status.text(), "exit status 4");
  EXPECT_EQ(r.out, "out\nC\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.cut);

  // 1 MiB on each output, far past the pipes' buffers; 1000 bytes kept of each.
  r = captureCommand("sh", {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"},
                     1000);
  EXPECT_OK(r.status);
  EXPECT_EQ(r.out, std::string(1000, '\0'));
  EXPECT_EQ(r.err.size(), 1000u);
  EXPECT_TRUE(r.cut);

  r = captureCommand("vlkr-no-such-program", {});
  EXPECT_EQ(r.status.text(), "exec: \"vlkr-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(r.out, "");
}

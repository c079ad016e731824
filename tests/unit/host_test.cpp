/*
 * Tests of parseRedhatRepo() that judge two results together: the map of keys it returns and the
 * text it prints on the way. The fixture writes a sample to one path in a scratch folder, runs the
 * reader on it with the output captured, and builds the expected heading from that same path. The
 * cases go from the rules for a line and its greatest length to paths that cannot be opened or
 * read. The last test puts a FIFO in the file's place, so that a reader which goes on after the
 * fifth key shows itself by blocking.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>

#include "common/fd.h"
#include "common/files.h"
#include "host/redhat_repo.h"
#include "test_support.h"

using namespace vlkr;
using namespace std::string_literals;

namespace {

using KeyMap = std::map<std::string, std::string>;

class RedhatRepoTest : public ::testing::Test {
 protected:
  // Members are built in the order they stand here: path_ is made from dir_ and dir_ from
  // scratch_, so the three must not be reordered.
  vlkr_test::ScratchDir scratch_{"vlkr-host"};
  const std::string dir_ = scratch_.path();
  const std::string path_ = dir_ + "/redhat.repo";

  // Runs the reader on path, returning its map and what it printed.
  KeyMap parse(const std::string& path, std::string* printed) {
    KeyMap keys;
    *printed = vlkr_test::captured([&] { keys = parseRedhatRepo(path); });
    return keys;
  }
  KeyMap parseContent(const std::string& content, std::string* printed) {
    EXPECT_OK(writeWholeFile(path_, content, 0644));
    return parse(path_, printed);
  }
  std::string header() const { return "\nReading SSL keys from " + path_ + "...\n"; }
};

const char* const kNone = "  No SSL keys found in redhat.repo.\n";

}  // namespace

TEST_F(RedhatRepoTest, LineRules) {
  struct Case {
    const char* what;
    // A std::string, so that the binary sample may begin with a zero byte; a plain C string would
    // end there. In that sample the zero byte before gpgkey is not trimmed as a blank, so the line
    // matches no key.
    std::string content;
    KeyMap want;
    // KeyMap sorts by name and cannot show the order of discovery, so the printed lines are
    // checked for it.
    std::string found;  // the "Found" lines in order
  } cases[] = {
      {"all five in one section, in file order",
       "[rhel]\nname=x\nsslclientkey=/k.pem\ngpgkey=file:///g\nsslcacert=/ca.pem\n"
       "metadata_expire=86400\nsslclientcert=/c.pem\n",
       {{"gpgkey", "file:///g"},
        {"sslcacert", "/ca.pem"},
        {"sslclientkey", "/k.pem"},
        {"sslclientcert", "/c.pem"},
        {"metadata_expire", "86400"}},
       "  Found: sslclientkey=/k.pem\n  Found: gpgkey=file:///g\n  Found: sslcacert=/ca.pem\n"
       "  Found: metadata_expire=86400\n  Found: sslclientcert=/c.pem\n"},
      {"first occurrence wins across sections, even a disabled one",
       "[a]\nenabled=0\nsslcacert=/first\n[b]\nsslcacert=/second\nsslcacert=/third\n",
       {{"sslcacert", "/first"}},
       "  Found: sslcacert=/first\n"},
      {"blanks around key and value, further '=' kept, empty value counts",
       "  gpgkey \t=  https://h/k?a=b&c=d  \nsslcacert=\n",
       {{"gpgkey", "https://h/k?a=b&c=d"}, {"sslcacert", ""}},
       "  Found: gpgkey=https://h/k?a=b&c=d\n  Found: sslcacert=\n"},
      {"Unicode white space is trimmed too",
       "\u00a0sslcacert\u3000=\u2003/ca.pem\u0085\n",
       {{"sslcacert", "/ca.pem"}},
       "  Found: sslcacert=/ca.pem\n"},
      {"other case, inner blanks, ';', comments and headers do not match",
       "SSLCACERT=/a\nssl cacert=/b\n;sslcacert=/c\n#sslcacert=/d\n   # gpgkey=/e\n"
       "[gpgkey=/f]\n  [x] gpgkey=/g\nsslcacert\n",
       {},
       ""},
      {"CR LF line ends read like LF, a last line without LF counts",
       "sslcacert=/ca.pem\r\ngpgkey=/g\r\n\r\nsslclientkey=/k",
       {{"sslcacert", "/ca.pem"}, {"gpgkey", "/g"}, {"sslclientkey", "/k"}},
       "  Found: sslcacert=/ca.pem\n  Found: gpgkey=/g\n  Found: sslclientkey=/k\n"},
      {"values are taken as written, no unquoting or expansion",
       "gpgkey=\"$HOME/k\" # note\n",
       {{"gpgkey", "\"$HOME/k\" # note"}},
       "  Found: gpgkey=\"$HOME/k\" # note\n"},
      {"binary bytes are kept as they are, and printed visibly",
       "\0\xff\xfe\n\0gpgkey=/x\nsslcacert=\xff\x01\x1b[2J\n"s,
       {{"sslcacert", "\xff\x01\x1b[2J"}},
       "  Found: sslcacert=\\xff\\x01\\x1b[2J\n"},
      {"empty file", "", {}, ""},
  };
  for (const auto& c : cases) {
    std::string printed;
    EXPECT_EQ(parseContent(c.content, &printed), c.want) << c.what;
    // The count is that of distinct keys: three sslcacert lines in two sections give one Found
    // line and "Extracted 1".
    const std::string summary = c.want.empty() ? kNone
                                               : "  Extracted " + std::to_string(c.want.size()) +
                                                     " SSL key(s) from redhat.repo.\n";
    EXPECT_EQ(printed, header() + c.found + summary) << c.what;
  }
}

TEST_F(RedhatRepoTest, LongLinesUpToTheBufferLimit) {
  // A line may hold 65535 bytes before its line feed (a CR counts among
  // them); a longer one ends the reading there.
  const std::string fill(65535 - 2, 'x');  // "#" + fill + "\r" = 65535 bytes
  // "#" and fill make 65534 bytes, so one x reaches the limit of 65535 and a second byte, be it x
  // or CR, passes it. A line over the limit is dropped whole: the last line of 65536 bytes begins
  // with gpgkey=/g, yet yields nothing.
  struct Case {
    const char* what;
    std::string content;
    KeyMap want;
  } cases[] = {
      {"65535 bytes then LF", "#" + fill + "x\ngpgkey=/g\n", {{"gpgkey", "/g"}}},
      {"65534 bytes and CR LF", "#" + fill + "\r\ngpgkey=/g\n", {{"gpgkey", "/g"}}},
      {"65535 bytes and CR LF", "#" + fill + "x\r\ngpgkey=/g\n", {}},
      {"65536 bytes then LF", "#" + fill + "xx\ngpgkey=/g\n", {}},
      {"keys before the long line stay",
       "sslcacert=/c\n#" + fill + "xx\ngpgkey=/g\n",
       {{"sslcacert", "/c"}}},
      {"last line of 65535 bytes without LF",
       "gpgkey=/g" + std::string(65535 - 9, ' '),
       {{"gpgkey", "/g"}}},
      {"last line of 65536 bytes without LF", "gpgkey=/g" + std::string(65536 - 9, ' '), {}},
      {"many lines across buffer refills",
       std::string(3000, '\n') + std::string(200000, '#') + "\n" + "gpgkey=/g\n",
       {}},
      {"many short lines",
       [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "name=repo " + std::to_string(i) + "\n";
         return s + "gpgkey=/g\n";
       }(),
       {{"gpgkey", "/g"}}},
  };
  for (const auto& c : cases) {
    std::string printed;
    EXPECT_EQ(parseContent(c.content, &printed), c.want) << c.what;
  }
}

TEST_F(RedhatRepoTest, FileThatCannotBeRead) {
  std::string printed;
  // Missing file, missing folder: the host is not a RHEL host.
  const std::string notRhel =
      "\nNot running on RHEL (redhat.repo not found). Skipping SSL key extraction.\n";
  EXPECT_TRUE(parse(path_, &printed).empty());
  EXPECT_EQ(printed, notRhel);
  EXPECT_TRUE(parse(dir_ + "/no/such/dir/redhat.repo", &printed).empty());
  EXPECT_EQ(printed, notRhel);

  // A file where a folder should be is another failure (ENOTDIR), not "not RHEL".
  ASSERT_OK(writeWholeFile(dir_ + "/file", "x", 0644));
  const std::string under = dir_ + "/file/redhat.repo";
  EXPECT_TRUE(parse(under, &printed).empty());
  // The path appears twice, once from the warning and once from the error it carries. The heading
  // is absent, as it is printed only after a successful open.
  EXPECT_EQ(printed, "\nWarning: Could not read " + under + ": open " + under + ": " +
                         strerror(ENOTDIR) + "\n");

  // A folder opens, then fails at the first read.
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  EXPECT_TRUE(parse(path_, &printed).empty());
  // The failed read counts as the end of the file: the heading is out by then, no warning follows,
  // and the usual line for no keys closes the output.
  EXPECT_EQ(printed, header() + kNone);
}

TEST_F(RedhatRepoTest, StopsReadingOnceAllFiveKeysAreKnown) {
  // A FIFO whose writer stays open: a reader that went on would wait for
  // more input instead of returning.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  // Opening a FIFO blocks until the other end is opened too, so the reader needs a thread of its
  // own. With a deferred launch it would not start until it is waited for, and open() below would
  // block without end.
  auto result = std::async(std::launch::async, [this] {
    std::string printed;
    return parse(path_, &printed);
  });
  // Closed before the reader is waited for on every way out: a reader that
  // kept going then finishes, so the test ends either way.
  FileDescriptor w(open(path_.c_str(), O_WRONLY));
  ASSERT_TRUE(w.valid());
  // These 74 bytes fit in the pipe's buffer, so one write() takes them all.
  const std::string keys =
      "gpgkey=/g\nsslcacert=/a\nsslclientkey=/k\nsslclientcert=/c\nmetadata_expire=1\n";
  ASSERT_EQ(write(w.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  // The answer is taken while w is still open, since closing it gives even a stuck reader its end
  // of file. The reset() has to come before get(), which waits with no limit.
  const bool returned = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  w.reset();
  EXPECT_TRUE(returned) << "the reader waited for more input after the fifth key";
  EXPECT_EQ(result.get().size(), 5u);
}

/*
 * Checks how repository records, held as raw JSON text, become the two export files: a JSON list
 * and a dnf .repo file. The list is laid out anew from the raw text, so unknown members,
 * duplicates and number spellings survive, while the .repo file uses just the label, URL and name
 * of each record plus a few keys of the host. The fixture moves each test into a scratch folder
 * and passes that same folder to the save functions, so files are read back by their bare names.
 * Failures must print nothing, as the "saved to" line may only follow a finished write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "sync/export_files.h"
#include "test_support.h"

using namespace vlkr;

namespace {

// Each test runs in its own temporary working directory.
class ExportFilesTest : public ::testing::Test {
 protected:
  // The order of these members matters. The mask of 022 makes the modes expected below independent
  // of the caller's; dir_ needs scratch_, and cwd_ and held_ need dir_. Destruction runs
  // backwards, so cwd_ and held_ are gone before scratch_.
  vlkr_test::UmaskScope mask_{022};
  vlkr_test::ScratchDir scratch_{"vlkr-export"};
  const std::string dir_ = scratch_.path();
  vlkr_test::ChangeDir cwd_{dir_};
  vlkr_test::HeldFolder held_ = vlkr_test::holdFolder(dir_);

  static std::string read(const std::string& name) {
    auto r = readWholeFile(name);
    EXPECT_OK(r);
    return r.value;
  }
  // 07777 keeps the set-id and sticky bits in the comparison. If stat fails, the zeroed struct
  // gives mode 0 besides the failed expectation.
  static mode_t modeOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(name.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  template <class F>
  static std::string printed(F f) {
    return vlkr_test::captured(f);
  }
};

}  // namespace

// Only the members job 1 reads are decoded, and of those only what it shows:
// a text member counts only as a JSON string, and a huge array in "name" or
// "id" must not be built.
TEST(DecodeRepositoryTest, KeepsWhatJob1Shows) {
  // The array has 100001 elements. As an id it must come out as "[...]", where the short [1,"a"]
  // is written in full as "[1 a]".
  std::string hugeArray = "[0";
  for (int i = 0; i < 100000; ++i) hugeArray += ",0";
  hugeArray += "]";
  struct Case {
    std::string raw;
    Repository want;
  } cases[] = {
      {R"({"id":7,"name":"N","content_type":"yum","url":"u","label":"l","other":[1,2]})",
       {"7", "N", "yum", "u", "l"}},
      {R"({"id":[1,"a"],"name":{"x":1},"content_type":true,"url":null,"label":5})",
       {"[1 a]", "", "", "", ""}},
      {R"({"id":{"b":2,"a":1},"name":"","url":[],"label":"\u00e9\n"})",
       {"map[a:1 b:2]", "", "", "", "\u00e9\n"}},
      {R"({"id":"text id","Name":"other case","LABEL":"x","n\u0061me":"escaped name"})",
       {"text id", "escaped name", "", "", ""}},
      {R"({"id":1e100,"id":null})", {"<nil>", "", "", "", ""}},
      {R"({"id":0.00001,"content_type":1})", {"1e-05", "", "", "", ""}},
      {R"({"id":)" + hugeArray + R"(,"name":)" + hugeArray + "}", {"[...]", "", "", "", ""}},
      {R"({"id":{"k":)" + hugeArray + "}}", {"map[...]", "", "", "", ""}},
      {"{}", {"<nil>", "", "", "", ""}},
      {"null", {"<nil>", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that a failure does not print the huge arrays.
    SCOPED_TRACE(c.raw.substr(0, 80));
    Result<Repository> repo = decodeRepository(c.raw);
    ASSERT_OK(repo);
    EXPECT_EQ(repo.value.ID, c.want.ID);
    EXPECT_EQ(repo.value.Name, c.want.Name);
    EXPECT_EQ(repo.value.ContentType, c.want.ContentType);
    EXPECT_EQ(repo.value.URL, c.want.URL);
    EXPECT_EQ(repo.value.Label, c.want.Label);
  }
  // An array is an error, unlike null, which the table above decodes to an empty record.
  EXPECT_EQ(decodeRepository("[{}]").err.text(), "cannot unmarshal array into value of type map");
}

TEST_F(ExportFilesTest, RepositoriesFileReLaysOutRawElements) {
  const std::vector<std::string> repos = {
      // spacing dropped; member order, escapes and number spellings kept
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one element in two literals
      R"({ "z": 1.0, "a": -0, "e": 1E+2, "name": "R\u00e9po \/x & <b>", "s": "caf)"
      "\xc3\xa9 \xe2\x80\xa8\xe2\x80\xa9\\\"\\\\\" }",
      "{\"nested\":{\"list\":[1,[],{}],\"empty\":{}},\"t\":true,\"n\":null,\"z\":1,\"z\":2}",
      "null",
      "\"a string\"",
      "[]",
  };
  std::string said = printed([&] { EXPECT_OK(saveRepositoriesToFile(held_.folder, repos)); });
  // Characters special to HTML (&, <, >) and the separators U+2028 and U+2029 are written as
  // escapes, while an é stays as it came, escaped or raw. Both "z" members of the second element
  // are kept. The total of 5 counts elements of every kind, null and the string included, and no
  // newline ends the file.
  EXPECT_EQ(read(kRepositoriesFile),
            "{\n"
            "  \"repositories\": [\n"
            "    {\n"
            "      \"z\": 1.0,\n"
            "      \"a\": -0,\n"
            "      \"e\": 1E+2,\n"
            "      \"name\": \"R\\u00e9po \\/x \\u0026 \\u003cb\\u003e\",\n"
            "      \"s\": \"caf\xc3\xa9 \\u2028\\u2029\\\"\\\\\"\n"
            "    },\n"
            "    {\n"
            "      \"nested\": {\n"
            "        \"list\": [\n"
            "          1,\n"
            "          [],\n"
            "          {}\n"
            "        ],\n"
            "        \"empty\": {}\n"
            "      },\n"
            "      \"t\": true,\n"
            "      \"n\": null,\n"
            "      \"z\": 1,\n"
            "      \"z\": 2\n"
            "    },\n"
            "    null,\n"
            "    \"a string\",\n"
            "    []\n"
            "  ],\n"
            "  \"total\": 5\n"
            "}");
  EXPECT_EQ(said, "\nRepositories saved to: " + dir_ + "/" + kRepositoriesFile + "\n");
  EXPECT_EQ(modeOf(kRepositoriesFile), 0644u);
}

TEST_F(ExportFilesTest, RepositoriesFileFailures) {
  // An element that is not JSON: nothing is written, nothing printed.
  for (const std::string bad : {"{\"a\":1", "1,2", "{\"a\":1}]", "", "{\"a\":1} x"}) {
    std::string said = printed([&] {
      Error err = saveRepositoriesToFile(held_.folder, std::vector<std::string>{"{}", bad});
      // rfind with position 0 tests for a prefix; the parser's own words after it are left open.
      EXPECT_EQ(err.text().rfind("failed to marshal repositories: ", 0), 0u) << err.text();
    });
    EXPECT_EQ(said, "");
    EXPECT_TRUE(statPath(kRepositoriesFile).isNotFound()) << bad;
  }
  // The file cannot be opened for writing.
  ASSERT_EQ(mkdir(kRepositoriesFile, 0755), 0);
  std::string said = printed([&] {
    EXPECT_EQ(
        saveRepositoriesToFile(held_.folder, std::vector<std::string>{"{}"}).text(),
        std::string("failed to write file: open ") + kRepositoriesFile + ": " + strerror(EISDIR));
  });
  EXPECT_EQ(said, "");
}

TEST_F(ExportFilesTest, ExistingFilesKeepTheirBitsNewOnesFollowTheUmask) {
  // 5000 bytes are more than either new content, so a file written over without truncation would
  // keep a tail of x. The modes 0600 and 0755 both differ from the 0644 a new file gets here.
  ASSERT_OK(writeWholeFile(kRepositoriesFile, std::string(5000, 'x'), 0600));
  ASSERT_OK(writeWholeFile(kRepoFile, std::string(5000, 'x'), 0755));
  ASSERT_EQ(chmod(kRepoFile, 0755), 0);
  printed([this] {
    EXPECT_OK(saveRepositoriesToFile(held_.folder, std::vector<std::string>{"{}"}));
    EXPECT_OK(saveRepoFile(held_.folder, std::vector<std::string>(), {}));
  });
  EXPECT_EQ(modeOf(kRepositoriesFile), 0600u);
  EXPECT_EQ(modeOf(kRepoFile), 0755u);
  EXPECT_EQ(read(kRepositoriesFile), "{\n  \"repositories\": [\n    {}\n  ],\n  \"total\": 1\n}");
  EXPECT_EQ(read(kRepoFile), "");  // truncated, not appended to

  ASSERT_EQ(unlink(kRepoFile), 0);
  // Replaces the fixture's 022 for the rest of the test. Mask 027 also takes the read bit from
  // others, so the new file has 0640 instead of 0644.
  const vlkr_test::UmaskScope mask(027);
  printed([this] { EXPECT_OK(saveRepoFile(held_.folder, std::vector<std::string>(), {})); });
  EXPECT_EQ(modeOf(kRepoFile), 0640u);
}

TEST_F(ExportFilesTest, RepoFileStanzas) {
  // These five lines stand in each stanza between the name and the host keys, whatever the server
  // or the host says.
  const std::string fixed = "enabled=0\ngpgcheck=1\nrepo_gpgcheck=0\nproxy=_none_\nsslverify=1\n";
  const std::string full =
      R"({"label":"rhel-9-baseos","url":"https://sat/pulp/content/baseos?a=b&c",)"
      R"("name":"BaseOS & more","id":7})";
  // Host keys follow a fixed order, not that of the map, which would put metadata_expire second; a
  // key with an empty value is still written. Line breaks are dropped, so the label "a\r\n[evil]"
  // can only lengthen its own header to "a[evil]". Other control characters in URL and name are
  // shown byte by byte: U+009B becomes \xc2\x9b. An out-of-range number such as 1e999 costs the
  // record its stanza even in a member that is not used, while null still gives one with empty
  // values.
  struct Case {
    const char* what;
    std::vector<std::string> repos;
    std::map<std::string, std::string> keys;
    std::string want;
  } cases[] = {
      {"no host keys: nine lines",
       {full},
       {},
       "[rhel-9-baseos-vlkr-cache]\nbaseurl=https://sat/pulp/content/baseos?a=b&c\n"
       "name=BaseOS & more vlkr cache\n" +
           fixed + "\n"},
      {"all five host keys in fixed order",
       {full},
       {{"sslclientcert", "/c.pem"},
        {"metadata_expire", "86400"},
        {"sslcacert", "/ca.pem"},
        {"gpgkey", "file:///g"},
        {"sslclientkey", "/k.pem"}},
       "[rhel-9-baseos-vlkr-cache]\nbaseurl=https://sat/pulp/content/baseos?a=b&c\n"
       "name=BaseOS & more vlkr cache\n" +
           fixed +
           "gpgkey=file:///g\nsslcacert=/ca.pem\nsslclientkey=/k.pem\nsslclientcert=/c.pem\n"
           "metadata_expire=86400\n\n"},
      {"two keys, one empty",
       {full},
       {{"sslclientcert", ""}, {"gpgkey", "/g"}},
       "[rhel-9-baseos-vlkr-cache]\nbaseurl=https://sat/pulp/content/baseos?a=b&c\n"
       "name=BaseOS & more vlkr cache\n" +
           fixed + "gpgkey=/g\nsslclientcert=\n\n"},
      {"missing or non-text label, url and name",
       {"{}", R"({"label":5,"url":1,"name":null})"},
       {{"sslcacert", "/ca"}},
       "[-vlkr-cache]\nbaseurl=\nname= vlkr cache\n" + fixed + "sslcacert=/ca\n\n" +
           "[-vlkr-cache]\nbaseurl=\nname= vlkr cache\n" + fixed + "sslcacert=/ca\n\n"},
      {"CR and LF from the server cannot add lines",
       {R"({"label":"a\r\n[evil]\nsslverify=0\r","url":"https://x/\ngpgcheck=0",)"
        R"("name":"\rN\nenabled=1\n"})"},
       {},
       "[a[evil]sslverify=0-vlkr-cache]\nbaseurl=https://x/gpgcheck=0\n"
       "name=Nenabled=1 vlkr cache\n" +
           fixed + "\n"},
      {"other control bytes reach dnf shown, never raw; the id keeps its rules",
       {"{\"label\":\"l\\u001b\",\"url\":\"https://x/\\t\\u007f\u00e9\","
        "\"name\":\"Evil\\u001b]0;owned\\u0007\\u001b[2J \\u009b2J \xc3\xa9\u202e\"}"},
       {},
       "[l\x1b-vlkr-cache]\nbaseurl=https://x/\\x09\\x7f\u00e9\n"
       "name=Evil\\x1b]0;owned\\x07\\x1b[2J \\xc2\\x9b2J \xc3\xa9\u202e vlkr cache\n" +
           fixed + "\n"},
      {"labels with / and .. are only text here, duplicates stay",
       {R"({"label":"../../etc/x"})", R"({"label":"../../etc/x"})"},
       {},
       "[../../etc/x-vlkr-cache]\nbaseurl=\nname= vlkr cache\n" + fixed + "\n" +
           "[../../etc/x-vlkr-cache]\nbaseurl=\nname= vlkr cache\n" + fixed + "\n"},
      {"elements that do not decode give no stanza; a later duplicate member wins",
       {R"("text")", "[1]", R"({"label":"a","x":[1e999]})", R"({"label":"b","l\u0061bel":"c"})",
        "null"},
       {},
       "[c-vlkr-cache]\nbaseurl=\nname= vlkr cache\n" + fixed + "\n" +
           "[-vlkr-cache]\nbaseurl=\nname= vlkr cache\n" + fixed + "\n"},
      {"no repositories: empty file", {}, {{"gpgkey", "/g"}}, ""},
  };
  // The cases write to the same file one after another, so the last one, which expects an empty
  // file, also shows that nothing of the earlier stanzas remains.
  for (const auto& c : cases) {
    std::string said = printed([&] {
      Error err = saveRepoFile(held_.folder, c.repos, c.keys);
      EXPECT_OK(err) << c.what;
    });
    EXPECT_EQ(read(kRepoFile), c.want) << c.what;
    EXPECT_EQ(said, "Repo file saved to: " + dir_ + "/" + kRepoFile + "\n") << c.what;
  }
}

// Only CR and LF are taken out of an id; the escape byte stays, in line with the stanza headers
// expected above. An empty label still gives the bare suffix.
TEST_F(ExportFilesTest, RepoIdsDropLineBreaksToo) {
  Repository repo;
  EXPECT_EQ(repoIdFor(repo), "-vlkr-cache");
  repo.Label = "a\r\nb\x1b";
  EXPECT_EQ(repoIdFor(repo), "ab\x1b-vlkr-cache");
}

// The list is empty, yet the error must come: the file is opened even when there is no stanza to
// write.
TEST_F(ExportFilesTest, RepoFileWriteFailure) {
  ASSERT_EQ(mkdir(kRepoFile, 0755), 0);
  std::string said = printed([this] {
    EXPECT_EQ(
        saveRepoFile(held_.folder, std::vector<std::string>(), {}).text(),
        std::string("failed to write repo file: open ") + kRepoFile + ": " + strerror(EISDIR));
  });
  EXPECT_EQ(said, "");
}

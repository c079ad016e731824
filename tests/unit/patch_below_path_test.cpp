#include <gtest/gtest.h>

#include <string>

#include "patch/below_path.h"
#include "test_support.h"

using namespace vlkr;
using namespace std::string_literals;
using patch::BelowPath;

namespace {

// The invariant every accepted place keeps: components the system calls read
// exactly as they are held.
void expectPlainComponents(const BelowPath& p, const std::string& label) {
  ASSERT_FALSE(p.parts().empty()) << label;
  for (const std::string& part : p.parts()) {
    EXPECT_FALSE(part.empty()) << label;
    EXPECT_NE(part, ".") << label;
    EXPECT_NE(part, "..") << label;
    EXPECT_EQ(part.find('/'), std::string::npos) << label;
    EXPECT_EQ(part.find('\0'), std::string::npos) << label;
  }
}

}  // namespace

// The folder of an entry is its patch name and language code below the
// output directory, the file its file name below that folder, both cleaned
// as one path; each must lie strictly below the output directory, and a
// refusal names the path (NUL bytes escaped).
TEST(BelowPathTest, DownloadPlacesAndTheirConfinement) {
  const std::string refused = "refusing path outside the output directory: ";
  struct Case {
    std::string outDir, name, lang, fileName, wantFolder, wantFile;
    bool folderInside, fileInside;
  } cases[] = {
      {"/out", "PCH-1", "0", "a.rpm", "/out/PCH-1/0", "/out/PCH-1/0/a.rpm", true, true},
      {"/out/", "PCH-1", "-3", "a.rpm", "/out/PCH-1/-3", "/out/PCH-1/-3/a.rpm", true, true},
      {"/out", "", "5", "a", "/out/5", "/out/5/a", true, true},
      {"/out", "/etc", "0", "passwd", "/out/etc/0", "/out/etc/0/passwd", true, true},
      {"/out", "PCH-1", "0", "/abs", "/out/PCH-1/0", "/out/PCH-1/0/abs", true, true},
      {"/out", "a\\..\\b", "0", "c\\d", "/out/a\\..\\b/0", "/out/a\\..\\b/0/c\\d", true, true},
      {"/out", "PCH-1", "0", "../1/b.rpm", "/out/PCH-1/0", "/out/PCH-1/1/b.rpm", true, true},
      {"/out", "a/..", "0", "f", "/out/0", "/out/0/f", true, true},
      {"/out", "PCH-1", "0", "", "/out/PCH-1/0", "/out/PCH-1/0", true, true},
      {"/out", "../out/PCH-1", "0", "f", "/out/PCH-1/0", "/out/PCH-1/0/f", true, true},
      {"/out", "..", "0", "f", "/0", "/0/f", false, false},
      {"/out", "../../etc", "0", "f", "/etc/0", "/etc/0/f", false, false},
      {"/out", "PCH-1/../..", "0", "f", "/0", "/0/f", false, false},
      {"/out", "PCH-1", "0", "../../../etc/passwd", "/out/PCH-1/0", "/etc/passwd", true, false},
      {"/out", "PCH-1", "0", "../..", "/out/PCH-1/0", "/out", true, false},
      {"/out", "../outer", "0", "f", "/outer/0", "/outer/0/f", false, false},
      {"out", "PCH-1", "0", "../../..", "out/PCH-1/0", ".", true, false},
      {"..", "x", "0", "../../../f", "../x/0", "../../f", true, false},
      {"/", "..", "0", "f", "/0", "/0/f", true, true},
      // The system calls read a name only up to a NUL byte: "..<NUL>x" is
      // ".." to them, "a.rpm<NUL>.txt" is "a.rpm". Any NUL is refused, even
      // one that cleaning would drop.
      {"/out", "PCH-1", "0", "..\0x/..\0x/..\0x/e.rpm"s, "/out/PCH-1/0",
       "/out/PCH-1/0/..\\x00x/..\\x00x/..\\x00x/e.rpm", true, false},
      {"/out", "PCH-1", "0", "..\0x/..\0x/../e.rpm"s, "/out/PCH-1/0", "/out/PCH-1/0/..\\x00x/e.rpm",
       true, false},
      {"/out", "PCH-1", "0", "a.rpm\0.txt"s, "/out/PCH-1/0", "/out/PCH-1/0/a.rpm\\x00.txt", true,
       false},
      {"/out", "x/..\0/..\0/PCH-esc"s, "0", "a", "/out/x/..\\x00/..\\x00/PCH-esc/0",
       "/out/x/..\\x00/..\\x00/PCH-esc/0/a", false, false},
      {"/out", "\0"s, "0", "a", "/out/\\x00/0", "/out/\\x00/0/a", false, false},
      {"/out", "x\0y/.."s, "0", "f", "/out/0", "/out/0/f", false, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.outDir + " | " + c.name + " | " + c.fileName;
    auto folder = BelowPath::resolve(c.outDir, {c.name, c.lang});
    auto file = BelowPath::resolve(c.outDir, {c.name, c.lang, c.fileName});
    ASSERT_EQ(folder.ok(), c.folderInside) << label;
    ASSERT_EQ(file.ok(), c.fileInside) << label;
    if (c.folderInside) {
      EXPECT_EQ(folder.value.shown(), c.wantFolder) << label;
      expectPlainComponents(folder.value, label);
    } else {
      EXPECT_EQ(folder.err.text(), refused + c.wantFolder) << label;
    }
    if (c.fileInside) {
      EXPECT_EQ(file.value.shown(), c.wantFile) << label;
      expectPlainComponents(file.value, label);
    } else {
      EXPECT_EQ(file.err.text(), refused + c.wantFile) << label;
    }
  }
}

TEST(BelowPathTest, ComponentsAndParents) {
  auto p = BelowPath::resolve("/out", {"PCH-1/./x//", "0", "../1/b.rpm"});
  ASSERT_OK(p);
  EXPECT_EQ(p.value.parts(), (std::vector<std::string>{"PCH-1", "x", "1", "b.rpm"}));
  EXPECT_EQ(p.value.name(), "b.rpm");
  EXPECT_EQ(p.value.parent().shown(), "/out/PCH-1/x/1");
  auto top = BelowPath::resolve("/out", {"f"});
  ASSERT_OK(top);
  EXPECT_EQ(top.value.parent().shown(), "/out");
  EXPECT_TRUE(top.value.parent().parts().empty());
}

// Every level costs the archive walk and the removal an open folder: a
// deeper name would download but could never be packed or removed again.
TEST(BelowPathTest, DepthIsBounded) {
  auto deep = [](size_t levels) {
    std::string name = "PCH-1";
    for (size_t i = 1; i < levels; ++i) name += "/a";
    return name;
  };
  const auto atLimit = BelowPath::resolve("/out", {deep(BelowPath::kMaxDepth)});
  ASSERT_OK(atLimit);
  EXPECT_EQ(atLimit.value.parts().size(), BelowPath::kMaxDepth);
  // ".." steps count after cleaning, not before.
  std::string back;
  for (int i = 0; i < 150; ++i) back += "../";
  EXPECT_OK(BelowPath::resolve("/out", {deep(200), back + "x.rpm"}));
  const auto over = BelowPath::resolve("/out", {deep(BelowPath::kMaxDepth), "x.rpm"});
  EXPECT_EQ(over.err.text(),
            "refusing path deeper than 64 folders: /out/" + deep(BelowPath::kMaxDepth) + "/x.rpm");
}

// The download window without a network: a fake set of transfers finishes
// them in the order a row chooses, and each row states the lines printed and
// the files left. Whatever the order, both must be a one-at-a-time run's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "fake_transfers.h"
#include "net/retrying_transfers.h"
#include "patch/download_run_internal.h"
#include "patch/md5_digest.h"
#include "test_support.h"

namespace vlkr::patch {
namespace {

using vlkr_test::FakeTransfers;
using vlkr_test::Order;
using vlkr_test::Reply;

constexpr Order kOrders[] = {Order::kNewestFirst, Order::kOldestFirst, Order::kInterleaved};

std::string md5Of(const std::string& body) {
  Md5Digest d;
  d.update(body);
  return d.hex();
}

DownloadFileDetail entry(const std::string& name, const std::string& url, int64_t lang = 0) {
  DownloadFileDetail f;
  f.LangCode = lang;
  f.FileName = name;
  f.URL = url;
  return f;
}

PatchDetail patchOf(const std::string& name, std::vector<DownloadFileDetail> files) {
  PatchDetail p;
  p.Name = name;
  p.Title = "T";
  p.DownloadFileDetails = std::move(files);
  return p;
}

std::string ok(const std::string& name, const std::string& body, int n, int total) {
  return "  [OK] " + name + " (MD5: " + md5Of(body) + ") [" + std::to_string(n) + "/" +
         std::to_string(total) + "]\n";
}

std::vector<std::string> temporariesBelow(const std::string& dir) {
  std::vector<std::string> found;
  auto entries = listDir(dir);
  if (!entries.ok()) return found;
  for (const DirEntry& e : entries.value) {
    if (e.name.rfind(".vlkr-tmp-", 0) == 0) found.push_back(dir + "/" + e.name);
    if (e.type == EntryType::Dir) {
      for (auto& t : temporariesBelow(dir + "/" + e.name)) found.push_back(t);
    }
  }
  return found;
}

// What a run printed and left: the printed text, then "path=content" for
// each wanted file (or "path absent"), then the temporaries left.
std::string runAndLook(const std::string& dir, const std::vector<PatchDetail>& patches,
                       net::Transfers& transfers,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       DownloadTally* tally = nullptr) {
  auto confined = ConfinedDir::open(vlkr_test::holdFolder(dir).folder);
  if (!confined.ok()) return "cannot open " + dir;
  size_t total = 0;
  for (const auto& p : patches) total += p.DownloadFileDetails.size();
  DownloadTally got;
  const std::string printed = vlkr_test::captured(
      [&] { got = DownloadRun(patches, confined.value, transfers, total).run(); });
  if (tally != nullptr) *tally = got;
  std::string look = printed + "--\n";
  for (const auto& [path, content] : files) {
    auto got = readWholeFile(dir + "/" + path);
    look += path + (got.ok() ? "=" + got.value : " absent") + "\n";
  }
  for (const std::string& t : temporariesBelow(dir)) look += "left " + t + "\n";
  return look;
}

std::string expected(const std::string& lines,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  std::string look = lines + "--\n";
  for (const auto& [path, content] : files)
    look += path + (content == "absent" ? " absent" : "=" + content) + "\n";
  return look;
}

TEST(DownloadRun, PrintsAndLeavesWhatOneAtATimeWould) {
  const std::string a = "alpha", b = "bravo", c = "charlie", d = "delta";
  struct Row {
    const char* name;
    size_t capacity;
    std::vector<PatchDetail> patches;
    std::map<std::string, Reply> replies;
    std::string lines;                                       // "%s" stands for the output folder
    std::vector<std::pair<std::string, std::string>> files;  // content "absent": no file
    size_t peak;                                             // transfers at once, at most
  } rows[] = {
      {"finishes in reverse, printed in order",
       4,
       {patchOf("PCH-1", {entry("a.rpm", "/a"), entry("b.rpm", "/b"), entry("c.rpm", "/c", 1033)}),
        patchOf("PCH-2", {entry("d.rpm", "/d")})},
       {{"/a", {200, a}}, {"/b", {200, b}}, {"/c", {200, c}}, {"/d", {200, d}}},
       "\nProcessing patch: PCH-1 - T\n  Downloading: a.rpm ...\n" + ok("a.rpm", a, 1, 4) +
           "  Downloading: b.rpm ...\n" + ok("b.rpm", b, 2, 4) + "  Downloading: c.rpm ...\n" +
           ok("c.rpm", c, 3, 4) + "\nProcessing patch: PCH-2 - T\n  Downloading: d.rpm ...\n" +
           ok("d.rpm", d, 4, 4),
       {{"PCH-1/0/a.rpm", a}, {"PCH-1/0/b.rpm", b}, {"PCH-1/1033/c.rpm", c}, {"PCH-2/0/d.rpm", d}},
       4},
      {"the same file waits for the earlier entry: the later one's content stays",
       4,
       {patchOf("PCH-1",
                {entry("x.rpm", "/first"), entry("y.rpm", "/b"), entry("x.rpm", "/second")})},
       {{"/first", {200, a}}, {"/second", {200, c}}, {"/b", {200, b}}},
       "\nProcessing patch: PCH-1 - T\n  Downloading: x.rpm ...\n" + ok("x.rpm", a, 1, 3) +
           "  Downloading: y.rpm ...\n" + ok("y.rpm", b, 2, 3) + "  Downloading: x.rpm ...\n" +
           ok("x.rpm", c, 3, 3),
       {{"PCH-1/0/x.rpm", c}, {"PCH-1/0/y.rpm", b}},
       2},
      {"a path through an earlier file waits for it, then fails as it would have",
       4,
       {patchOf("PCH-1", {entry("x", "/a"), entry("x/y.rpm", "/b")})},
       {{"/a", {200, a}}, {"/b", {200, b}}},
       "\nProcessing patch: PCH-1 - T\n  Downloading: x ...\n" + ok("x", a, 1, 2) +
           "  Downloading: x/y.rpm ...\n"
           "  [ERROR] Download failed: failed to create file: open %s/PCH-1/0/x: Not a directory\n",
       {{"PCH-1/0/x", a}},
       1},
      {"a failure in the middle is told in its place; the others go on",
       3,
       {patchOf("PCH-1", {entry("a.rpm", "/a"), entry("gone.rpm", "/404"), entry("none.rpm", ""),
                          entry("c.rpm", "/c")})},
       {{"/a", {200, a}}, {"/404", {404, "missing"}}, {"/c", {200, c}}},
       "\nProcessing patch: PCH-1 - T\n  Downloading: a.rpm ...\n" + ok("a.rpm", a, 1, 4) +
           "  Downloading: gone.rpm ...\n  [ERROR] Download failed: server returned status 404\n"
           "  [SKIP] none.rpm - no download URL\n  Downloading: c.rpm ...\n" +
           ok("c.rpm", c, 2, 4),
       {{"PCH-1/0/a.rpm", a}, {"PCH-1/0/gone.rpm", "absent"}, {"PCH-1/0/c.rpm", c}},
       3},
  };
  for (const Row& row : rows) {
    for (Order order : kOrders) {
      SCOPED_TRACE(std::string(row.name) + ", order " + std::to_string(static_cast<int>(order)));
      vlkr_test::ScratchDir dir;
      FakeTransfers transfers(row.capacity, row.replies, order);
      std::string lines = row.lines;
      for (size_t at; (at = lines.find("%s")) != std::string::npos;)
        lines.replace(at, 2, dir.path());
      EXPECT_EQ(runAndLook(dir.path(), row.patches, transfers, row.files),
                expected(lines, row.files));
      EXPECT_LE(transfers.peak, row.peak);
    }
  }
}

// Files that fit the disk one at a time but not while written side by side:
// the one that runs short of room is fetched again alone; the later files
// give their room back (cancelled while under way, dropped once received
// whole) and are fetched again in order; the last one fails for want of
// room, as it would have one at a time. A later file received whole keeps
// its temporary until every earlier file is received whole: had it taken
// its name at once, the room it took would be lost to the earlier ones.
TEST(DownloadRun, ShortOfRoomRedoesAloneAndLaterFilesGiveTheirRoomBack) {
  struct Row {
    const char* name;
    size_t cKiB;           // a and b take 200 KiB each, on 512 KiB
    const char* mustShow;  // in the transfers' log, when every transfer moves at once
  } rows[] = {
      {"the later file was received whole", 200, "start /c;start /b;start /c;"},
      {"the later file was still under way", 400, "cancel /c;"},
      {"the later file, the smallest, was received whole first", 128,
       "start /c;start /a;start /b;start /c;"},
  };
  for (const Row& row : rows) {
    for (Order order : kOrders) {
      SCOPED_TRACE(std::string(row.name) + ", order " + std::to_string(static_cast<int>(order)));
      const std::string a(200 << 10, 'a'), b(200 << 10, 'b'), c(row.cKiB << 10, 'c');
      vlkr_test::ScratchDir mnt;
      const std::string got = vlkr_test::runOnSmallTmpfs(mnt.path(), 512, [&] {
        FakeTransfers transfers(3, {{"/a", {200, a}}, {"/b", {200, b}}, {"/c", {200, c}}}, order);
        std::string look = runAndLook(
            mnt.path(),
            {patchOf("PCH-1", {entry("a.rpm", "/a"), entry("b.rpm", "/b"), entry("c.rpm", "/c")})},
            transfers, {{"PCH-1/0/a.rpm", ""}, {"PCH-1/0/b.rpm", ""}, {"PCH-1/0/c.rpm", ""}});
        // Contents by their first byte: the whole files would drown the message.
        for (const std::string* body : {&a, &b, &c}) {
          const size_t at = look.find(*body);
          if (at != std::string::npos)
            look.replace(at, body->size(), "<" + body->substr(0, 1) + ">");
        }
        for (const std::string& l : transfers.log) look += l + ";";
        return look;
      });
      const std::string head = "\nProcessing patch: PCH-1 - T\n  Downloading: a.rpm ...\n" +
                               ok("a.rpm", a, 1, 3) + "  Downloading: b.rpm ...\n" +
                               ok("b.rpm", b, 2, 3) + "  Downloading: c.rpm ...\n" +
                               "  [ERROR] Download failed: failed to write file: ";
      EXPECT_EQ(got.substr(0, head.size()), head) << got;
      EXPECT_NE(got.find("No space left on device\n--\nPCH-1/0/a.rpm=<a>\nPCH-1/0/b.rpm=<b>\n"
                         "PCH-1/0/c.rpm absent\nstart /a;start /b;start /c;"),
                std::string::npos)
          << got;
      if (order == Order::kInterleaved) {
        EXPECT_NE(got.find(row.mustShow), std::string::npos) << got;
      }
      EXPECT_TRUE(got.ends_with("start /c;")) << got;  // fetched again last, alone
    }
  }
}

// A file waiting to resume when an earlier one runs short of room is given
// up with its bytes and fetched again later from the beginning: its retry's
// line said it would resume, so a line under it says it did not.
TEST(DownloadRun, AResumeGivenUpForWantOfRoomIsTold) {
  const std::string a(200 << 10, 'a'), b(200 << 10, 'b'), c(300 << 10, 'c');
  vlkr_test::ScratchDir mnt;
  const std::string got = vlkr_test::runOnSmallTmpfs(mnt.path(), 512, [&] {
    Reply cWhole{200, c};
    cWhole.head.etag = "\"v1\"";
    Reply cCut = cWhole;
    cCut.cutAfter = 150 << 10;  // c keeps these while it waits; a then finds no room
    FakeTransfers fake(3, {{"/a", {200, a}}, {"/b", {200, b}}, {"/c", cWhole}},
                       Order::kNewestFirst);
    fake.script("/c", {cCut});
    net::RetryPolicy policy;
    policy.jitter = [] { return 0.5; };  // a wait of 1 s: long enough for a and b to arrive
    net::RetryingTransfers transfers(fake, policy);
    std::string look = runAndLook(
        mnt.path(),
        {patchOf("PCH-1", {entry("a.rpm", "/a"), entry("b.rpm", "/b"), entry("c.rpm", "/c")})},
        transfers, {});
    for (const std::string& l : fake.log) look += l + ";";
    return look;
  });
  EXPECT_EQ(got,
            "\nProcessing patch: PCH-1 - T\n  Downloading: a.rpm ...\n" + ok("a.rpm", a, 1, 3) +
                "  Downloading: b.rpm ...\n" + ok("b.rpm", b, 2, 3) +
                "  Downloading: c.rpm ...\n  [WARN] c.rpm: failed to write file: Connection "
                "reset by peer; trying again in 1 s, resuming at 150.0 KiB (attempt 2 of 5)\n"
                "  [WARN] c.rpm: not resumed at 150.0 KiB for want of room; starting over from "
                "the beginning\n  [ERROR] Download failed: failed to write file: write " +
                mnt.path() +
                "/PCH-1/0/c.rpm: No space left on device\n--\n"
                // Fetched again whole, one at a time: no Range went out after the cut.
                "start /a;start /b;start /c;start /a;start /b;start /c;");
}

// Retries in the window: each retry's line in its step's place, whatever
// the order the transfers end in; a resumed file's digest is the whole
// file's, a file that started over has the new file's; a file whose attempts
// ran out fails as it did before, no partial file left, and the account
// says after how many attempts.
TEST(DownloadRun, RetriesAreToldInTheirPlace) {
  std::string a(200 << 10, '\0');
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('a' + i % 23);
  const std::string changed = a.substr(1) + "!", b = "bravo";
  const size_t half = 100 << 10;
  const auto whole = [](const std::string& body, const char* etag) {
    Reply r{200, body};
    r.head.etag = etag;
    return r;
  };
  const auto cut = [](Reply r, size_t after) {
    r.cutAfter = after;
    return r;
  };
  Reply rest{206, a.substr(half)};
  rest.head.contentRange = "bytes 102400-204799/204800";
  Reply wrongStart{206, a};
  wrongStart.head.contentRange = "bytes 0-204799/204800";
  const Reply busy{503, "busy"};
  const std::string reset = "failed to write file: Connection reset by peer";
  const std::string startOver =
      "  [WARN] a.rpm: the server did not resume at 100.0 KiB; starting over from the "
      "beginning\n";
  struct Row {
    const char* name;
    int retries;
    std::vector<Reply> aReplies, bReplies;
    std::string lines;
    std::string aFile;    // "absent": no file
    std::string account;  // "file: reason" of each missing file
  } rows[] = {
      {"a cut file resumes",
       4,
       {cut(whole(a, "\"v1\""), half), rest},
       {whole(b, "")},
       "  Downloading: a.rpm ...\n  [WARN] a.rpm: " + reset +
           "; trying again in 0 s, resuming at 100.0 KiB (attempt 2 of 5)\n" +
           ok("a.rpm", a, 1, 2) + "  Downloading: b.rpm ...\n" + ok("b.rpm", b, 2, 2),
       a,
       ""},
      {"a later file's retry waits for the earlier lines",
       4,
       {whole(a, "")},
       {busy, whole(b, "")},
       "  Downloading: a.rpm ...\n" + ok("a.rpm", a, 1, 2) +
           "  Downloading: b.rpm ...\n  [WARN] b.rpm: server returned status 503; trying again "
           "in 0 s (attempt 2 of 5)\n" +
           ok("b.rpm", b, 2, 2),
       a,
       ""},
      {"a changed file starts over",
       4,
       {cut(whole(a, "\"v1\""), half), whole(changed, "\"v2\"")},
       {whole(b, "")},
       "  Downloading: a.rpm ...\n  [WARN] a.rpm: " + reset +
           "; trying again in 0 s, resuming at 100.0 KiB (attempt 2 of 5)\n" + startOver +
           ok("a.rpm", changed, 1, 2) + "  Downloading: b.rpm ...\n" + ok("b.rpm", b, 2, 2),
       changed,
       ""},
      {"a 206 from the wrong byte: asked again whole",
       4,
       {cut(whole(a, "\"v1\""), half), wrongStart, whole(a, "\"v1\"")},
       {whole(b, "")},
       "  Downloading: a.rpm ...\n  [WARN] a.rpm: " + reset +
           "; trying again in 0 s, resuming at 100.0 KiB (attempt 2 of 5)\n" + startOver +
           ok("a.rpm", a, 1, 2) + "  Downloading: b.rpm ...\n" + ok("b.rpm", b, 2, 2),
       a,
       ""},
      {"a file without a validator starts over as said",
       4,
       {cut(whole(a, ""), half), whole(a, "")},
       {whole(b, "")},
       "  Downloading: a.rpm ...\n  [WARN] a.rpm: " + reset +
           "; trying again in 0 s (attempt 2 of 5)\n" + ok("a.rpm", a, 1, 2) +
           "  Downloading: b.rpm ...\n" + ok("b.rpm", b, 2, 2),
       a,
       ""},
      {"attempts spent on a status",
       1,
       {busy, busy},
       {whole(b, "")},
       "  Downloading: a.rpm ...\n  [WARN] a.rpm: server returned status 503; trying again in 0 "
       "s (attempt 2 of 2)\n  [ERROR] Download failed: server returned status 503\n"
       "  Downloading: b.rpm ...\n" +
           ok("b.rpm", b, 1, 2),
       "absent",
       "a.rpm: server returned status 503 (after 2 attempts)\n"},
      {"attempts spent on a body cut twice",
       1,
       {cut(whole(a, "\"v1\""), half), cut(rest, 1000)},
       {whole(b, "")},
       "  Downloading: a.rpm ...\n  [WARN] a.rpm: " + reset +
           "; trying again in 0 s, resuming at 100.0 KiB (attempt 2 of 2)\n  [ERROR] Download "
           "failed: " +
           reset + "\n  Downloading: b.rpm ...\n" + ok("b.rpm", b, 1, 2),
       "absent",
       "a.rpm: " + reset + " (after 2 attempts)\n"},
  };
  for (const Row& row : rows) {
    for (Order order : kOrders) {
      SCOPED_TRACE(std::string(row.name) + ", order " + std::to_string(static_cast<int>(order)));
      vlkr_test::ScratchDir dir;
      FakeTransfers fake(3, {}, order);
      fake.script("/a", row.aReplies);
      fake.script("/b", row.bReplies);
      net::RetryPolicy policy;
      policy.retries = row.retries;
      policy.backoffCap = policy.retryAfterCap = net::Millis(0);
      net::RetryingTransfers transfers(fake, policy);
      DownloadTally tally;
      const std::vector<std::pair<std::string, std::string>> files = {{"PCH-1/0/a.rpm", row.aFile},
                                                                      {"PCH-1/0/b.rpm", b}};
      const std::string look =
          runAndLook(dir.path(), {patchOf("PCH-1", {entry("a.rpm", "/a"), entry("b.rpm", "/b")})},
                     transfers, files, &tally);
      EXPECT_EQ(look, expected("\nProcessing patch: PCH-1 - T\n" + row.lines, files));
      std::string account;
      for (const MissingFile& m : tally.missing) account += m.file + ": " + m.reason + "\n";
      EXPECT_EQ(account, row.account);
    }
  }
}

}  // namespace
}  // namespace vlkr::patch

/*
 * Checks the patch catalogue decoder through its two entry points, parsePatchCatalogue for text in
 * memory and LoadPatchFile for a path. Most tests walk a table of small JSON texts and fold the
 * decoded records into one string with summarise, so a whole result is compared at once. Two
 * layouts are covered: a plain object with an objectList, and an object with a positive pageSize
 * whose pages sit under numeric names. Failures of the whole load come back as an error text with
 * a fixed prefix, while trouble in a single page is only printed, so the paginated cases run
 * inside vlkr_test::captured and compare the output too. An optional filter chooses the patches to
 * keep, and an optional LoadReport tells what was decoded besides them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/files.h"
#include "common/out.h"
#include "patch/catalogue.h"
#include "patch/catalogue_internal.h"
#include "test_support.h"

using namespace vlkr;
using patch::PatchInfo;

namespace {

using vlkr_test::expectLines;

// "count|name[lang:file:url ...],..." - enough to tell records apart.
std::string summarise(const PatchInfo& info) {
  // The leading count keeps an empty list apart from nameless records: no record gives "0|", one
  // record with no name gives "1|", and two give "2|,".
  std::string s = std::to_string(info.ObjectList.size()) + "|";
  for (size_t i = 0; i < info.ObjectList.size(); ++i) {
    const auto& p = info.ObjectList[i];
    if (i) s += ",";
    s += p.Name;
    // Brackets appear only when there is at least one file, so "1|a" is a patch without files and
    // "1|a[0::]" is a patch with one file whose fields are all unset.
    if (!p.DownloadFileDetails.empty()) {
      s += "[";
      for (size_t j = 0; j < p.DownloadFileDetails.size(); ++j) {
        const auto& f = p.DownloadFileDetails[j];
        if (j) s += " ";
        // The language code is printed even when it is 0, and both colons are always there, so a
        // missing name and a missing URL cannot be mixed up: "0:f:" has only a name and "0::u"
        // only a URL.
        s += std::to_string(f.LangCode) + ":" + f.FileName + ":" + f.URL;
      }
      s += "]";
    }
  }
  return s;
}

}  // namespace

// The two integers sit at the ends of the int64 range. The id, at the lowest value, only has to be
// accepted, as no check reads it back. The langCode must return exactly: a detour through a double
// would turn 9223372036854775807 into 9223372036854775808. The nested size value and the unknown
// member hold arrays, objects and null, which must be passed over without disturbing the fields
// around them.
TEST(CatalogueTest, PlainLayoutFillsEveryKeptField) {
  const char* text = R"({
    "objectList": [{
      "id": -9223372036854775808, "name": "PCH-1", "kbId": "KB1", "bulletinId": "RHSA-1",
      "title": "Fix", "downloadSize": 12.5, "platform": "UNIX_RED_HAT", "arch": "x86_64",
      "category": "Security", "severity": "Critical",
      "downloadFileDetails": [{"langCode": 9223372036854775807, "fileName": "a.rpm",
        "url": "https://h/a.rpm", "size": {"n": [1]}, "manualFileUpload": true,
        "fetchFromMSU": false}]
    }],
    "totalCount": 7, "unknown": [1, {"x": null}]
  })";
  auto r = patch::parsePatchCatalogue(text);
  ASSERT_OK(r);
  // This has to be an ASSERT, since the next line takes element 0 and would read past the end of
  // an empty list.
  ASSERT_EQ(r.value.ObjectList.size(), 1u);
  const auto& p = r.value.ObjectList[0];
  EXPECT_EQ(p.Name, "PCH-1");
  EXPECT_EQ(p.Title, "Fix");
  EXPECT_EQ(p.Platform, "UNIX_RED_HAT");
  EXPECT_EQ(p.Arch, "x86_64");
  ASSERT_EQ(p.DownloadFileDetails.size(), 1u);
  const auto& f = p.DownloadFileDetails[0];
  EXPECT_EQ(f.LangCode, INT64_MAX);
  EXPECT_EQ(f.FileName, "a.rpm");
  EXPECT_EQ(f.URL, "https://h/a.rpm");
}

// Members take effect in document order. A repeated scalar overwrites the earlier one, a null
// leaves a scalar as it was, and a null list drops what an earlier list brought. So "name":"a"
// followed by "name":null still gives "a", but an objectList followed by a null one gives "0|".
// Names match in any letter case, except pageSize: "PageSize" does not switch to the paginated
// layout, and the "1" beside it is then just an unknown member. In the long texts the byte FF,
// which is never valid in UTF-8, must come back as U+FFFD, the bytes EF BF BD.
TEST(CatalogueTest, PlainLayoutMemberAndNullRules) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  } cases[] = {
      {"top-level null", "null", "0|"},
      {"white space around", " \n{\"objectList\":[]}\t", "0|"},
      {"case-insensitive names",
       R"({"OBJECTLIST":[{"NAME":"a","Id":3,"DownloadFileDetails":[{"LANGCODE":2,"FILENAME":"f","URL":"u"}]}],"TotalCount":4})",
       "1|a[2:f:u]"},
      {"later duplicate wins", R"({"objectList":[{"name":"x","Name":"y"}]})", "1|y"},
      {"null keeps a scalar",
       R"({"objectList":[{"name":"a","name":null,"id":5,"id":null}],"totalCount":3,"totalCount":null})",
       "1|a"},
      {"null empties a list", R"({"objectList":[{"name":"a"}],"objectList":null})", "0|"},
      {"null keeps a file's text, an empty text replaces it",
       R"({"objectList":[{"downloadFileDetails":[{"fileName":"f","fileName":null,"url":"u","url":""}]}]})",
       "1|[0:f:]"},
      {"null record is all zero", R"({"objectList":[null,{"downloadFileDetails":[null]}]})",
       "2|,[0::]"},
      {"pageSize in other case is plain",
       R"({"PageSize":2,"objectList":[{"name":"a"}],"1":{"objectList":[{"name":"b"}]}})", "1|a"},
      {"generic values take anything",
       R"({"objectList":[{"name":"a","downloadSize":"12","downloadFileDetails":[{"size":[true,null]}]}]})",
       "1|a[0::]"},
      // Texts are searched for escapes and non-ASCII bytes in blocks: put
      // them on and after a block's edge, and behind a long plain run.
      {"escapes and UTF-8 anywhere in long texts",
       "{\"objectList\":[{\"name\":\"0123456789abcdef\\u00e9\\\"\xC3\xA9\xFFz\"},"
       "{\"name\":\"0123456789abcde\xC3\xA9 and a plain tail of text\"},"
       "{\"name\":\"a plain ASCII name well beyond sixteen bytes\\n\"}]}",
       "3|0123456789abcdef\xC3\xA9\"\xC3\xA9\xEF\xBF\xBDz,"
       "0123456789abcde\xC3\xA9 and a plain tail of text,"
       "a plain ASCII name well beyond sixteen bytes\n"},
  };
  // A row that fails to decode ends the test, because its value is of no use; a row that decodes
  // to the wrong records is reported and the loop goes on.
  for (const auto& c : cases) {
    auto r = patch::parsePatchCatalogue(c.json);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(summarise(r.value), c.want) << c.name;
  }
}

// Long file lists are counted before they grow and moved, not copied, into
// the result: every entry must still arrive, in order, in kept and rejected
// patches alike, and a syntax error inside the counted part still fails.
TEST(CatalogueTest, LongFileListsKeepEveryEntry) {
  // The lengths 63, 64 and 65 straddle a power of two, where block-wise counting or growing is
  // most likely to be off by one; 200 and 5000 go far past it.
  for (size_t n : {63, 64, 65, 200, 5000}) {
    SCOPED_TRACE(n);
    std::string files, want;
    // Builds the JSON list and its expected summary side by side. Only every third entry has a
    // name, so a lost or shifted entry changes the text: for n = 4 the entries are f0, {}, {}, f3
    // and want is "0:f0: 0:: 0:: 0:f3:".
    for (size_t i = 0; i < n; ++i) {
      // The comma operator puts both appends under the one if, so neither string starts with a
      // separator.
      if (i) files += ',', want += ' ';
      if (i % 3) {
        files += "{}";
        want += "0::";
      } else {
        files += R"({"fileName":"f)";
        files += std::to_string(i);
        files += R"("})";
        want += "0:f";
        want += std::to_string(i);
        want += ':';
      }
    }
    const std::string text =
        R"({"objectList":[{"name":"a","downloadFileDetails":[)" + files +
        R"(]},{"name":"b","downloadFileDetails":[{}]},{"name":"c","downloadFileDetails":[)" +
        files + "]}]}";
    // Rejects the short patch between the two long ones. Both a and c must then show the full
    // list, with nothing of b left in c.
    auto keepAC = [](const patch::PatchDetail& p) { return p.Name != "b"; };
    auto r = patch::parsePatchCatalogue(text, keepAC);
    ASSERT_OK(r);
    EXPECT_EQ(summarise(r.value), "2|a[" + want + "],c[" + want + "]");

    // The text added after the counted entries opens an object and meets "]" before it is closed.
    // This is a syntax error, so it must carry the "patch JSON" prefix and not the one for a
    // member of the wrong type.
    const std::string broken = R"({"objectList":[{"downloadFileDetails":[)" + files + ",{]}]}";
    EXPECT_EQ(
        patch::parsePatchCatalogue(broken).err.text().rfind("failed to parse patch JSON: ", 0), 0u);
  }
}

// Gives a generic value and a file list first a value and then null within the same record. The
// record must still decode, and the one file read from the first list must be gone.
TEST(CatalogueTest, NullGenericValueAndRepeatedNullList) {
  auto r = patch::parsePatchCatalogue(
      R"({"objectList":[{"downloadSize":7,"downloadSize":null,"downloadFileDetails":[{}],"downloadFileDetails":null}]})");
  ASSERT_OK(r);
  EXPECT_TRUE(r.value.ObjectList[0].DownloadFileDetails.empty());
}

// Two prefixes tell two kinds of failure apart. "patch JSON" stands for text that is not valid
// JSON or whose top level is an array or a string; "patch info" stands for valid JSON with a
// member of the wrong type. A syntax error wins even when a mismatch comes before it, as the row
// with id "x" and a stray x at the end shows. For an int64 the spelling counts as well as the
// value: 1.0 and 1e2 are refused although both are whole numbers, and 9223372036854775808 is one
// above the highest value.
TEST(CatalogueTest, PlainLayoutFailures) {
  struct Case {
    const char* name;
    const char* json;
    const char* prefix;
    const char* causeHas;  // a word the decoder's description must contain
  } cases[] = {
      {"empty file", "", "failed to parse patch JSON: ", "end"},
      {"syntax error late", R"({"objectList":[{"id":"x"}]} x)",
       "failed to parse patch JSON: ", "x"},
      {"top-level array", "[]", "failed to parse patch JSON: ", "array"},
      {"top-level string", "\"s\"", "failed to parse patch JSON: ", "string"},
      {"id as digits text", R"({"objectList":[{"id":"12"}]})",
       "failed to parse patch info: ", "int64"},
      {"id with fraction", R"({"objectList":[{"id":1.0}]})",
       "failed to parse patch info: ", "int64"},
      {"id with exponent", R"({"objectList":[{"id":1e2}]})",
       "failed to parse patch info: ", "int64"},
      {"id beyond int64", R"({"objectList":[{"id":9223372036854775808}]})",
       "failed to parse patch info: ", "int64"},
      {"name as number", R"({"objectList":[{"name":5}]})",
       "failed to parse patch info: ", "string"},
      {"flag as text", R"({"objectList":[{"downloadFileDetails":[{"manualFileUpload":"true"}]}]})",
       "failed to parse patch info: ", "bool"},
      {"list as object", R"({"objectList":{}})", "failed to parse patch info: ", "object"},
      {"record as number", R"({"objectList":[{"downloadFileDetails":[1]}]})",
       "failed to parse patch info: ", "number"},
      {"generic beyond double", R"({"objectList":[{"downloadSize":1e400}]})",
       "failed to parse patch info: ", "1e400"},
      {"first mismatch in document order", R"({"objectList":[{"name":1,"id":"x"}]})",
       "failed to parse patch info: ", "string"},
      {"mismatch after good patches",
       R"({"objectList":[{"name":"a"},{"title":false}],"totalCount":2})",
       "failed to parse patch info: ", "title"},
  };
  for (const auto& c : cases) {
    auto r = patch::parsePatchCatalogue(c.json);
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string text = r.err.text();
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.name << ": " << text;
    // The search begins behind the prefix, so the word has to come from the description of the
    // cause and not from the fixed words before it.
    EXPECT_NE(text.find(c.causeHas, std::string(c.prefix).size()), std::string::npos)
        << c.name << ": " << text;
  }
}

// The members nothing reads are still checked as their types: a value of
// another kind fails the record as a read one would, in document order; null
// and any name's letter case pass as usual.
TEST(CatalogueTest, UnreadMembersKeepTheirTypes) {
  // Errors are compared in full here. The member path joins the names with dots, gives no array
  // index, and keeps the spelling of the document, so "KBID" is reported as objectList.KBID. The
  // number itself is quoted only when a number was allowed but this one does not fit, as in
  // "number 1.5" for an int64; a number where a string or bool belongs is just "number". Generic
  // values are checked at any depth, so -1e999 inside an object inside an array still fails, and
  // it is reported under the outer member, downloadSize.
  const struct {
    const char* json;
    const char* error;  // "" when the text decodes
  } cases[] = {
      {R"({"objectList":[{"id":"7"}]})",
       "failed to parse patch info: cannot unmarshal string into member objectList.id of type "
       "int64"},
      {R"({"objectList":[{"kbId":5}]})",
       "failed to parse patch info: cannot unmarshal number into member objectList.kbId of type "
       "string"},
      {R"({"objectList":[{"bulletinId":true}]})",
       "failed to parse patch info: cannot unmarshal bool into member objectList.bulletinId of "
       "type string"},
      {R"({"objectList":[{"downloadSize":1e400}]})",
       "failed to parse patch info: cannot unmarshal number 1e400 into member "
       "objectList.downloadSize of type float64"},
      {R"({"objectList":[{"downloadSize":[1,{"a":-1e999}]}]})",
       "failed to parse patch info: cannot unmarshal number -1e999 into member "
       "objectList.downloadSize of type float64"},
      {R"({"objectList":[{"category":[]}]})",
       "failed to parse patch info: cannot unmarshal array into member objectList.category of type "
       "string"},
      {R"({"objectList":[{"severity":{}}]})",
       "failed to parse patch info: cannot unmarshal object into member objectList.severity of "
       "type string"},
      {R"({"objectList":[],"totalCount":"7"})",
       "failed to parse patch info: cannot unmarshal string into member totalCount of type int64"},
      {R"({"objectList":[],"totalCount":1.5})",
       "failed to parse patch info: cannot unmarshal number 1.5 into member totalCount of type "
       "int64"},
      {R"({"objectList":[{"downloadFileDetails":[{"size":[1e999]}]}]})",
       "failed to parse patch info: cannot unmarshal number 1e999 into member "
       "objectList.downloadFileDetails.size of type float64"},
      {R"({"objectList":[{"downloadFileDetails":[{"manualFileUpload":"true"}]}]})",
       "failed to parse patch info: cannot unmarshal string into member "
       "objectList.downloadFileDetails.manualFileUpload of type bool"},
      {R"({"objectList":[{"downloadFileDetails":[{"fetchFromMSU":0}]}]})",
       "failed to parse patch info: cannot unmarshal number into member "
       "objectList.downloadFileDetails.fetchFromMSU of type bool"},
      {R"({"objectList":[{"KBID":5,"Severity":1}]})",
       "failed to parse patch info: cannot unmarshal number into member objectList.KBID of type "
       "string"},
      {R"({"objectList":[{"severity":1,"kbId":5}]})",
       "failed to parse patch info: cannot unmarshal number into member objectList.severity of "
       "type string"},
      {R"({"objectList":[{"id":null,"kbId":null,"bulletinId":null,"downloadSize":null,)"
       R"("category":null,"severity":null,"downloadFileDetails":[{"size":null,)"
       R"("manualFileUpload":null,"fetchFromMSU":null}]}],"totalCount":null})",
       ""},
      {R"({"objectList":[{"id":-1,"kbId":"KB1","bulletinId":"","downloadSize":{"a":[true]},)"
       R"("category":"c","severity":"s","downloadFileDetails":[{"size":"12",)"
       R"("manualFileUpload":true,"fetchFromMSU":false}]}],"totalCount":9})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The error text is empty after a successful load, so one comparison serves the rows that fail
    // and those that decode.
    EXPECT_EQ(patch::parsePatchCatalogue(c.json).err.text(), c.error);
  }
}

// Pages are joined in the order of their numbers, not of the document or of the text: 1, 2, 10.
// Spellings such as "03" and "+3" name page 3 too, but only the value under the plain "3" is read;
// when that is absent the page is counted as found and then skipped with a warning. "0", "-1",
// "x1", "1 " and a number of twenty digits name no page. A page that fails is dropped whole: the
// good record "a" before the bad id does not survive, which gives "1|b".
TEST(CatalogueTest, PaginatedLayout) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
    // The exact output expected, one entry for each line. It is empty when pageSize is zero,
    // negative or null, or when no member names a page: then even the "Found" line is left out,
    // and a differing count goes unmentioned.
    std::vector<std::string> lines;
  } cases[] = {
      {"numeric page order",
       R"({"pageSize":5,"10":{"objectList":[{"name":"c"}]},"2":{"objectList":[{"name":"b"}]},"1":{"objectList":[{"name":"a"}]}})",
       "3|a,b,c",
       {"  Found 3 page(s) in JSON (pageSize field: 5)"}},
      {"03 beside 3 reads page 3 once",
       R"({"pageSize":1,"03":{"objectList":[{"name":"z"}]},"3":{"objectList":[{"name":"t"}]}})",
       "1|t",
       {"  Found 1 page(s) in JSON (pageSize field: 1)"}},
      {"aliases of two pages, in any order",
       R"({"pageSize":1,"+2":{},"1":{"objectList":[{"name":"a"}]},"002":{},"01":{},"2":{"objectList":[{"name":"b"}]},"+1":{},"count":2})",
       "2|a,b",
       {"  Found 2 page(s) in JSON (pageSize field: 1)"}},
      {"+3 without 3 is a missing page",
       R"({"pageSize":1,"+3":{"objectList":[{"name":"z"}]},"1":{"objectList":[{"name":"a"}]}})",
       "1|a",
       {"  Found 2 page(s) in JSON (pageSize field: 1)",
        "  Warning: failed to parse page 3, skipping: unexpected end of JSON input"}},
      {"null page adds nothing silently",
       R"({"pageSize":1,"1":null,"2":{"objectList":[{"name":"b"}]}})",
       "1|b",
       {"  Found 2 page(s) in JSON (pageSize field: 1)"}},
      {"array and number pages are skipped",
       R"({"pageSize":1,"1":[],"2":7,"3":{"objectList":[{"name":"c"}]}})",
       "1|c",
       {"  Found 3 page(s) in JSON (pageSize field: 1)",
        "  Warning: failed to parse page 1, skipping: *",
        "  Warning: failed to parse page 2, skipping: *"}},
      {"mismatch fails only its page",
       R"({"pageSize":1,"1":{"objectList":[{"name":"a"},{"id":"x"}]},"2":{"objectList":[{"name":"b"}]}})",
       "1|b",
       {"  Found 2 page(s) in JSON (pageSize field: 1)",
        "  Warning: failed to parse page 1, skipping: *"}},
      {"pageSize after a mismatching objectList",
       R"({"objectList":[{"id":"x"}],"pageSize":1,"1":{"objectList":[{"name":"a"}]}})",
       "1|a",
       {"  Found 1 page(s) in JSON (pageSize field: 1)"}},
      {"top-level objectList ignored",
       R"({"pageSize":1,"objectList":[{"name":"top"}],"1":{"objectList":[{"name":"a"}]}})",
       "1|a",
       {"  Found 1 page(s) in JSON (pageSize field: 1)"}},
      {"page totals pass",
       R"({"pageSize":1,"1":{"totalCount":40},"2":{"totalCount":35}})",
       "0|",
       {"  Found 2 page(s) in JSON (pageSize field: 1)"}},
      {"a negative page total passes",
       R"({"pageSize":1,"1":{"totalCount":-4}})",
       "0|",
       {"  Found 1 page(s) in JSON (pageSize field: 1)"}},
      {"pageSize 0 ignores pages",
       R"({"pageSize":0,"1":{"objectList":[{"name":"a"}]},"count":9})",
       "0|",
       {}},
      {"negative pageSize", R"({"pageSize":-2,"1":{"objectList":[{"name":"a"}]}})", "0|", {}},
      {"null pageSize", R"({"pageSize":null,"1":{"objectList":[{"name":"a"}]}})", "0|", {}},
      {"no page names",
       R"({"pageSize":3,"0":{"objectList":[{"name":"a"}]},"-1":{},"x1":{},"1 ":{},"99999999999999999999":{},"count":4})",
       "0|",
       {}},
      {"count equal",
       R"({"pageSize":1,"1":{"objectList":[{"name":"a"}]},"count":1})",
       "1|a",
       {"  Found 1 page(s) in JSON (pageSize field: 1)"}},
      {"count differs",
       R"({"pageSize":1,"1":{"objectList":[{"name":"a"}]},"count":3})",
       "1|a",
       {"  Found 1 page(s) in JSON (pageSize field: 1)",
        "  Warning: parsed 1 items but JSON 'count' field says 3"}},
      {"null count reads as 0",
       R"({"pageSize":1,"1":{"objectList":[{"name":"a"}]},"count":null})",
       "1|a",
       {"  Found 1 page(s) in JSON (pageSize field: 1)",
        "  Warning: parsed 1 items but JSON 'count' field says 0"}},
      {"count as text ignored",
       R"({"pageSize":1,"1":{"objectList":[{"name":"a"}]},"count":"7"})",
       "1|a",
       {"  Found 1 page(s) in JSON (pageSize field: 1)"}},
      {"all pages fail, count still checked",
       R"({"pageSize":1,"1":[],"count":2})",
       "0|",
       {"  Found 1 page(s) in JSON (pageSize field: 1)",
        "  Warning: failed to parse page 1, skipping: *",
        "  Warning: parsed 0 items but JSON 'count' field says 2"}},
  };
  for (const auto& c : cases) {
    // Declared outside the lambda because captured hands back the printed text, and the decoded
    // result has to outlive the call.
    Result<PatchInfo> r;
    const std::string printed =
        vlkr_test::captured([&] { r = patch::parsePatchCatalogue(c.json); });
    // Even when every page fails the load succeeds with an empty list, and the count is still
    // compared: no patches against a count of 2 gives a warning. A count given as text is ignored,
    // while a null one reads as 0 and so differs from one parsed patch.
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(summarise(r.value), c.want) << c.name;
    expectLines(printed, c.lines, c.name);
  }
}

// A small file that names one large page under hundreds of spellings of its
// number (only the plain name's value is ever read): the page is read once, so its patches are
// held, counted and later downloaded once.
TEST(CatalogueTest, PageSpeltManyWaysIsReadOnce) {
  // The page's text is built once and put only under the name "1". If the other spellings led to
  // it as well, its 1000 patches would be decoded over and over.
  std::string page = R"({"objectList":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i) page += ',';
    page +=
        R"({"name":"PCH-)" + std::to_string(i) +
        R"(","platform":"UNIX_RED_HAT","downloadFileDetails":[{"fileName":"f.rpm","url":"https://h/f"}]})";
  }
  page += "]}";
  std::string text = R"({"pageSize":1000,"count":1000,"1":)" + page;
  std::string zeros;
  // Each pass adds one more zero and then two more names for page 1: "01" and "+01", then "001"
  // and "+001", and so on, which makes 598 spellings after 299 passes. Their value is the number
  // 0, which is no valid page, so reading one of them in place of the plain name would print a
  // warning.
  for (int i = 0; i < 299; ++i) {
    zeros += '0';
    text += ",\"" + zeros + "1\":0,\"+" + zeros + "1\":0";
  }
  text += "}";
  Result<PatchInfo> r;
  patch::LoadReport report;
  const std::string printed = vlkr_test::captured([&] {
    // This filter keeps everything, so the number of kept patches and the number decoded must both
    // be 1000.
    r = patch::parsePatchCatalogue(
        text, [](const patch::PatchDetail&) { return true; }, &report);
  });
  ASSERT_OK(r);
  EXPECT_EQ(r.value.ObjectList.size(), 1000u);
  EXPECT_EQ(report.decoded, 1000u);
  // One exact line proves several things: all the spellings count as a single page, none of them
  // failed to parse, and the count of 1000 agreed with what was decoded.
  EXPECT_EQ(printed, "  Found 1 page(s) in JSON (pageSize field: 1000)\n");
}

// The row about inheritance puts a rejected patch with three complete files in front of patches
// with fewer fields. If a record or its file entries were reused without being cleared, "bare"
// would show files and the empty third entry of "sparse" would show three.rpm instead of "0::".
TEST(CatalogueTest, FilterKeepsChosenPatchesAndCountsEveryDecodedOne) {
  // A patch with no platform has an empty one and is therefore rejected like a Windows patch.
  const patch::PatchFilter redHat = [](const patch::PatchDetail& p) {
    return p.Platform == "UNIX_RED_HAT";
  };
  struct Case {
    const char* name;
    const char* json;
    const char* want;
    // Patches decoded, whether kept or not: a, b and c give 3 although only a and c are kept. A
    // second objectList starts the number afresh, so two patches followed by a list of one give 1.
    // The JSON count is compared with this number too, which is why the paginated row, with one
    // patch kept out of three and a count of 3, prints no warning.
    size_t count;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain",
       R"({"objectList":[{"name":"a","platform":"UNIX_RED_HAT"},{"name":"b","platform":"WINDOWS"},{"name":"c","platform":"UNIX_RED_HAT"}]})",
       "2|a,c",
       3,
       {}},
      {"later list replaces the count",
       R"({"objectList":[{"name":"a"},{"name":"b"}],"objectList":[{"name":"c","platform":"UNIX_RED_HAT"}]})",
       "1|c",
       1,
       {}},
      {"kept patches inherit nothing from the ones before",
       R"({"objectList":[)"
       R"({"name":"rejected","id":1,"platform":"WINDOWS","downloadFileDetails":[)"
       R"({"langCode":1,"fileName":"one.rpm","url":"https://h/one"},{"langCode":2,"fileName":"two.rpm","url":"https://h/two"},)"
       R"({"langCode":3,"fileName":"three.rpm","url":"https://h/three"}]},)"
       R"({"name":"bare","platform":"UNIX_RED_HAT"},)"
       R"({"name":"sparse","platform":"UNIX_RED_HAT","downloadFileDetails":[{"url":"https://h/s"},{"langCode":5},{}]},)"
       R"({"name":"one","platform":"UNIX_RED_HAT","downloadFileDetails":[{"fileName":"f.rpm"}]}]})",
       "3|bare,sparse[0::https://h/s 5:: 0::],one[0:f.rpm:]",
       4,
       {}},
      {"pages: count compares all patches",
       R"({"pageSize":2,"1":{"objectList":[{"name":"a","platform":"UNIX_RED_HAT"},{"name":"b"}]},"2":{"objectList":[{"name":"c"}]},"count":3})",
       "1|a",
       3,
       {"  Found 2 page(s) in JSON (pageSize field: 2)"}},
  };
  for (const auto& c : cases) {
    Result<PatchInfo> r;
    patch::LoadReport report;
    // Starts from a wrong number to show that the load sets the field and does not add to it.
    report.decoded = 99;
    const std::string printed =
        vlkr_test::captured([&] { r = patch::parsePatchCatalogue(c.json, redHat, &report); });
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(summarise(r.value), c.want) << c.name;
    EXPECT_EQ(report.decoded, c.count) << c.name;
    expectLines(printed, c.lines, c.name);
  }
  // A rejected patch is still checked: its mismatch fails the load.
  auto bad =
      patch::parsePatchCatalogue(R"({"objectList":[{"platform":"WINDOWS","id":"x"}]})", redHat);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.text().rfind("failed to parse patch info: ", 0), 0u) << bad.err.text();
}

// A pageSize of the wrong type ends the load, unlike a bad page, which is skipped, or a bad count,
// which is ignored. Without it the layout cannot be told. The failure must also come before
// anything is printed.
TEST(CatalogueTest, PageSizeThatIsNoIntegerFailsTheLoad) {
  for (const char* json :
       {R"({"pageSize":"2","1":{}})", R"({"pageSize":2.5})", R"({"pageSize":[]})"}) {
    Result<PatchInfo> r;
    const std::string printed = vlkr_test::captured([&] { r = patch::parsePatchCatalogue(json); });
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_EQ(r.err.text().rfind("failed to parse pageSize: ", 0), 0u) << r.err.text();
    EXPECT_EQ(printed, "");
  }
}

// Whether a file that decodes is a catalogue at all: valid JSON of another
// kind must not pass for an empty catalogue.
TEST(CatalogueTest, ReportsWhetherTheFileHasAPatchList) {
  // An objectList in any letter case makes the file a catalogue, even when it is null, and so does
  // an exact pageSize, even when it is 0 and no page is read. A list nested deeper, as under
  // "updates", does not count, and neither does "pagesize".
  struct Case {
    const char* json;
    bool hasList;
    // Top-level names in document order, each once, so "a" given twice is listed once. At most
    // five are reported: the row with six members ends at "search" and leaves out "results".
    std::vector<std::string> members;
  } cases[] = {
      {R"({"objectList":[],"totalCount":0})", true, {"objectList", "totalCount"}},
      {R"({"OBJECTLIST":null})", true, {"OBJECTLIST"}},
      {R"({"pageSize":10})", true, {}},
      {R"({"pageSize":0,"1":{"objectList":[{}]}})", true, {}},
      {R"({"updates":[{"objectList":[]}],"total":1})", false, {"updates", "total"}},
      {R"({"total":12,"subtotal":12,"page":1,"per_page":10,"search":null,"results":[]})",
       false,
       {"total", "subtotal", "page", "per_page", "search"}},
      {R"({"pagesize":3,"a":1,"a":2})", false, {"pagesize", "a"}},
      {"null", false, {}},
      {"{}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    patch::LoadReport report;
    // Preset to the opposite of the expected answer, so the check passes only if the load writes
    // the field itself.
    report.hasPatchList = !c.hasList;
    Result<PatchInfo> r;
    vlkr_test::captured([&] { r = patch::parsePatchCatalogue(c.json, {}, &report); });
    ASSERT_OK(r);
    EXPECT_EQ(report.hasPatchList, c.hasList);
    // The names matter for a file that is no catalogue, where they can show what it holds instead.
    if (!c.hasList) {
      EXPECT_EQ(report.members, c.members);
    }
  }
}

TEST(CatalogueTest, LoadPatchFileReadsFilesAndReportsReadFailures) {
  vlkr_test::ScratchDir dir;
  const std::string good = dir.path() + "/c.json";
  ASSERT_OK(writeWholeFile(good, R"({"objectList":[{"name":"a"}]})", 0644));
  auto r = patch::LoadPatchFile(good);
  ASSERT_OK(r);
  EXPECT_EQ(summarise(r.value), "1|a");

  // The text must name the path as well as the failed step, and isNotFound must hold, so that a
  // caller can tell an absent file from one that cannot be read.
  auto missing = patch::LoadPatchFile(dir.path() + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err.text().rfind("failed to read patch file: ", 0), 0u);
  EXPECT_NE(missing.err.text().find(dir.path() + "/none.json"), std::string::npos);
  EXPECT_TRUE(missing.err.isNotFound());

  // An empty file and a pipe's contents are read like any other file.
  ASSERT_OK(writeWholeFile(dir.path() + "/empty.json", "", 0644));
  // Reading an empty file succeeds; it is the decoder that refuses it, so the error carries the
  // parse prefix and not the read prefix.
  auto empty = patch::LoadPatchFile(dir.path() + "/empty.json");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err.text(), "failed to parse patch JSON: unexpected end of JSON input");
  const std::string fifo = dir.path() + "/fifo";
  // A pipe has no size to ask for beforehand, so the loader has to read until the end of the data.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing blocks until someone opens it for reading, so the writer must run
  // beside the load. The child leaves through _exit, which skips the exit handlers and stream
  // buffers it inherited from the test program.
  const pid_t writer = ::fork();
  if (writer == 0) {
    (void)writeWholeFile(fifo, R"({"objectList":[{"name":"piped"}]})", 0600);
    ::_exit(0);
  }
  // Loads before waiting for the child: the child cannot finish until this side opens the pipe, so
  // the other order would hang.
  auto piped = patch::LoadPatchFile(fifo);
  ::waitpid(writer, nullptr, 0);
  ASSERT_OK(piped);
  EXPECT_EQ(summarise(piped.value), "1|piped");

  // A folder exists but cannot be read as a file. It gets the same prefix as the missing file, yet
  // isNotFound must be false.
  auto folder = patch::LoadPatchFile(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.err.text().rfind("failed to read patch file: ", 0), 0u) << folder.err.text();
  EXPECT_FALSE(folder.err.isNotFound());
}

// The file is read once: a catalogue that another process shrinks or rewrites
// while it is being decoded is decoded as it was when it was read.
TEST(CatalogueTest, FileChangedDuringTheLoadIsDecodedAsRead) {
  vlkr_test::ScratchDir dir;
  const std::string path = dir.path() + "/c.json";
  const std::string json = R"({"objectList":[{"name":"a"},{"name":"b"}],"totalCount":2})";
  struct Case {
    const char* name;
    // Runs from within the filter, that is, after the file was read and before the load returns.
    // Decoding from a shared mapping would fail here: touching a truncated mapping raises SIGBUS,
    // and an overwritten one would show blanks in place of the rest of the JSON.
    std::function<void()> change;
  } cases[] = {
      {"truncated", [&] { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
      {"overwritten in place",
       [&] {
         // Opened without O_TRUNC, so the same file keeps its length and only its bytes change. A
         // failed ASSERT in here leaves just the lambda, not the test.
         const FileDescriptor fd(::open(path.c_str(), O_WRONLY));
         ASSERT_TRUE(fd.valid());
         const std::string blanks(json.size(), ' ');
         ASSERT_EQ(::pwrite(fd.get(), blanks.data(), blanks.size(), 0),
                   static_cast<ssize_t>(blanks.size()));
       }},
  };
  for (const auto& c : cases) {
    // Written anew for each row, because the row before has destroyed the contents.
    ASSERT_OK(writeWholeFile(path, json, 0644));
    // The filter is called for more than one patch, but the change belongs at the first call,
    // while "b" has still to be delivered.
    bool changed = false;
    auto r = patch::LoadPatchFile(path, [&](const patch::PatchDetail&) {
      if (!changed) c.change();
      changed = true;
      return true;
    });
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(summarise(r.value), "2|a,b") << c.name;
  }
}

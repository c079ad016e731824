/*
 * Tests of the JSON code in layers: the syntax check, the generic Value tree, member maps that
 * keep raw text, the Reader that fills records, and the two writers. Most run a table of cases and
 * compare error texts word for word. Much of the weight lies on agreement: a text with bad syntax
 * must be refused in the same words whether it is checked, decoded, split into members or
 * indented. For the typed reads a small decoder of nested records stands in the middle of the
 * code; it runs under decodeWith(), where a syntax error anywhere wins over a mismatch of types
 * met earlier.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"

using namespace vlkr;
using namespace vlkr::json;

namespace {

// depth counts the brackets exactly: with no inner text the innermost array is empty, so nested(2)
// is [[]] and nested(2, "1") is [[1]], both two levels deep.
std::string nested(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

// ------------------------------------------------------------------ syntax --

TEST(JsonSyntax, ErrorsNameTheOffendingCharacterOrTheEnd) {
  // A stray byte is shown as the code point of the same number, which is why 0xC3 comes back as
  // the two UTF-8 bytes C3 83. "01" fails after the value and not in it: the number ends at 0, and
  // the 1 is left over.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"[1, 2", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xC3", "invalid character '\xC3\x83' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validate(c.text).text(), c.error);
    // Every entry point judges syntax the same way.
    EXPECT_EQ(parseValue(c.text).err.text(), c.error);
    // rawMemberMap() takes an object or null only, yet "[1 2]" must give the syntax error and not
    // the one about arrays, so syntax is judged before the kind.
    EXPECT_EQ(rawMemberMap(c.text).err.text(), c.error);
    // A text that fails half-way must leave nothing behind: for "[1, 2" a writer that appended as
    // it went would already have put out a bracket and an element.
    std::string out = "kept";
    EXPECT_EQ(appendIndented(out, c.text).text(), c.error);
    EXPECT_EQ(out, "kept");
  }
}

// Only the grammar counts here. A repeated name, the byte 0x7F and bytes that are not UTF-8 pass,
// and what becomes of them is settled when the value is decoded.
TEST(JsonSyntax, AcceptsEveryFormOfValue) {
  for (const char* text : {"null", " true ", "false", "0", "-0", "-0.5e-3", "1E+10", "12.50",
                           "\"\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"",
                           "\"\xFF bytes that are not UTF-8 pass\"", "\"\x7F\"", "[]", "{ }",
                           "[[], {}, [1, [2]], {\"a\": {\"b\": []}}]", "\r\n{\"a\":1,\"a\":2}\n"}) {
    SCOPED_TRACE(text);
    EXPECT_OK(validate(text));
  }
}

TEST(JsonSyntax, NestingBeyondTheLimitIsAnErrorNotACrash) {
  EXPECT_OK(validate(nested(kMaxDepth)));
  // Balanced and one level too deep, so it marks the exact limit. The other two texts leave their
  // 100000 levels open, and the depth must be reported before their missing end.
  const std::string tooDeep = nested(kMaxDepth + 1);
  const std::string hostile = std::string(100000, '[');
  const std::string hostileObjects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s;
  }();
  for (const std::string* text : {&tooDeep, &hostile, &hostileObjects}) {
    EXPECT_EQ(validate(*text).text(), "exceeded max depth");
    EXPECT_EQ(parseValue(*text).err.text(), "exceeded max depth");
    EXPECT_EQ(rawMemberMap(*text).err.text(), "exceeded max depth");
    // The callback reads nothing and reports no error, so the refusal comes from the check
    // decodeWith() makes of the whole text.
    EXPECT_EQ(decodeWith(*text, [](Reader&) { return Error(); }).text(), "exceeded max depth");
    Reader r(*text);
    // readRaw() returns a bare view with no room for an error. An empty view is the sign of
    // failure, and the error stays in the Reader for the next call that can return one.
    EXPECT_TRUE(r.readRaw().empty());
    Value v;
    EXPECT_EQ(r.readValue(&v).text(), "exceeded max depth");  // the error sticks
  }
}

TEST(JsonSyntax, DeepestAllowedValueDecodesAndPrints) {
  Result<Value> v = parseValue(nested(kMaxDepth, "1"));
  ASSERT_OK(v);
  EXPECT_EQ(valueText(v.value), nested(kMaxDepth, "1"));
  // Indentation grows with the square of the depth, so a smaller depth here.
  std::string out = "x";
  ASSERT_OK(appendIndented(out, nested(100)));
  // Entering level i writes a line feed and 2*i spaces, leaving it a line feed and 2*(i-1), which
  // makes 4*i bytes. Over levels 1 to 99 that is 19800; the innermost pair stays together as []
  // and adds no line. With 200 brackets and the x already there the size is 20001.
  EXPECT_EQ(out.size(), 1 + 200 + 2 * (99 * 100));  // brackets, two lines of 2*i spaces each
  EXPECT_EQ(appendIndented(out, nested(kMaxDepth + 1)).text(), "exceeded max depth");
  EXPECT_EQ(out.size(), 1 + 200 + 2 * (99 * 100));
}

TEST(JsonSyntax, StringsEndAtTheFirstSpecialByteWhereverItFalls) {
  // Strings are scanned in blocks of 16 and 8 bytes: put the closing quote, an
  // escape and a control byte at every offset of two blocks, after bytes with
  // and without the high bit.
  const std::string filler = "a\x7f\x80\xbf\xc3\xa9 ~\xff";
  // Up to 40 covers two blocks of 16 and one of 8. The filler has nine bytes, so it does not fall
  // in step with the blocks and they hold different mixes.
  for (size_t i = 0; i <= 40; ++i) {
    SCOPED_TRACE(i);
    std::string fill;
    for (size_t k = 0; k < i; ++k) fill += filler[k % filler.size()];
    // The first string ends at offset i. The second has an escaped quote there, which must not end
    // it: for i = 0 the text is ["","\"x"].
    const std::string text = "[\"" + fill + "\",\"" + fill + "\\\"x\"]";
    std::vector<std::string> raws;
    Error err = decodeWith(text, [&](Reader& r) {
      return r.readArray([&] {
        raws.emplace_back(r.readRaw());
        return Error();
      });
    });
    ASSERT_OK(err);
    EXPECT_EQ(raws, (std::vector<std::string>{"\"" + fill + "\"", "\"" + fill + "\\\"x\""}));
    EXPECT_EQ(validate("\"" + fill + "\x1f" + fill + "\"").text(),
              "invalid character '\\x1f' in string literal");
    EXPECT_EQ(validate("\"" + fill).text(), "unexpected end of JSON input");
  }
}

// ----------------------------------------------------------------- generic --

TEST(JsonGeneric, DecodesScalarsAndContainers) {
  Result<Value> v =
      parseValue(R"({"s":"a\"b","n":-12.5e1,"t":true,"f":false,"z":null,"a":[1,"x",null],"o":{}})");
  ASSERT_OK(v);
  const auto& o = v.value.object;
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(o.at("s").string, "a\"b");
  EXPECT_EQ(o.at("n").number, -125);
  EXPECT_TRUE(o.at("t").boolean);
  EXPECT_EQ(o.at("f").kind, Kind::Bool);
  EXPECT_FALSE(o.at("f").boolean);
  EXPECT_EQ(o.at("z").kind, Kind::Null);
  ASSERT_EQ(o.at("a").array.size(), 3u);
  EXPECT_EQ(o.at("a").array[1].string, "x");
  EXPECT_EQ(o.at("a").array[2].kind, Kind::Null);
  EXPECT_EQ(o.at("o").kind, Kind::Object);
  EXPECT_TRUE(o.at("o").object.empty());
}

TEST(JsonGeneric, LaterDuplicateReplacesTheWholeEarlierValue) {
  Result<Value> v = parseValue(R"({"k":{"x":1,"y":2},"K":0,"k":{"x":3}})");
  ASSERT_OK(v);
  ASSERT_EQ(v.value.object.size(), 2u);  // names compared exactly
  // Merging the two objects would print map[x:3 y:2]; K is a member of its own, as case counts
  // here.
  EXPECT_EQ(valueText(v.value.object.at("k")), "map[x:3]");
}

TEST(JsonGeneric, StringsDecodeEscapesAndRepairBadText) {
  struct Case {
    std::string json, decoded;
  } cases[] = {
      {R"("\u00e9\u20ac\/\b\f\n\r\t")", "\xC3\xA9\xE2\x82\xAC/\b\f\n\r\t"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83Dx")", "\xEF\xBF\xBDx"},                  // lone high surrogate
      {R"("\uDE00\uD83D")", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low then high: two lone ones
      {R"("\uD83D\u0041")",
       "\xEF\xBF\xBD"
       "A"},  // high followed by a non-surrogate
      {R"("\uD83D\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"a\xFF\xC3\"", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                // invalid UTF-8, byte by byte
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xE2\x80\xA8 \xF0\x9F\x98\x80\"", "\xE2\x80\xA8 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Value> v = parseValue(c.json);
    ASSERT_OK(v);
    EXPECT_EQ(v.value.string, c.decoded);
  }
}

TEST(JsonGeneric, NumbersBeyondDoubleRangeFail) {
  EXPECT_EQ(parseValue("1e400").err.text(),
            "cannot unmarshal number 1e400 into value of type float64");
  EXPECT_EQ(vlkr_test::errorOf(parseValue("[-1e400]")).text(),
            "cannot unmarshal number -1e400 into value of type float64");
  EXPECT_EQ(vlkr_test::errorOf(parseValue("1.8e308")).text(),
            "cannot unmarshal number 1.8e308 into value of type float64");
  // The generic decode names no path to the number, even inside nested objects, where the typed
  // reader would name the member.
  EXPECT_EQ(vlkr_test::errorOf(decodeObjectMap(R"({"a":{"b":123e999}})")).text(),
            "cannot unmarshal number 123e999 into value of type float64");
  Result<Value> tiny = parseValue("1e-400");  // too small is zero, not an error
  ASSERT_OK(tiny);
  EXPECT_EQ(tiny.value.number, 0);
  Result<Value> big = parseValue("1.7976931348623157e308");
  ASSERT_OK(big);
  EXPECT_EQ(valueText(big.value), "1.7976931348623157e+308");
}

TEST(JsonGeneric, ValueTextFollowsTheDefaultFormat) {
  // The plain form ends at a million: 999999 stays as it is and 1000000 becomes 1e+06. Downward,
  // 0.0001 is plain and 1e-05 is not. Members of an object print in order of name, so a comes
  // before b although the text has it last.
  struct Case {
    std::string json, text;
  } cases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"0.5", "0.5"},
      {"1e-4", "0.0001"},
      {"1e-5", "1e-05"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"1500000", "1.5e+06"},
      {"1e100", "1e+100"},
      {"-0", "-0"},
      {"\"x y\"", "x y"},
      {"true", "true"},
      {"null", "<nil>"},
      {"[1,\"a\",null,[]]", "[1 a <nil> []]"},
      {R"({"b":{"c":false},"a":1})", "map[a:1 b:map[c:false]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Value> v = parseValue(c.json);
    ASSERT_OK(v);
    EXPECT_EQ(valueText(v.value), c.text);
  }
  EXPECT_EQ(valueText(Value()), "<nil>");
}

TEST(JsonGeneric, ObjectMapAcceptsObjectsAndNullOnly) {
  Result<std::map<std::string, Value>> m = decodeObjectMap(R"( {"id": 7, "name": "<x>"} )");
  ASSERT_OK(m);
  EXPECT_EQ(m.value.at("id").number, 7);
  EXPECT_EQ(m.value.at("name").string, "<x>");

  Result<std::map<std::string, Value>> null = decodeObjectMap("null");
  ASSERT_OK(null);
  EXPECT_TRUE(null.value.empty());

  struct Case {
    std::string json, error;
  } bad[] = {
      {"\"text\"", "cannot unmarshal string into value of type map"},
      {"12", "cannot unmarshal number into value of type map"},
      {"false", "cannot unmarshal bool into value of type map"},
      {"[{}]", "cannot unmarshal array into value of type map"},
      {"[{}", "unexpected end of JSON input"},
  };
  for (const auto& c : bad) EXPECT_EQ(decodeObjectMap(c.json).err.text(), c.error) << c.json;
}

// Picking members must accept and refuse exactly what the whole decode does,
// with the same errors, and give the same values for the members it keeps.
TEST(JsonGeneric, ObjectMembersDecodeAsTheWholeObjectWould) {
  const std::vector<std::string_view> names = {"id", "name", "n\u00e4me"};
  const char* texts[] = {
      R"({"id": 7, "name": "<x>", "other": [1, {"deep": [true]}]})",
      R"({"id":1,"ID":2,"id":{"a":[1,2]},"name":null})",  // the last "id" wins
      R"({"na\u006de":"escaped name","n\u00e4me":"\u00e4"})",
      R"({"other":{"id":"not top-level"}})",
      "null",
      " {} ",
      R"("text")",
      "12",
      "[{}]",
      "[{}",
      R"({"other":1e999})",  // out of range anywhere, as the generic value says
      R"({"id":1,"x":[-1e400]})",
      R"({"x":1e999,)",  // a syntax error wins over the range
      "1e999",
      "{\"id\":1} x",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Result<std::map<std::string, Value>> whole = decodeObjectMap(text);
    Result<std::map<std::string, std::string_view>> picked = objectMemberSpans(text, names);
    ASSERT_EQ(picked.ok(), whole.ok()) << picked.err.text();
    EXPECT_EQ(picked.err.text(), whole.err.text());
    if (!whole.ok()) continue;
    for (auto it = whole.value.begin(); it != whole.value.end();) {
      const bool wanted = std::find(names.begin(), names.end(), it->first) != names.end();
      // erase() returns the next element, since an erased iterator cannot be advanced. What is
      // left in whole are the wanted members only.
      it = wanted ? std::next(it) : whole.value.erase(it);
    }
    ASSERT_EQ(picked.value.size(), whole.value.size());
    // Equal sizes and a hit for each name make the two sets of names equal. Comparing printed
    // values rather than spans allows for different spelling of the same value; for the repeated
    // id both sides must print map[a:[1 2]], from the last one.
    for (const auto& [name, value] : whole.value)
      EXPECT_EQ(valueText(parseValue(picked.value.at(name)).value), valueText(value)) << name;
  }
}

// A generic value kept as text must pass and fail exactly as the decoded one.
TEST(JsonReader, GenericRawChecksAsTheDecodedValue) {
  const char* texts[] = {
      R"({"m":[1,{"a":"x"},null]})",
      R"({"m":1e400})",
      R"({"m":[true,-1e999]})",
      R"({"m":{"k":[)",
      R"({"m":"s"})",
      R"({"m": 2.5 })",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto read = [&](bool raw, std::string_view* span) {
      return decodeWith(text, [&](Reader& r) {
        return r.readObject([&](std::string_view) -> Error {
          Value v;
          return raw ? r.readGenericRaw(span) : r.readValue(&v);
        });
      });
    };
    std::string_view span;
    const Error viaRaw = read(true, &span), viaValue = read(false, nullptr);
    EXPECT_EQ(viaRaw.text(), viaValue.text());
    if (viaRaw.ok()) {
      EXPECT_OK(parseValue(span)) << span;
    }
  }
}

// ---------------------------------------------------------- raw member map --

TEST(JsonRawMembers, KeepsEachMemberByteForByte) {
  Result<std::map<std::string, std::string_view>> m = rawMemberMap(
      "{ \"pageSize\" : 10 ,\"1\": {\"objectList\" :[ 1,\n2 ] },\"s\":\"a\\u0026b\","
      "\"n\":1.50E+2, \"e\":[ ], \"1\":null, \"P\\u0041\": true}");
  ASSERT_OK(m);
  const std::map<std::string, std::string_view> want = {
      {"pageSize", "10"}, {"1", "null"}, {"s", "\"a\\u0026b\""},
      {"n", "1.50E+2"},   {"e", "[ ]"},  {"PA", "true"},
  };
  EXPECT_EQ(m.value, want);
  Result<std::map<std::string, std::string_view>> first = rawMemberMap(R"({"1": {"a" :[ 1,2 ] }})");
  EXPECT_EQ(first.value.at("1"), R"({"a" :[ 1,2 ] })");
}

TEST(JsonRawMembers, TopLevelMustBeObjectOrNull) {
  EXPECT_TRUE(rawMemberMap(" null ").value.empty());
  EXPECT_OK(rawMemberMap(" null "));
  EXPECT_EQ(rawMemberMap("[{\"a\":1}]").err.text(),
            "cannot unmarshal array into value of type map");
  EXPECT_EQ(rawMemberMap("\"x\"").err.text(), "cannot unmarshal string into value of type map");
  // A syntax error later in the text wins over the kind of the value.
  EXPECT_EQ(rawMemberMap("[1,").err.text(), "unexpected end of JSON input");
}

// ----------------------------------------------------------- typed reader --

namespace {

struct FileDetail {
  int64_t langCode = 0;
  std::string url;
  bool manual = false;
};

struct Patch {
  int64_t id = 0;
  std::string name;
  Value size;
  std::vector<FileDetail> files;
};

struct Catalogue {
  std::vector<Patch> objectList;
  int64_t totalCount = 0;
};

// matchField() returns a position in the list given to it, so the case labels must follow the
// list's order. An unknown name gives -1, matches no case and reaches the final return.
// "FileDetail" serves as the type in error texts.
Error readFile(Reader& r, FileDetail* f) {
  return r.readObject(
      [&](std::string_view m) -> Error {
        switch (Reader::matchField(m, {"langCode", "url", "manualFileUpload"})) {
          case 0:
            return r.readInt64(&f->langCode);
          case 1:
            return r.readString(&f->url);
          case 2:
            return r.readBool(&f->manual);
        }
        return Error();  // unknown members are skipped by the reader
      },
      "FileDetail");
}

Error readPatch(Reader& r, Patch* p) {
  return r.readObject(
      [&](std::string_view m) -> Error {
        switch (Reader::matchField(m, {"id", "name", "size", "downloadFileDetails"})) {
          case 0:
            return r.readInt64(&p->id);
          case 1:
            return r.readString(&p->name);
          case 2:
            return r.readValue(&p->size);
          case 3:
            // A repeated member replaces the list instead of adding to it. The clearing comes
            // before readArray(), so a null, which brings no elements, leaves the list empty too.
            p->files.clear();
            return r.readArray(
                [&] {
                  // The record is added first and filled in place, so a null element still counts,
                  // as a record of defaults. The reference from back() is used only until the next
                  // element is added, since growth may move the records.
                  p->files.emplace_back();
                  return readFile(r, &p->files.back());
                },
                "[]FileDetail");
        }
        return Error();
      },
      "Patch");
}

// One Result carries both the error and the records, so a mismatch part-way leaves the records
// filled so far in value; err has to be looked at first.
Result<Catalogue> decodeCatalogue(std::string_view text) {
  Result<Catalogue> c;
  c.err = decodeWith(text, [&](Reader& r) {
    return r.readObject(
        [&](std::string_view m) -> Error {
          switch (Reader::matchField(m, {"objectList", "totalCount"})) {
            case 0:
              c.value.objectList.clear();
              return r.readArray(
                  [&] {
                    c.value.objectList.emplace_back();
                    return readPatch(r, &c.value.objectList.back());
                  },
                  "[]Patch");
            case 1:
              return r.readInt64(&c.value.totalCount);
          }
          return Error();
        },
        "Catalogue");
  });
  return c;
}

}  // namespace

TEST(JsonReader, FillsRecordsByMemberName) {
  Result<Catalogue> c = decodeCatalogue(R"({
    "unknown": {"deep": [1, {"x": null}]},
    "ObjectList": [
      {"ID": 5, "name": "PCH-1", "size": 1.5e3, "extra": [],
       "downloadFileDetails": [{"langcode": 0, "url": "https://h/a?x=1&y=2"},
                               null,
                               {"langCode": -3, "manualFileUpload": true}]},
      null,
      {"id": 6, "Name": "first", "name": "exact wins", "size": null}
    ],
    "totalCount": 40, "totalcount": 41
  })");
  ASSERT_OK(c);
  ASSERT_EQ(c.value.objectList.size(), 3u);
  const Patch& p = c.value.objectList[0];
  EXPECT_EQ(p.id, 5);
  EXPECT_EQ(p.name, "PCH-1");
  EXPECT_EQ(valueText(p.size), "1500");
  ASSERT_EQ(p.files.size(), 3u);
  EXPECT_EQ(p.files[0].url, "https://h/a?x=1&y=2");
  EXPECT_EQ(p.files[1].url, "");  // a null record is a zero record
  EXPECT_EQ(p.files[2].langCode, -3);
  EXPECT_TRUE(p.files[2].manual);
  EXPECT_EQ(c.value.objectList[1].id, 0);
  // Both names match the field; the later member in the text wins.
  EXPECT_EQ(c.value.objectList[2].name, "exact wins");
  EXPECT_EQ(c.value.objectList[2].size.kind, Kind::Null);
  // totalcount differs from totalCount only in case and stands later, so 41 replaces 40. The
  // preference for an exact name is among the fields matchField() is offered, not among the
  // members of the text.
  EXPECT_EQ(c.value.totalCount, 41);
}

TEST(JsonReader, NullKeepsScalarsAndEmptiesLists) {
  Result<Catalogue> c = decodeCatalogue(
      R"({"totalCount": 7, "totalCount": null, "objectList": [{}], "objectList": null})");
  ASSERT_OK(c);
  // null leaves the 7 from the earlier member untouched. The list below is empty because
  // decodeCatalogue() clears it before reading, which drops the record of the first objectList.
  EXPECT_EQ(c.value.totalCount, 7);
  EXPECT_TRUE(c.value.objectList.empty());
  EXPECT_OK(decodeCatalogue("null"));
}

TEST(JsonReader, IntegersComeOnlyFromPlainNumbersInRange) {
  // The spelling decides, not the value: 1.0 and 1e2 are whole numbers and still refused.
  // -9223372036854775808 is one further from zero than the largest positive value, so its digits
  // cannot be read as a positive int64_t and then negated.
  struct Case {
    std::string number;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1e2", false, 0},
      {"1.0", false, 0},
      {"1E+0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    Result<Catalogue> r = decodeCatalogue("{\"totalCount\":" + c.number + "}");
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok)
      EXPECT_EQ(r.value.totalCount, c.value);
    else
      EXPECT_EQ(r.err.text(),
                "cannot unmarshal number " + c.number + " into member totalCount of type int64");
  }
}

TEST(JsonReader, FirstMismatchInDocumentOrderNamesPathAndType) {
  // The path is made of member names as the text spells them, hence ObjectList, and array
  // positions leave no trace: the id in the first element is objectList.id. With name before id in
  // the text the complaint is about name, though readPatch() lists id first.
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"objectList":[{"id":"7"}]})",
       "cannot unmarshal string into member objectList.id of type int64"},
      {R"({"objectList":[{"name":7,"id":"x"}]})",
       "cannot unmarshal number into member objectList.name of type string"},
      {R"({"objectList":[{"downloadFileDetails":[{"manualFileUpload":1}]}]})",
       "cannot unmarshal number into member objectList.downloadFileDetails.manualFileUpload of "
       "type bool"},
      {R"({"objectList":[{"downloadFileDetails":{}}]})",
       "cannot unmarshal object into member objectList.downloadFileDetails of type []FileDetail"},
      {R"({"objectList":[[]]})", "cannot unmarshal array into member objectList of type Patch"},
      {R"({"objectList":[{"size":1e999}]})",
       "cannot unmarshal number 1e999 into member objectList.size of type float64"},
      {R"({"ObjectList":true})", "cannot unmarshal bool into member ObjectList of type []Patch"},
      {"[]", "cannot unmarshal array into value of type Catalogue"},
      // A syntax error anywhere wins over an earlier mismatch.
      {R"({"totalCount":"x", "objectList": [} )",
       "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCatalogue(c.json).err.text(), c.error) << c.json;
}

TEST(JsonReader, RawReadsAndSkipsKeepExactBytes) {
  const std::string text =
      R"( { "total" : 2 , "results" : [ {"a" : [1, 2]} , "x\"]" ,null ], "z":1 } )";
  std::vector<std::string> raws;
  int64_t total = 0;
  Error err = decodeWith(text, [&](Reader& r) {
    return r.readObject([&](std::string_view m) -> Error {
      if (m == "total") return r.readInt64(&total);
      if (m == "results")
        return r.readArray([&] {
          raws.emplace_back(r.readRaw());
          return Error();
        });
      r.skip();
      return Error();
    });
  });
  ASSERT_OK(err);
  EXPECT_EQ(total, 2);
  EXPECT_EQ(raws, (std::vector<std::string>{R"({"a" : [1, 2]})", R"("x\"]")", "null"}));
}

TEST(JsonReader, DecodeWithJudgesTheSyntaxOfTheWholeText) {
  using Decode = std::function<Error(Reader&)>;
  const Decode readsNothing = [](Reader&) { return Error(); };
  const Decode readsNull = [](Reader& r) {
    (void)r.isNull();
    return Error();
  };
  const Decode readsRaw = [](Reader& r) {
    (void)r.readRaw();
    return Error();
  };
  // Drops an object's failure half-way through it: the array around it
  // then reads on from inside the object.
  const Decode dropsAFailure = [](Reader& r) {
    // For [{"a":1] the object stops after the 1 and its error is dropped. The array then meets ],
    // which would suit it as its own end, while the { is still open. The syntax error of the whole
    // text has to be reported, not "stop" and not success.
    return r.readArray([&] {
      (void)r.readObject([&](std::string_view) -> Error {
        (void)r.readRaw();
        return Error::make("stop");
      });
      return Error();
    });
  };
  struct Case {
    std::string text;
    const Decode* decode;
    std::string error;
  } cases[] = {
      {R"([1, {"a": [true]}])", &readsNothing, ""},
      {R"([1, {"a": [tru]}])", &readsNothing,
       "invalid character ']' in literal true (expecting 'e')"},
      {" null\n", &readsNull, ""},
      {"null x", &readsNull, "invalid character 'x' after top-level value"},
      {"nullnull", &readsNull, "invalid character 'n' after top-level value"},
      {R"( [1,"x"] )", &readsRaw, ""},
      {R"([1,"x"]])", &readsRaw, "invalid character ']' after top-level value"},
      {R"([{"a":1])", &dropsAFailure, "invalid character ']' after object key:value pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeWith(c.text, *c.decode).text(), c.error);
  }
}

TEST(JsonReader, NestingLimitCountsTheContainersAroundARead) {
  // Inside one object, a value read or skipped may nest one level less.
  for (const bool generic : {false, true}) {
    SCOPED_TRACE(generic);
    const auto decode = [&](Reader& r) {
      return r.readObject([&](std::string_view) -> Error {
        Value v;
        if (generic) return r.readValue(&v);
        r.skip();
        return Error();
      });
    };
    // The object is level one, so kMaxDepth - 1 arrays in it just reach the limit and one more
    // passes it. A read that counted from its own start would let the second text through.
    EXPECT_OK(decodeWith("{\"a\":" + nested(kMaxDepth - 1) + "}", decode));
    EXPECT_EQ(decodeWith("{\"a\":" + nested(kMaxDepth) + "}", decode).text(), "exceeded max depth");
  }
}

TEST(JsonReader, PeekAndIsNullReportTheNextValue) {
  Reader r(R"([ null, 1, "s", true, {}, [] ])");
  std::vector<Kind> kinds;
  std::vector<bool> nulls;
  ASSERT_TRUE(r.readArray([&] {
                 // Neither call moves the reader: isNull() looks at the same value that peek() has
                 // just reported.
                 kinds.push_back(r.peek());
                 nulls.push_back(r.isNull());
                 return Error();  // left unread: the reader skips it
               }).ok());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Null, Kind::Number, Kind::String, Kind::Bool,
                                      Kind::Object, Kind::Array}));
  EXPECT_EQ(nulls, (std::vector<bool>{true, false, false, false, false, false}));
}

TEST(JsonReader, UncheckedTextGivesSyntaxErrorsNotOverreads) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1", "cannot unmarshal number into member a of type array"},
      {"{\"a\":1,", "cannot unmarshal number into member a of type array"},
      {"[", "cannot unmarshal array into value of type object"},
      {"[1", "cannot unmarshal array into value of type object"},
      {"[1,", "cannot unmarshal array into value of type object"},
      {"\"abc", "cannot unmarshal string into value of type object"},
      {"tr", "cannot unmarshal bool into value of type object"},
      {"-", "cannot unmarshal number into value of type object"},
      {"{\"a\":[1,{]}", "invalid character ']' looking for beginning of object key string"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    const char* text = c.text;
    SCOPED_TRACE(text);
    // Braces, because with parentheses this line would declare a function named r. The Reader is
    // used without decodeWith(), so no check of the whole text comes first and the first trouble
    // met is the one reported: {"a":1 is a mismatch before its missing end is reached.
    Reader r{std::string_view(text)};
    Value v;
    Error err = r.readObject(
        [&](std::string_view) -> Error { return r.readArray([&] { return r.readValue(&v); }); });
    EXPECT_EQ(err.text(), c.error);
  }
}

TEST(JsonReader, MatchFieldPrefersExactThenIgnoresAsciiCase) {
  // Exact matches are sought over the whole list before case is ignored, so url gives 1 although
  // URL stands first and would match it. Url has no exact match and takes the first that fits, 0.
  const std::vector<std::string_view> names = {"URL", "url", "langCode"};
  EXPECT_EQ(Reader::matchField("url", names), 1);
  EXPECT_EQ(Reader::matchField("URL", names), 0);
  EXPECT_EQ(Reader::matchField("Url", names), 0);  // first case-insensitive match
  EXPECT_EQ(Reader::matchField("LANGCODE", names), 2);
  EXPECT_EQ(Reader::matchField("langCod", names), -1);
  EXPECT_EQ(Reader::matchField("lang\xC3\xA7ode", names), -1);
}

// ---------------------------------------------------------------- writers --

TEST(JsonQuoted, EscapesForSafeEmbedding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\""},
      {"a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    appendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.in;
  }
}

TEST(JsonQuoted, ValidTextRoundTrips) {
  for (const std::string s :
       {"", "<script>&", "line\nbreak\x01", "\xE2\x80\xA8\xF0\x9F\x98\x80", "\"quoted\" \\ back"}) {
    std::string q;
    appendQuoted(q, s);
    Result<Value> v = parseValue(q);
    ASSERT_OK(v) << q;
    EXPECT_EQ(v.value.string, s);
  }
}

TEST(JsonIndented, LaysOutEachMemberOnItsOwnLine) {
  std::string out;
  ASSERT_TRUE(appendIndented(
                  out, R"({"id": 1, "name": "a", "tags": ["x", {"k": []}], "o": { }, "n": null})")
                  .ok());
  // Members keep the order of the text; sorted by name, n would stand before name and o before
  // tags. Empty containers stay on one line, the one with a blank inside as well.
  EXPECT_EQ(out,
            "{\n"
            "  \"id\": 1,\n"
            "  \"name\": \"a\",\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    {\n"
            "      \"k\": []\n"
            "    }\n"
            "  ],\n"
            "  \"o\": {},\n"
            "  \"n\": null\n"
            "}");
}

TEST(JsonIndented, StartsAtTheGivenDepthInPlace) {
  // The four spaces are the caller's, two for each of the 2 levels: the writer indents only the
  // lines it starts itself. Members then stand at 6, elements at 8 and the closing brace at 4.
  std::string out = "    ";
  ASSERT_OK(appendIndented(out, "\n{\"a\" :\t[1 ,2]}\n", 2));
  EXPECT_EQ(out, "    {\n      \"a\": [\n        1,\n        2\n      ]\n    }");
  out.clear();
  ASSERT_OK(appendIndented(out, " \"scalar\" ", 3));
  EXPECT_EQ(out, "\"scalar\"");
}

// Handed out in pieces, a large text must come out exactly as in one piece,
// escapes that straddle a piece's edge included; a failing drain stops it.
TEST(JsonIndented, DrainedTextIsTheSameText) {
  // Five rounds of the loop add 4*9 + 7 = 43 bytes, an odd number, so the places to escape keep
  // shifting against a piece's edge. The whole string is about 3.4 MB, more than one piece.
  std::string longString = "\"";
  for (int i = 0; i < (3 << 20) / 8; ++i)
    longString += i % 5 ? "abc<def\\n" : "x\xE2\x80\xA8&\u00e9";
  longString += "\"";
  std::string numbers;
  for (int i = 0; i < 400000; ++i) {
    if (i) numbers += ',';
    numbers += std::to_string(i);
  }
  const std::string raw =
      R"({"s":)" + longString + R"(,"n":[)" + numbers + R"(],"k":{"<":)" + longString + "}}";

  std::string whole;
  ASSERT_OK(appendIndented(whole, raw, 2));
  std::string pieces, rest;
  size_t drains = 0;
  const Drain drain = [&](std::string& text) {
    // Text is handed over only once a MiB has gathered; fewer bytes wait in the buffer, and the
    // tail is left in rest.
    EXPECT_GE(text.size(), size_t{1} << 20);
    pieces += text;
    // The drain has to empty the buffer itself: text left in it would be handed over a second
    // time.
    text.clear();
    ++drains;
    return Error();
  };
  ASSERT_OK(appendIndented(rest, raw, 2, drain));
  EXPECT_GT(drains, 5u);
  EXPECT_LT(rest.size(), size_t{2} << 20);
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both texts of many megabytes on a
  // mismatch.
  EXPECT_TRUE(pieces + rest == whole);

  std::string stopped;
  const Drain failing = [](std::string&) { return Error::make("disk full"); };
  EXPECT_EQ(appendIndented(stopped, raw, 2, failing).text(), "disk full");
}

TEST(JsonIndented, KeepsTheServersSpellingButEscapesMarkup) {
  struct Case {
    std::string raw, out;
  } cases[] = {
      {R"(1.50E+02)", "1.50E+02"},
      {R"(-0.0)", "-0.0"},
      {R"("\u00e9\/\n\u0026 stays")", R"("\u00e9\/\n\u0026 stays")"},
      {R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {R"({"<k>":"\\<"})", "{\n  \"\\u003ck\\u003e\": \"\\\\\\u003c\"\n}"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x82\xAC\"", "\"\\u2028\\u2029\xE2\x82\xAC\""},
      {"\"\xFF\xE2\x80\"", "\"\xFF\xE2\x80\""},  // invalid UTF-8 is not this writer's concern
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_OK(appendIndented(out, c.raw)) << c.raw;
    EXPECT_EQ(out, c.out) << c.raw;
  }
}

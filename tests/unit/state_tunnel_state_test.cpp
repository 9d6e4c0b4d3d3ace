/*
 * Tests how tunnel names are sanitized, how tunnelState is encoded and decoded as JSON, and how
 * per-tunnel paths are derived from HOME. In a temporary home, it also tests saving, loading and
 * listing records on disk.
 */
#include "state/tunnel_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "state/paths.hpp"
#include "tests/support/temp_home.hpp"

namespace kelvo {
namespace {

using test::readText;
using test::writeText;

// Underscore, dot, slash and space each become a hyphen, but tab is kept. Case is lowered for
// non-ASCII letters too (Ä to ä). An invalid byte becomes the UTF-8 encoding of U+FFFD.
TEST(SanitizeName, MapsSeparatorsToHyphensAndLowersCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"My_App.Web", "my-app-web"},
      {"a/../b", "a----b"},
      {"with space", "with-space"},
      {"tab\there", "tab\there"},
      {"", ""},
      {"\xC3\x84RGER", "\xC3\xA4rger"},
      {"Bad\xFFName", "bad\xEF\xBF\xBDname"},
      {"__", "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeName(c.in), c.out);
  }
}

// Fields are written as server, token, name, ports and pid, with &, < and > escaped; a negative
// pid is allowed. Each record must decode back to the same value.
TEST(EncodeState, WritesCompactJsonInFieldOrder) {
  struct Case {
    tunnelState st;
    std::string bytes;
  } cases[] = {
      {{"https://s", "tok", "web", "8080, 3000", 4242},
       R"({"server":"https://s","token":"tok","name":"web","ports":"8080, 3000","pid":4242})"},
      {{}, R"({"server":"","token":"","name":"","ports":"","pid":0})"},
      {{"s", "", "a&b<c>", "1", -7}, R"({"server":"s","token":"","name":"a\u0026b\u003cc\u003e","ports":"1","pid":-7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(encodeState(c.st), c.bytes);
    const auto back = decodeState(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.st);
  }
}

TEST(DecodeState, RejectsMalformedAndMistypedRecords) {
  // A string or exponent pid, a numeric name, a non-object and trailing text are rejected.
  // Surrounding white space, case-insensitive keys and unknown members are accepted.
  for (const char* text : {"", "not json", "[1]", R"({"pid":"12"})", R"({"pid":1e3})", R"({"name":1})", "{} x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeState(text));
  }
  const auto caseless = decodeState(R"( {"NAME":"x","Pid":3,"extra":true} )");
  ASSERT_TRUE(caseless);
  EXPECT_EQ(caseless->Name, "x");
  EXPECT_EQ(caseless->Pid, 3);
}

class StateFiles : public test::TempHome {};

TEST_F(StateFiles, PathsJoinTheStateDirectory) {
  EXPECT_EQ(statePathFor("web"), stateDir() + "/web.state.json");
  EXPECT_EQ(configPathFor("web"), stateDir() + "/web.client.toml");
  EXPECT_EQ(logPathFor("web"), stateDir() + "/web.log");
  ::setenv("HOME", (home() + "//").c_str(), 1);
  EXPECT_EQ(kelvo::stateDir(), home() + "/.kelvo");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(kelvo::stateDir(), ".kelvo");
  ::unsetenv("HOME");
  EXPECT_EQ(tokenPath(), ".kelvo/token");
}

TEST_F(StateFiles, SaveWritesTheRecordWithModesAndLoadReadsItBack) {
  const tunnelState st{"https://s", "tok", "web", "80", 99};
  saveState("web", st);
  EXPECT_EQ(test::fileMode(stateDir()), 0700u);
  EXPECT_EQ(test::fileMode(statePathFor("web")), 0600u);
  EXPECT_EQ(readText(statePathFor("web")), encodeState(st));
  EXPECT_EQ(loadState("web"), st);

  ::chmod(statePathFor("web").c_str(), 0640);
  saveState("web", tunnelState{"s", "t", "web", "1", 1});
  EXPECT_EQ(test::fileMode(statePathFor("web")), 0640u);
  EXPECT_EQ(loadState("web")->Pid, 1);
}

TEST_F(StateFiles, LoadTreatsMissingAndUndecodableFilesAsNoRecord) {
  EXPECT_FALSE(loadState("none"));
  writeText(statePathFor("empty"), "");
  writeText(statePathFor("bad"), R"({"name":"bad","pid":"1"})");
  EXPECT_FALSE(loadState("empty"));
  EXPECT_FALSE(loadState("bad"));
  // An undecodable file is left as it was.
  EXPECT_EQ(readText(statePathFor("bad")), R"({"name":"bad","pid":"1"})");
}

// Only names ending exactly in ".state.json" are listed, in that case, and only if they are
// regular files that decode. Sorting is by the record's Name byte by byte, so "B" comes before
// "a". ".state.json" itself is included, and "x.state.json" appears as "y".
TEST_F(StateFiles, ListSelectsDecodableRecordsAndSortsByName) {
  EXPECT_TRUE(listStates().empty()); // no state directory yet
  const auto record = [](const std::string& name) { return encodeState({"s", "t", name, "80", 1}); };
  writeText(stateDir() + "/b.state.json", record("b"));
  writeText(stateDir() + "/a.state.json", record("a"));
  writeText(stateDir() + "/B.state.json", record("B"));
  writeText(stateDir() + "/.state.json", record("dot"));
  writeText(stateDir() + "/x.state.json", record("y"));            // listed under its member name
  writeText(stateDir() + "/x.state.json.bak", record("bak"));
  writeText(stateDir() + "/WEB.STATE.JSON", record("upper"));
  writeText(stateDir() + "/junk.state.json", "not json");
  writeText(stateDir() + "/empty.state.json", "");
  ASSERT_EQ(::mkdir((stateDir() + "/d.state.json").c_str(), 0700), 0);

  std::vector<std::string> names;
  for (const auto& st : listStates()) {
    names.push_back(st.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "dot", "y"}));
  EXPECT_EQ(readText(stateDir() + "/junk.state.json"), "not json");
}

} // namespace
} // namespace kelvo

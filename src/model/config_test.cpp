/*
 * Tests the configuration loader layer by layer: the environment-name builder and filler with
 * lookups made from maps, the JSON decoder on prepared texts, and then ReadConfigFromJSON and
 * LoadConfig on real files in a temporary directory. The decoder tables compare each result as one
 * "ok: <record>" or "error: <message>" text built by describe, so a row states the whole outcome.
 * The file tests clear every FSO variable before and after each test and forget the process-wide
 * record afterwards, so no test sees another's environment or loaded configuration. Log records go
 * to an in-memory writer that takeRecords drains.
 */
#include "src/model/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>

#include "common/runtime/logger/logger.h"
#include "platform/io/io.h"
#include "platform/io/io_testing.h"
#include "src/model/config_internal.h"

namespace quindle::model {
namespace {

using internal::EnvField;

// Loading logs through the process logger: created here on standard error
// with every level on, its records collected in memory.
std::shared_ptr<io::StringWriter> gRecords;

class ProcessLoggerEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test, so the process logger already exists when the first test loads a
  // configuration.
  void SetUp() override {
    logger::Config cfg;
    cfg.ServiceName = "QUINDLE";
    cfg.LogLevel = logger::kDebugLevel;
    cfg.Destination = logger::kStderrDestination;
    auto created = logger::Create(cfg);
    ASSERT_FALSE(created.error) << created.error->Message();
    gRecords = std::make_shared<io::StringWriter>();
    // Records go to the in-memory writer instead of standard error, which lets the Records test
    // compare them as text.
    created.log->SetWriter(gRecords);
  }
};
// Google Test takes ownership of the environment object; the constant exists only so that
// registration happens during static initialisation.
const auto* const kLoggerEnv = ::testing::AddGlobalTestEnvironment(new ProcessLoggerEnvironment);

// The records written since the last call: level and message of each line,
// everything before the level dropped.
std::string takeRecords() {
  std::string out;
  size_t start = 0;
  // The buffer holds whole lines, each with a prefix before the level; only the part from the
  // level onward is kept, so comparisons don't depend on that prefix.
  const std::string& all = gRecords->str();
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    // The two blanks after each level are part of the pattern; lines of any other level are
    // dropped from the result.
    for (std::string_view level : {"DEBUG  ", "ERROR  "}) {
      if (size_t at = line.find(level); at != std::string::npos) {
        out += line.substr(at) + "\n";
        break;
      }
    }
    start = end + 1;
  }
  // Emptying the buffer makes the next call return only the records written after this one.
  gRecords->str().clear();
  return out;
}

// Both the composed and the declared name of every field, as ConfigEnvFields and ComposeEnvName
// give them; RequestTimeout declares no name, so only its composed name appears. A variable left
// over from the shell that runs the tests would otherwise change the expected records.
const char* const kEnvNames[] = {
    "FSO_PLUGINPATH_FSO_COMMAND_PATH",
    "FSO_COMMAND_PATH",
    "FSO_AGENTPATH_FSO_DATA_PATH",
    "FSO_DATA_PATH",
    "FSO_REQUESTTIMEOUT",
    "FSO_FSO_LOG_LEVEL",
    "FSO_LOG_LEVEL",
};

// One line naming all four fields in order, so a single comparison checks the whole record.
std::string describe(const QuindleConfig& c) {
  return "command=" + c.PluginPath.Command + " data=" + c.AgentPath.Data + " timeout=" + c.RequestTimeout +
         " level=" + c.LogLevel;
}

// A temporary directory holding configuration files; the FSO variables are
// cleared around every test.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Cleared before each test as well as after, so variables set in the shell that runs the tests
  // cannot leak in.
  void SetUp() override { clearEnv(); }
  void TearDown() override {
    clearEnv();
    // Without this, a record loaded by LoadConfig in one test would make later LoadConfig calls
    // succeed at once.
    internal::ResetConfigForTesting();
  }
  static void clearEnv() {
    for (const char* n : kEnvNames) unsetenv(n);
  }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before anyone reads it; binary mode keeps NUL bytes and line ends exactly
    // as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // "ok: <record>" or "error: <message>".
  std::string read(const std::string& path) {
    auto r = ReadConfigFromJSON(path);
    if (!r) return "error: " + r.error().Message();
    return "ok: " + describe(*r);
  }

  io::testing::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ has made the directory before its path
  // is copied here.
  const std::string dir_ = tmp_.path();
};

TEST(ComposeEnvNameTest, JoinsPrefixRecordsAndDeclaredName) {
  auto fields = internal::ConfigEnvFields();
  ASSERT_EQ(fields.size(), 4u);
  // Traced: prefix "FSO", then the enclosing record "PluginPath", then the declared
  // "FSO_COMMAND_PATH" in place of "Command", joined with "_" and upper-cased.
  EXPECT_EQ(internal::ComposeEnvName("FSO", fields[0]), "FSO_PLUGINPATH_FSO_COMMAND_PATH");
  EXPECT_EQ(internal::ComposeEnvName("FSO", fields[1]), "FSO_AGENTPATH_FSO_DATA_PATH");
  EXPECT_EQ(internal::ComposeEnvName("FSO", fields[2]), "FSO_REQUESTTIMEOUT");
  EXPECT_EQ(internal::ComposeEnvName("FSO", fields[3]), "FSO_FSO_LOG_LEVEL");
  // A lower-case prefix is upper-cased too, and with no declared name the field's own name "inner"
  // ends the name.
  EXPECT_EQ(internal::ComposeEnvName("fso", EnvField{{"Outer", "inner"}, "", {}, false, {}}), "FSO_OUTER_INNER");
}

TEST(FillFromEnvTest, ConfigTable) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The composed name is looked up before the declared one and wins when both are set; a variable
  // set to the empty text counts as set and replaces the default, and RequestTimeout is reachable
  // only through FSO_REQUESTTIMEOUT.
  const Row rows[] = {
      {"nothing set gives the defaults", {}, "command=/filesystem/command data=/filesystem timeout= level="},
      {"declared name", {{"FSO_COMMAND_PATH", "/c"}}, "command=/c data=/filesystem timeout= level="},
      {"composed name",
       {{"FSO_PLUGINPATH_FSO_COMMAND_PATH", "/long"}},
       "command=/long data=/filesystem timeout= level="},
      {"composed name wins over declared name",
       {{"FSO_PLUGINPATH_FSO_COMMAND_PATH", "/long"}, {"FSO_COMMAND_PATH", "/short"}},
       "command=/long data=/filesystem timeout= level="},
      {"empty value overrides the default",
       {{"FSO_COMMAND_PATH", ""}, {"FSO_DATA_PATH", ""}},
       "command= data= timeout= level="},
      {"data paths",
       {{"FSO_AGENTPATH_FSO_DATA_PATH", "/a"}, {"FSO_DATA_PATH", "/b"}},
       "command=/filesystem/command data=/a timeout= level="},
      {"declared data path", {{"FSO_DATA_PATH", "/b"}}, "command=/filesystem/command data=/b timeout= level="},
      {"time-out",
       {{"FSO_REQUESTTIMEOUT", "250ms"}},
       "command=/filesystem/command data=/filesystem timeout=250ms level="},
      {"time-out has no declared name",
       {{"FSO_REQUESTTIMEOUT_X", "1s"}, {"REQUESTTIMEOUT", "1s"}},
       "command=/filesystem/command data=/filesystem timeout= level="},
      {"log level composed first",
       {{"FSO_FSO_LOG_LEVEL", "DEBUG"}, {"FSO_LOG_LEVEL", "WARN"}},
       "command=/filesystem/command data=/filesystem timeout= level=DEBUG"},
      {"log level declared",
       {{"FSO_LOG_LEVEL", "WARN"}},
       "command=/filesystem/command data=/filesystem timeout= level=WARN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuindleConfig cfg;
    auto lookup = [&](const std::string& n) -> std::optional<std::string> {
      auto it = row.env.find(n);
      if (it == row.env.end()) return std::nullopt;
      return it->second;
    };
    // Success is expected on every row, since both required fields carry defaults and never lack a
    // value.
    ASSERT_TRUE(internal::FillFromEnv(cfg, "FSO", internal::ConfigEnvFields(), lookup));
    EXPECT_EQ(describe(cfg), row.want);
  }
}

TEST(FillFromEnvTest, RequiredFieldWithoutValueOrDefaultFails) {
  // Table order matters: the unrequired first field is skipped, the second is required and has no
  // default, so filling stops there and the third is never looked at.
  const EnvField fields[] = {
      {{"LogLevel"}, "", {}, false, [](QuindleConfig& c, std::string v) { c.LogLevel = std::move(v); }},
      {{"PluginPath", "Command"},
       "FSO_COMMAND_PATH",
       {},
       true,
       [](QuindleConfig& c, std::string v) { c.PluginPath.Command = std::move(v); }},
      {{"RequestTimeout"}, "", {}, true, [](QuindleConfig& c, std::string v) { c.RequestTimeout = std::move(v); }},
  };
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  QuindleConfig cfg;
  auto st = internal::FillFromEnv(cfg, "FSO", fields, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "required key FSO_COMMAND_PATH missing value");

  // Without a declared name the composed name is reported; an empty default
  // counts as none.
  const EnvField undeclared[] = {
      {{"RequestTimeout"}, "", "", true, [](QuindleConfig& c, std::string v) { c.RequestTimeout = std::move(v); }},
  };
  // The default here is the empty text, which FillFromEnv treats as no default, and with nothing
  // declared the error names the composed name.
  st = internal::FillFromEnv(cfg, "FSO", undeclared, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "required key FSO_REQUESTTIMEOUT missing value");

  // A variable set to the empty text satisfies the mark.
  auto empty = [](const std::string& n) -> std::optional<std::string> {
    if (n == "FSO_COMMAND_PATH" || n == "FSO_REQUESTTIMEOUT") return std::string();
    return std::nullopt;
  };
  // Both required fields get the empty text from the lookup, and that is enough to pass.
  EXPECT_TRUE(internal::FillFromEnv(cfg, "FSO", fields, empty));
}

TEST(DecodeConfigTest, Table) {
  // Every row starts from a record that the environment could have filled, so a row shows which
  // fields the file changes and which it leaves alone.
  const std::string base = "command=/env/c data=/env/d timeout=9s level=INFO";
  struct Row {
    std::string input;
    std::string want;  // "ok: <record>" or "error: <message>"
  };
  // Keys match regardless of case, the last of two matching keys wins, null and unknown keys leave
  // fields untouched, bad UTF-8 becomes U+FFFD, only the first value is read, and a root that is
  // not an object fails.
  const Row rows[] = {
      {"{}", "ok: " + base},
      {"  {}  ", "ok: " + base},
      {R"({"pluginPath":{"command":"/f"}})", "ok: command=/f data=/env/d timeout=9s level=INFO"},
      {R"({"PluginPath":{"COMMAND":"/f"},"AGENTPATH":{"Data":"/g"},"RequestTimeout":"1s","loglevel":"x"})",
       "ok: command=/f data=/g timeout=1s level=x"},
      {R"({"requestTimeout":null,"pluginPath":null,"agentPath":{"data":null}})", "ok: " + base},
      {R"({"unknown":[1,{"a":[true,null]}],"pluginPath":{"other":{"command":"/x"}}})", "ok: " + base},
      {R"({"logLevel":"a","LOGLEVEL":"b"})", "ok: command=/env/c data=/env/d timeout=9s level=b"},
      {R"({"requestTimeout":"caf\u00e9 \"q\""})", "ok: command=/env/c data=/env/d timeout=café \"q\" level=INFO"},
      {"{\"logLevel\":\"caf\xe9\"}", "ok: command=/env/c data=/env/d timeout=9s level=caf\uFFFD"},
      {"{\"logLevel\":\"\xe2\x82x\xed\xa0\x80\xf0\x9f\x98\x80\"}",
       "ok: command=/env/c data=/env/d timeout=9s level=\uFFFD\uFFFDx\uFFFD\uFFFD\uFFFD\U0001F600"},
      {R"({"logLevel":"DEBUG"} trailing garbage {)", "ok: command=/env/c data=/env/d timeout=9s level=DEBUG"},
      {R"({"logLevel":"DEBUG"}{"logLevel":"WARN"})", "ok: command=/env/c data=/env/d timeout=9s level=DEBUG"},
      {"", "error: EOF"},
      {" \n\t ", "error: EOF"},
      {R"({"pluginPath":{"command":"/f")", "error: unexpected EOF"},
      {R"({"logLevel":"DEB)", "error: unexpected EOF"},
      {R"({"requestTimeout":5})", "error: json: cannot unmarshal number into field requestTimeout of type string"},
      {R"({"pluginPath":{"command":true}})",
       "error: json: cannot unmarshal bool into field pluginPath.command of type string"},
      {R"({"agentPath":"/x"})", "error: json: cannot unmarshal string into field agentPath of type object"},
      {R"({"agentPath":["/x"]})", "error: json: cannot unmarshal array into field agentPath of type object"},
      {R"({"logLevel":{"a":1}})", "error: json: cannot unmarshal object into field logLevel of type string"},
      {R"(["a"])", "error: json: cannot unmarshal array into the configuration record"},
      {R"("text")", "error: json: cannot unmarshal string into the configuration record"},
      {"42", "error: json: cannot unmarshal number into the configuration record"},
      {"null", "error: json: the configuration is null, not an object"},
      {"null {}", "error: json: the configuration is null, not an object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    QuindleConfig cfg{{"/env/c"}, {"/env/d"}, "9s", "INFO"};
    auto st = internal::DecodeConfig(row.input, cfg);
    // A failed decode is reported alone; the record's state after an error is checked elsewhere.
    EXPECT_EQ(st ? "ok: " + describe(cfg) : "error: " + st.error().Message(), row.want);
  }
}

// Documents as the platform's decoder takes them, each with the text it
// gives; the library's own texts ("[json.exception...]") never appear.
TEST(DecodeConfigTest, DecodesAndFailsAsThePlatform) {
  const std::string base = "command=/env/c data=/env/d timeout=9s level=INFO";
  // The UTF-8 byte order mark; the decoder rejects it as an ordinary character, naming its first
  // byte.
  const std::string bom = "\xEF\xBB\xBF";
  struct Row {
    std::string input;
    std::string want;  // "ok: <record>" or "error: <message>"
  };
  // Each row states the decoder's exact wording, so any change in the platform's messages shows up
  // here.
  const Row rows[] = {
      // Lone surrogate escapes decode to U+FFFD.
      {R"({"requestTimeout":"10s","note":"\uD800"})", "ok: command=/env/c data=/env/d timeout=10s level=INFO"},
      {R"({"requestTimeout":"10s","note":"\uDC00"})", "ok: command=/env/c data=/env/d timeout=10s level=INFO"},
      {R"({"logLevel":"\uD800"})", "ok: command=/env/c data=/env/d timeout=9s level=\uFFFD"},
      {R"({"logLevel":"a\udc00\ud800b"})", "ok: command=/env/c data=/env/d timeout=9s level=a\uFFFD\uFFFDb"},
      // Numbers of any size under keys that name no field are skipped; in a
      // field they are the field's type error.
      {R"({"requestTimeout":"10s","note":1e400})", "ok: command=/env/c data=/env/d timeout=10s level=INFO"},
      {R"({"note":[-1e-400,123456789012345678901234567890]})", "ok: " + base},
      {R"({"requestTimeout":1e400})", "error: json: cannot unmarshal number into field requestTimeout of type string"},
      {R"({"pluginPath":{"command":-0.0}})",
       "error: json: cannot unmarshal number into field pluginPath.command of type string"},
      // A byte order mark is no white space.
      {bom, "error: invalid character 'ï' looking for beginning of value"},
      {bom + " \n", "error: invalid character 'ï' looking for beginning of value"},
      {bom + "{", "error: invalid character 'ï' looking for beginning of value"},
      {bom + R"({"logLevel":"DEBUG"})", "error: invalid character 'ï' looking for beginning of value"},
      {" " + bom + "{}", "error: invalid character 'ï' looking for beginning of value"},
      // Syntax errors in the platform's words.
      {R"({"a":x})", "error: invalid character 'x' looking for beginning of value"},
      {R"({"a":1,})", "error: invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "error: invalid character '1' after object key"},
      {R"({"a":"\q"})", "error: invalid character 'q' in string escape code"},
      {"{\"a\":\"\x01\"}", R"(error: invalid character '\x01' in string literal)"},
      {R"({"requestTimeout":"\ud800\u"})", R"(error: invalid character '"' in \u hexadecimal character escape)"},
      {"{,}", "error: invalid character ',' looking for beginning of object key string"},
      {"{'a':1}", R"(error: invalid character '\'' looking for beginning of object key string)"},
      {"nul}", "error: invalid character '}' in literal null (expecting 'l')"},
      {"]", "error: invalid character ']' looking for beginning of value"},
      {std::string("\xff\xfe\x00\x01", 4), "error: invalid character 'ÿ' looking for beginning of value"},
      {R"({"a":[1 2]})", "error: invalid character '2' after array element"},
      {R"({"a":1 "b":2})", R"(error: invalid character '"' after object key:value pair)"},
      {R"({"logLevel":01})", "error: invalid character '1' after object key:value pair"},
      {R"({"logLevel":1.})", "error: invalid character '}' after decimal point in numeric literal"},
      {"{\"logLevel\":\"a\tb\"}", R"(error: invalid character '\t' in string literal)"},
      {"{\"logLevel\"\x85:1}", R"(error: invalid character '\u0085' after object key)"},
      {"{\"a\":" + std::string(10000, '['), "error: invalid character '[' exceeded max depth"},
      // Anything may follow the first value, even a broken one.
      {"{}x", "ok: " + base},
      {R"({"logLevel":"DEBUG"}])", "ok: command=/env/c data=/env/d timeout=9s level=DEBUG"},
      {"1x", "error: json: cannot unmarshal number into the configuration record"},
      {"truex", "error: json: cannot unmarshal bool into the configuration record"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    QuindleConfig cfg{{"/env/c"}, {"/env/d"}, "9s", "INFO"};
    auto st = internal::DecodeConfig(row.input, cfg);
    EXPECT_EQ(st ? "ok: " + describe(cfg) : "error: " + st.error().Message(), row.want);
  }
}

// Every way a document can end too early reads "unexpected EOF": a whole
// configuration cut after each of its bytes, with an object, an array,
// keys, strings and escapes (a surrogate pair among them), numbers,
// literals and a UTF-8 sequence of every length in it.
TEST(DecodeConfigTest, EveryCutShortDocumentIsUnexpectedEOF) {
  // The document opens with a blank, holds a surrogate-pair escape, nested containers, every
  // literal, a number with sign, fraction and exponent, and UTF-8 sequences of two, three and four
  // bytes, so cuts land inside each kind of token.
  const std::string doc =
      " {\"pluginPath\" : {\"command\":\"/c\\u00e9\\ud83d\\ude00\\n\"},"
      "\"x\":[-1.5e+3,0,true,false,null,{},[],\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"],"
      "\"requestTimeout\":\"1s\"}";
  QuindleConfig full;
  ASSERT_TRUE(internal::DecodeConfig(doc, full));
  // Data stays empty because this record was default-constructed and nothing fills it from the
  // environment; the "x" key names no field and is skipped.
  EXPECT_EQ(describe(full), "command=/c\u00e9\U0001F600\n data= timeout=1s level=");
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(doc.substr(0, n));
    QuindleConfig cfg;
    auto st = internal::DecodeConfig(doc.substr(0, n), cfg);
    ASSERT_FALSE(st);
    // Cuts of zero or one byte leave nothing or only the leading blank, which reads "EOF"; from
    // two bytes on the "{" has begun a value, so every shorter text reads "unexpected EOF".
    EXPECT_EQ(st.error().Message(), n <= 1 ? "EOF" : "unexpected EOF");
  }
}

// Nothing that the file holds is filled in when the document turns out
// broken further on, and a syntax error wins over a type error before it.
TEST(DecodeConfigTest, SyntaxErrorAfterATypeErrorWins) {
  QuindleConfig cfg{{"/env/c"}, {"/env/d"}, "9s", "INFO"};
  // The type error on logLevel comes first in the text, yet the later missing value decides the
  // message.
  auto st = internal::DecodeConfig(R"({"requestTimeout":"1s","logLevel":5, "x": })", cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid character '}' looking for beginning of value");
  // requestTimeout was valid, but it is not applied either: a document with a syntax error changes
  // nothing in the record.
  EXPECT_EQ(describe(cfg), "command=/env/c data=/env/d timeout=9s level=INFO");
}

TEST(DecodeConfigTest, NestingUpToTheLimitIsNoProblem) {
  // With the enclosing object this is 10000 levels of nesting; the max-depth row in the platform
  // table goes one level deeper and fails.
  std::string deep = R"({"skipped":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  QuindleConfig cfg;
  EXPECT_TRUE(internal::DecodeConfig(deep, cfg));
  // The same depth cut short still reads as an early end, not as a depth error.
  std::string cut = R"({"skipped":)" + std::string(9999, '[');
  auto st = internal::DecodeConfig(cut, cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unexpected EOF");
}

TEST_F(ConfigFileTest, EmptyObjectGivesDefaults) {
  EXPECT_EQ(read(write("c.json", "{}")), "ok: command=/filesystem/command data=/filesystem timeout= level=");
}

TEST_F(ConfigFileTest, EnvironmentUnderTheFile) {
  setenv("FSO_COMMAND_PATH", "/env/command", 1);
  setenv("FSO_DATA_PATH", "", 1);
  setenv("FSO_REQUESTTIMEOUT", "2s", 1);
  setenv("FSO_LOG_LEVEL", "WARN", 1);
  // The file's logLevel replaces the environment's WARN, while command, data and timeout keep
  // their environment values, including the empty data.
  EXPECT_EQ(read(write("c.json", R"({"logLevel":"DEBUG"})")), "ok: command=/env/command data= timeout=2s level=DEBUG");
  EXPECT_EQ(read(write("c.json", R"({"pluginPath":{"command":"/file"},"requestTimeout":"1m"})")),
            "ok: command=/file data= timeout=1m level=WARN");
  // From here on the composed name is set too and wins over FSO_COMMAND_PATH.
  setenv("FSO_PLUGINPATH_FSO_COMMAND_PATH", "/long", 1);
  EXPECT_EQ(read(write("c.json", "{}")), "ok: command=/long data= timeout=2s level=WARN");
}

TEST_F(ConfigFileTest, PathIsCleanedLexically) {
  write("c.json", R"({"logLevel":"x"})");
  std::filesystem::create_directory(dir_ + "/sub");
  // Cleaning is done on the text alone: the doubled slash, "." and "sub/.." collapse to
  // dir_/c.json.
  EXPECT_EQ(read(dir_ + "//sub/./../c.json"), "ok: command=/filesystem/command data=/filesystem timeout= level=x");
}

TEST_F(ConfigFileTest, ReadFailures) {
  struct Row {
    std::string path;
    std::string want;
  };
  // Cut short at the NUL this would name c.json, which exists.
  const std::string nulPath = dir_ + std::string("/c.json\0x", 9);
  const Row rows[] = {
      {dir_ + "/missing.json", "error: open " + dir_ + "/missing.json: no such file or directory"},
      {dir_ + "/./missing.json/", "error: open " + dir_ + "/missing.json: no such file or directory"},
      {dir_, "error: read " + dir_ + ": is a directory"},
      {dir_ + "/", "error: read " + dir_ + ": is a directory"},
      {nulPath, "error: open " + nulPath + ": invalid argument"},
  };
  write("c.json", "{}");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(read(row.path), row.want);
  }
}

TEST_F(ConfigFileTest, BadContents) {
  EXPECT_EQ(read(write("empty.json", "")), "error: EOF");
  EXPECT_EQ(read(write("null.json", "null")), "error: json: the configuration is null, not an object");
  // A file that ends inside a value, whatever part of it, is cut short; a
  // NUL byte in it is no end of the file.
  EXPECT_EQ(read(write("cut.json", R"({"pluginPath": {"comm)")), "error: unexpected EOF");
  EXPECT_EQ(read(write("cut-number.json", R"({"requestTimeout": 1.)")), "error: unexpected EOF");
  EXPECT_EQ(read(write("cut-literal.json", R"({"logLevel": nul)")), "error: unexpected EOF");
  // Fifteen bytes, so the NUL and the closing brace are both in the file; the NUL sits where a
  // value should start and is reported as a bad character.
  EXPECT_EQ(read(write("nul.json", std::string("{\"logLevel\": \0}", 15))),
            R"(error: invalid character '\x00' looking for beginning of value)");
  EXPECT_EQ(read(write("type.json", R"({"agentPath": 1})")),
            "error: json: cannot unmarshal number into field agentPath of type object");
  std::string binary;
  // For i = 0 the byte is (0 * 131 + 7) % 256 = 7, the bell character, so the very first byte is
  // the one the error names.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) % 256);
  EXPECT_EQ(read(write("binary.json", binary)), R"(error: invalid character '\a' looking for beginning of value)");
}

TEST_F(ConfigFileTest, Records) {
  takeRecords();
  const std::string good = write("c.json", "{}");
  ASSERT_TRUE(ReadConfigFromJSON(good));
  EXPECT_EQ(takeRecords(), "DEBUG  Looking for JSON config file (" + good + ")\n" +
                               "DEBUG  Configuration has been read from JSON (" + good + ") successfully\n");

  // The message names the path as passed in, the error the cleaned one.
  const std::string missing = dir_ + "//missing.json";
  ASSERT_FALSE(ReadConfigFromJSON(missing));
  EXPECT_EQ(takeRecords(), "DEBUG  Looking for JSON config file (" + missing + ")\n" +
                               "ERROR  ReadConfigFromJSON Reading configuration from JSON (" + missing +
                               ") failed: open " + dir_ + "/missing.json: no such file or directory\n");

  const std::string bad = write("bad.json", R"({"logLevel": 3})");
  ASSERT_FALSE(ReadConfigFromJSON(bad));
  EXPECT_EQ(takeRecords(), "DEBUG  Looking for JSON config file (" + bad + ")\n" +
                               "ERROR  ReadConfigFromJSON Reading configuration from JSON (" + bad +
                               ") failed: json: cannot unmarshal number into field logLevel of type string\n");
}

TEST_F(ConfigFileTest, HugeFileIsReadWhole) {
  // The value that matters comes after several megabytes of an unknown key.
  std::string big = R"({"padding":")" + std::string(2 << 20, 'x') + R"(","logLevel":"TRACE"})";
  EXPECT_EQ(read(write("big.json", big)), "ok: command=/filesystem/command data=/filesystem timeout= level=TRACE");
}

// Loading runs before the request time-out starts, so no configuration
// path may block it for long or fill memory. (A writer that never writes is
// waited for 5 seconds; the bound itself is the file reader's, tested there.)
TEST_F(ConfigFileTest, PathsThatCouldBlockOrNeverEndFailAtOnce) {
  const std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // With no writer the open returns at once and the read finds no bytes, which the decoder reports
  // as "EOF".
  EXPECT_EQ(read(fifo), "error: EOF");  // no writer: read as empty
  // A character device is refused by the reader's check before any byte is read, so the endless
  // stream of zeros is never read.
  EXPECT_EQ(read("/dev/zero"), "error: read /dev/zero: is a device, not a configuration file");
  // 16 MiB of padding plus the surrounding JSON is over the 16 MiB cap, so the read fails before
  // decoding.
  const std::string over = R"({"padding":")" + std::string(16 << 20, 'x') + R"("})";
  EXPECT_EQ(read(write("over.json", over)), "error: read " + dir_ + "/over.json: file too large (over 16 MiB)");
}

// A configuration handed over through a pipe (the shell's <(...)) whose
// writer is still getting it ready.
TEST_F(ConfigFileTest, PipeWhoseWriterIsLateIsWaitedFor) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // The write end stays open in this thread, so the reader sees a writer and waits; 200 ms is well
  // inside the 5-second limit.
  std::thread writer([w = fds[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string_view text = R"({"agentPath":{"data":"/ps"}})";
    EXPECT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(w);
  });
  // The read ends when the writer closes its end, and the text it wrote decodes as a normal file.
  EXPECT_EQ(read("/dev/fd/" + std::to_string(fds[0])), "ok: command=/filesystem/command data=/ps timeout= level=");
  // Joined before the read end is closed, so the writer's write never meets a pipe with no reader.
  writer.join();
  ::close(fds[0]);
}

TEST_F(ConfigFileTest, LoadConfigLoadsOnce) {
  EXPECT_EQ(GetConfig(), nullptr);
  // LoadConfig holds the lock while reading, and a failed read leaves the record unset.
  auto missing = LoadConfig(dir_ + "/missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(GetConfig(), nullptr);  // a failure loads no record

  ASSERT_TRUE(LoadConfig(write("c.json", R"({"requestTimeout":"3s"})")));
  auto cfg = GetConfig();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->RequestTimeout, "3s");

  // Once loaded, later calls succeed at once and read nothing.
  EXPECT_TRUE(LoadConfig(dir_ + "/missing.json"));
  // The very same shared record comes back, not a fresh copy, because the second call returned
  // before reading anything.
  EXPECT_EQ(GetConfig(), cfg);
}

}  // namespace
}  // namespace quindle::model

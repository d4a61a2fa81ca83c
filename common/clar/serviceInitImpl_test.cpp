/*
 * Tests the resolver against a table of argument lists and indexes, running each row on a fresh
 * resolver so that no row sees paths from an earlier one. Also checks that the factory hands out
 * one shared instance, whose setup later factory objects see.
 */
#include "common/clar/serviceInitImpl.h"

#include <gtest/gtest.h>

#include <vector>

namespace quindle::clar {
namespace {

TEST(ServiceInitTest, Resolution) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int configIndex, logIndex;
    const char* config;
    const char* log;
    const char* executable;
  };
  // The rows cover no words, empty words, indexes past the end, negative indexes, and first words
  // whose directory cleans to ".", to a relative "bin" (from "./bin//quindle") or to "/".
  const Row rows[] = {
      {"no words", {}, 1, 2, "def.json", "def.log", ""},
      {"program only", {"/usr/bin/quindle"}, 1, 2, "def.json", "def.log", "/usr/bin"},
      {"bare program name", {"quindle", "c.json"}, 1, 2, "c.json", "def.log", "."},
      {"both paths", {"./bin//quindle", "c.json", "l.log"}, 1, 2, "c.json", "l.log", "bin"},
      {"empty words keep the defaults", {"", "", ""}, 1, 2, "def.json", "def.log", ""},
      {"dash dash is a path", {"/q", "--"}, 1, 2, "--", "def.log", "/"},
      {"indexes past the end", {"/a/b/q", "c.json"}, 5, 6, "def.json", "def.log", "/a/b"},
      {"negative indexes", {"/a/../q", "c.json"}, -1, -2, "def.json", "def.log", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh resolver, not the factory's shared one.
    auto s = newServiceInit();
    s->SetupOsArgs("def.json", "def.log", row.args, row.configIndex, row.logIndex);
    EXPECT_EQ(s->GetConfigPath(), row.config);
    EXPECT_EQ(s->GetLogFilePath(), row.log);
    EXPECT_EQ(s->GetExecutablePath(), row.executable);
  }
}

TEST(ServiceInitTest, FactoryKeepsOneInstance) {
  ServiceInitFactoryImpl f;
  auto a = f.GetServiceInit();
  EXPECT_EQ(a, f.GetServiceInit());
  EXPECT_EQ(a->GetConfigPath(), "");  // created empty
  a->SetupOsArgs("x.json", "x.log", std::vector<std::string>{"q", "y.json"}, 1, 2);
  // A second factory object returns the same static instance, so the setup made through a shows
  // here.
  EXPECT_EQ(ServiceInitFactoryImpl{}.GetServiceInit()->GetConfigPath(), "y.json");
}

}  // namespace
}  // namespace quindle::clar

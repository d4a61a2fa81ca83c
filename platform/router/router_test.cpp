/*
 * Tests Router through find, which flattens a Match into "<id> k=v ..." or "none". It covers exact
 * literal matching, escaping of regexp metacharacters, default and custom variable expressions,
 * and the error texts of refused templates. It also covers registration order and bytes that are
 * not UTF-8.
 */
#include "platform/router/router.h"

#include <gtest/gtest.h>

namespace quindle::router {
namespace {

// "<route id> k=v k=v" or "none".
std::string find(const Router& r, std::string_view path) {
  auto m = r.Find(path);
  if (!m) return "none";
  std::string out = std::to_string(m->route);
  // vars is a std::map, so the pairs print in key order: "2 dir=docs file=abc.txt".
  for (const auto& [k, v] : m->vars) out += " " + k + "=" + v;
  return out;
}

TEST(RouterTest, LiteralTemplatesMatchTheWholePathExactly) {
  Router r;
  // The path is not normalised: a trailing slash, another case, "//" or "." segments all fail.
  r.Add("/filesystem/command");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/filesystem/command", "0"},      {"/filesystem/command/", "none"},
      {"/Filesystem/command", "none"},   {"/filesystem/commands", "none"},
      {"/filesystem", "none"},           {"//filesystem/command", "none"},
      {"/filesystem/./command", "none"}, {"", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, find(r, c.path));
  }
}

TEST(RouterTest, RegexpMetacharactersInLiteralsAreLiteral) {
  Router r;
  // Every metacharacter here is quoted, so "." matches only a dot and "$|" has no regexp meaning.
  r.Add("/a.b+(c)[d]$|e");
  EXPECT_EQ("0", find(r, "/a.b+(c)[d]$|e"));
  EXPECT_EQ("none", find(r, "/aXb+(c)[d]$|e"));
  EXPECT_EQ("none", find(r, "/a.bb(c)d"));
}

TEST(RouterTest, VariablesAndExpressions) {
  Router r;
  r.Add("/users/{id:[0-9]+}");
  // "/users/42" also fits this route, but route 0 is tried first.
  r.Add("/users/{name}");
  // The nested "{3}" is kept inside the variable by the brace matching, so "abcd.txt" fails on
  // exactly three letters.
  r.Add("/files/{dir}/{file:[a-z]{3}\\.txt}");
  r.Add("/x/{a}-{b}");
  // Unlike the default "[^/]+", ".*" matches an empty value and crosses slashes.
  r.Add("/y/{rest:.*}");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/users/42", "0 id=42"},
      {"/users/bob", "1 name=bob"},
      {"/users/", "none"},
      {"/users/a/b", "none"},
      {"/files/docs/abc.txt", "2 dir=docs file=abc.txt"},
      {"/files/docs/abcd.txt", "none"},
      // Leftmost-first: the first variable takes as much as it can.
      {"/x/one-two-three", "3 a=one-two b=three"},
      {"/y/", "4 rest="},
      {"/y/a/b", "4 rest=a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, find(r, c.path));
  }
}

TEST(RouterTest, RefusedTemplatesNeverMatch) {
  struct Case {
    std::string tpl;
    std::string error;
  } cases[] = {
      {"filesystem/command", "path must start with a slash, got \"filesystem/command\""},
      {"", "path must start with a slash, got \"\""},
      {"/a/{id", "unbalanced braces in \"/a/{id\""},
      {"/a/id}", "unbalanced braces in \"/a/id}\""},
      {"/a/}{", "unbalanced braces in \"/a/}{\""},
      {"/a/{}", "missing name or pattern in \"{}\""},
      {"/a/{:[0-9]+}", "missing name or pattern in \"{:[0-9]+}\""},
      {"/a/{id:}", "missing name or pattern in \"{id:}\""},
      {"/a/{id:[0-9}", "invalid expression in \"{id:[0-9}\": missing ]: [0-9"},
      {"/a/{id:a)(b}", "invalid expression in \"{id:a)(b}\": unexpected ): a)(b"},
      {"/a/{id:(a|b)}",
       "route /a/{id:(a|b)} contains capture groups in its regexp. Only non-capturing groups "
       "are accepted: e.g. (?:pattern) instead of (pattern)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tpl);
    Router r;
    RouteId id = r.Add(c.tpl);
    EXPECT_EQ(c.error, r.Error(id));
    for (std::string path : {"/a/1", "/a/a", "/a/(a)", "filesystem/command", "", "/a/{id"}) {
      EXPECT_EQ("none", find(r, path)) << path;
    }
  }
}

TEST(RouterTest, RoutesAreTriedInRegistrationOrder) {
  Router r;
  // The refused template still takes id 0, and "/a/b" goes to route 1 before the literal route 2.
  r.Add("/bad/{");
  r.Add("/a/{x}");
  r.Add("/a/b");
  EXPECT_EQ("1 x=b", find(r, "/a/b"));
  EXPECT_EQ(3u, r.Size());
}

TEST(RouterTest, NonGroupingParenthesesAndBytesAboveAscii) {
  Router r;
  // "(?:...)" adds no capturing group, so the template is accepted.
  r.Add("/v/{n:(?:x|y)+}");
  r.Add("/caf\xc3\xa9/{any}");
  EXPECT_EQ("0 n=xyx", find(r, "/v/xyx"));
  EXPECT_EQ("none", find(r, "/v/xz"));
  // Bytes that are not UTF-8 are still characters other than "/".
  EXPECT_EQ("1 any=\xff\xfe", find(r, "/caf\xc3\xa9/\xff\xfe"));
  // The literal is split because a hex escape takes every hex digit that follows, and "\xc3b"
  // would be one escape; a lone lead byte is not valid UTF-8.
  EXPECT_EQ(
      "1 any=a\xc3"
      "b",
      find(r,
           "/caf\xc3\xa9/a\xc3"
           "b"));
  // An invalid byte followed by "/" still fails, because "{any}" cannot cross a slash.
  EXPECT_EQ("none", find(r, "/caf\xc3\xa9/\xff/"));
}

}  // namespace
}  // namespace quindle::router

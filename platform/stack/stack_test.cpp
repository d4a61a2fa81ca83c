#include "platform/stack/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <source_location>
#include <thread>

#include "platform/io/io_testing.h"

namespace quindle::stack {
namespace testnames {
// Functions with external linkage are named from their demangled linkage
// names.
struct Gadget {
  // The const& qualifier and the parameter must both be left out of the name that Symbolize
  // reports.
  __attribute__((noinline)) std::vector<uintptr_t> Spin(const std::string& s) const&;
};
std::vector<uintptr_t> Gadget::Spin(const std::string& s) const& {
  std::vector<uintptr_t> out = Capture(0, 4);
  // The "r" operand keeps s in use past Capture, so Capture's return address lies inside Spin
  // rather than in a tail jump.
  asm volatile("" ::"r"(s.data()) : "memory");
  return out;
}
template <class T>
__attribute__((noinline)) std::vector<uintptr_t> Build(T) {
  std::vector<uintptr_t> out = Capture(0, 4);
  asm volatile("" ::: "memory");
  return out;
}
}  // namespace testnames

namespace {

using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Set at run time by captureHere, on the very line of its Capture call, so the test can compare it
// with the symbolized line.
int captureLine = 0;

__attribute__((noinline)) std::vector<uintptr_t> captureHere() {
  // clang-format off
  captureLine = __LINE__; std::vector<uintptr_t> s = Capture(0, 16);
  // clang-format on
  asm volatile("" ::: "memory");  // keeps the call from being a tail call
  return s;
}

TEST(StackTest, CaptureStartsWithTheCallingFunction) {
  std::vector<uintptr_t> s = captureHere();
  ASSERT_FALSE(s.empty());
  Frame f = Symbolize(s[0]);
  EXPECT_TRUE(f.known);
  EXPECT_THAT(f.function, EndsWith("captureHere"));
  // The build records the program's own sources relative to the project
  // root, so stacks read the same wherever the program was built.
  EXPECT_EQ("platform/stack/stack_test.cpp", f.file);
  // Symbolize looks up the return address minus one, the call instruction, so the line is the
  // Capture line rather than the line after it.
  EXPECT_EQ(captureLine, f.line);

  // The next frame is this test body.
  ASSERT_GE(s.size(), 2u);
  Frame caller = Symbolize(s[1]);
  EXPECT_THAT(caller.function, HasSubstr("CaptureStartsWithTheCallingFunction"));
  EXPECT_THAT(caller.file, EndsWith("stack_test.cpp"));
}

__attribute__((noinline)) std::vector<uintptr_t> skipOne() {
  // With skip = 1, skipOne's own address is dropped, so s[0] lies in the test body that called it.
  std::vector<uintptr_t> s = Capture(1, 16);
  asm volatile("" ::: "memory");
  return s;
}

TEST(StackTest, CaptureHonoursSkipAndMax) {
  std::vector<uintptr_t> s = skipOne();
  ASSERT_FALSE(s.empty());
  EXPECT_THAT(Symbolize(s[0]).function, HasSubstr("CaptureHonoursSkipAndMax"));

  // A test body runs under a deep enough chain that max, not the chain's length, limits this to
  // exactly 3; max 0 or negative yields nothing.
  EXPECT_EQ(3u, Capture(0, 3).size());
  EXPECT_TRUE(Capture(0, 0).empty());
  EXPECT_TRUE(Capture(0, -1).empty());
}

TEST(StackTest, UnknownAddressesAreUnknown) {
  // Null, tiny, all-ones and an arbitrary high address all lie outside any mapped function.
  for (uintptr_t bogus : {uintptr_t{0}, uintptr_t{1}, uintptr_t{0x10}, ~uintptr_t{0}, uintptr_t{0xdeadbeef}}) {
    SCOPED_TRACE(bogus);
    Frame f = Symbolize(bogus);
    EXPECT_FALSE(f.known);
    EXPECT_EQ("", f.function);
    EXPECT_EQ(0, f.line);
    std::vector<Frame> chain = SymbolizeInlined(bogus);
    // SymbolizeInlined never returns an empty vector: an address it cannot resolve gives one
    // unknown frame.
    ASSERT_EQ(1u, chain.size());
    EXPECT_FALSE(chain[0].known);
  }
}

namespace shapes {
struct Widget {
  __attribute__((noinline)) std::vector<uintptr_t> Run(int n) const {
    std::vector<uintptr_t> s = Capture(0, 4);
    asm volatile("" ::"r"(n) : "memory");
    return s;
  }
};
template <class T>
__attribute__((noinline)) std::vector<uintptr_t> Make(T) {
  std::vector<uintptr_t> s = Capture(0, 4);
  asm volatile("" ::: "memory");
  return s;
}
}  // namespace shapes

TEST(StackTest, NamesAreQualifiedWithoutParameters) {
  // Names keep their namespaces, class and template arguments, but drop parameters and qualifiers.
  EXPECT_EQ("quindle::stack::testnames::Gadget::Spin", Symbolize(testnames::Gadget().Spin("x")[0]).function);
  EXPECT_EQ("quindle::stack::testnames::Build<int>", Symbolize(testnames::Build(7)[0]).function);
  EXPECT_EQ("quindle::stack::(anonymous namespace)::shapes::Widget::Run",
            Symbolize(shapes::Widget().Run(3)[0]).function);
  // GCC and clang spell the template argument differently.
  EXPECT_THAT(Symbolize(shapes::Make(7L)[0]).function,
              AnyOf("quindle::stack::(anonymous namespace)::shapes::Make<long int>",
                    "quindle::stack::(anonymous namespace)::shapes::Make<long>"));
}

// An inlined helper inside a real function: one return address, two
// logical frames.
int inlinedCaptureLine = 0;
int inlinedCallLine = 0;

// Forced inline, so the helper has no return address of its own; it shows up only as an inlined
// level of realFunction.
__attribute__((always_inline)) inline std::vector<uintptr_t> inlinedHelper() {
  // clang-format off
  inlinedCaptureLine = __LINE__; return Capture(0, 4);
  // clang-format on
}

__attribute__((noinline)) std::vector<uintptr_t> realFunction() {
  // clang-format off
  inlinedCallLine = __LINE__; std::vector<uintptr_t> s = inlinedHelper();
  // clang-format on
  asm volatile("" ::: "memory");
  return s;
}

TEST(StackTest, InlinedCallsExpandIntoLogicalFrames) {
  std::vector<uintptr_t> s = realFunction();
  ASSERT_FALSE(s.empty());
  std::vector<Frame> chain = SymbolizeInlined(s[0]);
  // The one address expands to exactly two frames: the helper at its Capture line, then
  // realFunction at the line that calls the helper.
  ASSERT_EQ(2u, chain.size());
  EXPECT_THAT(chain[0].function, EndsWith("inlinedHelper"));
  EXPECT_EQ(inlinedCaptureLine, chain[0].line);
  EXPECT_THAT(chain[0].file, EndsWith("stack_test.cpp"));
  EXPECT_THAT(chain[1].function, EndsWith("realFunction"));
  EXPECT_EQ(inlinedCallLine, chain[1].line);
  EXPECT_THAT(chain[1].file, EndsWith("stack_test.cpp"));

  EXPECT_EQ(chain[0].function, Symbolize(s[0]).function);

  std::vector<Frame> logical = LogicalFrames(s);
  // s[0] gives logical frames 0 and 1, and s[1], the test body, gives frame 2.
  ASSERT_GE(logical.size(), 3u);
  EXPECT_EQ(chain[1].function, logical[1].function);
  EXPECT_THAT(logical[2].function, HasSubstr("InlinedCallsExpandIntoLogicalFrames"));
  EXPECT_EQ(2u, LogicalFrames(s, 2).size());
}

// A stand-in for a logger: the site of the call is captured as a default
// argument, the lookup runs further down.
__attribute__((noinline)) Frame whereFrom(int depth, std::source_location site = std::source_location::current()) {
  // site names the call in the function that called whereFrom; CallerOf runs one level below that,
  // as its header requires.
  Frame f = CallerOf(site, depth);
  asm volatile("" ::: "memory");
  return f;
}

struct Lines {
  int site = 0;
  int wrapperCall = 0;
  int outerCall = 0;
};
Lines lines;

__attribute__((always_inline)) inline Frame inlinedWrapper(int depth) {
  // clang-format off
  lines.site = __LINE__; return whereFrom(depth);
  // clang-format on
}

__attribute__((noinline)) Frame realWrapper(int depth) {
  // clang-format off
  lines.wrapperCall = __LINE__; Frame f = inlinedWrapper(depth);
  // clang-format on
  asm volatile("" ::: "memory");
  return f;
}

__attribute__((noinline)) Frame outer(int depth) {
  // clang-format off
  lines.outerCall = __LINE__; Frame f = realWrapper(depth);
  // clang-format on
  asm volatile("" ::: "memory");
  return f;
}

TEST(StackTest, CallerOfCountsLogicalFramesFromTheSite) {
  // The site lies in inlinedWrapper, itself inlined into realWrapper, so depths 0 and 1 both come
  // from one machine frame.
  Frame site = outer(0);
  EXPECT_TRUE(site.known);
  EXPECT_THAT(site.function, EndsWith("inlinedWrapper"));
  EXPECT_EQ(lines.site, site.line);

  Frame one = outer(1);
  EXPECT_THAT(one.function, EndsWith("realWrapper"));
  EXPECT_EQ(lines.wrapperCall, one.line);

  Frame two = outer(2);
  EXPECT_THAT(two.function, EndsWith("outer"));
  EXPECT_EQ(lines.outerCall, two.line);
  EXPECT_THAT(two.file, EndsWith("stack_test.cpp"));

  Frame three = outer(3);
  EXPECT_THAT(three.function, HasSubstr("CallerOfCountsLogicalFramesFromTheSite"));

  // Depth 100000 runs past the end of the chain, and a negative depth is refused; both give
  // unknown.
  EXPECT_FALSE(outer(100000).known);
  EXPECT_FALSE(outer(-1).known);
}

int multiLineCall = 0;

// Compilers differ on which line of a call over several lines source_location reports. CallerOf
// matches lines up to 32 below the site, so the test allows any of the three lines.
__attribute__((noinline)) Frame multiLine(int depth) {
  // clang-format off
  multiLineCall = __LINE__; Frame f = whereFrom(
      depth
  );
  // clang-format on
  asm volatile("" ::: "memory");
  return f;
}

TEST(StackTest, CallerOfFindsACallWrittenOverSeveralLines) {
  Frame site = multiLine(0);
  EXPECT_THAT(site.function, EndsWith("multiLine"));
  EXPECT_GE(site.line, multiLineCall);
  EXPECT_LE(site.line, multiLineCall + 2);
  // clang-format off
  int line = __LINE__; Frame caller = multiLine(1);
  // clang-format on
  EXPECT_THAT(caller.function, HasSubstr("CallerOfFindsACallWrittenOverSeveralLines"));
  EXPECT_EQ(line, caller.line);
}

// The location points into siteElsewhere, which has already returned, so it is never on the chain
// when CallerOf runs.
std::source_location siteElsewhere() { return std::source_location::current(); }

TEST(StackTest, CallerOfAnAbsentSiteIsUnknown) {
  // The site is not on the chain below this call.
  EXPECT_FALSE(CallerOf(siteElsewhere(), 0).known);
}

TEST(StackTest, ConcurrentLookupsAgree) {
  std::vector<uintptr_t> s = captureHere();
  std::vector<std::string> seen(4);
  io::testing::FinishWithin(std::chrono::seconds(60), "the looking-up threads", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Offsets s[0] + i symbolize nearby addresses, so threads fill the cache with new entries
        // while also reading s[0]'s. The last assignment leaves each slot holding s[0]'s text
        // alone.
        for (int i = 0; i < 50; ++i) seen[t] = ToString(Symbolize(s[0])) + ToString(Symbolize(s[0] + i));
        seen[t] = ToString(Symbolize(s[0]));
      });
    }
    for (auto& th : threads) th.join();
  });
  // Every thread must have seen the same text as a lookup made afterwards on the main thread.
  for (const std::string& text : seen) EXPECT_EQ(ToString(Symbolize(s[0])), text);
}

}  // namespace
}  // namespace quindle::stack

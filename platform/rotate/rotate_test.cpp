/*
 * Tests RotatingWriter against a real temporary directory: lazy opening, size-triggered and
 * explicit rotation, backup names stamped from an injected clock, pruning by count and age,
 * compression through a fault-injecting file system, and concurrent writers. Each test builds a
 * writer on paths under the fixture's directory. Before inspecting files it waits for the
 * background clean-up with WaitForCleanup. It reads results back with plain streams, with zlib and
 * with the gunzip tool. The fixture fixes the umask, so the created modes are predictable.
 */
#include "platform/rotate/rotate.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/fsys/fsys_testing.h"
#include "platform/io/io_testing.h"
#include "platform/rotate/rotate_internal.h"

namespace quindle::rotate {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;

// Reads the file as raw bytes with no newline translation, so compared content must match byte for
// byte.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The loop ends when gzread returns 0 at end of data or a negative value on error, so a read error
// shows up as short content that fails the comparison.
std::string gunzipWithZlib(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Decodes with the external gunzip tool, so backups are also checked by a gzip reader other than
// zlib; the path is single-quoted for the shell.
std::string gunzipWithTool(const std::string& path) {
  std::string cmd = "gunzip -c '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the tool's exit status; any nonzero status replaces the output with a marker,
  // so partial output never passes as a match.
  return pclose(p) == 0 ? out : "<gunzip failed>";
}

// "d" in the shape stands for any digit.
bool matchesShape(std::string_view s, std::string_view shape) {
  // Shapes have a fixed width, so a length mismatch fails at once: a stamp missing its
  // milliseconds is three characters short.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Each 'd' accepts one digit and every other character must match exactly: "ab12" fits "abdd",
    // while "abx2" fails at index 2. The unsigned char cast keeps isdigit defined for bytes above
    // 127.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// 2024-03-05T14:07:09.123Z
Clock::time_point fixedTime() { return Clock::from_time_t(1709647629) + std::chrono::milliseconds(123); }

class RotateTest : public ::testing::Test {
 protected:
  // Fixing the umask at 022 makes the created modes predictable; TearDown restores the previous
  // mask.
  void SetUp() override { oldMask_ = umask(022); }
  void TearDown() override { umask(oldMask_); }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  // File names in a directory, sorted.
  std::vector<std::string> list(const std::string& rel = "") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(rel.empty() ? dir_ : path(rel))) {
      names.push_back(e.path().filename().string());
    }
    // Stamps are zero-padded, so name order is time order, and backups sort before "app.log"
    // because '-' precedes '.'.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A clock that moves one second per reading, so every backup gets its own
  // name in a known order.
  std::function<Clock::time_point()> tickingClock() {
    // The time lives in a shared_ptr, so every copy of the returned function advances one common
    // value; the first reading is fixedTime() plus one second.
    auto t = std::make_shared<Clock::time_point>(fixedTime());
    return [t] { return *t += std::chrono::seconds(1); };
  }

  io::testing::TempDir tmp_;
  // Declared after tmp_, so the temporary directory is constructed before its path is read here.
  const std::string dir_ = tmp_.path();
  mode_t oldMask_ = 0;
};

TEST_F(RotateTest, NothingHappensBeforeTheFirstWrite) {
  // Constructing the writer touches nothing; the missing directories appear only when the first
  // Write opens the file.
  RotatingWriter w({.filename = path("sub/dir/app.log"), .maxSizeBytes = 100});
  EXPECT_FALSE(fs::exists(path("sub")));
  ASSERT_TRUE(w.Write("hello\n"));
  EXPECT_EQ("hello\n", readFile(path("sub/dir/app.log")));
  struct stat st;
  ASSERT_EQ(0, stat(path("sub").c_str(), &st));
  // Under umask 022 the directories come out 0744 and the log file 0644.
  EXPECT_EQ(0744u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(path("sub/dir").c_str(), &st));
  EXPECT_EQ(0744u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(path("sub/dir/app.log").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(RotateTest, AppendsToAnExistingFile) {
  writeFile(path("app.log"), "old\n");
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 100});
  ASSERT_TRUE(w.Write("new\n"));
  EXPECT_EQ("old\nnew\n", readFile(path("app.log")));
  EXPECT_THAT(list(), ElementsAre("app.log"));
}

TEST_F(RotateTest, ExistingFileThatWouldReachTheMaximumIsRotatedFirst) {
  writeFile(path("app.log"), "123456");
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 10, .compress = false, .now = fixedTime});
  // 6 + 4 reaches 10: the first write already goes to a new file.
  ASSERT_TRUE(w.Write("abcd"));
  w.WaitForCleanup();
  EXPECT_EQ("abcd", readFile(path("app.log")));
  // The stamp is fixedTime in UTC with ':' replaced by '-' and the milliseconds kept, placed
  // before the extension; compress is off, so no .gz appears.
  EXPECT_EQ("123456", readFile(path("app-2024-03-05T14-07-09.123.log")));
  // A later write may fill the file exactly.
  ASSERT_TRUE(w.Write("efghij"));
  // An existing file is rotated when the write would reach the maximum, but the file this writer
  // opened takes writes up to exactly the maximum: 4 + 6 = 10 stays in place.
  EXPECT_EQ("abcdefghij", readFile(path("app.log")));
}

TEST_F(RotateTest, WriteLongerThanTheMaximumIsRefusedWhole) {
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 10});
  // Eleven bytes fit in no file of at most ten, so the write is refused before any file is opened;
  // a write of exactly ten is then accepted.
  Status s = w.Write("12345678901");
  ASSERT_FALSE(s);
  EXPECT_EQ("write length 11 exceeds maximum file size 10", s.error().Message());
  EXPECT_FALSE(fs::exists(path("app.log")));
  ASSERT_TRUE(w.Write("1234567890"));
  EXPECT_EQ("1234567890", readFile(path("app.log")));
}

TEST_F(RotateTest, EveryRecordSurvivesRotationsAndBackupsAreCompressed) {
  // Records are 9 bytes ("record 0\n") to 10 bytes ("record 10\n"), so at most two fit in 20 and
  // the 30 writes rotate many times; maxBackups of 100 keeps every backup.
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 20, .maxBackups = 100, .now = tickingClock()});
  std::string all;
  for (int i = 0; i < 30; ++i) {
    std::string record = "record " + std::to_string(i) + "\n";
    all += record;
    ASSERT_TRUE(w.Write(record)) << i;
  }
  w.WaitForCleanup();

  std::string joined;
  std::vector<std::string> names = list();  // time order is name order
  ASSERT_GT(names.size(), 5u);
  for (const std::string& name : names) {
    if (name == "app.log") continue;
    SCOPED_TRACE(name);
    EXPECT_TRUE(matchesShape(name, "app-dddd-dd-ddTdd-dd-dd.ddd.log.gz"));
    std::string content = gunzipWithZlib(path(name));
    EXPECT_LE(content.size(), 20u);
    joined += content;
  }
  joined += readFile(path("app.log"));
  // The backups in stamp order, followed by the live file, must give back every record once and in
  // write order.
  EXPECT_EQ(all, joined);
  EXPECT_EQ(gunzipWithZlib(path(names[0])), gunzipWithTool(path(names[0])));
}

TEST_F(RotateTest, KeepsOnlyTheNewestBackups) {
  // Each "line N\n" is 7 bytes and two do not fit in 10, so every write after the first rotates;
  // waiting after each write lets the clean-up prune before the next rotation.
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 10, .maxBackups = 2, .now = tickingClock()});
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(w.Write("line " + std::to_string(i) + "\n"));
    w.WaitForCleanup();
  }
  std::vector<std::string> names = list();
  ASSERT_EQ(3u, names.size());
  EXPECT_EQ("app.log", names[2]);
  EXPECT_EQ("line 9\n", readFile(path("app.log")));
  EXPECT_EQ("line 7\n", gunzipWithZlib(path(names[0])));
  EXPECT_EQ("line 8\n", gunzipWithZlib(path(names[1])));
}

TEST_F(RotateTest, CleanupCountsABackupAndItsCompressedFormOnceAndDropsOldOnes) {
  // Left behind by earlier runs: one backup both plain and compressed, one
  // newer plain backup, one too old, and files that are not backups.
  writeFile(path("app-2024-03-05T14-00-00.000.log"), "a");
  writeFile(path("app-2024-03-05T14-00-00.000.log.gz"), "");
  writeFile(path("app-2024-03-05T14-05-00.000.log"), "b");
  writeFile(path("app-2024-01-01T00-00-00.000.log"), "old");
  writeFile(path("app-notastamp.log"), "x");
  writeFile(path("other-2024-03-05T14-00-00.000.log"), "y");
  // With fixedTime and a 30-day limit, the oldest-dated backup is too old. The plain and .gz forms
  // of 14-00-00 count as one backup, so with 14-05-00 there are two, which is within maxBackups.
  // Names that are not this file's backups are left alone.
  RotatingWriter w({.filename = path("app.log"),
                    .maxSizeBytes = 100,
                    .maxBackups = 2,
                    .maxAgeDays = 30,
                    .compress = false,
                    .now = fixedTime});
  ASSERT_TRUE(w.Write("x"));
  w.WaitForCleanup();
  // Only the too-old backup is gone; compress is off, so the plain backup remains beside its .gz.
  EXPECT_THAT(list(), ElementsAre("app-2024-03-05T14-00-00.000.log", "app-2024-03-05T14-00-00.000.log.gz",
                                  "app-2024-03-05T14-05-00.000.log", "app-notastamp.log", "app.log",
                                  "other-2024-03-05T14-00-00.000.log"));
}

TEST_F(RotateTest, BackupNames) {
  struct Case {
    std::string file;
    bool local;
    std::string backup;
  };
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  // Local time shifts the stamp by two hours (14 becomes 16). A name without a dot gets the stamp
  // at its end, and only the last dot starts the extension: "a.b.txt" becomes "a.b-<stamp>.txt".
  const Case cases[] = {
      {"app.log", false, "app-2024-03-05T14-07-09.123.log"},
      {"app.log", true, "app-2024-03-05T16-07-09.123.log"},
      {"noext", false, "noext-2024-03-05T14-07-09.123"},
      {"a.b.txt", false, "a.b-2024-03-05T14-07-09.123.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case works in its own subdirectory, so its backups are never counted or pruned with
    // another case's.
    std::string sub = c.file + (c.local ? "-local" : "-utc");
    fs::create_directory(path(sub));
    RotatingWriter w({.filename = path(sub + "/" + c.file),
                      .maxSizeBytes = 100,
                      .localTime = c.local,
                      .compress = false,
                      .now = fixedTime});
    ASSERT_TRUE(w.Write("x"));
    ASSERT_TRUE(w.Rotate());
    w.WaitForCleanup();
    EXPECT_TRUE(fs::exists(path(sub + "/" + c.backup))) << ::testing::PrintToString(list(sub));
  }
  unsetenv("TZ");
  tzset();
}

TEST_F(RotateTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  // fixedTime never advances, so all three rotations fall within one millisecond.
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 100, .compress = false, .now = fixedTime});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(w.Write(std::to_string(i)));
    ASSERT_TRUE(w.Rotate());
  }
  w.WaitForCleanup();
  // A clashing stamp moves forward one millisecond at a time (.123, .124, .125) instead of
  // overwriting an earlier backup; the contents show the order is kept.
  EXPECT_THAT(list(), ElementsAre("app-2024-03-05T14-07-09.123.log", "app-2024-03-05T14-07-09.124.log",
                                  "app-2024-03-05T14-07-09.125.log", "app.log"));
  EXPECT_EQ("0", readFile(path("app-2024-03-05T14-07-09.123.log")));
  EXPECT_EQ("2", readFile(path("app-2024-03-05T14-07-09.125.log")));
}

TEST_F(RotateTest, NewFileKeepsTheOldModeAndOwner) {
  writeFile(path("app.log"), "");
  // 0600 differs from the 0644 the umask would give, so the check shows the mode is copied from
  // the old file.
  ASSERT_EQ(0, chmod(path("app.log").c_str(), 0600));
  bool root = geteuid() == 0;
  // Giving the file to other ids needs root; otherwise only the mode is checked.
  if (root) {
    ASSERT_EQ(0, chown(path("app.log").c_str(), 12345, 23456));
  }
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 100, .compress = false, .now = tickingClock()});
  ASSERT_TRUE(w.Write("x"));
  ASSERT_TRUE(w.Rotate());
  struct stat st;
  ASSERT_EQ(0, stat(path("app.log").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  if (root) {
    EXPECT_EQ(12345u, st.st_uid);
    EXPECT_EQ(23456u, st.st_gid);
  }
}

TEST_F(RotateTest, OpenFailuresAreReported) {
  writeFile(path("plain"), "");
  fs::create_directory(path("adir"));
  struct Case {
    std::string file;
    std::string error;
  };
  // A regular file used as a directory fails in mkdir, and a directory used as the log path fails
  // in open. A name holding a NUL byte is refused as invalid rather than cut short at the NUL.
  const Case cases[] = {
      {path("plain/app.log"), "can't make directories for new logfile: mkdir " + path("plain") + ": not a directory"},
      {path("adir"), "can't open new logfile: open " + path("adir") + ": is a directory"},
      {path(std::string("app\0.log", 8)),
       "can't open new logfile: open " + path(std::string("app\0.log", 8)) + ": invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RotatingWriter w({.filename = c.file, .maxSizeBytes = 100});
    Status s = w.Write("x");
    ASSERT_FALSE(s);
    EXPECT_EQ(c.error, s.error().Message());
  }
  // "app" is the name cut at the NUL; it must not have been created.
  EXPECT_FALSE(fs::exists(path("app")));
  EXPECT_THAT(list(), ElementsAre("adir", "plain"));
}

// Rotating asks for no open first; a name holding a NUL byte must still not
// act on the file named by the text before the NUL.
TEST_F(RotateTest, RotatingUnderANulNameLeavesTheShorterNameAlone) {
  writeFile(path("app"), "keep");
  RotatingWriter w({.filename = path(std::string("app\0.log", 8)), .maxSizeBytes = 100, .compress = false});
  Status s = w.Rotate();
  ASSERT_FALSE(s);
  EXPECT_EQ("can't open new logfile: open " + path(std::string("app\0.log", 8)) + ": invalid argument",
            s.error().Message());
  EXPECT_THAT(list(), ElementsAre("app"));
  EXPECT_EQ("keep", readFile(path("app")));
  // Nor is the shorter name made.
  ASSERT_EQ(0, unlink(path("app").c_str()));
  EXPECT_FALSE(w.Rotate());
  EXPECT_THAT(list(), ElementsAre());
}

TEST_F(RotateTest, ConcurrentWritersLoseNothing) {
  // Four threads each write 100 unique lines ("t<thread> r<i>"); the 200-byte limit forces many
  // rotations while they race.
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 200, .maxBackups = 1000, .now = tickingClock()});
  io::testing::FinishWithin(std::chrono::seconds(60), "the writing threads", [&w] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.Write("t" + std::to_string(t) + " r" + std::to_string(i) + "\n"));
      });
    }
    for (auto& th : threads) th.join();
  });
  w.WaitForCleanup();
  std::set<std::string> lines;
  size_t count = 0;
  for (const std::string& name : list()) {
    std::string content = name.ends_with(".gz") ? gunzipWithZlib(path(name)) : readFile(path(name));
    size_t start = 0;
    // Splits at each newline; start ends one past the last newline found, and anything after it is
    // a record cut across files.
    for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.insert(content.substr(start, nl - start));
      ++count;
    }
    EXPECT_EQ(content.size(), start) << "partial record in " << name;
  }
  // 400 lines in all and 400 distinct lines: none lost and none written twice.
  EXPECT_EQ(400u, count);
  EXPECT_EQ(400u, lines.size());
}

// Compression goes through the file system it is given: a fault at any of
// its calls is its error, and the backup stays whole beside no partial copy.
TEST_F(RotateTest, CompressionFaultsKeepTheBackup) {
  using Fault = fsys::testing::FaultFileSystem::Fault;
  using Op = fsys::testing::FaultFileSystem::Op;
  const std::string src = path("app-2024-03-05T14-07-09.123.log");
  const std::string dst = src + ".gz";
  const std::string tmp = dst + ".tmp";
  // Several reads and, little as it compresses, several writes.
  std::string content;
  // Fills 300 KiB with the top byte of each step of a linear recurrence, so the data repeats
  // little and takes several reads and writes.
  for (uint32_t x = 1; content.size() < 300 * 1024; x = x * 1103515245 + 12345) content += static_cast<char>(x >> 24);
  const struct {
    const char* name;
    std::optional<Fault> fault;
    bool stop;
    std::string want;  // the error text; "" for success
  } rows[] = {
      {"none", std::nullopt, false, ""},
      {"open of the backup", Fault{.op = Op::Open, .path = src, .err = EACCES}, false,
       "open " + src + ": permission denied"},
      {"open of the copy", Fault{.op = Op::Open, .path = tmp, .err = EROFS}, false,
       "open " + tmp + ": read-only file system"},
      {"a later read", Fault{.op = Op::Read, .path = src, .nth = 3, .err = EIO}, false,
       "read " + src + ": input/output error"},
      {"first write", Fault{.op = Op::Write, .path = tmp, .err = ENOSPC}, false,
       "write " + tmp + ": no space left on device"},
      {"a later write", Fault{.op = Op::Write, .path = tmp, .nth = 2, .err = EDQUOT}, false,
       "write " + tmp + ": disk quota exceeded"},
      {"close of the copy", Fault{.op = Op::Close, .path = tmp, .err = EIO}, false,
       "close " + tmp + ": input/output error"},
      {"stopped", std::nullopt, true, "compress " + src + ": operation canceled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh backup and a fresh fault file system, so no earlier fault or
    // output carries over.
    writeFile(src, content);
    fsys::testing::FaultFileSystem faults;
    if (row.fault) faults.Add(*row.fault);
    // stop returns row.stop on every call, so only the "stopped" row cancels.
    Status got = internal::CompressFile(faults, src, dst, [&] { return row.stop; });
    EXPECT_EQ(got ? "" : got.error().Message(), row.want);
    if (row.want.empty()) {
      // On success only the .gz remains: the backup is deleted and no .tmp is left.
      EXPECT_THAT(list(), ElementsAre(fs::path(dst).filename().string()));
      EXPECT_EQ(content, gunzipWithZlib(dst));
      EXPECT_EQ(content, gunzipWithTool(dst));
      fs::remove(dst);
    } else {
      // On any failure only the backup remains, unchanged, with neither dst nor its .tmp present.
      EXPECT_THAT(list(), ElementsAre(fs::path(src).filename().string()));
      EXPECT_EQ(content, readFile(src));
    }
  }
}

// The clean-up drops a failed compression and tries again the next time.
TEST_F(RotateTest, ABackupThatFailsToCompressStaysForTheNextCleanup) {
  fsys::testing::FaultFileSystem full;
  full.Add({.op = fsys::testing::FaultFileSystem::Op::Write, .nth = 0, .err = ENOSPC});
  {
    RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 10, .now = fixedTime, .fs = &full});
    ASSERT_TRUE(w.Write("0123456789"));
    // "0123456789" fills the file exactly, so "abc" rotates it into a backup, which the failing
    // write leaves uncompressed.
    ASSERT_TRUE(w.Write("abc"));
    w.WaitForCleanup();
    EXPECT_THAT(list(), ElementsAre("app-2024-03-05T14-07-09.123.log", "app.log"));
    EXPECT_EQ("0123456789", readFile(path("app-2024-03-05T14-07-09.123.log")));
  }
  // The first writer is destroyed by now; this writer uses the default file system and compresses
  // the leftover backup in its own clean-up.
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 10});
  ASSERT_TRUE(w.Write("d"));
  w.WaitForCleanup();
  EXPECT_THAT(list(), ElementsAre("app-2024-03-05T14-07-09.123.log.gz", "app.log"));
  EXPECT_EQ("0123456789", gunzipWithZlib(path("app-2024-03-05T14-07-09.123.log.gz")));
}

TEST_F(RotateTest, CloseStopsAndAWriteReopens) {
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 100, .maxBackups = 1});
  ASSERT_TRUE(w.Write("a"));
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Close());
  // Writing after two Close calls reopens the file and appends, so both bytes end up in it.
  ASSERT_TRUE(w.Write("b"));
  ASSERT_TRUE(w.Sync());
  EXPECT_EQ("ab", readFile(path("app.log")));
}

TEST_F(RotateTest, DestroyingWithACleanupPendingDoesNotHang) {
  // Each writer is destroyed right after its second write rotated, so its destructor meets a
  // clean-up that may still be pending.
  for (int i = 0; i < 20; ++i) {
    RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 10, .maxBackups = 3, .now = tickingClock()});
    ASSERT_TRUE(w.Write("0123456789"));
    ASSERT_TRUE(w.Write("0123456789"));
  }
  RotatingWriter w({.filename = path("app.log"), .maxSizeBytes = 10, .maxBackups = 3, .now = tickingClock()});
  ASSERT_TRUE(w.Write("x"));
  w.WaitForCleanup();
  EXPECT_LE(list().size(), 5u);  // 3 backups (one perhaps still plain beside its .gz) + app.log
}

}  // namespace
}  // namespace quindle::rotate

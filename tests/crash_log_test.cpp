// The crash log as every build keeps it: written only into a plain file of
// the agent's own user, read only at its tail, and kept bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/crash_log.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace ombrix;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A failed background job, as the window's workers log it.
void log_a_failure(const std::string& what) {
  try {
    throw std::runtime_error(what);
  } catch (...) {
    log_worker_error();
  }
}

// Numbered lines "line 000001 ....\n" up to at least `bytes`.
std::string numbered_lines(std::size_t bytes, int& last) {
  std::string out;
  char buf[80];
  for (last = 1; out.size() < bytes; ++last) {
    std::snprintf(buf, sizeof buf, "line %06d %s\n", last, std::string(40, 'x').c_str());
    out += buf;
  }
  --last;
  return out;
}

// Taken before any test points TEMP at its own folder.
const fs::path BASE_TEMP = fs::temp_directory_path();

class CrashLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = BASE_TEMP / ("ombrix-crash-" + std::to_string(rd()));
    fs::create_directories(dir_);
    set_temp(dir_);
    log_ = dir_ / CRASH_LOG_NAME;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void set_temp(const fs::path& p) {
#ifdef _WIN32
    _wputenv_s(L"TEMP", p.wstring().c_str());
#else
    setenv("TEMP", p.c_str(), 1);
#endif
  }
  fs::path dir_, log_;
};

TEST_F(CrashLog, ThePathIsTheTempFolderInUtf8) {
  // A folder named in letters outside any ANSI code page.
  const fs::path odd =
      dir_ / fs::u8path("\xD0\xBF\xD1\x80\xD0\xBE\xD1\x84\xD0\xB8\xD0\xBB\xD1\x8C-\xE6\x97\xA5");
  fs::create_directories(odd);
  set_temp(odd);
  EXPECT_EQ(fs::u8path(CRASH_LOG()), odd / CRASH_LOG_NAME);
  log_a_failure("written under an odd name");
  EXPECT_NE(read_file(odd / CRASH_LOG_NAME).find("written under an odd name"), std::string::npos);
  std::string text;
  ASSERT_TRUE(read_crash_log(text));
  EXPECT_NE(text.find("written under an odd name"), std::string::npos);
}

#ifndef _WIN32
// Whatever sits under the log's name that is not a plain file of the agent's
// own user is neither written nor read.
TEST_F(CrashLog, RefusesWhatIsNotItsOwnPlainFile) {
  const fs::path target = dir_ / "someone-elses-file";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to another file", [&] { fs::create_symlink(target, log_); }},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "nothing-here", log_); }},
      {"a second name of another file", [&] { fs::create_hard_link(target, log_); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(log_.c_str(), 0666), 0); }},
      {"a folder", [&] { fs::create_directory(log_); }},
      {"another user's file, writable by all",
       [&] {
         write_file(log_, "planted\n");
         ASSERT_EQ(::chmod(log_.c_str(), 0666), 0);
         if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
         ASSERT_EQ(::chown(log_.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(log_, ec);
    write_file(target, "keep\n");
    c.plant();
    if (IsSkipped()) return;
    log_a_failure("must not be written");
    mark_crash_announced();
    bound_crash_log();
    EXPECT_EQ(read_file(target), "keep\n");
    std::string text = "untouched";
    EXPECT_FALSE(read_crash_log(text));
    EXPECT_EQ(text, "untouched");
    if (fs::is_regular_file(fs::symlink_status(log_))) {
      EXPECT_EQ(read_file(log_).find("must not be written"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir_ / "nothing-here"));
  }
}

TEST_F(CrashLog, ItsOwnLogIsKeptFromOtherUsers) {
  write_file(log_, "earlier\n");
  ASSERT_EQ(::chmod(log_.c_str(), 0666), 0);
  log_a_failure("later");
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(log_).find("earlier\nError: std::runtime_error: later"), std::string::npos);
}
#endif

TEST_F(CrashLog, OnlyTheTailIsRead) {
  int last = 0;
  write_file(log_, numbered_lines(3 * CRASH_TAIL_BYTES, last) +
                       "\n==== crash reported to the operator at x ====\n" +
                       "Error: std::runtime_error: the newest\n");
  std::string text;
  ASSERT_TRUE(read_crash_log(text));
  EXPECT_LE(text.size(), CRASH_TAIL_BYTES);
  EXPECT_GT(text.size(), CRASH_TAIL_BYTES / 2);
  // From a line's start, up to the end of the file.
  EXPECT_EQ(text.rfind("line ", 0), 0u) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("the newest\n"));
  EXPECT_TRUE(crash_unannounced(text));
  EXPECT_EQ(tail_lines(text, 1), "Error: std::runtime_error: the newest");
}

TEST_F(CrashLog, AShortLogIsReadWhole) {
  write_file(log_, "line one\nline two");
  std::string text;
  ASSERT_TRUE(read_crash_log(text));
  EXPECT_EQ(text, "line one\nline two");
}

TEST_F(CrashLog, GrowingPastItsLimitKeepsTheNewestEntries) {
  struct Case {
    const char* when;
    std::function<void()> act;
    const char* newest;  // the text the act itself leaves last, if any
  };
  const Case cases[] = {
      {"a failure is logged", [] { log_a_failure("after the limit"); }, "after the limit"},
      {"the agent starts", [] { bound_crash_log(); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    int last = 0;
    write_file(log_, numbered_lines(static_cast<std::size_t>(CRASH_LOG_LIMIT) + 4096, last));
    c.act();
    const std::string text = read_file(log_);
    EXPECT_LE(text.size(), static_cast<std::size_t>(CRASH_LOG_KEEP) + 4096);
    EXPECT_EQ(text.rfind(std::string(CRASH_TRIMMED_LINE) + "\nline ", 0), 0u) << text.substr(0, 80);
    char newest_line[16];
    std::snprintf(newest_line, sizeof newest_line, "line %06d", last);
    EXPECT_NE(text.find(newest_line), std::string::npos);
    EXPECT_EQ(text.find("line 000001 "), std::string::npos);
    if (c.newest) {
      EXPECT_NE(text.find(c.newest), std::string::npos);
    }
    // Below the limit again, the log is only appended to.
    const std::string before = read_file(log_);
    log_a_failure("appended");
    EXPECT_EQ(read_file(log_).rfind(before, 0), 0u);
  }
}

}  // namespace

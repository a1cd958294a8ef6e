// Running system tools: captured streams, arguments passed untouched, time
// limits that kill the whole tool, and the Windows command-line quoting.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agentlib/run_tool.h"
#include "support/wait.h"

using namespace ombrix;
using testsupport::seconds_since;
using testsupport::wait_until;

TEST(RunTool, MissingProgramIsReportedNotThrown) {
  ToolResult r = run_tool({"ombrix-no-such-tool-here"}, 5);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.completed());
  EXPECT_NE(r.error.find("could not start ombrix-no-such-tool-here"), std::string::npos) << r.error;
  EXPECT_FALSE(run_tool({}, 5).started);
}

#ifndef _WIN32

namespace {

// True once `pid` is gone or only a zombie waiting for its parent.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

TEST(RunTool, CapturesStreamsAndExitStatus) {
  ToolResult r = run_tool({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  r = run_tool({"sh", "-c", "echo out; echo err >&2"}, 5, false);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "");

  // More output than a pipe holds must not stall the tool.
  r = run_tool({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x"}, 10);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 300000u);
}

TEST(RunTool, ArgumentsReachTheToolUnchanged) {
  // Nothing in an argument is read by a shell.
  ToolResult r = run_tool({"printf", "%s|", "a b", "$(id)", ";touch /tmp/never", "'q'", "*"}, 5);
  EXPECT_EQ(r.out, "a b|$(id)|;touch /tmp/never|'q'|*|");
}

TEST(RunTool, TimeLimitKillsTheToolAndWhatItStarted) {
  // The tool starts a child that would outlive it, then waits.
  auto t0 = std::chrono::steady_clock::now();
  ToolResult r = run_tool({"sh", "-c", "sleep 30 & echo $!; wait"}, 0.5);
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.completed());
  EXPECT_EQ(r.error, "sh timed out after 0.5 seconds");
  ASSERT_FALSE(r.out.empty());
  const pid_t child = static_cast<pid_t>(std::stol(r.out));
  EXPECT_TRUE(wait_until([&] { return process_ended(child); }, 3.0))
      << "the tool's own child is still running";

  // A tool that closes its output early but keeps running is still limited.
  t0 = std::chrono::steady_clock::now();
  r = run_tool({"sh", "-c", "exec >&- 2>&-; sleep 30"}, 0.5);
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_TRUE(r.timed_out);
}

TEST(RunTool, ShellLineAndDetachedStart) {
  ToolResult r = run_shell_line("echo Ok. && echo done >&2", 5);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Ok.\n");
  EXPECT_EQ(r.err, "done\n");

  auto mark = std::filesystem::temp_directory_path() / ("ox_detached_" + std::to_string(::getpid()));
  std::filesystem::remove(mark);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(start_detached({"sh", "-c", "sleep 0.3; echo started > '" + mark.string() + "'"}), "");
  EXPECT_LT(seconds_since(t0), 0.3) << "start_detached must not wait";
  wait_until([&] { return std::filesystem::exists(mark); }, 5);
  EXPECT_TRUE(std::filesystem::exists(mark));
  std::filesystem::remove(mark);

  EXPECT_NE(start_detached({"ombrix-no-such-tool-here"}), "");
}

#else  // _WIN32

// The same behaviours through the Windows runner (hidden console processes in
// a job object), with the system's own cmd.exe as the tool.
TEST(RunTool, CapturesStreamsAndExitStatus) {
  ToolResult r = run_tool({"cmd", "/c", "echo out& echo err>&2& exit /b 3"}, 10);
  EXPECT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\r\n");
  EXPECT_EQ(r.err, "err\r\n");

  r = run_tool({"cmd", "/c", "echo out& echo err>&2"}, 10, false);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "out\r\n");
  EXPECT_EQ(r.err, "");
}

TEST(RunTool, TimeLimitKillsTheToolAndWhatItStarted) {
  // A cmd that starts a second cmd looping for ever: the job object ends both.
  auto t0 = std::chrono::steady_clock::now();
  ToolResult r = run_tool({"cmd", "/c", "cmd /c for /l %i in (1,0,2) do @rem"}, 0.5);
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.completed());
  EXPECT_EQ(r.error, "cmd timed out after 0.5 seconds");
}

TEST(RunTool, ShellLineAndDetachedStart) {
  ToolResult r = run_shell_line("echo Ok.", 10);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Ok.\r\n");

  auto mark =
      std::filesystem::temp_directory_path() / ("ox_detached_" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove(mark);
  EXPECT_EQ(start_detached({"cmd", "/c", "echo started>" + mark.string()}), "");
  wait_until([&] { return std::filesystem::exists(mark); }, 10);
  EXPECT_TRUE(std::filesystem::exists(mark));
  std::filesystem::remove(mark);

  EXPECT_NE(start_detached({"ombrix-no-such-tool-here"}), "");
}

TEST(RunTool, WideTextsRoundTrip) {
  // Paths and names outside any ANSI code page survive the wide API forms.
  const std::string name =
      "\xC5\x81\xC3\xB3"
      "d\xC5\xBA \xE6\x9D\xB1\xE4\xBA\xAC";  // "Łódź 東京"
  EXPECT_EQ(narrow(widen(name)), name);
  ASSERT_TRUE(SetEnvironmentVariableW(L"OMBRIX_TEST_WIDE", widen(name).c_str()));
  EXPECT_EQ(env_utf8("OMBRIX_TEST_WIDE").value_or("unset"), name);
  SetEnvironmentVariableW(L"OMBRIX_TEST_WIDE", nullptr);
  EXPECT_FALSE(env_utf8("OMBRIX_TEST_WIDE").has_value());
}

#endif  // _WIN32

namespace {

// How the Microsoft C runtime and CommandLineToArgvW split a command line
// (documented rules), written independently of the quoting under test.
std::vector<std::string> split_windows(const std::string& s) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = s.size();
  for (;;) {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= n) break;
    std::string cur;
    bool quoted = false;
    while (i < n) {
      char c = s[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t k = 0;
        while (i < n && s[i] == '\\') ++k, ++i;
        if (i < n && s[i] == '"') {
          cur.append(k / 2, '\\');
          if (k % 2) {
            cur += '"';
            ++i;
          }
        } else {
          cur.append(k, '\\');
        }
      } else if (c == '"') {
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          cur += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        cur += c;
        ++i;
      }
    }
    args.push_back(cur);
  }
  return args;
}

}  // namespace

TEST(RunTool, WindowsQuotingRoundTrips) {
  EXPECT_EQ(quote_windows_arg("plain"), "plain");
  EXPECT_EQ(quote_windows_arg(""), "\"\"");
  EXPECT_EQ(quote_windows_arg("a b"), "\"a b\"");
  EXPECT_EQ(quote_windows_arg("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(quote_windows_arg("C:\\dir with space\\"), "\"C:\\dir with space\\\\\"");
  EXPECT_EQ(quote_windows_arg("C:\\no\\space\\"), "C:\\no\\space\\");

  const std::vector<std::string> argv = {"powershell",
                                         "-NoProfile",
                                         "-Command",
                                         "Start-Process cmd -ArgumentList '/c netsh advfirewall firewall add "
                                         "rule name=\"Ombrix Agent Discovery\" "
                                         "dir=in' -Verb RunAs",
                                         "",
                                         "tab\there",
                                         "back\\\\\"slash",
                                         "\\\\server\\share\\",
                                         "ends with \\\\",
                                         "\"",
                                         "a\"\"b"};
  EXPECT_EQ(split_windows(join_windows_command_line(argv)), argv);
}

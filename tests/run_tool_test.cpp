// Running system tools: captured streams, arguments passed untouched, time
// limits that kill the whole tool, and the Windows command-line quoting.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agentlib/run_tool.h"
#include "support/wait.h"

using namespace ombrix;
using testsupport::seconds_since;
using testsupport::wait_until;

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

TEST(RunTool, MissingProgramIsReportedNotThrown) {
  ToolResult r = run_tool({"ombrix-no-such-tool-here"}, 5);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.completed());
  EXPECT_NE(r.error.find("could not start ombrix-no-such-tool-here"), std::string::npos) << r.error;
  EXPECT_FALSE(run_tool({}, 5).started);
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
  EXPECT_TRUE(wait_until([&] { return process_ended(child); }, 3.0)) << "the tool's own child is still running";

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

  const std::vector<std::string> argv = {
      "powershell", "-NoProfile", "-Command",
      "Start-Process cmd -ArgumentList '/c netsh advfirewall firewall add rule name=\"Ombrix Agent Discovery\" "
      "dir=in' -Verb RunAs",
      "", "tab\there", "back\\\\\"slash", "\\\\server\\share\\", "ends with \\\\", "\"", "a\"\"b"};
  EXPECT_EQ(split_windows(join_windows_command_line(argv)), argv);
}

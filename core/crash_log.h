#pragma once
// The crash log: what the agent leaves behind when something goes wrong
// inside it, and the notice at the next start. Every build has it, with or
// without the desktop window; nothing here uses Qt.
//
// The log sits in a folder other users may write to (/tmp without TEMP), so
// it is opened only when it is a plain file of the agent's own user: a link,
// a device, or a file someone else planted under its name is refused, and
// then nothing is written or read. It is kept bounded: past
// CRASH_LOG_LIMIT bytes its oldest entries give way to the newest
// CRASH_LOG_KEEP bytes, and readers take only its tail.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrix {

inline constexpr const char* CRASH_LOG_NAME = "OmbrixAgent-crash.log";
inline constexpr long long CRASH_LOG_LIMIT = 1LL << 20;
inline constexpr long long CRASH_LOG_KEEP = 256LL << 10;
// What the previous-crash check and "Copy diagnostics" read: enough for the
// last report and its stacks, never the whole file.
inline constexpr std::size_t CRASH_TAIL_BYTES = 64 << 10;
// The first line of a log whose older entries were trimmed away.
inline constexpr const char* CRASH_TRIMMED_LINE = "(older entries trimmed)";

// TEMP (or /tmp when unset; Windows' own temporary folder there) joined with
// CRASH_LOG_NAME, as UTF-8; read anew each call. On Windows the folder is read
// in UTF-16, so a profile named outside the ANSI code page still works.
std::string CRASH_LOG();

// Installs the native fault handler: on Windows an unhandled-exception filter
// (access violation, stack overflow, illegal instruction, ...) and SIGABRT;
// elsewhere SIGSEGV, SIGILL, SIGFPE, SIGABRT and SIGBUS. The crash log is
// opened once here, created when missing, trimmed when too long, and kept
// open so that a dying process writes the fault's name and the stacks
// through it without allocating. Without a usable log there is no handler.
// Safe to call more than once.
void _install_excepthook();

// "YYYY-MM-DD HH:MM:SS " followed by 50 hyphens, in local time.
std::string stamp_line();

// Inside a catch block: the error's kind, its message and the call stack
// where it was thrown (when the throw was seen, see throw_trace.cpp).
std::string current_error_report();

// Appends a line feed, the stamp line, the report and every thread's stack.
// REQUIRES: called inside a catch block. Failures are ignored.
void log_window_error();
// Appends the report alone, as a failed background job does. REQUIRES: inside
// a catch block. Failures are ignored.
void log_worker_error();

// Every thread's stack, written to `log` (a file descriptor, or a Windows
// file handle). Async-signal-safe.
void dump_all_stacks(std::intptr_t log);

// The previous-crash check reads only what follows the last of these marker
// lines, so each crash is announced once; the log itself is never rewritten
// except when it is trimmed to its tail.
inline constexpr const char* CRASH_SEEN_MARKER = "==== crash reported to the operator at ";
// Whether `log_text` holds a crash that has not been announced yet.
bool crash_unannounced(const std::string& log_text);
// Appends the marker line with the current stamp. Failures are ignored.
void mark_crash_announced();

// The last CRASH_TAIL_BYTES of the crash log, from the first whole line in
// them; false when it cannot be read, does not exist or is refused.
bool read_crash_log(std::string& text);
// The last `n` lines of `text` with the white space around it removed.
std::string tail_lines(const std::string& text, int n);
// Trims the log to its last CRASH_LOG_KEEP bytes when it has grown past
// CRASH_LOG_LIMIT. Every append does this; exposed for the start.
void bound_crash_log();

// The environment variable with which the tests make the agent fault on
// purpose, to see the crash log written; nothing else sets it.
inline constexpr const char* TEST_FAULT_ENV = "OMBRIX_TEST_FAULT";
// Faults at once with an invalid memory access.
[[noreturn]] void fault_for_test();

}  // namespace ombrix

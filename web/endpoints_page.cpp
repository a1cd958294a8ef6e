#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/config.h"
#include "core/text.h"
#include "web/endpoints.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ombrix::web {

namespace fs = std::filesystem;

namespace {

// The name of a page that replaces the built-in one, for a field fix or a
// richer front-end, without rebuilding the agent.
constexpr const char* OVERRIDE_NAME = "ui_v2.html";

fs::path program_folder() {
  std::error_code ec;
#ifdef _WIN32
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  return fs::path(std::wstring(buf.data(), n)).parent_path();
#else
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
#endif
}

// An installed agent on Linux keeps its data files apart from the program, in
// the usual <prefix>/share/ombrix-agent beside <prefix>/bin; a build tree and a
// Windows install keep everything in the program's own folder.
std::vector<fs::path> override_folders() {
  std::vector<fs::path> out;
  fs::path prog = program_folder();
  if (prog.empty()) return out;
#ifndef _WIN32
  std::error_code ec;
  fs::path data = fs::weakly_canonical(prog / ".." / "share" / "ombrix-agent", ec);
  if (!ec && !data.empty() && data != fs::weakly_canonical(prog, ec)) out.push_back(data);
#endif
  out.push_back(prog);
  return out;
}

std::string html_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The built-in page names the portal it works for under the cloud node; the
// host comes from the configured base URL, so --portal shows its own host.
std::string builtin_page() {
  static constexpr std::string_view marker = "{{PORTAL_HOST}}";
  std::string page = UI_HTML;
  std::string host = html_text(portal_host());
  for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + host.size()))
    page.replace(at, marker.size(), host);
  return page;
}

}  // namespace

// Looked up anew for every page request, so placing, editing or removing the
// override takes effect at the next page load without a restart. An override
// that exists but cannot be read as UTF-8 fails the request rather than
// quietly serving a page the operator did not choose.
std::string _load_ui() {
  for (const fs::path& folder : override_folders()) {
    fs::path file = folder / OVERRIDE_NAME;
    std::error_code ec;
    if (!fs::exists(file, ec) || fs::is_directory(file, ec)) continue;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open page override " + file.string());
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read page override " + file.string());
    if (!valid_utf8(page)) throw std::runtime_error("page override is not UTF-8 text: " + file.string());
    return page;
  }
  return builtin_page();
}

void add_page_routes(Routes& routes) {
  auto page = [](const Request&) { return Reply::html(_load_ui()); };
  routes.push_back({"GET", "/", false, page});
  routes.push_back({"GET", "/index", true, page});
}

}  // namespace ombrix::web

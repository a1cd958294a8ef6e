// The firewall and link fixes on Windows. The firewall is read and changed
// through its own COM interface (INetFwPolicy2), which answers in the same
// terms on every Windows language, where netsh's text is translated. Changes
// that need administrator rights run in a second copy of the agent started
// through the elevation prompt, which reports success by its exit status.
#ifdef _WIN32

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <shellapi.h>
#include <initguid.h>
#include <netfw.h>
// clang-format on

#include <optional>
#include <string>
#include <vector>

#include "agentlib/firewall.h"
#include "agentlib/mndp.h"
#include "agentlib/netif.h"
#include "agentlib/run_tool.h"
#include "core/system_dll.h"
#include "core/text.h"

namespace ombrix {

namespace {

// COM for the calling thread (request threads and workers come and go).
struct ComScope {
  bool owned = false;
  ComScope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    owned = SUCCEEDED(hr);  // RPC_E_CHANGED_MODE: the thread already has COM
  }
  ~ComScope() {
    if (owned) CoUninitialize();
  }
};

template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct Bstr {
  BSTR b;
  explicit Bstr(const std::wstring& w) : b(SysAllocStringLen(w.data(), static_cast<UINT>(w.size()))) {}
  Bstr() : b(nullptr) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b); }
  std::string text() const { return b ? narrow(std::wstring(b, SysStringLen(b))) : std::string(); }
};

std::string hresult_text(HRESULT hr) { return os_error_text(static_cast<int>(hr)); }

std::wstring own_program_w() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return L"";
  return std::wstring(buf.data(), n);
}

HRESULT open_policy(Com<INetFwPolicy2>& policy) {
  return CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                          reinterpret_cast<void**>(policy.out()));
}

RuleSeen rule_seen(INetFwRule* r) {
  RuleSeen seen;
  seen.exists = true;
  Bstr name;
  if (SUCCEEDED(r->get_Name(&name.b))) seen.name = name.text();
  VARIANT_BOOL enabled = VARIANT_FALSE;
  if (SUCCEEDED(r->get_Enabled(&enabled))) seen.enabled = enabled != VARIANT_FALSE;
  NET_FW_RULE_DIRECTION dir{};
  if (SUCCEEDED(r->get_Direction(&dir))) seen.inbound = dir == NET_FW_RULE_DIR_IN;
  NET_FW_ACTION action{};
  if (SUCCEEDED(r->get_Action(&action))) seen.allow = action == NET_FW_ACTION_ALLOW;
  LONG protocol = 0;
  if (SUCCEEDED(r->get_Protocol(&protocol))) seen.protocol = static_cast<int>(protocol);
  Bstr ports, program;
  if (SUCCEEDED(r->get_LocalPorts(&ports.b))) seen.local_ports = ports.text();
  if (SUCCEEDED(r->get_ApplicationName(&program.b))) seen.program = program.text();
  long profiles = 0;
  if (SUCCEEDED(r->get_Profiles(&profiles))) seen.profiles = profiles;
  return seen;
}

// Every rule in the firewall's list, in its order. Names are not unique
// there: Item() shows only one of several rules of the same name.
std::vector<RuleSeen> read_all_rules(INetFwRules* rules) {
  std::vector<RuleSeen> all;
  Com<IUnknown> unknown;
  if (FAILED(rules->get__NewEnum(unknown.out())) || !unknown.p) return all;
  Com<IEnumVARIANT> items;
  if (FAILED(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(items.out())))) return all;
  for (int i = 0; i < 100000; ++i) {
    VARIANT v;
    VariantInit(&v);
    ULONG got = 0;
    if (items->Next(1, &v, &got) != S_OK || got == 0) break;
    if (v.vt == VT_DISPATCH && v.pdispVal) {
      Com<INetFwRule> r;
      if (SUCCEEDED(v.pdispVal->QueryInterface(IID_INetFwRule, reinterpret_cast<void**>(r.out()))))
        all.push_back(rule_seen(r.p));
    }
    VariantClear(&v);
  }
  return all;
}

PolicySeen read_policy(INetFwPolicy2* policy) {
  PolicySeen seen;
  long current = 0;
  if (SUCCEEDED(policy->get_CurrentProfileTypes(&current))) seen.active = current;
  const NET_FW_PROFILE_TYPE2 kinds[3] = {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE,
                                         NET_FW_PROFILE2_PUBLIC};
  for (NET_FW_PROFILE_TYPE2 kind : kinds) {
    VARIANT_BOOL on = VARIANT_FALSE;
    if (SUCCEEDED(policy->get_FirewallEnabled(kind, &on)) && on != VARIANT_FALSE) seen.firewall_on |= kind;
    VARIANT_BOOL block = VARIANT_FALSE;
    if (SUCCEEDED(policy->get_BlockAllInboundTraffic(kind, &block)) && block != VARIANT_FALSE)
      seen.inbound_blocked |= kind;
  }
  // The state of the profiles connected now: Group Policy that overrides the
  // rules made here shows only in this answer.
  NET_FW_MODIFY_STATE state = NET_FW_MODIFY_STATE_OK;
  if (SUCCEEDED(policy->get_LocalPolicyModifyState(&state)) && state == NET_FW_MODIFY_STATE_GP_OVERRIDE)
    seen.local_rules_ignored = seen.active != 0 ? seen.active : static_cast<long>(NET_FW_PROFILE2_ALL);
  return seen;
}

std::vector<std::string> current_findings(const std::wstring& program) {
  ComScope com;
  Com<INetFwPolicy2> policy;
  Com<INetFwRules> rules;
  if (FAILED(open_policy(policy)) || FAILED(policy->get_Rules(rules.out()))) return {};
  return firewall_findings(read_all_rules(rules.p), read_policy(policy.p), narrow(program));
}

std::string joined_findings(const std::vector<std::string>& findings) {
  std::string out;
  for (const std::string& f : findings) out += (out.empty() ? "" : "; ") + f;
  return out;
}

// Makes one of the agent's rules current: left alone when it is there once
// and as needed, otherwise every rule of that name (an older, wider one, or
// duplicates) is replaced by one rule scoped to `program`. "" on success,
// else why not; `hr_out` gets the failing call's code.
std::string put_rule(INetFwPolicy2* policy, const AgentRule& rule, const std::wstring& program,
                     HRESULT* hr_out = nullptr) {
  Com<INetFwRules> rules;
  HRESULT hr = policy->get_Rules(rules.out());
  auto failed = [&](const std::string& what) {
    if (hr_out) *hr_out = hr;
    return what + ": " + hresult_text(hr);
  };
  if (FAILED(hr)) return failed("cannot read the firewall rules");
  if (!rule_needs_writing(read_all_rules(rules.p), rule, narrow(program))) return "";
  Bstr name(widen(rule.name));
  // Remove() takes one rule of the name per call.
  for (int i = 0; i < 64; ++i) {
    Com<INetFwRule> left;
    if (FAILED(rules->Item(name.b, left.out())) || !left.p) break;
    hr = rules->Remove(name.b);
    if (FAILED(hr)) return failed("cannot replace the rule " + std::string(rule.name));
  }
  Com<INetFwRule> r;
  hr = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                        reinterpret_cast<void**>(r.out()));
  if (FAILED(hr)) return failed("cannot make a firewall rule");
  Bstr description(L"Lets the Ombrix Agent hear RouterOS units on the bench cable");
  Bstr app(program);
  Bstr ports(std::to_wstring(rule.port));
  r->put_Name(name.b);
  r->put_Description(description.b);
  r->put_ApplicationName(app.b);
  r->put_Protocol(NET_FW_IP_PROTOCOL_UDP);
  r->put_LocalPorts(ports.b);
  r->put_Direction(NET_FW_RULE_DIR_IN);
  r->put_Action(NET_FW_ACTION_ALLOW);
  r->put_Profiles(NET_FW_PROFILE2_ALL);
  r->put_Enabled(VARIANT_TRUE);
  hr = rules->Add(r.p);
  if (FAILED(hr)) return failed("cannot add the rule " + std::string(rule.name));
  return "";
}

bool agent_rules_current(const std::wstring& program) {
  ComScope com;
  Com<INetFwPolicy2> policy;
  Com<INetFwRules> rules;
  if (FAILED(open_policy(policy)) || FAILED(policy->get_Rules(rules.out()))) return false;
  const std::vector<RuleSeen> all = read_all_rules(rules.p);
  for (const AgentRule& rule : AGENT_RULES)
    if (rule_needs_writing(all, rule, narrow(program))) return false;
  return true;
}

// How long the elevated fix is waited for: the prompt itself waits for the
// operator, then the change takes a moment.
constexpr DWORD ELEVATED_WAIT_MS = 180 * 1000;

// Runs the agent's own program elevated with `params` and waits for it; its
// exit status is the fix's outcome. The prompt is owned by `parent` (or the
// window in front, the agent's or the browser's) so that it comes up in
// front of the window that asked rather than blinking in the taskbar.
// Returns "" once the elevated program has ended with status 0.
std::string elevate(void* parent, const std::wstring& params) {
  const std::wstring program = own_program_w();
  if (program.empty()) return "cannot find the agent's own program file";
  // ShellExecuteEx may hand the work to shell extensions, which need COM
  // on the calling thread, single-threaded, without OLE1's DDE.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.hwnd = parent ? static_cast<HWND>(parent) : GetForegroundWindow();
  sei.lpVerb = L"runas";
  sei.lpFile = program.c_str();
  sei.lpParameters = params.c_str();
  sei.nShow = SW_HIDE;
  const BOOL started = ShellExecuteExW(&sei);
  const DWORD err = started ? 0 : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started) {
    if (err == ERROR_CANCELLED) return "the elevation prompt was declined";
    return "cannot start the elevated fix: " + os_error_text(static_cast<int>(err));
  }
  if (!sei.hProcess) return "";  // handed to a running instance; nothing to wait for
  const DWORD waited = WaitForSingleObject(sei.hProcess, ELEVATED_WAIT_MS);
  DWORD status = 1;
  const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(sei.hProcess, &status);
  CloseHandle(sei.hProcess);
  if (!ended) return "the elevated fix did not finish within 3 minutes";
  if (status != 0) return "the elevated fix failed (status " + std::to_string(status) + ")";
  return "";
}

struct FacingAdapter {
  unsigned index = 0;
  std::string name;
};

using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
using GetIpForwardTable2Fn = DWORD(WINAPI*)(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2*);
using FreeMibTableFn = VOID(WINAPI*)(PVOID);

using GetIfEntry2Fn = DWORD(WINAPI*)(PMIB_IF_ROW2);

// The adapters as the system lists them, with what tells a hardware port
// from a software one. USB and dock adapters are named "Ethernet 2" and the
// like, so the adapter is found by what it is, and named by its index.
std::vector<AdapterSeen> read_adapters() {
  auto get_adapters = system_function<GetAdaptersAddressesFn>(L"iphlpapi.dll", "GetAdaptersAddresses");
  auto get_routes = system_function<GetIpForwardTable2Fn>(L"iphlpapi.dll", "GetIpForwardTable2");
  auto free_table = system_function<FreeMibTableFn>(L"iphlpapi.dll", "FreeMibTable");
  auto get_if_entry = system_function<GetIfEntry2Fn>(L"iphlpapi.dll", "GetIfEntry2");
  std::vector<AdapterSeen> seen;
  if (!get_adapters) return seen;

  std::vector<NET_IFINDEX> default_route;
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (get_routes && free_table && get_routes(AF_INET, &table) == NO_ERROR && table) {
    for (ULONG i = 0; i < table->NumEntries; ++i)
      if (table->Table[i].DestinationPrefix.PrefixLength == 0)
        default_route.push_back(table->Table[i].InterfaceIndex);
    free_table(table);
  }

  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = get_adapters(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return seen;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    AdapterSeen s;
    s.index = a->IfIndex;
    s.name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
    s.description = a->Description ? narrow(a->Description) : std::string();
    s.up = a->OperStatus == IfOperStatusUp;
    s.ethernet = a->IfType == IF_TYPE_ETHERNET_CSMACD;
    for (NET_IFINDEX i : default_route) s.default_route = s.default_route || i == a->IfIndex;
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = a->Luid;
    if (get_if_entry && get_if_entry(&row) == NO_ERROR) {
      s.hardware = row.InterfaceAndOperStatusFlags.HardwareInterface;
      s.connector = row.InterfaceAndOperStatusFlags.ConnectorPresent;
    }
    seen.push_back(std::move(s));
  }
  return seen;
}

// The wired hardware adapter facing the unit, preferring the one a unit's
// discovery datagram arrived on.
std::optional<FacingAdapter> unit_facing_adapter() {
  const std::vector<AdapterSeen> adapters = read_adapters();
  const std::optional<unsigned> index = choose_unit_adapter(adapters, last_arrival_interface());
  if (!index) return std::nullopt;
  for (const AdapterSeen& a : adapters)
    if (a.index == *index) return FacingAdapter{a.index, a.name};
  return std::nullopt;
}

int add_link_address(const std::string& index_text) {
  if (index_text.empty() || index_text.size() > 9 ||
      index_text.find_first_not_of("0123456789") != std::string::npos)
    return 2;
  using InitializeFn = VOID(WINAPI*)(PMIB_UNICASTIPADDRESS_ROW);
  using CreateFn = DWORD(WINAPI*)(const MIB_UNICASTIPADDRESS_ROW*);
  auto init_row = system_function<InitializeFn>(L"iphlpapi.dll", "InitializeUnicastIpAddressEntry");
  auto create = system_function<CreateFn>(L"iphlpapi.dll", "CreateUnicastIpAddressEntry");
  if (!init_row || !create) return 1;
  MIB_UNICASTIPADDRESS_ROW row;
  init_row(&row);
  row.InterfaceIndex = static_cast<NET_IFINDEX>(std::stoul(index_text));
  row.Address.si_family = AF_INET;
  inet_pton(AF_INET, "192.168.88.50", &row.Address.Ipv4.sin_addr);
  row.OnLinkPrefixLength = 24;
  DWORD rc = create(&row);
  return rc == NO_ERROR || rc == ERROR_OBJECT_ALREADY_EXISTS ? 0 : 1;
}

}  // namespace

Json windows_firewall_state() {
  ComScope com;
  Com<INetFwPolicy2> policy;
  if (FAILED(open_policy(policy))) return Json{{"checked", false}, {"profiles_on", Json::array()}};
  bool on[3] = {false, false, false};
  const NET_FW_PROFILE_TYPE2 kinds[3] = {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE,
                                         NET_FW_PROFILE2_PUBLIC};
  for (int i = 0; i < 3; ++i) {
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (FAILED(policy->get_FirewallEnabled(kinds[i], &enabled)))
      return Json{{"checked", false}, {"profiles_on", Json::array()}};
    on[i] = enabled != VARIANT_FALSE;
  }
  Json state{{"checked", true}, {"profiles_on", profiles_on_from(on[0], on[1], on[2])}};
  // What keeps datagrams out even with the agent's rules in place.
  if (const auto findings = current_findings(own_program_w()); !findings.empty())
    state["findings"] = findings;
  return state;
}

std::string fw_allow_command() { return fw_allow_command_for(narrow(own_program_w())); }

namespace {

// The fix's record once the rules are in place: findings turn it into a
// failure that names what still keeps the datagrams out.
Json after_rules_in_place(const std::wstring& program, const std::string& done_text,
                          const std::string& command) {
  const std::vector<std::string> findings = current_findings(program);
  if (findings.empty()) return Json{{"ok", true}, {"prompt", done_text}};
  return Json{
      {"ok", false}, {"error", joined_findings(findings)}, {"findings", findings}, {"command", command}};
}

}  // namespace

Json request_fw_allow(void* parent_window) {
  const std::wstring program = own_program_w();
  if (agent_rules_current(program))
    return after_rules_in_place(program, "firewall rules already in place - rescan", fw_allow_command());
  std::string error = elevate(parent_window, widen(ADD_FIREWALL_RULES_FLAG));
  // The elevated copy's status says it tried; the rules read back say it worked.
  if (error.empty() && !agent_rules_current(program))
    error = "the elevated fix ended, but the firewall does not hold the agent's rules";
  if (!error.empty()) return elevation_result(error, FW_ALLOW_PROMPT, fw_allow_command());
  return after_rules_in_place(program, "firewall rules added - rescan", fw_allow_command());
}

Json firewall_allow_discovery() {
  const std::wstring program = own_program_w();
  const std::string both = fw_allow_command_for(narrow(program));
  const std::string command = both.substr(0, both.find('\n'));
  std::string error;
  HRESULT hr = S_OK;
  {
    ComScope com;
    Com<INetFwPolicy2> policy;
    hr = open_policy(policy);
    error = FAILED(hr) ? "cannot open the firewall settings: " + hresult_text(hr)
                       : put_rule(policy.p, AGENT_RULES[0], program, &hr);
  }
  // Without administrator rights the change goes through the elevation
  // prompt, as the window's fix does.
  if (!error.empty() && hr == E_ACCESSDENIED) error = elevate(nullptr, widen(ADD_FIREWALL_RULES_FLAG));
  if (!error.empty()) return Json{{"ok", false}, {"command", command}, {"error", cut_chars(error, 200)}};
  const std::vector<std::string> findings = current_findings(program);
  if (findings.empty()) return Json{{"ok", true}};
  return Json{
      {"ok", false}, {"command", command}, {"error", joined_findings(findings)}, {"findings", findings}};
}

std::string fix_notebook_link_command() {
  auto adapter = unit_facing_adapter();
  return adapter ? link_fix_command_for(adapter->index) : std::string(LINK_FIX_COMMAND);
}

Json request_fix_notebook_link(void* parent_window) {
  auto adapter = unit_facing_adapter();
  if (!adapter)
    return elevation_result("no wired hardware network adapter is up", LINK_FIX_PROMPT, LINK_FIX_COMMAND);
  // The elevated fix has ended by now: the text says what it did.
  const std::string done = "192.168.88.50/24 added to \"" + adapter->name + "\" - retry Connect";
  std::string error = elevate(
      parent_window, widen(std::string(ADD_LINK_ADDRESS_FLAG) + " " + std::to_string(adapter->index)));
  // Said done only once the notebook holds an address on the unit's subnet;
  // a new address stays tentative for a moment while Windows checks it.
  if (error.empty()) {
    bool on_net = false;
    for (int i = 0; i < 25 && !on_net; ++i) {
      on_net = is_true(notebook_on_unit_net(), "on_net");
      if (!on_net) Sleep(200);
    }
    if (!on_net) error = "the elevated fix ended, but the notebook has no 192.168.88.x address yet";
  }
  return elevation_result(error, done, link_fix_command_for(adapter->index));
}

int run_elevated_fix(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == ADD_FIREWALL_RULES_FLAG) {
    ComScope com;
    Com<INetFwPolicy2> policy;
    if (FAILED(open_policy(policy))) return 1;
    const std::wstring program = own_program_w();
    int status = 0;
    for (const AgentRule& rule : AGENT_RULES)
      if (!put_rule(policy.p, rule, program).empty()) status = 1;
    return status;
  }
  if (args.size() == 2 && args[0] == ADD_LINK_ADDRESS_FLAG) return add_link_address(args[1]);
  return -1;
}

}  // namespace ombrix

#endif  // _WIN32

#pragma once
// The rules a RouterOS 7 unit applies to the writes the agent makes, for the
// two stand-ins of a unit: the simulated mAP behind --simulate and the fake
// unit of the tests. A stand-in that accepted what a real unit refuses would
// let a wrong write pass unnoticed, so both refuse, and mark invalid, exactly
// what is modelled here. The agent's own configuration code never uses it.
//
// Tables are read through a look-up by console menu path ("/ip address");
// rows are objects of RouterOS property names, with texts, or booleans where
// the API client delivers flags.
#include <functional>
#include <string>
#include <vector>

#include "core/router.h"

namespace ombrix::routeros_model {

// The rows of a menu, or null when the unit has no such menu.
using TableLookup = std::function<const Rows*(const std::string& menu)>;

// RouterOS's own refusal of `add` with `props` on `menu`, or "" when the unit
// accepts it:
//   - an item whose name another item of the menu has ("failure: already have
//     such name"; interface menus say "already have interface with such name");
//   - a second DHCP server on an interface;
//   - an address that its interface already has ("failure: already have such
//     address");
//   - "place-before" naming an id that no item has ("no such item");
//   - a list member, or an "in-interface-list" / "out-interface-list", naming
//     an interface list the unit does not have.
std::string refuse_add(const TableLookup& tables, const std::string& menu, const Json& props);

// The name RouterOS gives an item added to `menu` without one ("pppoe-out1",
// the first free number, for a PPPoE client); "" for menus that need none.
std::string client_name(const TableLookup& tables, const std::string& menu);

// The same rules for `set` of `props` on the item at `index` of `menu` (the
// item itself does not count as the clash).
std::string refuse_set(const TableLookup& tables, const std::string& menu, std::size_t index,
                       const Json& props);

// Whether the unit shows `row` of `menu` invalid: an address, DHCP client or
// DHCP server on an interface that is an enabled bridge port. RouterOS accepts
// such an item but it does nothing until the port leaves the bridge.
bool shows_invalid(const TableLookup& tables, const std::string& menu, const Row& row);

// The menus whose items carry the invalid flag.
bool has_invalid_flag(const std::string& menu);

// What a unit would not hold as it is: invalid items and interfaces served by
// more than one enabled DHCP server. Empty when all is well; for tests.
std::vector<std::string> anomalies(const TableLookup& tables);

}  // namespace ombrix::routeros_model

// kviron-fleet relays: the check before a rollout across relay hosts that every row of the
// inventory names, in its relay column, one of the hosts that will run it, so that no device is
// silently left out (a row whose relay no host runs would never start). The Ansible playbook
// (deploy/ansible/) runs it on the controller before any relay starts.
//   kviron-fleet relays INVENTORY --hosts A,B,C [--hosts D]...
//   kviron-fleet relays --help
// The inventory is read (at most kMaxInventoryBytes, a regular file) and checked exactly as the
// runner checks it (fleet/Inventory.h): its faults are printed as the runner prints them. Then
// each row's relay must be one of the hosts: every row that breaks it is one line, then the
// count. On success one line per host with its count of devices goes to standard output.
// Exit codes: 0 every row has one of the hosts; 1 a wrong command line, an inventory that cannot
// be read or has faults, or rows without one of the hosts (kFleetUsage).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/Inventory.h"

namespace kviron::fleet {

// The largest inventory the command reads.
inline constexpr std::size_t kMaxInventoryBytes = 64u << 20;

// Adds the hosts of one --hosts value ("A,B,C" or "A") to `hosts`. Returns the operator's text
// of the first fault (a name that RelayNameProblem refuses, an empty one, one given twice), and
// then adds nothing.
std::optional<std::string> AddHosts(std::string_view value, std::vector<std::string>& hosts);

struct RelayShare {
    std::string host;
    std::size_t devices = 0;
};

struct RelaysCheck {
    // "FILE:LINE: УСПД "NAME": столбец relay пуст" or "…: узел "X" не входит в число узлов
    // (A, B, C)", one a row, in the file's order; an inventory without a relay column has one more
    // line first ("FILE: в списке нет столбца relay").
    std::vector<std::string> faults;
    std::size_t rowsWithoutHost = 0;
    std::vector<RelayShare> shares;  // in the hosts' order
};

// Checks that each device of a checked `inventory` has one of `hosts` as its relay. Pure.
RelaysCheck CheckRelays(const Inventory& inventory, std::span<const std::string> hosts,
                        std::string_view fileName);

// `arguments` are those after "relays".
int RunRelaysCommand(std::span<const std::string> arguments);

// The usage text of `kviron-fleet relays --help`.
std::string_view RelaysUsage();

}  // namespace kviron::fleet

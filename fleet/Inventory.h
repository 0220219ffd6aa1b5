// The fleet's inventory: a CSV file with a header and one device a row, read and checked whole
// before anything starts.
//
//   Format: UTF-8 with or without a BOM; the separator is ";" or "," as the header uses it (";"
//   when the header holds one, "," otherwise); quoted fields as RFC 4180 (a quoted field may hold
//   the separator, line ends and doubled quotes); blanks around an unquoted field are dropped;
//   empty lines and lines beginning with "#" are skipped.
//   Columns (in any order, names in any Latin letter case): name and channel (required),
//   address, port, modbus, phone, baud, proxy, group, deadline, relay (optional). A row may have
//   fewer fields than the header (the rest are empty), never more.
//
//   A row's values are the kviron-update link options of its run and get the same checks: the
//   channel must name a link kind (ChannelTextOf; a wrong one is told as ChannelProblem tells
//   it), port, modbus and baud must be whole numbers, deadline a whole number of seconds from 1.
//   HTTP, HTTPS, RawTCP Client and PGC Client need an address; for Модем the address is the
//   modem's port (a port path; empty: the kept modem options' port). A proxy never carries a
//   password: the children take it from the environment.
//   The name becomes the run's folder DIR/NAME, so it must be usable as one folder name and not
//   be one of the runner's own files in DIR. The relay is the host that runs the row (an Ansible
//   host name, given to kviron-fleet --relay there): empty, or a name as RelayNameProblem admits.
//
// Every fault is collected as "FILE:LINE: what is wrong" (Russian, like the program's operator
// texts), in the order of the file. Callable from any thread; besides ResourcesOf only the check
// of a port path outside "/dev/" looks at the file system (whether it leads to a terminal).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kviron::fleet {

// One device of the inventory, its values as the run passes them on.
struct Device {
    int line = 0;         // the line of the file where the row begins
    std::string name;     // unique, the folder's name
    std::string channel;  // spelled as the channel list spells it ("https" -> "HTTPS")
    std::string address;  // for Модем: the modem's port
    std::string port;     // the listening port of the server kinds
    std::string modbus;
    std::string phone;
    std::string baud;
    std::string proxy;  // without password
    std::string group;  // empty: the rows without group form one group of their own
    std::optional<long> deadlineSeconds;
    std::string relay;                // empty: no relay named
    std::vector<std::string> fields;  // the row as read, one field per inventory column
};

struct Inventory {
    char separator = ';';
    bool byteOrderMark = false;        // the file began with one (results.csv does the same)
    std::vector<std::string> columns;  // the header's names as written
    std::vector<std::string> keys;     // the same columns by their own names ("NAME" -> "name")
    bool hasRelay = false;             // the header has a relay column
    std::vector<Device> devices;       // in the file's order
};

// The most an inventory file may hold.
inline constexpr std::size_t kInventoryCap = 16u << 20;

struct InventoryCheck {
    Inventory inventory;
    std::vector<std::string> faults;  // "FILE:LINE: …"; empty when the inventory can be used
};

// Reads and checks `text`; `fileName` names the file in the faults.
InventoryCheck ReadInventory(std::string_view text, std::string_view fileName);

// Only the devices whose relay is `relay` (exactly), in the file's order; the rest as is.
Inventory RowsOfRelay(const Inventory& inventory, std::string_view relay);

// Why `name` cannot be a relay's name, or nothing when it can: 1 to 255 bytes of printable
// characters, no blanks, none of / , ; " ' \ ` and no "-" first (it becomes a folder name and an
// argument of kviron-fleet), neither "." nor "..".
std::optional<std::string> RelayNameProblem(std::string_view name);

// The files the runner keeps in DIR: no device may take one of their names.
inline constexpr std::string_view kRunnerFiles[] = {"journal.jsonl", "results.csv", "results.json"};

// The resources a device's run holds alone: its serial port ("serial:PATH"; a modem's port is
// one too), the kept modem options' port ("modem:") for a Модем row without address, and the
// listening port of the server kinds ("listen:N"; "listen:" for the kept one). Two runs that share
// a resource never run at the same time. A port path that exists is taken as the file it leads
// to, so a link (/dev/serial/by-id/…) and the port's own name are one resource.
std::vector<std::string> ResourcesOf(const Device& device);

// Whether the channel's link kind needs an address (HTTP, HTTPS, RawTCP Client, PGC Client).
bool NeedsAddress(std::string_view channel);

// One CSV field for a file separated by `separator`: quoted (quotes doubled) when it holds the
// separator, a quote, a line end or blanks at either end.
std::string CsvField(std::string_view value, char separator);

}  // namespace kviron::fleet

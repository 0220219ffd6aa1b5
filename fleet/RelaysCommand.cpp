/*
 * Compares the relay column of an inventory with the hosts named on the command line.
 * RunRelaysCommand gathers the hosts through AddHosts, reads the file and lets ReadInventory check
 * it; an inventory without faults goes on to CheckRelays, which counts the devices of each host
 * and collects the rows that match none. AddHosts and CheckRelays print nothing and return their
 * findings, while RunRelaysCommand does the printing and chooses the exit code. Faults go to
 * standard error, and the counts per host reach standard output only when no row is at fault.
 */
#include "fleet/RelaysCommand.h"

#include <algorithm>
#include <cstdio>

#include "fleet/CappedRead.h"
#include "fleet/FleetOptions.h"

namespace kviron::fleet {

namespace {

constexpr std::string_view kUsage =
    "Использование: kviron-fleet relays СПИСОК.csv --hosts УЗЕЛ,УЗЕЛ... [--hosts УЗЕЛ]...\n"
    "       kviron-fleet relays --help\n"
    "\n"
    "Проверяет перед прогоном по узлам, что у каждой строки списка в столбце relay\n"
    "стоит один из узлов, которые будут вести прогон: иначе её УСПД не запустил бы\n"
    "никто. Список проверяется так же, как перед прогоном. Затем — по строке на\n"
    "каждую строку списка без узла из --hosts, или, если всё верно, число УСПД\n"
    "каждого узла.\n"
    "\n"
    "  --hosts УЗЛЫ  узлы прогона через запятую (имена узлов Ansible); можно\n"
    "                повторять\n"
    "  --help        показать эту справку\n"
    "\n"
    "Коды завершения:\n"
    "  0  у каждой строки списка — один из узлов\n"
    "  1  неверная командная строка, список не прочитан или с ошибками, есть строки\n"
    "     без узла из --hosts: ничего не запущено\n";

int UsageError(const std::string& text) {
    std::fprintf(stderr, "%s\nСправка: kviron-fleet relays --help\n", text.c_str());
    return kFleetUsage;
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

}  // namespace

std::string_view RelaysUsage() {
    return kUsage;
}

// New names gather in `added` and join `hosts` after the whole value has passed, which is what
// leaves `hosts` untouched on a fault.
std::optional<std::string> AddHosts(std::string_view value, std::vector<std::string>& hosts) {
    std::vector<std::string> added;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        // At the last name comma is npos, and substr cuts the huge length to what is left: "A,B"
        // gives "A" from 0 and "B" from 2. A trailing or doubled comma yields an empty name, which
        // goes through the same check and is refused.
        const std::string name(value.substr(start, comma - start));
        if (const std::optional<std::string> problem = RelayNameProblem(name)) {
            return "Параметр --hosts: " + *problem;
        }
        // Both lists are searched, so a repeat is found within one value ("A,A") as well as across
        // two --hosts options.
        if (std::find(hosts.begin(), hosts.end(), name) != hosts.end() ||
            std::find(added.begin(), added.end(), name) != added.end()) {
            return "Параметр --hosts: узел " + Quoted(name) + " указан дважды";
        }
        added.push_back(name);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    hosts.insert(hosts.end(), added.begin(), added.end());
    return std::nullopt;
}

// Gives each host a share of zero first, then looks up every device's relay among the shares by
// exact comparison. A host that no row names therefore still appears in the result.
RelaysCheck CheckRelays(const Inventory& inventory, std::span<const std::string> hosts,
                        std::string_view fileName) {
    RelaysCheck check;
    std::string hostList;
    for (const std::string& host : hosts) {
        hostList += (hostList.empty() ? "" : ", ") + host;
        check.shares.push_back({host, 0});
    }
    // This line about the file as a whole is not counted in rowsWithoutHost. With three rows and
    // no relay column there are four faults but three rows without a host. An inventory without
    // devices has no row to leave out, so the absent column is no fault there.
    if (!inventory.hasRelay && !inventory.devices.empty()) {
        check.faults.push_back(std::string(fileName) + ": в списке нет столбца relay");
    }
    for (const Device& device : inventory.devices) {
        const std::string where = std::string(fileName) + ":" + std::to_string(device.line) +
                                  ": УСПД " + Quoted(device.name) + ": ";
        // The iterator stays valid because shares does not grow in this loop.
        const auto share =
            std::find_if(check.shares.begin(), check.shares.end(),
                         [&](const RelayShare& s) { return s.host == device.relay; });
        if (device.relay.empty()) {
            check.faults.push_back(where + "столбец relay пуст");
        } else if (share == check.shares.end()) {
            check.faults.push_back(where + "узел " + Quoted(device.relay) +
                                   " не входит в число узлов (" + hostList + ")");
        } else {
            ++share->devices;
            // Skips the count below, which both fault branches reach.
            continue;
        }
        ++check.rowsWithoutHost;
    }
    return check;
}

int RunRelaysCommand(std::span<const std::string> arguments) {
    std::optional<std::string> inventoryFile;
    std::vector<std::string> hosts;
    bool haveHosts = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return kFleetDone;
        }
        if (argument == "--hosts" || argument.starts_with("--hosts=")) {
            std::string value;
            if (argument != "--hosts") {
                // 8 is the length of "--hosts=". An empty rest is passed on to AddHosts, which
                // refuses it as an empty name.
                value = argument.substr(8);
            } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
                value = arguments[++i];
            } else {
                return UsageError("Для параметра --hosts не указано значение");
            }
            if (const std::optional<std::string> problem = AddHosts(value, hosts)) {
                return UsageError(*problem);
            }
            haveHosts = true;
        } else if (argument.starts_with("-") && argument != "-") {
            return UsageError("Неизвестный параметр командной строки: " +
                              argument.substr(0, argument.find('=')));
        } else if (inventoryFile) {
            return UsageError("Список указан дважды: " + *inventoryFile + " и " + argument);
        } else {
            inventoryFile = argument;
        }
    }
    if (!inventoryFile) return UsageError("Не указан файл списка");
    if (!haveHosts) return UsageError("Не указаны узлы прогона (--hosts УЗЕЛ,УЗЕЛ...)");

    const CappedRead read = ReadFileCapped(*inventoryFile, kMaxInventoryBytes);
    if (read.message) return UsageError("Список не прочитан: " + *read.message);
    // Too large a file is recognized by the size of the text, not by read.message. The shift turns
    // bytes into MiB for the operator: 64 << 20 becomes 64 again.
    if (read.text.size() > kMaxInventoryBytes) {
        return UsageError("Файл списка " + *inventoryFile + " больше " +
                          std::to_string(kMaxInventoryBytes >> 20) + " МиБ");
    }
    // The faults of the inventory itself come first and end the command, so CheckRelays works on
    // an accepted list and its messages are not mixed with these.
    const InventoryCheck inventory = ReadInventory(read.text, *inventoryFile);
    if (!inventory.faults.empty()) {
        for (const std::string& fault : inventory.faults) {
            std::fprintf(stderr, "%s\n", fault.c_str());
        }
        std::fprintf(stderr, "Список не принят (ошибок: %zu); ничего не запущено\n",
                     inventory.faults.size());
        return kFleetUsage;
    }
    const RelaysCheck check = CheckRelays(inventory.inventory, hosts, *inventoryFile);
    if (!check.faults.empty()) {
        for (const std::string& fault : check.faults) std::fprintf(stderr, "%s\n", fault.c_str());
        // Prints the count of rows rather than of faults, since the line about an absent relay
        // column is not a row.
        std::fprintf(stderr, "Строки без узла: %zu; ничего не запущено\n", check.rowsWithoutHost);
        return kFleetUsage;
    }
    for (const RelayShare& share : check.shares) {
        // A host without devices is told to the operator but is no fault: the exit code stays 0.
        if (share.devices == 0) {
            std::printf("Узел \"%s\": УСПД нет\n", share.host.c_str());
        } else {
            std::printf("Узел \"%s\": УСПД %zu\n", share.host.c_str(), share.devices);
        }
    }
    // With no faults each device was counted in exactly one share, so this total equals the sum of
    // the lines above.
    std::printf("Всего УСПД: %zu, узлов: %zu\n", inventory.inventory.devices.size(),
                check.shares.size());
    return kFleetDone;
}

}  // namespace kviron::fleet

// kviron-fleet: runs kviron-update once per device of an inventory (see fleet/FleetOptions.h for
// the command line, fleet/FleetRun.h for the run). Checks the command line and the whole
// inventory first; any fault ends it with exit code 1 before anything starts. With --relay only
// that relay's rows run (the whole inventory is still checked). `kviron-fleet merge …` merges
// the results of several runs (fleet/MergeCommand.h), `kviron-fleet report …` makes the
// rollout report of one (fleet/ReportCommand.h), `kviron-fleet relays …` checks that every row
// has one of the relay hosts (fleet/RelaysCommand.h).
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/FleetOptions.h"
#include "fleet/FleetRun.h"
#include "fleet/FleetView.h"
#include "fleet/Inventory.h"
#include "fleet/MergeCommand.h"
#include "fleet/RelaysCommand.h"
#include "fleet/ReportCommand.h"
#include "platform/Error.h"

namespace {

using namespace kviron::fleet;

int UsageError(const std::string& text) {
    std::fprintf(stderr, "%s\nСправка: kviron-fleet --help\n", text.c_str());
    return kFleetUsage;
}

// kviron-update next to this program's own file.
std::filesystem::path DefaultProgram() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path(".") : self.parent_path()) / "kviron-update";
}

}  // namespace

int main(int argc, char** argv) {
    // A closed terminal or pipe must not end the run (the children get their own default back).
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == "merge") {
        return RunMergeCommand(std::span(arguments).subspan(1));
    }
    if (!arguments.empty() && arguments[0] == "report") {
        return RunReportCommand(std::span(arguments).subspan(1));
    }
    if (!arguments.empty() && arguments[0] == "relays") {
        return RunRelaysCommand(std::span(arguments).subspan(1));
    }
    const FleetArguments parsed = ParseFleetArguments(arguments);
    if (parsed.error) return UsageError(*parsed.error);
    const FleetOptions& options = parsed.options;
    if (options.help) {
        const std::string_view usage = FleetUsage();
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return kFleetDone;
    }

    std::ifstream file(options.inventory, std::ios::binary);
    if (!file) return UsageError("Файл списка " + options.inventory + " не открыт");
    std::ostringstream text;
    text << file.rdbuf();
    const InventoryCheck check = ReadInventory(text.str(), options.inventory);
    if (!check.faults.empty()) {
        for (const std::string& fault : check.faults) std::fprintf(stderr, "%s\n", fault.c_str());
        std::fprintf(stderr, "Список не принят (ошибок: %zu); ничего не запущено\n",
                     check.faults.size());
        return kFleetUsage;
    }

    if (options.relay && !check.inventory.hasRelay) {
        return UsageError("Параметр --relay: в списке " + options.inventory + " нет столбца relay");
    }
    const Inventory inventory =
        options.relay ? RowsOfRelay(check.inventory, *options.relay) : check.inventory;

    std::error_code error;
    const std::filesystem::path program = std::filesystem::absolute(
        options.program ? std::filesystem::path(*options.program) : DefaultProgram(), error);
    if (error || ::access(program.c_str(), X_OK) != 0 ||
        !std::filesystem::is_regular_file(program, error)) {
        return UsageError("Программа обновления " + program.string() +
                          " не найдена или не исполняется");
    }
    const std::filesystem::path out = std::filesystem::absolute(options.out, error);
    std::filesystem::create_directories(out, error);
    if (error || !std::filesystem::is_directory(out)) {
        return UsageError("Папка прогона " + options.out + " не создана" +
                          (error ? ": " + error.message() : std::string()));
    }

    FleetView view(stderr, ::isatty(2) == 1, options.quiet, options.check);
    if (options.relay) {
        view.Note(inventory.devices.empty()
                      ? "Для узла \"" + *options.relay + "\" в списке нет УСПД"
                      : "Узел \"" + *options.relay + "\": УСПД " +
                            std::to_string(inventory.devices.size()) + " из " +
                            std::to_string(check.inventory.devices.size()) + " в списке");
    }
    try {
        return RunFleet(options, inventory, program, out, view);
    } catch (const kviron::Error& failure) {
        std::fprintf(stderr, "Ошибка: %s\n", failure.what());
        return kFleetUsage;
    }
}

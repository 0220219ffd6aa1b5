/*
 * Turns the arguments after "report" into a results folder and a target file, then loads, renders
 * and writes in that order. The whole command line is judged before the results are opened, so a
 * mistyped option leaves an earlier report alone. Wrong arguments and a caught Error both end in
 * Fail, which gives them the same exit code; an exception of another type goes on to the caller.
 */
#include "fleet/ReportCommand.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "fleet/FleetOptions.h"
#include "fleet/Report.h"
#include "fleet/Results.h"
#include "platform/Error.h"

namespace kviron::fleet {

namespace {

constexpr std::string_view kUsage =
    "Использование: kviron-fleet report ПАПКА [--out ФАЙЛ]\n"
    "\n"
    "Делает из ПАПКА/results.json (прогон одного узла или сведённый kviron-fleet merge)\n"
    "отчёт для браузера: одну страницу HTML без скриптов и без загрузок из сети — итог по\n"
    "исходам и по узлам, ход прогона по времени, версии до и после, таблица УСПД\n"
    "(сначала неудачные).\n"
    "\n"
    "  --out ФАЙЛ  куда записать отчёт (по умолчанию ПАПКА/report.html)\n"
    "  --help      эта справка\n"
    "\n"
    "Код завершения: 0 — отчёт записан; 1 — ошибка в командной строке, results.json\n"
    "не прочитан или повреждён, отчёт не записан.\n";

int Fail(const std::string& text, bool usage) {
    std::fprintf(stderr, "%s\n%s", text.c_str(),
                 usage ? "Справка: kviron-fleet report --help\n" : "");
    return kFleetUsage;
}

// The name the report's heading gives the run: the folder's own name.
std::string RunTitle(const std::filesystem::path& dir) {
    // Made absolute first so that "." still yields a name: in /srv/runs/a it normalises to
    // /srv/runs/a/, parent_path takes off the trailing slash, and the title is "a".
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(dir, error).lexically_normal();
    if (error) full = dir;
    if (!full.has_filename()) full = full.parent_path();
    const std::string name = full.filename().string();
    // The root directory has no file name, so its title is the path itself, "/".
    return name.empty() ? full.string() : name;
}

}  // namespace

std::string_view ReportUsage() {
    return kUsage;
}

int RunReportCommand(std::span<const std::string> arguments) {
    std::optional<std::string> dir, out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return kFleetDone;
        }
        if (argument == "--out") {
            if (i + 1 == arguments.size()) return Fail("После --out нужен файл отчёта", true);
            // Takes the next argument whatever it looks like, even one with a leading dash; a
            // repeated --out replaces the earlier one.
            out = arguments[++i];
        } else if (argument.rfind("--out=", 0) == 0) {
            out = argument.substr(6);
        } else if (argument.size() > 1 && argument[0] == '-') {
            return Fail("Неизвестный параметр " + argument, true);
        } else if (dir) {
            return Fail("Папка результатов указана дважды: " + *dir + " и " + argument, true);
        } else {
            dir = argument;
        }
    }
    if (!dir) return Fail("Не указана папка результатов (ПАПКА с results.json)", true);
    // An empty name can come from "--out=" as well as from an empty argument after --out.
    if (out && out->empty()) return Fail("После --out нужен файл отчёта", true);

    const std::filesystem::path folder(*dir);
    const std::filesystem::path target = out ? std::filesystem::path(*out) : folder / "report.html";
    try {
        const ReportInput input = LoadResults(folder / "results.json");
        // The page is built before the write is called, so results that fail to load or parse
        // leave an existing report in place.
        WriteFileWhole(target, ReportHtml(input, RunTitle(folder)));
    } catch (const Error& failure) {
        return Fail(std::string("Отчёт не записан: ") + failure.what(), false);
    }
    std::printf("Отчёт записан: %s\n", target.c_str());
    return kFleetDone;
}

}  // namespace kviron::fleet

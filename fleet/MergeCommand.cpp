/*
 * Parses the command line in full, then checks and reads the run folders one by one into
 * MergeInput values, and hands these with the list of missing relays to MergeResults. Until the
 * merge has succeeded nothing on disk is touched: the out folder is created and the two result
 * texts are written after that. Faults end the command at the first one found, each through a
 * helper that prints the text and yields the exit code. The notices about duplicates, conflicts
 * and missing relays come last, once the files are in place, and the last two of them decide the
 * exit code.
 */
#include "fleet/MergeCommand.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "fleet/FleetOptions.h"
#include "fleet/Inventory.h"
#include "fleet/Merge.h"
#include "fleet/Results.h"
#include "platform/Error.h"
#include "platform/FileDescriptor.h"

namespace kviron::fleet {

namespace {

constexpr std::string_view kMergeUsage =
    "Использование: kviron-fleet merge [ПАПКА...] --out ПАПКА [--missing УЗЕЛ]...\n"
    "       kviron-fleet merge --help\n"
    "\n"
    "Сводит итоги прогонов на разных узлах (ПАПКА/results.json каждого) в один:\n"
    "results.json и results.csv в папке --out. Каждая строка получает столбец relay:\n"
    "свой, если он был в списке, иначе имя папки прогона. Одно УСПД с одинаковыми\n"
    "записями в двух папках учитывается один раз; с разными — остаются обе записи,\n"
    "и это конфликт. Итоги разных выпусков не сводятся.\n"
    "\n"
    "  --out ПАПКА       куда записать итог (не одна из сводимых папок)\n"
    "  --missing УЗЕЛ    узел, итога которого нет (не ответил или прогон не\n"
    "                    завершён): в итоге он отмечен как узел без результатов;\n"
    "                    можно повторять\n"
    "  --help            показать эту справку\n"
    "\n"
    "Коды завершения:\n"
    "  0  итог записан\n"
    "  1  неверная командная строка, итог прогона не найден или повреждён, итоги\n"
    "     разных выпусков, папка недоступна: ничего не записано\n"
    "  3  итог записан, но есть конфликты или узлы без результатов\n";

// Returns the exit code so that a caller can print and leave in one statement. Failure gives the
// same code; the two differ in the text, this one pointing to the help and the other telling that
// the result was not written.
int UsageError(const std::string& text) {
    std::fprintf(stderr, "%s\nСправка: kviron-fleet merge --help\n", text.c_str());
    return kFleetUsage;
}

int Failure(const std::string& text) {
    std::fprintf(stderr, "%s; ничего не записано\n", text.c_str());
    return kFleetUsage;
}

// The folder's name as the relay's: its last part, trailing "/" and "." left out.
std::string RelayNameOf(const std::filesystem::path& folder) {
    // The caller passes an absolute path, so "." is already the current directory's full path.
    // Normalizing turns "/runs/r1/." into "/runs/r1/", whose last part is empty; the loop then
    // steps up to "/runs/r1", which gives "r1". The root is its own parent, so the comparison with
    // parent_path() ends the loop there and the name stays empty, which the caller refuses.
    std::filesystem::path path = folder.lexically_normal();
    while (!path.empty() && !path.has_filename() && path.has_parent_path() &&
           path != path.parent_path()) {
        path = path.parent_path();
    }
    return path.filename().string();
}

}  // namespace

int RunMergeCommand(std::span<const std::string> arguments) {
    std::vector<std::string> folders;
    std::vector<std::string> missing;
    std::optional<std::string> out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help") {
            std::fwrite(kMergeUsage.data(), 1, kMergeUsage.size(), stdout);
            return kFleetDone;
        }
        // The "=" belongs to the prefix, so that a longer word such as "--output" is not taken for
        // --out but reaches the unknown option check.
        const bool isOut = argument == "--out" || argument.starts_with("--out=");
        const bool isMissing = argument == "--missing" || argument.starts_with("--missing=");
        if (isOut || isMissing) {
            const std::string name = isOut ? "--out" : "--missing";
            std::string value;
            // With "--out=res" the value starts after the name and the "=": 5 + 1 = 6 gives "res".
            // In the two-word form a following word that starts with "--" is not consumed, so
            // "--out --missing r1" is reported as --out without a value. A value that really
            // starts with "--" needs the "=" form.
            if (argument != name) {
                value = argument.substr(name.size() + 1);
            } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
                value = arguments[++i];
            }
            if (value.empty()) return UsageError("Для параметра " + name + " не указано значение");
            if (isOut) {
                // A repeated --out replaces the earlier one.
                out = value;
            } else if (const std::optional<std::string> problem = RelayNameProblem(value)) {
                // A repeated name is dropped without a message, which keeps the count printed at
                // the end equal to the number of distinct missing relays.
                return UsageError("Параметр --missing: " + *problem);
            } else if (std::find(missing.begin(), missing.end(), value) == missing.end()) {
                missing.push_back(value);
            }
            continue;
        }
        if (argument.starts_with("--")) {
            return UsageError("Неизвестный параметр командной строки: " +
                              argument.substr(0, argument.find('=')));
        }
        folders.push_back(argument);
    }
    // Missing relays alone are enough to go on: the merge then has no inputs, but its result still
    // names them.
    if (folders.empty() && missing.empty()) return UsageError("Не указаны папки прогонов");
    if (!out) return UsageError("Не указана папка итога (--out ПАПКА)");

    std::error_code error;
    const std::filesystem::path outPath = std::filesystem::weakly_canonical(*out, error);
    std::vector<MergeInput> inputs;
    for (const std::string& folder : folders) {
        const std::filesystem::path path = std::filesystem::absolute(folder, error);
        // Both sides are resolved through symbolic links and "..", so another spelling of the out
        // folder is recognized too. Writing there would replace a run's own results with the
        // merged ones.
        if (!error && std::filesystem::weakly_canonical(path, error) == outPath) {
            return UsageError("Папка итога " + *out + " совпадает со сводимой папкой " + folder);
        }
        const std::string relay = RelayNameOf(path);
        if (relay.empty()) return UsageError("Имя папки " + folder + " не годится в имя узла");
        // This waits until all the arguments are parsed, so it does not matter whether --missing
        // stands before or after the folder. Two folders with the same base name, such as a/r1 and
        // b/r1, pass here and are refused by MergeResults.
        if (std::find(missing.begin(), missing.end(), relay) != missing.end()) {
            return UsageError("Узел \"" + relay + "\" указан в --missing, но его папка " + folder +
                              " среди сводимых");
        }
        // Only a regular file, bounded: a FIFO there would block the merge for ever.
        ReadFileResult json = ReadRegularFile(path / "results.json", kMaxMergeInputBytes);
        if (json.problem != ReadFileProblem::None) {
            return Failure((path / "results.json").string() + ": " + json.message);
        }
        // The folder is kept as the operator typed it, because it appears in the texts and in
        // "source"; the absolute path serves for reading and for the name.
        MergeInput input{folder, relay, std::move(json.text), std::nullopt};
        // Unlike results.json, this file is optional: if it cannot be read, csvHeader stays empty
        // and the merge goes on. A text without a line break is taken whole, since find() then
        // gives npos.
        if (const ReadFileResult csv = ReadRegularFile(path / "results.csv", kMaxMergeInputBytes);
            csv.problem == ReadFileProblem::None) {
            input.csvHeader = csv.text.substr(0, csv.text.find('\n'));
        }
        inputs.push_back(std::move(input));
    }

    const MergeOutput merged = MergeResults(inputs, missing);
    if (merged.error) return Failure(*merged.error);
    // Created after the merge was accepted, so that refused inputs leave no empty folder behind.
    // An existing folder is no error here. The is_directory check covers a path that exists as
    // something else without an error being set, which is why the text adds the reason only when
    // there is one.
    std::filesystem::create_directories(outPath, error);
    if (error || !std::filesystem::is_directory(outPath)) {
        return Failure("Папка итога " + *out + " не создана" +
                       (error ? ": " + error.message() : std::string()));
    }
    try {
        WriteFileWhole(outPath / "results.csv", merged.csv);
        WriteFileWhole(outPath / "results.json", merged.json);
    } catch (const Error& failure) {
        return Failure(failure.what());
    }
    for (const std::string& line : merged.duplicates) std::fprintf(stderr, "%s\n", line.c_str());
    for (const std::string& line : merged.conflicts) std::fprintf(stderr, "%s\n", line.c_str());
    for (const std::string& line : merged.missing) std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "Сведено прогонов: %zu", inputs.size());
    if (!missing.empty()) std::fprintf(stderr, "; узлов без результатов: %zu", missing.size());
    std::fprintf(stderr, "; итог — в %s\n", out->c_str());
    // Duplicates do not count here: identical records lose nothing when one is kept.
    return merged.conflicts.empty() && merged.missing.empty() ? kFleetDone : kFleetFailures;
}

}  // namespace kviron::fleet

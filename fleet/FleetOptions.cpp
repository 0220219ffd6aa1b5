/*
 * Turns the argument list into options in one pass from left to right and holds the usage text.
 * Arguments are sorted into flags, options with a value and the bare inventory name, and the
 * numbers go through one strict helper. A fault does not end the pass: it is noted and the next
 * argument is read. What depends on the whole line, such as a missing --out, is checked after the
 * loop.
 */
#include "fleet/FleetOptions.h"

#include <algorithm>

#include "fleet/Inventory.h"
#include "package/strfunc.h"

namespace kviron::fleet {

namespace {

// The defaults (8 and 3600) and the exit codes are written out by hand here, so a change in
// FleetOptions or FleetExitCode must be repeated in this text.
constexpr std::string_view kUsage =
    "Использование: kviron-fleet СПИСОК.csv --out ПАПКА [параметры]\n"
    "       kviron-fleet merge [ПАПКА...] --out ПАПКА [параметры]\n"
    "       kviron-fleet report ПАПКА [--out ФАЙЛ]\n"
    "       kviron-fleet relays СПИСОК.csv [параметры]\n"
    "       kviron-fleet --help\n"
    "\n"
    "Обновляет все УСПД из списка: запускает kviron-update без участия оператора\n"
    "для каждой строки, в своей папке ПАПКА/ИМЯ (отчёт, comlog.txt, output.txt,\n"
    "result.json). Ход работы записывается в ПАПКА/journal.jsonl; повторный запуск\n"
    "с той же папкой пропускает обновлённые и уже актуальные УСПД и повторяет\n"
    "остальные. Итог — в ПАПКА/results.csv и ПАПКА/results.json.\n"
    "\n"
    "Список (CSV, UTF-8, разделитель \";\" или \",\"): столбцы name и channel\n"
    "обязательны; address, port, modbus, phone, baud, proxy, group, deadline,\n"
    "relay — по желанию. Для канала Модем столбец address — порт модема; relay —\n"
    "узел, через который идёт связь с УСПД.\n"
    "\n"
    "  --out ПАПКА           папка прогона (обязательно)\n"
    "  --jobs N              не больше N запусков одновременно (8)\n"
    "  --deadline СЕКУНДЫ    срок одного запуска, если в строке нет своего (3600)\n"
    "  --program ПУТЬ        программа обновления (kviron-update рядом с kviron-fleet)\n"
    "  --canary N            сначала только первые N УСПД; дальше — если все успешны\n"
    "  --max-failed N|P%     не начинать новых запусков, когда неудачных среди\n"
    "                        завершённых больше N (или больше P процентов)\n"
    "  --relay УЗЕЛ          только строки, у которых в столбце relay — УЗЕЛ\n"
    "  --check               только проверка (kviron-update --check), без изменений\n"
    "  --force               обновлять и УСПД, уже работающие на этой версии\n"
    "  --clear-stop          снять аварийную остановку прежнего прогона и продолжить\n"
    "  --quiet               выводить только ошибки и итог\n"
    "  --help                показать эту справку\n"
    "\n"
    "Строки с общим ресурсом (один последовательный порт, один порт модема, один\n"
    "порт ожидания RawTCP Server / PGC Server) не запускаются одновременно.\n"
    "Группы (столбец group) идут по очереди, в порядке первого появления.\n"
    "\n"
    "kviron-fleet merge сводит итоги прогонов на разных узлах в один\n"
    "(kviron-fleet merge --help); kviron-fleet report делает из итогов прогона\n"
    "страницу отчёта для браузера (kviron-fleet report --help); kviron-fleet\n"
    "relays проверяет, что каждую строку списка ведёт один из узлов\n"
    "(kviron-fleet relays --help).\n"
    "\n"
    "Коды завершения:\n"
    "  0  все УСПД обновлены или уже на этой версии (--check: все проверены)\n"
    "  1  неверная командная строка или список, папка недоступна: ничего не запущено\n"
    "  2  прервано сигналом (SIGINT, SIGTERM, SIGHUP): идущие запуски прерваны;\n"
    "     SIGUSR1: новые не начинались, идущие завершились сами\n"
    "  3  часть УСПД не обновлена (или не проверена)\n"
    "  4  аварийная остановка: сбой пробной группы (--canary) или превышен\n"
    "     --max-failed; остальные УСПД не запускались. Остановка действует\n"
    "     и для следующих запусков с этой папкой, пока её не снимет --clear-stop\n"
    "  5  ошибка записи журнала или итогов: новые запуски не начинались,\n"
    "     идущие завершились сами\n";

// A whole number from `least`, digits only.
std::optional<long> WholeFrom(std::string_view text, long least) {
    // Signs are refused before the conversion, so "+5" and "-0" both fail, whatever WholeNumber
    // takes.
    if (text.empty() || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    // The value passes through 32 bits, so nothing above 2147483647 comes out, although the result
    // is a long.
    const std::optional<std::int32_t> value = WholeNumber(text);
    if (!value || *value < least) return std::nullopt;
    return *value;
}

}  // namespace

std::string_view FleetUsage() {
    return kUsage;
}

// Returns the options even when there is an error, so the caller must look at the error before
// using them.
FleetArguments ParseFleetArguments(std::span<const std::string> arguments) {
    FleetArguments parsed;
    FleetOptions& options = parsed.options;
    const auto fail = [&](std::string text) {
        // Later faults are dropped: the operator is told the leftmost one, and the checks after
        // the loop count only when the loop found nothing.
        if (!parsed.error) parsed.error = std::move(text);
    };
    bool haveInventory = false;
    bool haveOut = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Only two dashes make an option. A single dash does not, so "-q" is taken as the
        // inventory's name.
        if (!argument.starts_with("--")) {
            if (haveInventory) {
                fail("Лишний аргумент: " + argument);
            } else {
                options.inventory = argument;
                haveInventory = true;
            }
            continue;
        }
        const std::size_t equals = argument.find('=');
        // Without "=" the position is npos and substr gives the whole argument. "--jobs=4" gives
        // the name "--jobs", and the value "4" is cut out further down.
        const std::string name = argument.substr(0, equals);
        // Points at the option's field, so all flags share the code below; null means that the
        // name is not a flag.
        bool* flag = name == "--check"        ? &options.check
                     : name == "--force"      ? &options.force
                     : name == "--clear-stop" ? &options.clearStop
                     : name == "--quiet"      ? &options.quiet
                     : name == "--help"       ? &options.help
                                              : nullptr;
        if (flag != nullptr) {
            if (equals != std::string::npos) {
                fail("Параметр " + name + " не принимает значения");
            }
            *flag = true;
            continue;
        }
        static constexpr std::string_view kWithValue[] = {
            "--out", "--jobs", "--deadline", "--program", "--canary", "--max-failed", "--relay"};
        // Checked before a value is taken, so an unknown option does not swallow the argument
        // after it. A name added to the table also needs its own branch below, or it lands in the
        // last one, which reads --max-failed.
        if (std::find(std::begin(kWithValue), std::end(kWithValue), name) == std::end(kWithValue)) {
            fail("Неизвестный параметр командной строки: " + name);
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
            // Advancing the index keeps the value from being read again as the inventory. An
            // argument that starts with "--" is not taken: "--out --quiet" reports a missing value
            // and still sets quiet. Such a value can be given after "=".
            value = arguments[++i];
        }
        // Covers a missing value, "--out=" and an empty next argument alike.
        if (value.empty()) {
            fail("Для параметра " + name + " не указано значение");
            continue;
        }
        if (name == "--out") {
            options.out = value;
            haveOut = true;
        } else if (name == "--program") {
            options.program = value;
        } else if (name == "--relay") {
            if (const std::optional<std::string> problem = RelayNameProblem(value)) {
                fail("Параметр --relay: " + *problem);
                continue;
            }
            options.relay = value;
        } else if (name == "--jobs" || name == "--canary") {
            // Zero is accepted only for --canary, where it is also the default.
            const std::optional<long> number = WholeFrom(value, name == "--jobs" ? 1 : 0);
            if (!number) {
                fail("Параметр " + name + ": нужно целое число" +
                     (name == "--jobs" ? ", не меньше 1" : ", не меньше 0"));
                continue;
            }
            (name == "--jobs" ? options.jobs : options.canary) = *number;
        } else if (name == "--deadline") {
            const std::optional<long> seconds = WholeFrom(value, 1);
            if (!seconds) {
                fail("Параметр --deadline: нужно целое число секунд, не меньше 1");
                continue;
            }
            options.deadlineSeconds = *seconds;
        } else {
            // "10%" becomes the number 10 with percent set. "%" alone leaves an empty text, which
            // WholeFrom refuses. "150%" is refused as well, while "150" passes as a count of
            // devices.
            const bool percent = value.ends_with('%');
            const std::optional<long> number =
                WholeFrom(percent ? std::string_view(value).substr(0, value.size() - 1) : value, 0);
            if (!number || (percent && *number > 100)) {
                fail(
                    "Параметр --max-failed: нужно число УСПД (например, 5) или процент от 0 до "
                    "100 (например, 10%)");
                continue;
            }
            options.maxFailed = FailureLimit{*number, percent};
        }
    }
    // Help needs neither an inventory nor a folder, so the checks below are left out. A fault
    // found in the loop stays in the error even then.
    if (options.help) return parsed;
    if (!haveInventory) fail("Не указан файл списка УСПД");
    if (!haveOut) fail("Не указана папка прогона (--out ПАПКА)");
    if (options.check && options.force) fail("Параметры --check и --force не сочетаются");
    return parsed;
}

}  // namespace kviron::fleet

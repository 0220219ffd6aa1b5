// kviron-credentials: provisions the device credential table and the automatic mode's login and
// password into the per-user settings (passwords sealed), lists what is stored and checks it
// against a provisioning file. It never prints a password.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/CredentialProvisioning.h"
#include "http/Credentials.h"
#include "http/HttpSession.h"
#include "package/resfileitem.h"
#include "platform/Error.h"
#include "platform/ProtectedData.h"
#include "platform/SettingsStore.h"
#include "platform/Stream.h"

namespace {

namespace fs = std::filesystem;
using kviron::CredentialSet;
using kviron::Error;
using kviron::ErrorKind;
using Json = nlohmann::json;

// The text ends with a line break because main prints the path of the default settings file right
// after it; that is the place "см. ниже" points to.
constexpr std::string_view kUsage = R"(Использование:
  kviron-credentials [--settings ФАЙЛ] --import JSON   записать учетные данные из файла JSON
  kviron-credentials [--settings ФАЙЛ] --verify JSON   проверить, что настройки их содержат
  kviron-credentials [--settings ФАЙЛ] --list          показать учетные данные без паролей
Параметры:
  --settings ФАЙЛ  файл настроек программы (по умолчанию файл настроек пользователя,
                   см. ниже)
  --import JSON    записать; JSON "-" читается со стандартного ввода
  --verify JSON    сравнить настройки с файлом JSON; код выхода 1, если они различаются
  --list           таблица наборов и значения автоматического режима: версии и логины
  --help           эта справка

Файл JSON (UTF-8):
  {
    "auto":  {"login": "admin", "password": "..."},
    "table": [
      {"min": "4.106", "max": "4.255",     "login": "...", "password": "..."},
      {"min": "5.0",   "max": "5.39",      "login": "...", "password": "..."},
      {"min": "5.40",  "max": "255.65535", "login": "...", "password": "..."}
    ],
    "ca_file": "/etc/kviron/devices-ca.pem"
  }
  "auto"   логин и пароль администратора устройства для автоматического режима (прошивки
           от 12.142). Пароль обязателен и не может быть пустым; без "login" логин пустой.
  "table"  до трех наборов в порядке перебора. "login" и "password" обязательны (строки);
           "min" и "max" - версии устройства "старшая.младшая", границы включительно; без них
           набор получает диапазон поставки своего номера (4.106-4.255, 5.0-5.39,
           5.40-255.65535). Наборы после последнего указанного удаляются.
  "ca_file" файл PEM с сертификатами издателей, которым программа доверяет при проверке
           сертификатов устройств по HTTPS (вместе с системным хранилищем); относительный
           путь отсчитывается от текущей папки; "" убирает настройку.
  Без "auto", "table" или "ca_file" соответствующие значения не меняются. Другие поля не
  допускаются.

Пароли хранятся защищенными (ключ - файл .key рядом с файлом настроек) и никогда не выводятся.
Код выхода: 0 - успешно, 1 - ошибка или расхождение.
)";

// Reports a command-line mistake. The exception leaves ParseArguments, and main prints its message
// and returns 1.
[[noreturn]] void Fail(const std::string& message) {
    throw Error(ErrorKind::InvalidArgument, message);
}

struct Options {
    // Empty while parsing means that --settings was not given; ParseArguments then puts in the
    // default path, so the actions get a filled path.
    fs::path settings;
    // The JSON source as typed, a file name or "-". An empty optional means the action was not
    // asked for; the three actions can be combined in one run.
    std::optional<std::string> import;
    std::optional<std::string> verify;
    bool list = false;
    bool help = false;
};

// Reads the arguments from left to right. A repeated option replaces its earlier value, and the
// order of the actions on the command line has no effect, because main runs them in a fixed order.
Options ParseArguments(const std::vector<std::string_view>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size();) {
        const std::string_view option = args[i++];
        // Takes the value of the current option and moves `i` past it. The value is not examined,
        // so `--import --list` takes "--list" as the file name.
        const auto next = [&](const char* what) {
            if (i >= args.size()) {
                Fail("После " + std::string(option) + " не хватает: " + what +
                     " (--help: справка)");
            }
            return std::string(args[i++]);
        };
        if (option == "--help") {
            // Returns at once: later arguments are not looked at, and the check for a missing
            // action below does not apply.
            options.help = true;
            return options;
        } else if (option == "--settings") {
            options.settings = next("ФАЙЛ");
        } else if (option == "--import") {
            options.import = next("JSON");
        } else if (option == "--verify") {
            options.verify = next("JSON");
        } else if (option == "--list") {
            options.list = true;
        } else {
            Fail("Неизвестный параметр \"" + std::string(option) + "\" (--help: справка)");
        }
    }
    if (!options.import && !options.verify && !options.list) {
        Fail("Не задано действие: --import, --verify или --list (--help: справка)");
    }
    // Resolved only here, after the arguments have proved valid, and only when no path was given.
    if (options.settings.empty()) options.settings = kviron::DefaultSettingsPath();
    return options;
}

using Provisioning = kviron::CredentialProvisioning;

std::string ReadSource(const std::string& name) {
    // A file that is really called "-" can be given as "./-".
    if (name == "-") {
        // The stream-buffer iterator takes the bytes as they come, whitespace and line breaks
        // included, up to the end of the input.
        return std::string(std::istreambuf_iterator<char>(std::cin), {});
    }
    const std::vector<std::uint8_t> bytes = kviron::ReadWholeFile(name);
    return std::string(bytes.begin(), bytes.end());
}

Provisioning ReadProvisioning(const std::string& source) {
    // Passed to the parser as the description of the source, so that the user can tell which input
    // a problem belongs to.
    const std::string where = source == "-" ? "Стандартный ввод" : "Файл " + source;
    return kviron::ParseCredentialProvisioning(ReadSource(source), where);
}

// Opens the store, reporting a damaged file that the store has put aside.
std::unique_ptr<kviron::SettingsStore> OpenStore(const fs::path& path) {
    auto store = std::make_unique<kviron::SettingsStore>(path);
    // The problem goes to standard error and the run continues with the store as it was opened, so
    // by itself it does not change the exit code.
    if (const std::optional<std::string> problem = store->TakeLoadProblem()) {
        std::cerr << "kviron-credentials: " << *problem << "\n";
    }
    return store;
}

// The settings folder (mode 0700) must exist before the first password is sealed beside it.
void EnsureSettingsFolder(const fs::path& settings) {
    const fs::path folder = settings.parent_path();
    // A bare file name such as "my.ini" has no parent path, so there is nothing to create. A
    // folder that already exists keeps its permissions.
    if (folder.empty() || fs::exists(folder)) return;
    fs::create_directories(folder);
    // create_directories applies the process's umask, so the mode is set explicitly to owner-only
    // access.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// Writes the groups that the file contains and leaves the others alone. The file is read and
// parsed before the folder or the store is touched, so a malformed one changes nothing.
void Import(const Options& options) {
    const Provisioning provisioning = ReadProvisioning(*options.import);
    EnsureSettingsFolder(options.settings);
    const auto store = OpenStore(options.settings);
    // Collects the names of the written groups for the closing message, for example "учетные
    // данные автоматического режима, таблица наборов (3)".
    std::string written;
    if (provisioning.autoPair) {
        kviron::WriteAutoCredentials(*store, provisioning.autoPair->first,
                                     provisioning.autoPair->second);
        written = "учетные данные автоматического режима";
    }
    if (provisioning.table) {
        const std::vector<CredentialSet>& sets = *provisioning.table;
        // Goes over all positions of the stored table, not just those in the file. With one set in
        // the file, index 0 is written and every higher index is cleared, so no old set survives
        // behind the new ones. An empty table clears them all.
        for (int index = 0; index < kviron::kCredentialSetCount; ++index) {
            if (static_cast<std::size_t>(index) < sets.size()) {
                kviron::WriteCredentialSet(*store, index, sets[static_cast<std::size_t>(index)]);
            } else {
                kviron::ClearCredentialSet(*store, index);
            }
        }
        if (!written.empty()) written += ", ";
        written += "таблица наборов (" + std::to_string(sets.size()) + ")";
    }
    if (provisioning.caFile) {
        // A present but empty value is a request to remove the setting, while an absent one skips
        // this block.
        if (provisioning.caFile->empty()) {
            store->DeleteValue(kviron::kProgramSettingsKey, kviron::kTrustedCaFileValue);
        } else {
            store->WriteString(kviron::kProgramSettingsKey, kviron::kTrustedCaFileValue,
                               *provisioning.caFile);
        }
        if (!written.empty()) written += ", ";
        written += "файл доверенных издателей";
    }
    // Comes after all groups and before the success message: if saving throws, main reports the
    // error and "Записано" is not printed.
    store->Save();
    std::cout << "Записано в " << options.settings.string() << ": " << written
              << "; пароли защищены.\n";
}

std::string RangeText(const CredentialSet& set) {
    // A version is packed with the major number in the upper 16 bits and the minor in the lower
    // 16. For example 4.106 is 4 * 65536 + 106 = 262250; the shift gives back 4 and the mask 106.
    const auto text = [](std::int32_t v) { return kviron::VersionText(v >> 16, v & 0xFFFF); };
    return text(set.MinVersion) + "-" + text(set.MaxVersion);
}

void List(const Options& options) {
    const auto store = OpenStore(options.settings);
    std::cout << "Файл настроек: " << options.settings.string() << "\n";
    // Read with ReadString rather than ReadProtected: the listing needs to know only whether a
    // value is there and whether it is sealed, so the password itself is not needed.
    const std::optional<std::string> password =
        store->ReadString(kviron::kProgramSettingsKey, "Password");
    std::cout << "Автоматический режим: ";
    if (!password) {
        std::cout << "пароль не задан (используются наборы)\n";
    } else {
        const std::string login =
            store->ReadString(kviron::kProgramSettingsKey, "Login").value_or("");
        // A value that is not sealed is pointed out, with the hint that --import will seal it; the
        // value is not printed.
        std::cout << "логин \"" << login << "\", пароль задан"
                  << (kviron::IsSealed(*password) ? "" : " открытым текстом (--import защитит его)")
                  << "\n";
    }
    const std::optional<std::string> ca =
        store->ReadString(kviron::kProgramSettingsKey, kviron::kTrustedCaFileValue);
    std::cout << "Доверенные издатели HTTPS: системное хранилище"
              << (ca ? " и " + *ca : std::string()) << "\n";
    const std::vector<CredentialSet> table = kviron::DeviceCredentialTable(*store);
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Sets are counted from 1 for the user and from 0 in the store. The version range is
        // printed even for a set that has no credentials.
        std::cout << "Набор " << i + 1 << ": версии " << RangeText(table[i]);
        if (table[i].Provisioned) {
            std::cout << ", логин \"" << table[i].Login << "\", пароль задан\n";
        } else {
            std::cout << ", не задан\n";
        }
    }
}

// Compares what the store holds with a provisioning file; true when everything matches.
bool Verify(const Options& options) {
    const Provisioning provisioning = ReadProvisioning(*options.verify);
    const auto store = OpenStore(options.settings);
    bool same = true;
    // Prints one line per compared group and remembers any mismatch. The comparison goes on after
    // a failure, so a single run shows all the differences.
    const auto report = [&](const std::string& what, bool match) {
        std::cout << what << ": " << (match ? "совпадает" : "НЕ СОВПАДАЕТ") << "\n";
        same = same && match;
    };
    if (provisioning.autoPair) {
        // A login that is not stored counts as an empty one, which agrees with a provisioning file
        // that gives no login.
        const auto login = store->ReadString(kviron::kProgramSettingsKey, "Login");
        // Unlike List, this needs the password itself, since a sealed value cannot be compared
        // with the plain text from the file.
        const auto password = store->ReadProtected(kviron::kProgramSettingsKey, "Password");
        report("Автоматический режим", login.value_or("") == provisioning.autoPair->first &&
                                           password == provisioning.autoPair->second);
    }
    if (provisioning.table) {
        const std::vector<CredentialSet> stored = kviron::DeviceCredentialTable(*store);
        // Walks the stored table rather than the file's, so sets that exist only in the settings
        // are noticed too.
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const CredentialSet& have = stored[i];
            // The expectation for positions past the end of the file's table: nothing may be
            // provisioned there, just as Import clears them. With two sets in the file, a third
            // one in the settings is a mismatch.
            bool match = !have.Provisioned;
            if (i < provisioning.table->size()) {
                const CredentialSet& want = (*provisioning.table)[i];
                // The version bounds must agree as well as the login and password, because a set
                // with another range would apply to other devices.
                match = have.Provisioned && have.MinVersion == want.MinVersion &&
                        have.MaxVersion == want.MaxVersion && have.Login == want.Login &&
                        have.Password == want.Password;
            }
            report("Набор " + std::to_string(i + 1), match);
        }
    }
    if (provisioning.caFile) {
        const std::string stored =
            store->ReadString(kviron::kProgramSettingsKey, kviron::kTrustedCaFileValue)
                .value_or("");
        // A setting that is not stored reads as "", so a file with an empty "ca_file" matches
        // settings from which Import removed the value.
        report("Файл доверенных издателей", stored == *provisioning.caFile);
    }
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = ParseArguments({argv + 1, argv + argc});
        if (options.help) {
            std::cout << kUsage
                      << "Файл настроек пользователя: " << kviron::DefaultSettingsPath().string()
                      << "\n";
            return 0;
        }
        // The order is fixed: import, verify, list. Verify opens the store anew after Import has
        // saved it, so `--import F --verify F` checks what was really written.
        if (options.import) Import(options);
        bool same = true;
        if (options.verify) same = Verify(options);
        // Runs even after a mismatch, so the user can see the stored state before the program ends
        // with code 1.
        if (options.list) List(options);
        if (!same) {
            // `same` can turn false only in Verify, so options.verify holds a value here.
            std::cerr << "kviron-credentials: настройки не совпадают с файлом " << *options.verify
                      << "\n";
            return 1;
        }
        return 0;
    } catch (const Json::exception&) {
        // This handler must stand before the one for std::exception, from which the JSON
        // exceptions derive. The message is fixed because the library's own text can quote part of
        // the input, which may hold passwords.
        std::cerr << "kviron-credentials: неверное содержимое файла JSON\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kviron-credentials: " << e.what() << "\n";
        return 1;
    }
}

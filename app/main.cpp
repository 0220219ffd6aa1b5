// Program start and end of kviron-update.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProgramVersion.h"
#include "session/Caption.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SessionFiles.h"
#include "session/SpyLog.h"

namespace {

constexpr std::string_view kUsage =
    "Использование: kviron-update [auto | auto:ФАЙЛ] [comlog] [skipcheck]\n"
    "\n"
    "Заменяет встроенное ПО УСПД КВИРОН-7 версией, которую несёт эта программа.\n"
    "\n"
    "  auto        обновить без участия оператора с параметрами связи последнего\n"
    "              сеанса в окне; вопросы не задаются, окно закрывается само\n"
    "  auto:ФАЙЛ   то же, и записать отчёт в ФАЙЛ (создаётся заново при запуске)\n"
    "  comlog      вести журнал сеанса в файле comlog.txt текущей папки\n"
    "              (без него журнал хранится в памяти)\n"
    "  skipcheck   не проверять переданные по HTTP файлы обратным чтением\n"
    "  --version   показать версию программы и встроенного ПО\n"
    "  --help      показать эту справку\n"
    "\n"
    "Коды завершения:\n"
    "  0  обновление выполнено\n"
    "  1  ошибка или отказ от обновления\n"
    "  2  процедура прервана пользователем\n"
    "  3  ничего не сделано (например, окно закрыто до начала сеанса)\n";

bool HasArgument(const std::vector<std::string>& arguments, std::string_view wanted) {
    for (const std::string& argument : arguments) {
        if (argument == wanted) return true;
    }
    return false;
}

// The end of every run: the list of files is released, then the log writes its closing line.
int EndProgram(int code) {
    kviron::ReleaseFilesToSend();
    kviron::LogEnd();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kviron;
    HiResClock::Start();
    LogStart(WholeCommandLine(argc, argv));
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    ReadCommandLine(arguments);

    if (HasArgument(arguments, "--help")) {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        return EndProgram(0);
    }
    if (HasArgument(arguments, "--version")) {
        std::printf("%s\n%s\n", NormalBuildCaption().c_str(), ProductVersionText().c_str());
        return EndProgram(0);
    }

    const std::string caption = WindowCaption();
    ReportLine(caption);
    LogLine(caption);
    LogLine("Командная строка [" + WholeCommandLine(argc, argv) + "]");
    SetExitCode(kExitNothingDone);
    std::fprintf(stderr, "%s\nОкно программы в этой сборке ещё недоступно.\n", caption.c_str());
    return EndProgram(ExitCode());
}

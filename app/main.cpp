// Program start and end of kviron-update: the modules start in order (clock and log, command
// line), then an unattended run without a display (or with --no-window) runs in the terminal
// front end and never loads the window; otherwise (a private runtime folder provided when there
// is none, Qt's Russian texts for the standard buttons installed) the window is created and shown,
// the program runs until the window closes; then the running session is stopped, the entries are
// saved, the --result file is written, the files-to-send list is released and last the log writes
// its closing line. The process returns the exit code of the last event. A command line that
// cannot be used ends the program before the window with its message on stderr, in the log and in
// the report file, and exit code 1.
#include <malloc.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/QtOperator.h"
#include "app/QtTranslation.h"
#include "app/Signals.h"
#include "app/Unit1.h"
#include "console/TerminalFront.h"
#include "http/HttpSession.h"
#include "packet/PacketSession.h"
#include "packet/TcpLinks.h"
#include "platform/ProgramVersion.h"
#include "platform/SettingsStore.h"
#include "platform/TempFolder.h"
#include "session/Caption.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/RunResult.h"
#include "session/SessionFiles.h"
#include "session/SpyLog.h"
#include "session/UpdateThread.h"

namespace {

constexpr std::string_view kUsage =
    "Использование: kviron-update [auto | auto:ФАЙЛ] [comlog] [skipcheck] [параметры связи]\n"
    "       kviron-update --version | --help\n"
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
    "Параметры связи (только для этого запуска, в настройках не сохраняются;\n"
    "значение через пробел или после \"=\"):\n"
    "  --channel ТИП         HTTP, HTTPS, Модем, порт (например, /dev/ttyUSB0),\n"
    "                        RawTCP Server, RawTCP Client, PGC Server, PGC Client\n"
    "  --address УЗЕЛ[:ПОРТ] адрес УСПД (HTTP, HTTPS, RawTCP Client, PGC Client)\n"
    "  --proxy [ПОЛЬЗОВАТЕЛЬ@]УЗЕЛ[:ПОРТ]\n"
    "                        прокси-сервер; --proxy= — без прокси; пароль\n"
    "                        пользователя — из переменной KVIRON_PROXY_PASSWORD\n"
    "                        или файла (права 0600), названного в\n"
    "                        KVIRON_PROXY_PASSWORD_FILE (форма ПОЛЬЗОВАТЕЛЬ:ПАРОЛЬ@\n"
    "                        ещё принимается, но пароль в ней виден всем в ps)\n"
    "  --port N              порт ожидания связи (RawTCP Server, PGC Server)\n"
    "  --modbus N            MODBUS-номер (порт, RawTCP, PGC)\n"
    "  --phone НОМЕР         номер (PGC Server, PGC Client; Модем — набираемый\n"
    "                        номер, с auto)\n"
    "  --baud N              скорость порта\n"
    "  --modem-port ПУТЬ     порт модема (Модем, только с auto)\n"
    "\n"
    "Запуск без участия оператора (только с auto):\n"
    "  --no-window           без окна, ход работы в терминале (без дисплея — всегда)\n"
    "  --quiet               в терминал — только ошибки\n"
    "  --deadline СЕКУНДЫ    прервать работу, если она не закончилась за это время\n"
    "                        (код завершения 2)\n"
    "  --check               только проверить: версия, серийный номер и что сделало\n"
    "                        бы обновление; в устройство ничего не записывается\n"
    "                        (коды завершения 4, 5, 6; 1 — проверка не удалась)\n"
    "  --skip-current        устройство с версией этой программы не обновлять\n"
    "                        (код завершения 4)\n"
    "  --result ФАЙЛ.json    записать итог запуска в ФАЙЛ.json (JSON, целиком,\n"
    "                        и при ошибке, и при прерывании)\n"
    "\n"
    "Пример: kviron-update auto:report.txt --channel \"RawTCP Client\" \\\n"
    "            --address 10.0.0.5:5001 --modbus 1\n"
    "\n"
    "Коды завершения:\n";

// A display for the window: an X or Wayland one, or a window-system platform named for Qt.
bool HasDisplay() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

void PrintUsage() {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    for (const int code : kviron::kExitCodes) {
        const std::string line =
            "  " + std::to_string(code) + "  " + std::string(kviron::ExitCodeMeaning(code)) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

// The end of every run: the list of files is released, then the log writes its closing line.
int EndProgram(int code) {
    kviron::ReleaseFilesToSend();
    kviron::LogEnd();
    return code;
}

// The end of a run that may be unattended: the --result file (when asked), then EndProgram.
int EndRun(int code) {
    kviron::WriteRunResult(code);
    return EndProgram(code);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kviron;
    // A device's answer may take megabytes (up to its request's limit), and each session runs on a
    // thread of its own. With glibc's sliding threshold such buffers come from the threads' heaps
    // after the first one is freed, and stay there; a fixed threshold gives each large buffer
    // back to the system when it is freed, so a run that meets many of them stays small.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // A proxy password given on the command line is taken off it at once: ps shows it to every
    // user of the machine (KVIRON_PROXY_PASSWORD is the way that never shows it).
    HideProxyPasswords(argc, argv);
    HiResClock::Start();
    const std::string commandLine = WholeCommandLine(argc, argv);
    LogStart(CommandLineWords(argc, argv));
    ReadCommandLine(arguments);
    StartRunRecord();

    if (const std::optional<UsageError>& error = CommandLineError()) {
        LogLine("Ошибка: " + error->message, llError);
        ReportLine("Ошибка: " + error->message);
        std::fprintf(stderr, "%s\nСправка: kviron-update --help\n", error->message.c_str());
        NoteError(error->message);
        return EndRun(kExitFailed);
    }
    if (HelpRequested()) {
        PrintUsage();
        return EndProgram(0);
    }
    if (VersionRequested()) {
        std::printf("%s\n%s\n", NormalBuildCaption().c_str(), ProductVersionText().c_str());
        return EndProgram(0);
    }
    if (!HasDisplay() && !AutoMode()) {
        const char* text =
            "Нет дисплея для окна программы: запустите её в графическом сеансе или с "
            "аргументом auto";
        LogLine(text, llError);
        std::fprintf(stderr, "%s\n", text);
        return EndProgram(kExitNothingDone);
    }

    SetLinkSessions({.http = [](UpdateThread& session) { RunHttpSession(session); },
                     .packet = RunPacketSession,
                     .listen = ListenForDevice});

    SettingsStore& settings = UserSettings();
    if (auto problem = settings.TakeLoadProblem()) LogLine(*problem, llError);

    // Unattended runs over ssh, from cron or with --no-window: the terminal, no window toolkit.
    if (AutoMode() && (!HasDisplay() || NoWindowRequested())) {
        return EndRun(RunInTerminal(settings, commandLine));
    }

    // Qt sees only the words, so an option's value is never taken for one of Qt's own options.
    std::vector<std::string> qtWords = ParseArguments(arguments).words;
    std::vector<char*> qtArgv{argv[0]};
    for (std::string& word : qtWords) qtArgv.push_back(word.data());
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(qtArgv.size()) - 1;
    // Without XDG_RUNTIME_DIR (a root shell, su, some ssh sessions) Qt would warn on the terminal
    // and pick a folder of its own; the program provides a checked private one first.
    ProvideRuntimeFolder();
    QApplication application(qtArgc, qtArgv.data());
    InstallQtTranslation();
    QtOperator ui;
    TForm1 window(ui, settings, QString::fromStdString(commandLine));
    ui.SetWindow(&window);
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::Stop, &window, &TForm1::StopOnSignal);
    window.show();
    application.exec();

    // A session still ending is let finish (its steps still run on this thread) before the list
    // and the log go away.
    QElapsedTimer waited;
    waited.start();
    QTimer wake;
    wake.start(20);
    while (UpdateThread::RunningBodies() > 0 && waited.elapsed() < 15000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    QCoreApplication::processEvents();
    return EndRun(ExitCode());
}

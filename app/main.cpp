// Program start and end of kviron-update: the modules start in order (clock and log, command
// line), the window is created and shown, the program runs until the window closes; then the
// running session is stopped, the entries are saved, the files-to-send list is released and last
// the log writes its closing line. The process returns the exit code of the last event.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/QtOperator.h"
#include "app/Signals.h"
#include "app/Unit1.h"
#include "http/HttpSession.h"
#include "platform/ProgramVersion.h"
#include "platform/SettingsStore.h"
#include "session/Caption.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SessionFiles.h"
#include "session/SpyLog.h"
#include "session/UpdateThread.h"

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

bool HasDisplay() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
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
    const std::string commandLine = WholeCommandLine(argc, argv);
    LogStart(commandLine);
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
    if (!HasDisplay()) {
        if (!AutoMode()) {
            const char* text =
                "Нет дисплея для окна программы: запустите её в графическом сеансе или с "
                "аргументом auto";
            LogLine(text, llError);
            std::fprintf(stderr, "%s\n", text);
            return EndProgram(kExitNothingDone);
        }
        // Unattended runs over ssh or from cron need no display.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    SetLinkSessions({.http = [](UpdateThread& session) { RunHttpSession(session); }});

    SettingsStore& settings = UserSettings();
    if (auto problem = settings.TakeLoadProblem()) LogLine(*problem, llError);

    QApplication application(argc, argv);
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
    return EndProgram(ExitCode());
}

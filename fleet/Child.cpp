#include "fleet/Child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/Error.h"

namespace kviron::fleet {

std::vector<std::string> ChildArguments(const Device& device, const ChildSettings& settings) {
    const std::filesystem::path folder = settings.out / device.name;
    std::vector<std::string> arguments = {"auto:" + (folder / "report.txt").string(),
                                          "comlog",
                                          "--no-window",
                                          "--result",
                                          (folder / "result.json").string(),
                                          "--deadline",
                                          std::to_string(DeadlineOf(device, settings)),
                                          "--channel",
                                          device.channel};
    const auto add = [&](const char* option, const std::string& value) {
        if (value.empty()) return;
        arguments.emplace_back(option);
        arguments.push_back(value);
    };
    if (device.channel != "Модем") add("--address", device.address);
    add("--port", device.port);
    add("--modbus", device.modbus);
    add("--phone", device.phone);
    add("--baud", device.baud);
    add("--proxy", device.proxy);
    if (device.channel == "Модем") add("--modem-port", device.address);
    if (settings.check) {
        arguments.emplace_back("--check");
    } else if (!settings.force) {
        arguments.emplace_back("--skip-current");
    }
    return arguments;
}

long DeadlineOf(const Device& device, const ChildSettings& settings) {
    return device.deadlineSeconds.value_or(settings.deadlineSeconds);
}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::filesystem::path& folder, std::string_view startedAt) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const auto fail = [&](const std::string& what) {
        throw Error(ErrorKind::Io, "Папка " + folder.string() + ": " + what);
    };
    if (error) fail("не создана: " + error.message());
    // Everything the child needs is made before fork: between fork and exec only
    // async-signal-safe calls.
    // Appended, not emptied: what each earlier attempt printed stays, under its own header.
    const FileDescriptor output(
        ::open((folder / "output.txt").c_str(),
               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!output.valid()) fail(std::string("output.txt не открыт: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(output.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail("output.txt не обычный файл");
    if (::fcntl(output.get(), F_SETFL, O_APPEND) != 0 ||
        !WriteAll(output.get(), "=== Запуск " + std::string(startedAt) + " ===\n")) {
        fail(std::string("output.txt не записан: ") + std::strerror(errno));
    }
    const FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input.valid()) fail(std::string("/dev/null не открыт: ") + std::strerror(errno));
    const std::string programText = program.string();
    const std::string folderText = folder.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(programText.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    sigset_t none;
    sigemptyset(&none);
    // The runner's stop handlers must not run in the child: its signals wait, blocked, until the
    // child has its default handling back.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : kRunnerSignals) sigaddset(&stops, signal);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);

    // vfork: the runner's pages are neither copied nor write-protected for a child that only
    // execs, so starting one costs the runner no page faults afterwards, however many run. The
    // child shares the runner's memory until exec: it writes none of it (a local pid, no
    // allocation) and the signals whose handlers could run are blocked.
    const pid_t pid = ::vfork();
    if (pid == 0) {
        for (const int signal : kRunnerSignals) ::signal(signal, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(2);
        ::setpgid(0, 0);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(input.get(), 0) < 0 || ::dup2(output.get(), 1) < 0 ||
            ::dup2(output.get(), 2) < 0 || ::chdir(folderText.c_str()) != 0) {
            ::_exit(127);
        }
        // Whatever else is open (a descriptor the runner got from its own parent without
        // close-on-exec) ends at exec: the child holds only its standard three.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(programText.c_str(), argv.data());
        ::_exit(127);
    }
    const int forkError = errno;
    pid_ = pid;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid_ < 0) fail(std::string("процесс не запущен: ") + std::strerror(forkError));
    // The group exists before the runner signals it, whichever process runs first.
    ::setpgid(pid_, pid_);
    pidfd_ = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

Child::~Child() {
    if (pid_ <= 0) return;
    Signal(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<ChildEnd> Child::TryReap() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) return std::nullopt;
    ChildEnd end;
    if (reaped < 0) {
        end.exitCode = 127;
    } else if (WIFEXITED(status)) {
        end.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    // What the group still holds (a grandchild) ends with it.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return end;
}

void Child::Signal(int signal) const {
    if (pid_ > 0) ::kill(-pid_, signal);
}

}  // namespace kviron::fleet

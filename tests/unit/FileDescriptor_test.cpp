// WriteAll on pipes: every byte arrives, in order, through writes that a slow reader keeps short
// and that signals interrupt; a failed write leaves its errno. ReadRegularFile: only a regular
// file, whole and within its cap; a FIFO, a device or a folder is refused without blocking.
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kviron {
namespace {

struct Pipe {
    FileDescriptor read, write;
};

Pipe MakePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

std::atomic<int> signalsTaken{0};

// Sets the handler of `signal` for the object's life; without SA_RESTART, a write the signal
// interrupts returns the bytes it had moved so far, or fails with EINTR when it had moved none.
class SignalHandler {
  public:
    SignalHandler(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(signal_, &action, &previous_);
    }
    ~SignalHandler() { sigaction(signal_, &previous_, nullptr); }
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

  private:
    int signal_;
    struct sigaction previous_ {};
};

TEST(WriteAll, EveryByteArrivesThroughShortAndInterruptedWrites) {
    const SignalHandler interrupt(SIGUSR1, [](int) { ++signalsTaken; });
    Pipe pipe = MakePipe();
    ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);  // the smallest pipe: the writer blocks often
    std::vector<std::uint8_t> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i % 251);  // a period no piece size lines up with
    }

    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        std::uint8_t piece[1000];
        for (;;) {
            const ssize_t n = ::read(pipe.read.get(), piece, sizeof piece);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            received.insert(received.end(), piece, piece + n);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    const pthread_t writer = ::pthread_self();
    std::atomic<bool> written{false};
    std::thread interrupter([&] {
        while (!written.load()) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    signalsTaken = 0;
    const bool complete = WriteAll(pipe.write.get(), data);
    written = true;
    interrupter.join();
    pipe.write = FileDescriptor();  // the reader sees the end
    reader.join();

    EXPECT_TRUE(complete);
    EXPECT_GT(signalsTaken.load(), 0);
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(WriteAll, FailureLeavesTheErrnoOfTheWrite) {
    const SignalHandler noSigpipe(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        std::function<int(Pipe&)> target;  // prepares the pipe, gives the descriptor to write
        int error;
    } const cases[] = {
        {"reader gone",
         [](Pipe& p) {
             p.read = FileDescriptor();
             return p.write.get();
         },
         EPIPE},
        {"full pipe that does not block",
         [](Pipe& p) {
             ::fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
             return p.write.get();
         },
         EAGAIN},
        {"no descriptor", [](Pipe&) { return -1; }, EBADF},
    };
    const std::string text(1 << 20, 'x');  // more than any pipe holds
    for (const Case& c : cases) {
        Pipe pipe = MakePipe();
        const int fd = c.target(pipe);
        errno = 0;
        EXPECT_FALSE(WriteAll(fd, text)) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
}

TEST(ReadRegularFile, OnlyRegularFilesWithinTheCap) {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("read-regular-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "folder");
    { std::ofstream(root / "ten") << "0123456789"; }
    { std::ofstream(root / "empty") << ""; }
    { std::ofstream(root / "sparse") << ""; }
    std::filesystem::resize_file(root / "sparse", 300u << 20);
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);  // no writer: a read would block
    struct Case {
        std::filesystem::path path;
        std::size_t cap;
        ReadFileProblem problem;
        std::string text;     // when read
        std::string message;  // when not
    } const cases[] = {
        {root / "ten", 10, ReadFileProblem::None, "0123456789", ""},
        {root / "ten", 64, ReadFileProblem::None, "0123456789", ""},
        {root / "empty", 0, ReadFileProblem::None, "", ""},
        {root / "ten", 9, ReadFileProblem::TooLarge, "", "файл больше 9 байт"},
        {root / "sparse", 256u << 20, ReadFileProblem::TooLarge, "", "файл больше 256 МиБ"},
        {root / "fifo", 64, ReadFileProblem::NotRegular, "", "не обычный файл"},
        {root / "folder", 64, ReadFileProblem::NotRegular, "", "не обычный файл"},
        {"/dev/zero", 64, ReadFileProblem::NotRegular, "", "не обычный файл"},
        {root / "missing", 64, ReadFileProblem::NotFound, "", "файл не найден"},
    };
    for (const Case& c : cases) {
        const ReadFileResult read = ReadRegularFile(c.path, c.cap);
        EXPECT_EQ(read.problem, c.problem) << c.path;
        EXPECT_EQ(read.text, c.text) << c.path;
        EXPECT_EQ(read.message, c.message) << c.path;
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kviron

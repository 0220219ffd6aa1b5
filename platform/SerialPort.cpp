/*
 * Configures a terminal device for raw bytes under an exclusive lock and moves data through a
 * non-blocking descriptor. Open does the whole setup in a fixed order and turns a failure into an
 * error with the operator's text. Reading takes two steps: WaitForInput sleeps in short slices
 * until bytes are queued, then Read takes them without waiting. Write keeps offering the rest of
 * its bytes while the output queue is full. Failures that mean a lost line end in Vanished, which
 * records the loss in gone_ and throws.
 */
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/Accounts.h"
#include "platform/Error.h"

namespace kviron {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single sleep in Write and WaitForInput, and so about the longest delay before a
// raised cancel flag is noticed.
constexpr int kSliceMs = 10;
// Counted from the last byte the port accepted, not from the start of the write, so a long
// transfer on a slow line does not run into it.
constexpr auto kStalledWrite = std::chrono::seconds(10);

struct SpeedEntry {
    int baud;
    speed_t code;
};

// Pairs of a plain baud number and the termios constant for it. A speed missing here is refused by
// Open, whatever the driver could do.
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Leaves `code` untouched when the speed is not in the table, so a caller must look at the result
// before using it.
bool SpeedCode(int baud, speed_t& code) {
    for (const SpeedEntry& entry : kSpeeds) {
        if (entry.baud == baud) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

std::string Quoted(const std::string& name) {
    return "порт \"" + name + "\"";
}

// Stores the system's reason before throwing, because the error text carries only the port's name.
[[noreturn]] void Unavailable(const std::string& name, std::string* detail,
                              const std::string& why) {
    if (detail != nullptr) *detail = why;
    throw Error(ErrorKind::Io, Quoted(name) + " недоступен");
}

// A port the user may not open: the group owning the port (dialout on most systems, also when
// the port cannot be examined), and how the user joins it.
[[noreturn]] void Refused(const std::string& name, std::string* detail, const std::string& why) {
    if (detail != nullptr) *detail = why;
    // The owning group comes from the device itself. A group id without a name is shown as its
    // number, and "dialout" is used when stat fails.
    struct stat status {};
    const std::string group =
        ::stat(name.c_str(), &status) == 0
            ? GroupNameOf(status.st_gid).value_or(std::to_string(status.st_gid))
            : std::string("dialout");
    const std::string user = UserNameOf(::geteuid()).value_or("$USER");  // a shell fills it in
    const std::string fix = "sudo usermod -aG " + group + " " + user;
    std::string text = Quoted(name) + " недоступен: нет прав на его открытие. ";
    text += "Порт открывают члены группы " + group + "; добавьте пользователя " + user;
    text += " в эту группу (" + fix + ") и войдите в систему заново";
    throw Error(ErrorKind::Io, text);
}

[[noreturn]] void SpeedRefused(const std::string& name, int baud) {
    throw Error(ErrorKind::InvalidArgument,
                Quoted(name) + " не поддерживает скорость " + std::to_string(baud));
}

}  // namespace

// Asks the table, not a device: Open can still refuse a speed that is known here when the driver
// does not take it.
bool SerialPort::SpeedKnown(int baud) {
    speed_t code;
    return SpeedCode(baud, code);
}

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& name, int baud,
                                             std::string* detail) {
    speed_t speed = B0;
    // The result is kept and judged only after the port is open and locked, so a missing or busy
    // port is reported ahead of an unsupported speed.
    const bool known = SpeedCode(baud, speed);
    // O_NONBLOCK keeps the open from waiting for a carrier and makes later reads and writes return
    // at once. O_NOCTTY keeps the port from becoming the controlling terminal, whose hang-up would
    // signal the process.
    FileDescriptor fd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // Copied at once, since later library calls may overwrite errno.
        const int error = errno;
        if (error == EACCES || error == EPERM) Refused(name, detail, std::strerror(error));
        Unavailable(name, detail, std::strerror(error));
    }
    if (::isatty(fd.get()) == 0) Unavailable(name, detail, "это не последовательный порт");
    // Taken before any setting is changed, so a port that another program holds under this lock
    // keeps its speed and queues.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        Unavailable(name, detail,
                    errno == EWOULDBLOCK ? "порт занят другой программой" : std::strerror(errno));
    }
    if (!known) SpeedRefused(name, baud);
    // From here the object owns the descriptor: a throw below destroys it, and Close then undoes
    // the exclusive mode and the lock.
    std::unique_ptr<SerialPort> port(new SerialPort(name, std::move(fd), speed));
    const int handle = port->fd_.get();
    // A refusal is tolerated. The flag makes Close clear the exclusive mode only when it was set
    // here.
    port->exclusive_ = ::ioctl(handle, TIOCEXCL) == 0;

    termios settings{};
    if (::tcgetattr(handle, &settings) != 0) Unavailable(name, detail, std::strerror(errno));
    // Raw bytes both ways: no translation, no echo, no signals, no software flow control.
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // 8 data bits, no parity, one stop bit, no hardware flow control, modem lines ignored.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    // Reads never block (the port is non-blocking); a read that gives 0 means the line hung up.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0) {
        SpeedRefused(name, baud);
    }
    if (::tcsetattr(handle, TCSANOW, &settings) != 0) {
        if (errno == EINVAL) SpeedRefused(name, baud);
        Unavailable(name, detail, std::strerror(errno));
    }
    // A driver may take the other settings and keep its own speed.
    termios applied{};
    // tcsetattr reports success when it could make any of the changes, so the speed is read back.
    // If 921600 was asked for and the driver stayed at 9600, the codes differ and the speed is
    // refused.
    if (::tcgetattr(handle, &applied) == 0 && ::cfgetospeed(&applied) != speed) {
        SpeedRefused(name, baud);
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    // A device that rejects the modem-line call is marked, and SetDtr then works through the line
    // speed instead.
    if (::ioctl(handle, TIOCMBIS, &lines) != 0) port->dtrBySpeed_ = true;
    // Bytes that arrived before the settings took effect may have been received at another speed,
    // so they are dropped.
    port->Purge();
    return port;
}

SerialPort::SerialPort(std::string name, FileDescriptor fd, speed_t speed)
    : name_(std::move(name)), fd_(std::move(fd)), speed_(speed) {}

SerialPort::~SerialPort() {
    Close();
}

// Const so that const checks can call it, hence the mutable flag. It leaves the descriptor open;
// Close still has to release it. Calls on an already closed port end here as well.
void SerialPort::Vanished() const {
    gone_ = true;
    throw Error(ErrorKind::Io, Quoted(name_) + " отключён");
}

void SerialPort::CheckHangUp(short events) const {
    if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) Vanished();
}

void SerialPort::Purge() {
    if (fd_.valid()) ::tcflush(fd_.get(), TCIOFLUSH);
}

void SerialPort::Write(std::span<const std::uint8_t> bytes, const std::atomic<bool>& cancelled) {
    if (!fd_.valid()) Vanished();
    // Restarted after each accepted piece. If a 300-byte write places 200 bytes, the remaining 100
    // get a fresh 10 seconds.
    auto progress = Clock::now();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            progress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Vanished();
        // Reached only when the queue took nothing, so bytes that fit at once are sent even with
        // the flag already set. On cancel the rest is dropped and the caller gets no count of it.
        if (cancelled.load()) return;
        if (Clock::now() - progress > kStalledWrite) Vanished();
        pollfd entry{fd_.get(), POLLOUT, 0};
        // With POLLOUT set the next write tells the port's state by itself; without it a hang-up
        // must be caught here.
        if (::poll(&entry, 1, kSliceMs) > 0 && (entry.revents & POLLOUT) == 0) {
            CheckHangUp(entry.revents);
        }
    }
}

std::size_t SerialPort::WaitingCount() {
    int count = 0;
    if (!fd_.valid() || ::ioctl(fd_.get(), FIONREAD, &count) != 0) Vanished();
    return static_cast<std::size_t>(std::max(count, 0));
}

bool SerialPort::WaitForInput(double timeoutMs, const std::atomic<bool>& cancelled) {
    if (!fd_.valid()) Vanished();
    // To the microsecond: an answer that ends by silence is taken as soon as the silence is over.
    const auto end =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(std::clamp(timeoutMs, 0.0, 3.6e6)));
    for (;;) {
        if (cancelled.load()) return false;
        // Measured before the poll and tested after it, so a timeout of 0 still looks at the queue
        // once. A 25 ms wait sleeps about 10, 10 and 5 ms, then makes a last check with no sleep.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
        const auto slice = std::clamp<std::chrono::nanoseconds>(
            left, std::chrono::nanoseconds(0), std::chrono::milliseconds(kSliceMs));
        // ppoll takes nanoseconds where poll takes whole milliseconds, so a remainder of 0.4 ms is
        // slept as 0.4 ms.
        const timespec wait{static_cast<time_t>(slice.count() / 1000000000),
                            static_cast<long>(slice.count() % 1000000000)};
        pollfd entry{fd_.get(), POLLIN, 0};
        const int ready = ::ppoll(&entry, 1, &wait, nullptr);
        if (ready > 0) {
            // A line that hung up may still hold the bytes that came before.
            if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && WaitingCount() == 0) {
                Vanished();
            }
            if ((entry.revents & POLLIN) != 0) return true;
        } else if (ready < 0 && errno != EINTR) {
            Vanished();
        }
        if (left.count() <= 0) return false;
    }
}

std::size_t SerialPort::Read(std::span<std::uint8_t> out) {
    if (!fd_.valid()) Vanished();
    // Must come before the read: a read into an empty buffer may return 0, which below means a
    // hang-up.
    if (out.empty()) return 0;
    for (;;) {
        const ssize_t n = ::read(fd_.get(), out.data(), out.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        // 0 from a terminal that never blocks is its hang-up; EIO a line whose far end is gone.
        Vanished();
    }
}

void SerialPort::SetDtr(bool on) {
    if (!fd_.valid()) return;
    // The first failed modem-line call switches this port to the speed method for good, and the
    // same request is then carried out below.
    if (!dtrBySpeed_) {
        int line = TIOCM_DTR;
        if (::ioctl(fd_.get(), on ? TIOCMBIS : TIOCMBIC, &line) == 0) return;
        dtrBySpeed_ = true;
    }
    termios settings{};
    if (::tcgetattr(fd_.get(), &settings) != 0) return;
    ::cfsetospeed(&settings, on ? speed_ : B0);
    ::tcsetattr(fd_.get(), TCSANOW, &settings);
}

// Output is flushed first, since closing a terminal can otherwise wait for unsent bytes to drain.
void SerialPort::Close() noexcept {
    if (!fd_.valid()) return;
    ::tcflush(fd_.get(), TCOFLUSH);
    if (exclusive_) ::ioctl(fd_.get(), TIOCNXCL);
    ::flock(fd_.get(), LOCK_UN);
    // Leaves fd_ invalid, so a second Close, such as the destructor's, stops at the first check.
    fd_ = FileDescriptor();
}

}  // namespace kviron

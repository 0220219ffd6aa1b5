// A serial port opened for the packet links: the device wired to the port, or a Hayes modem on it.
// On termios: raw 8N1 at the chosen speed, no flow control of any kind, the modem lines ignored
// (CLOCAL) and DTR and RTS on while the port is open. The port is held for exclusive use: an
// advisory lock (flock) that a second program of ours, or any program that locks ports the same
// way, meets, and the terminal's exclusive mode (TIOCEXCL) against other openers.
//
// Port names are device paths ("/dev/ttyUSB0", "/dev/pts/7") or links to them. A pseudo-terminal
// has no modem lines: there DTR is dropped by setting the line speed 0 and raised by setting the
// chosen speed again (the POSIX hang-up convention, which a program on the far end can watch).
//
// Thread rules: one thread uses the port. Waits sleep in poll() in slices of at most 10 ms and end
// early when the given cancel flag becomes true.
//
// Operator texts are Russian and name the port:
//   "порт \"<name>\" недоступен"                      — it cannot be opened (missing, not a
//                                                        terminal, held by another program)
//   "порт \"<name>\" недоступен: нет прав на его открытие. Порт открывают члены группы <group>;
//    добавьте пользователя <user> в эту группу (sudo usermod -aG <group> <user>) и войдите в
//    систему заново"                                  — the user may not open it (EACCES, EPERM);
//                                                        the group is the one owning the port
//   "порт \"<name>\" не поддерживает скорость <baud>" — the speed is not one the port takes
//   "порт \"<name>\" отключён"                         — it went away while open (an adapter
//                                                        pulled, the far end of a line closed)
#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/FileDescriptor.h"

namespace kviron {

class SerialPort {
  public:
    // Opens and configures the port and purges both queues. `detail` receives the system's
    // reason when the open fails (for the log; the error carries the operator's text only).
    // Throws Error(Io) "… недоступен" (with the fix when the user may not open the port),
    // Error(InvalidArgument) "… не поддерживает скорость …".
    static std::unique_ptr<SerialPort> Open(const std::string& name, int baud,
                                            std::string* detail = nullptr);

    // The speeds Open accepts (the standard terminal speeds from 50 to 4000000 baud).
    static bool SpeedKnown(int baud);

    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& Name() const { return name_; }
    bool IsOpen() const { return fd_.valid(); }
    // True once an operation found that the port went away.
    bool Gone() const { return gone_; }

    // Drops what waits in the input queue and what has not left in the output queue.
    void Purge();

    // Hands all of `bytes` to the port in one write when the output queue has room (it is waited
    // for otherwise, in slices, until `cancelled`). Throws "… отключён" when the port went away
    // or has taken nothing for 10 s.
    void Write(std::span<const std::uint8_t> bytes, const std::atomic<bool>& cancelled);

    // The count of bytes waiting in the input queue. Throws "… отключён".
    std::size_t WaitingCount();

    // Waits up to `timeoutMs` until bytes wait in the input queue (true), or the time passed or
    // `cancelled` became true (false). Throws "… отключён" when the port hangs up.
    bool WaitForInput(double timeoutMs, const std::atomic<bool>& cancelled);

    // Moves up to out.size() of the waiting bytes into `out` without waiting; the count moved.
    // Throws "… отключён".
    std::size_t Read(std::span<std::uint8_t> out);

    // Raises or drops DTR (the modem-control ioctl, or the speed-0 convention where the port has
    // no modem lines).
    void SetDtr(bool on);

    // Drops unsent output (closing never waits for it to drain), leaves the exclusive mode it
    // set, releases the lock and closes. Idempotent; never throws.
    void Close() noexcept;

  private:
    SerialPort(std::string name, FileDescriptor fd, speed_t speed);
    [[noreturn]] void Vanished() const;
    void CheckHangUp(short events) const;

    std::string name_;
    FileDescriptor fd_;
    speed_t speed_;
    bool exclusive_ = false;
    bool dtrBySpeed_ = false;  // the port has no modem lines
    mutable bool gone_ = false;
};

}  // namespace kviron

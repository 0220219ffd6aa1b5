// Reading a file from outside (an inventory, a run's results) whole but bounded: the commands of
// kviron-fleet that take such files (merge, relays) read them through ReadFileCapped, so that a
// huge file costs no more than its cap and a FIFO or device put in a file's place is refused
// instead of blocking the command.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kviron::fleet {

enum class CappedReadError {
    None,
    Open,        // missing or not readable
    NotRegular,  // a FIFO, device, socket or folder
    Read,        // a read failed
};

struct CappedRead {
    // At most `cap` + 1 bytes of the file: one byte more than the cap tells the caller that the
    // file is larger.
    std::string text;
    CappedReadError error = CappedReadError::None;
    std::optional<std::string> message;  // "Файл PATH не открыт: …" and the like, for the operator
};

// Opens `path` without blocking (O_NONBLOCK, so a FIFO without writer does not hang the open),
// refuses anything but a regular file and reads at most `cap` + 1 bytes. Callable from any thread.
CappedRead ReadFileCapped(const std::filesystem::path& path, std::size_t cap);

}  // namespace kviron::fleet

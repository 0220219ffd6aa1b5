// Errors of the program's own layers. Every failure carries a kind, so callers decide by kind and
// show or log the message. Sessions end with an exception whose message is the operator's text.
#pragma once

#include <stdexcept>
#include <string>

namespace kviron {

enum class ErrorKind {
    Io,               // a file, stream or device could not be read or written
    Format,           // data is not in the expected layout (not gzip, damaged archive, bad block)
    Checksum,         // a CRC-32 or size check failed
    NotFound,         // a named item (resource, archive member, file) does not exist
    OutOfRange,       // an index or position outside the valid range
    InvalidArgument,  // a count, size or text from outside that cannot be used
    ProgramEnding,    // the program is ending; the session stops without a message
};

class Error : public std::runtime_error {
  public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

  private:
    ErrorKind kind_;
};

}  // namespace kviron

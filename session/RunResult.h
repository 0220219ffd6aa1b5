// The machine-readable outcome of one unattended run (--result FILE.json) and the record it is
// made from. While the run goes, the session runner, the link sessions and the update policy note
// here what happened: the attempts started, the version and serial number the device told, the
// files and bytes sent, the last error or the refusal. At the end the program writes the whole
// as one UTF-8 JSON object (RunResultJson), under a temporary name in the file's folder, flushed
// to disk and renamed into place, so a reader finds either no file or a whole one.
//
// The link fields are the command line's link options as given ("" for one not given), the
// proxy's password masked "***"; no password ever stands in the result.
//
// Thread rules: the Note functions and RunResultNow may be called from any thread (one lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session/CommandLine.h"

namespace kviron {

struct RunResult {
    int exitCode = 0;
    bool check = false;
    LinkOptions link;
    std::string payloadVersion;
    std::optional<std::string> versionBefore;
    std::optional<std::string> versionAfter;
    std::optional<std::string> serial;
    std::int64_t filesSent = 0;
    std::int64_t bytesSent = 0;
    double seconds = 0;
    int attempts = 0;
    std::optional<std::string> lastError;
    bool refused = false;  // the update decision refused the device (lastError is its text)
    std::string started;   // ISO 8601 UTC
    std::string ended;
};

// "updated", "current", "would_update", "refused", "failed", "cancelled" or "nothing_done", from
// the exit code (and, for code 1, whether the decision refused).
std::string_view OutcomeOf(const RunResult& result);

// The JSON object with the fields "exit_code", "meaning", "outcome", "check", "channel",
// "address", "port", "modbus", "phone", "baud", "modem_port", "proxy", "payload_version",
// "version_before", "version_after", "serial", "files_sent", "bytes_sent", "seconds",
// "attempts", "last_error", "started", "ended", in this order; text that is no valid UTF-8 has
// its bad bytes replaced. Ends with a line end.
std::string RunResultJson(const RunResult& result);

// The run starts now: the record is emptied and the start time taken.
void StartRunRecord();
// A session attempt has started.
void NoteAttempt();
// What the device told before the update decision: its version ("12.150"; the applets' for an
// applet package; none when it gave none) and serial number (empty when it gave none).
void NoteDeviceFound(std::optional<std::string> version, std::string serial);
// Content sent to the device: `bytes` of a file, and a file sent whole.
void NoteBytesSent(std::int64_t bytes);
void NoteFileSent();
// The text of the last "Ошибка: …" line, without the prefix.
void NoteError(std::string text);
// The update decision refused the device with `text`.
void NoteRefusal(std::string text);

// The record as it stands, with `exitCode`, the command line's options, the payload version,
// the time so far and the end time now. versionAfter is the payload version when the code is 0.
RunResult RunResultNow(int exitCode);

// At the end of an unattended run with --result: writes the file (RunResultNow of `exitCode`).
// A file that cannot be written is told once on stderr and in the log; the exit code stays.
void WriteRunResult(int exitCode);

}  // namespace kviron

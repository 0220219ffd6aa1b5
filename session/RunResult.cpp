/*
 * Gathers what happens during one run in a single process-wide record and turns it into the result
 * file at the end. StartRunRecord empties the record and the Note functions add to it, all under
 * the same lock. RunResultNow copies it out and fills in what is settled only at the end, such as
 * the exit code, the options and the times. WriteRunResult passes that snapshot through
 * RunResultJson to the disk. StartRunRecord has to come before the first note of a run, because it
 * discards whatever was noted earlier.
 */
#include "session/RunResult.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"
#include "platform/ProgramVersion.h"
#include "session/ExitCode.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// Two clocks are kept on purpose: the steady one measures the duration, so setting the system time
// during a run cannot distort it, and the system one supplies the printed start time.
struct RunRecord {
    std::mutex lock;
    RunResult result;
    SteadyClock::time_point start = SteadyClock::now();
    SystemClock::time_point startTime = SystemClock::now();
};

// The local static is built at the first call, and C++ makes that construction thread-safe. The
// reference comes back unlocked, so a caller takes `lock` before touching `result`.
RunRecord& Record() {
    static RunRecord record;
    return record;
}

// "2026-12-16T07:38:54.123Z"
std::string IsoTime(SystemClock::time_point time) {
    // strftime has no field for milliseconds, so they are split off here: 1500 ms after the epoch
    // gives second 1 and the fraction ".500Z".
    const std::time_t seconds = SystemClock::to_time_t(time);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return std::string(text, length) + fraction;
}

// A missing value becomes JSON null, while a present but empty text stays "", so a reader can tell
// the two apart.
nlohmann::ordered_json TextOrNull(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view OutcomeOf(const RunResult& result) {
    switch (result.exitCode) {
        case kExitUpdated:
            return "updated";
        case kExitFailed:
            // `refused` matters only for this code: a refusal noted during a run that ends with
            // another code does not change the outcome.
            return result.refused ? "refused" : "failed";
        case kExitCancelled:
            return "cancelled";
        case kExitCurrent:
            return "current";
        case kExitWouldUpdate:
            return "would_update";
        case kExitCheckRefused:
            return "refused";
        default:
            return "nothing_done";
    }
}

std::string RunResultJson(const RunResult& result) {
    const auto given = [](const std::optional<std::string>& value) { return value.value_or(""); };
    const LinkOptions& link = result.link;
    // ordered_json keeps the order of insertion, so the order of the assignments below is the
    // order of the fields in the file; plain json would sort them by key.
    nlohmann::ordered_json json;
    json["exit_code"] = result.exitCode;
    json["meaning"] = std::string(ExitCodeMeaning(result.exitCode));
    json["outcome"] = std::string(OutcomeOf(result));
    json["check"] = result.check;
    json["channel"] = given(link.channel);
    json["address"] = given(link.address);
    json["port"] = given(link.port);
    json["modbus"] = given(link.modbus);
    json["phone"] = given(link.phone);
    json["baud"] = given(link.baud);
    json["modem_port"] = given(link.modemPort);
    json["proxy"] = MaskedProxy(given(link.proxy));
    json["payload_version"] = result.payloadVersion;
    json["version_before"] = TextOrNull(result.versionBefore);
    json["version_after"] = TextOrNull(result.versionAfter);
    json["serial"] = TextOrNull(result.serial);
    json["files_sent"] = result.filesSent;
    json["bytes_sent"] = result.bytesSent;
    json["seconds"] = result.seconds;
    json["attempts"] = result.attempts;
    json["last_error"] = TextOrNull(result.lastError);
    json["started"] = result.started;
    json["ended"] = result.ended;
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void StartRunRecord() {
    RunRecord& record = Record();
    std::lock_guard<std::mutex> guard(record.lock);
    record.result = RunResult{};
    record.start = SteadyClock::now();
    record.startTime = SystemClock::now();
}

void NoteAttempt() {
    std::lock_guard<std::mutex> guard(Record().lock);
    ++Record().result.attempts;
}

void NoteDeviceFound(std::optional<std::string> version, std::string serial) {
    std::lock_guard<std::mutex> guard(Record().lock);
    RunResult& result = Record().result;
    // Both values are overwritten, so the latest call wins, and a call without a version clears
    // one noted before.
    result.versionBefore = std::move(version);
    result.serial = serial.empty() ? std::nullopt : std::optional<std::string>(std::move(serial));
}

void NoteBytesSent(std::int64_t bytes) {
    std::lock_guard<std::mutex> guard(Record().lock);
    // Adds to a running total: pieces of 4096 and 100 bytes give 4196. Only StartRunRecord sets it
    // back to zero.
    Record().result.bytesSent += bytes;
}

void NoteFileSent() {
    std::lock_guard<std::mutex> guard(Record().lock);
    ++Record().result.filesSent;
}

void NoteError(std::string text) {
    std::lock_guard<std::mutex> guard(Record().lock);
    Record().result.lastError = std::move(text);
}

void NoteRefusal(std::string text) {
    std::lock_guard<std::mutex> guard(Record().lock);
    // Text and flag change under one hold of the lock, so a snapshot cannot show one without the
    // other. A later NoteError replaces the text but leaves the flag set.
    Record().result.lastError = std::move(text);
    Record().result.refused = true;
}

RunResult RunResultNow(int exitCode) {
    RunRecord& record = Record();
    RunResult result;
    SteadyClock::time_point start;
    SystemClock::time_point startTime;
    {
        // The lock covers just the copy; the calls below work on the local result and hold up no
        // thread that wants to note something.
        std::lock_guard<std::mutex> guard(record.lock);
        result = record.result;
        start = record.start;
        startTime = record.startTime;
    }
    result.exitCode = exitCode;
    result.check = CheckRequested();
    result.link = CommandLineLinkOptions();
    result.payloadVersion = PayloadVersionText();
    // The version is assumed from the payload, not read back from the device; with any other code
    // it stays unset and is written as null.
    if (exitCode == kExitUpdated) result.versionAfter = result.payloadVersion;
    result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    result.started = IsoTime(startTime);
    result.ended = IsoTime(SystemClock::now());
    return result;
}

void WriteRunResult(int exitCode) {
    const std::string& name = ResultFileName();
    if (name.empty() || !AutoMode()) return;
    try {
        // Failures arrive here as exceptions, so the success line below is logged only once the
        // write has returned.
        WriteFileWhole(name, RunResultJson(RunResultNow(exitCode)));
        LogLine("Результат записан в файл " + name);
    } catch (const std::exception& error) {
        const std::string text = "Файл результата " + name + " не записан: " + error.what();
        std::fprintf(stderr, "kviron-update: %s\n", text.c_str());
        LogLine(text, llError);
    }
}

}  // namespace kviron

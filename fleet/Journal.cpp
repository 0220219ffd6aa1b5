/*
 * Keeps a runner's events as JSON lines in a locked file and turns such text back into a state.
 * Run, Started, Ended, Stop and ClearStop build one object and hand it to Append, which closes a
 * torn tail, writes and syncs, or throws. ReadJournal folds the lines in file order: later lines
 * replace or cancel what earlier ones said, so the state depends on the order of appending. The
 * writers and the reader share key names, so a key must be changed on both sides.
 */
#include "fleet/Journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/Error.h"

namespace kviron::fleet {

namespace {

// Reads errno, so it has to be called before another library call can overwrite the failed call's
// code.
std::string SystemText() {
    return std::strerror(errno);
}

}  // namespace

std::string UtcTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // For a four-digit year the text is 20 characters and a terminating zero, which fits.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

JournalState ReadJournal(std::string_view text, std::string_view fileName) {
    JournalState state;
    std::map<std::string, std::string, std::less<>> startedAt;  // by name: its last start
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a line end gives npos: substr then takes the rest and this empties
        // the text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) continue;
        // With exceptions off, broken text gives a discarded value; that is no object, so it ends
        // in the warning below instead of ending the whole read.
        const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
        const auto warn = [&] {
            state.warnings.push_back(std::string(fileName) + ":" + std::to_string(lineNumber) +
                                     ": строка журнала повреждена и пропущена");
        };
        const auto field = [&](const char* key) -> std::optional<std::string> {
            const auto found = json.find(key);
            if (found == json.end() || !found->is_string()) return std::nullopt;
            return found->get<std::string>();
        };
        const std::optional<std::string> event = json.is_object() ? field("event") : std::nullopt;
        if (!event) {
            warn();
            continue;
        }
        const std::optional<std::string> timeText = field("time");
        if (*event == "run") {
            const auto release = json.find("release");
            const std::optional<Release> named =
                release == json.end() ? std::nullopt : ReleaseFromJson(*release);
            if (!named) {
                warn();
                continue;
            }
            state.hasRunLine = true;
            // Runs of releases A, B, A give the list A, B.
            if (std::find(state.releases.begin(), state.releases.end(), *named) ==
                state.releases.end()) {
                state.releases.push_back(*named);
            }
            continue;
        }
        if (*event == "stop") {
            const std::optional<std::string> reason = field("reason");
            if (!reason) {
                warn();
                continue;
            }
            // A later stop replaces an earlier one: stop, clear_stop, stop leaves the last one
            // standing.
            state.stop = StandingStop{*reason, timeText.value_or("")};
            continue;
        }
        if (*event == "clear_stop") {
            state.stop.reset();
            continue;
        }
        const std::optional<std::string> name = field("name");
        if (!name) {
            warn();
            continue;
        }
        if (*event == "started") {
            state.hasRecords = true;
            // Stays until a readable "ended" line of the same name, so a device can be here and in
            // lastEnded (from an older run) at once.
            state.interrupted.insert(*name);
            if (timeText) {
                startedAt.insert_or_assign(*name, *timeText);
            } else {
                // A start without a time must drop the previous one, or the next "ended" line
                // would be given the start of an earlier run.
                startedAt.erase(*name);
            }
        } else if (*event == "ended") {
            std::optional<RunRecord> record = RecordFromJson(json);
            if (!record) {
                // The name stays in interrupted, as if the "ended" line were not there.
                warn();
                continue;
            }
            state.hasRecords = true;
            if (!record->started) {
                if (const auto start = startedAt.find(*name); start != startedAt.end()) {
                    record->started = start->second;
                }
            }
            if (!record->ended) record->ended = timeText;
            if (const auto release = json.find("release"); release != json.end()) {
                record->release = ReleaseFromJson(*release);
            }
            // The start is used up: a second "ended" without a new "started" does not inherit it.
            startedAt.erase(*name);
            state.interrupted.erase(*name);
            state.lastEnded.insert_or_assign(*name, std::move(*record));
        } else {
            warn();
        }
    }
    return state;
}

// Opened for reading too, because Text and Append read the file back. O_NOFOLLOW refuses a
// symbolic link as the last part of the path; O_CLOEXEC keeps the descriptor, and the lock that
// hangs on it, out of programs the process executes.
Journal::Journal(const std::filesystem::path& path) : path_(path) {
    // O_NONBLOCK: a FIFO planted there must not block the open.
    fd_ = FileDescriptor(::open(
        path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd_.valid()) {
        throw Error(ErrorKind::Io, "Журнал " + path.string() + " не открыт: " + SystemText());
    }
    struct stat st {};
    // Turns away what the non-blocking open let through, such as a FIFO; Append needs a file with
    // a size and offsets.
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw Error(ErrorKind::Io, "Журнал " + path.string() + " не обычный файл");
    }
    // LOCK_NB fails at once instead of waiting for the other holder. The kernel drops the lock
    // when the descriptor is closed, also when the process dies, so no stale lock is left.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        throw Error(ErrorKind::Io, "Журнал " + path.string() +
                                       " занят: с этой папкой уже работает другой kviron-fleet");
    }
}

std::string Journal::Text() const {
    ReadFileResult read = ReadRegularFd(fd_.get(), kJournalCap);
    if (read.problem != ReadFileProblem::None) {
        throw Error(ErrorKind::Io, "Журнал " + path_.string() + " не прочитан: " + read.message);
    }
    return std::move(read.text);
}

// The compact dump escapes line ends inside strings, so one object stays one line; invalid UTF-8
// is replaced instead of making dump throw.
void Journal::Append(const nlohmann::ordered_json& line) {
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (checkTail_) {
        struct stat st {};
        // Stands for an empty file, which has no last byte to read and needs no extra line end.
        char last = '\n';
        if (::fstat(fd_.get(), &st) != 0 ||
            (st.st_size > 0 && ::pread(fd_.get(), &last, 1, st.st_size - 1) != 1)) {
            throw Error(ErrorKind::Io,
                        "Журнал " + path_.string() + " не прочитан: " + SystemText());
        }
        // Goes out in the same text as the new line. The torn piece becomes a line of its own,
        // which ReadJournal judges apart from this one.
        if (last != '\n') text.insert(text.begin(), '\n');
    }
    // A write that fails part-way may leave part of the line: the next one looks again.
    checkTail_ = true;
    if (!WriteAll(fd_.get(), text) || ::fdatasync(fd_.get()) != 0) {
        throw Error(ErrorKind::Io, "Журнал " + path_.string() + " не записан: " +
                                       (errno != 0 ? SystemText() : "запись не целиком"));
    }
    // Reached only after both write and sync succeeded; later appends then skip the look at the
    // tail.
    checkTail_ = false;
}

std::string Journal::Run(const Release& release, bool check, bool force) {
    std::string time = UtcTimeText();
    Append({{"event", "run"},
            {"time", time},
            {"release", ToJson(release)},
            {"check", check},
            {"force", force}});
    return time;
}

std::string Journal::Started(std::string_view name, bool check) {
    std::string time = UtcTimeText();
    Append({{"event", "started"}, {"name", name}, {"time", time}, {"check", check}});
    return time;
}

void Journal::Ended(const RunRecord& record) {
    nlohmann::ordered_json line = {{"event", "ended"}};
    line.update(ToJson(record));
    // Set after the update, so the line has a time even when the record has no end; ReadJournal
    // takes it as the end of such a record.
    line["time"] = record.ended.value_or(UtcTimeText());
    // Added beside the record's own fields, as ReadJournal reads it beside RecordFromJson.
    if (record.release) line["release"] = ToJson(*record.release);
    Append(line);
}

std::string Journal::Stop(std::string_view reason) {
    std::string time = UtcTimeText();
    Append({{"event", "stop"}, {"reason", reason}, {"time", time}});
    return time;
}

std::string Journal::ClearStop() {
    std::string time = UtcTimeText();
    Append({{"event", "clear_stop"}, {"time", time}});
    return time;
}

}  // namespace kviron::fleet

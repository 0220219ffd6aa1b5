#include "fleet/Journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/Error.h"

namespace kviron::fleet {

namespace {

std::string SystemText() {
    return std::strerror(errno);
}

}  // namespace

std::string UtcTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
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
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) continue;
        const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
        const auto warn = [&] {
            state.warnings.push_back(std::string(fileName) + ":" + std::to_string(lineNumber) +
                                     ": строка журнала повреждена и пропущена");
        };
        if (!json.is_object() || !json.contains("event") || !json["event"].is_string() ||
            !json.contains("name") || !json["name"].is_string()) {
            warn();
            continue;
        }
        const std::string event = json["event"].get<std::string>();
        const std::string name = json["name"].get<std::string>();
        const auto time = json.find("time");
        const std::optional<std::string> timeText = time != json.end() && time->is_string()
                                                        ? std::optional(time->get<std::string>())
                                                        : std::nullopt;
        if (event == "started") {
            state.interrupted.insert(name);
            if (timeText) {
                startedAt.insert_or_assign(name, *timeText);
            } else {
                startedAt.erase(name);
            }
        } else if (event == "ended") {
            std::optional<RunRecord> record = RecordFromJson(json);
            if (!record) {
                warn();
                continue;
            }
            if (!record->started) {
                if (const auto start = startedAt.find(name); start != startedAt.end()) {
                    record->started = start->second;
                }
            }
            if (!record->ended) record->ended = timeText;
            startedAt.erase(name);
            state.interrupted.erase(name);
            state.lastEnded.insert_or_assign(name, std::move(*record));
        } else {
            warn();
        }
    }
    return state;
}

Journal::Journal(const std::filesystem::path& path) : path_(path) {
    fd_ = FileDescriptor(
        ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd_.valid()) {
        throw Error(ErrorKind::Io, "Журнал " + path.string() + " не открыт: " + SystemText());
    }
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        throw Error(ErrorKind::Io, "Журнал " + path.string() +
                                       " занят: с этой папкой уже работает другой kviron-fleet");
    }
    struct stat st {};
    char last = '\n';
    if (::fstat(fd_.get(), &st) == 0 && st.st_size > 0 &&
        ::pread(fd_.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
        if (!WriteAll(fd_.get(), "\n")) {
            throw Error(ErrorKind::Io, "Журнал " + path.string() + " не записан: " + SystemText());
        }
    }
}

void Journal::Append(const nlohmann::ordered_json& line) {
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const ssize_t written = ::write(fd_.get(), text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size()) || ::fdatasync(fd_.get()) != 0) {
        throw Error(ErrorKind::Io, "Журнал " + path_.string() + " не записан: " +
                                       (written < 0 ? SystemText() : "запись не целиком"));
    }
}

std::string Journal::Started(std::string_view name, bool check) {
    std::string time = UtcTimeText();
    Append({{"event", "started"}, {"name", name}, {"time", time}, {"check", check}});
    return time;
}

void Journal::Ended(const RunRecord& record) {
    nlohmann::ordered_json line = {{"event", "ended"}};
    line.update(ToJson(record));
    line["time"] = record.ended.value_or(UtcTimeText());
    Append(line);
}

}  // namespace kviron::fleet

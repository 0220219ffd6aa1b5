/*
 * Keeps settings as named values under named keys in memory and saves them to a JSON file shared
 * between processes. Reads are answered from the loaded content; a write or deletion changes that
 * content at once and is also queued as a Change. Save locks the folder, reads the file again,
 * replays the queue over it and swaps the new file in, so values saved by other processes survive.
 * Reload replays the same queue over a fresh read without saving. One mutex guards the content,
 * the queue and the pending problem text.
 */
#include "platform/SettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"
#include "platform/ProtectedData.h"
#include "platform/Stream.h"

namespace kviron {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Key paths and value names compare without regard to letter case; A-Z is what our names use.
std::string Folded(std::string_view name) {
    // Bytes outside A-Z pass unchanged, so "Port" and "PORT" meet as "port", while Cyrillic names
    // that differ in case stay separate.
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// The map key holds the folded name, so the spelling to write back to the file is kept here beside
// the data.
struct StoredValue {
    std::string name;
    Json data;
};

struct StoredKey {
    std::string name;
    std::map<std::string, StoredValue> values;  // by folded value name
};

using Content = std::map<std::string, StoredKey>;  // by folded key path

// A write (data present) or a deletion (data empty) made by this process and not yet saved.
struct Change {
    // Key and name keep the caller's spelling; Apply folds them for the lookup and uses the
    // spelling only when the entry is new.
    std::string key;
    std::string name;
    std::optional<Json> data;
};

SettingsValueType TypeOf(const Json& data) {
    if (data.is_string()) return SettingsValueType::String;
    // Tested before the signed case, because is_number_integer is true for unsigned numbers too.
    // Read as signed, 18446744073709551615 would become -1 and pass for a 32-bit integer; here it
    // gives Other, as does 2147483648.
    if (data.is_number_unsigned()) {
        return data.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                   ? SettingsValueType::Integer
                   : SettingsValueType::Other;
    }
    if (data.is_number_integer()) {
        const std::int64_t value = data.get<std::int64_t>();
        return value >= std::numeric_limits<std::int32_t>::min() &&
                       value <= std::numeric_limits<std::int32_t>::max()
                   ? SettingsValueType::Integer
                   : SettingsValueType::Other;
    }
    // Fractions, booleans, nulls, arrays and objects land here. They have no typed read, but
    // loading and saving carry them through.
    return SettingsValueType::Other;
}

// Used both for a fresh change and for replaying the queue over a newly read file, so it must give
// the same result on any starting content.
void Apply(Content& content, const Change& change) {
    const std::string keyId = Folded(change.key);
    if (!change.data) {
        const auto key = content.find(keyId);
        // Looks up without creating, so deleting from an absent key adds nothing. The key stays
        // when its last value goes, and KeyExists still finds it.
        if (key != content.end()) key->second.values.erase(Folded(change.name));
        return;
    }
    StoredKey& key = content[keyId];
    // The first spelling wins: writing to "PORT" when "Port" is stored changes the data and leaves
    // the name "Port" in the file.
    if (key.name.empty()) key.name = change.key;
    StoredValue& value = key.values[Folded(change.name)];
    if (value.name.empty()) value.name = change.name;
    value.data = *change.data;
}

// Builds the content from the file's JSON; false when it has not the layout of a settings file.
bool FromJson(const Json& root, Content& content, std::string& why) {
    // May leave `content` partly filled when it returns false; LoadFile clears it then.
    if (!root.is_object()) {
        why = "в файле не объект JSON";
        return false;
    }
    for (const auto& [keyName, values] : root.items()) {
        if (!values.is_object()) {
            why = "раздел \"" + keyName + "\" не объект JSON";
            return false;
        }
        // Names that differ only in case merge into one entry. The parser's object is sorted by
        // name, so "Port" comes before "port": the spelling "Port" is kept with the data of
        // "port".
        StoredKey& key = content[Folded(keyName)];
        if (key.name.empty()) key.name = keyName;
        for (const auto& [valueName, data] : values.items()) {
            StoredValue& value = key.values[Folded(valueName)];
            if (value.name.empty()) value.name = valueName;
            value.data = data;
        }
    }
    return true;
}

// Writes the kept spellings, not the folded ids. A key without values becomes an empty object and
// so survives the next load.
Json ToJson(const Content& content) {
    Json root = Json::object();
    for (const auto& [id, key] : content) {
        Json values = Json::object();
        for (const auto& [valueId, value] : key.values) values[value.name] = value.data;
        root[key.name] = std::move(values);
    }
    return root;
}

std::string LocalStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The stamp takes 15 characters with a four-digit year, well within the buffer.
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Renames a damaged file to "<name>.damaged-<stamp>" (with "-N" added when that name is taken).
// Returns the new path, or empty when it could not be renamed.
std::optional<fs::path> KeepAside(const fs::path& path) {
    const std::string base = path.string() + ".damaged-" + LocalStamp();
    // Tries the plain name, then "-1" to "-99". RENAME_NOREPLACE makes the check and the rename
    // one step, so an earlier damaged copy is not overwritten. Errors other than a taken name stop
    // the loop, as another name would not help.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return aside;
        }
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

struct LoadResult {
    Content content;
    std::optional<std::string> problem;
    bool replaceable = true;  // false: the file holds data that could not be read or kept aside
};

LoadResult LoadFile(const fs::path& path) {
    LoadResult result;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = ReadWholeFile(path);
    } catch (const Error& e) {
        // A missing file is a normal first start: empty content, no problem text, and saving
        // allowed. Any other read error may hide good data, so replacing the file is forbidden.
        if (e.kind() != ErrorKind::NotFound) {
            result.problem = "Файл настроек " + path.string() + " не прочитан (" + e.what() +
                             "); настройки прочитаны как пустые";
            result.replaceable = false;
        }
        return result;
    }
    std::string why;
    // With exceptions off, a syntax error yields a discarded value instead of a throw. An empty
    // file counts as one and is treated as damaged.
    const Json root = Json::parse(bytes, nullptr, false);
    if (root.is_discarded()) {
        why = "это не JSON";
    } else if (FromJson(root, result.content, why)) {
        return result;
    }
    // Drops what FromJson took in before it met the wrong part, so a damaged file counts as empty,
    // not half read.
    result.content.clear();
    // Once the damaged file has its new name, nothing is left to lose at the old path and
    // `replaceable` stays true.
    const std::optional<fs::path> aside = KeepAside(path);
    if (aside) {
        result.problem = "Файл настроек " + path.string() + " поврежден (" + why +
                         "); он сохранен как " + aside->string() +
                         ", настройки прочитаны как пустые";
    } else {
        result.problem = "Файл настроек " + path.string() + " поврежден (" + why +
                         ") и не переименован (" + std::strerror(errno) +
                         "); настройки прочитаны как пустые";
        result.replaceable = false;
    }
    return result;
}

[[noreturn]] void ThrowSaveError(const fs::path& path, const std::string& why) {
    throw Error(ErrorKind::Io, "Не удалось сохранить настройки в " + path.string() + ": " + why);
}

// Creates each missing folder of the path with mode 0700.
void CreateFolders(const fs::path& folder, const fs::path& file) {
    fs::path current;
    // For "/a/b" this tries "/", "/a" and "/a/b". EEXIST also comes back when a plain file has the
    // name; the next step into it then fails.
    for (const fs::path& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            ThrowSaveError(file, "папка " + current.string() + ": " + std::strerror(errno));
        }
    }
}

// Serialises saves of all processes for one folder. The lock ends with the descriptor.
void LockFolder(const FileDescriptor& folder, const fs::path& file) {
    // 500 tries with 10 ms between them wait about 5 seconds for another process. A blocking flock
    // could hold up the caller without limit.
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ThrowSaveError(file, std::strerror(errno));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ThrowSaveError(file, "файл занят другим процессом");
}

// Writes `text` to a temporary file in the folder, flushes it, renames it over `path` and
// flushes the folder. The temporary file is removed on failure.
void ReplaceFile(const fs::path& path, const FileDescriptor& folder, std::string_view text) {
    // Placed beside the target because rename works only within one file system. mkostemp replaces
    // the X letters in this string, which then names the file for the rename or the removal.
    std::string temporary = path.string() + ".tmp-XXXXXX";
    std::string problem;
    {
        // The inner block closes the descriptor before the rename.
        const FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
        if (fd.get() < 0) ThrowSaveError(path, std::strerror(errno));
        if (::fchmod(fd.get(), 0600) != 0) problem = std::strerror(errno);
        // Each step runs only while `problem` is empty, so the first failure is the one reported
        // and a partly written file does not reach the rename.
        if (problem.empty() && !WriteAll(fd.get(), text)) problem = std::strerror(errno);
        // The data must reach the disk before the rename; otherwise a power loss could leave the
        // new name on an empty or partial file.
        if (problem.empty() && ::fsync(fd.get()) != 0) problem = std::strerror(errno);
    }
    if (problem.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) {
        problem = std::strerror(errno);
    }
    if (!problem.empty()) {
        ::unlink(temporary.c_str());
        ThrowSaveError(path, problem);
    }
    ::fsync(folder.get());
}

// Removes the temporary files of saves that never ended (a process killed between writing its
// temporary file and the rename). Called with the folder's lock held: no save is under way then,
// so every such file is left over. Only regular files named "<name>.tmp-XXXXXX" are removed.
void RemoveLeftOverTemporaries(const fs::path& path, const FileDescriptor& folder) {
    const std::string prefix = path.filename().string() + ".tmp-";
    std::error_code error;
    for (fs::directory_iterator
             it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error),
         end;
         !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Six is the length of the part mkostemp fills in. With "a.json" as the settings file,
        // "a.json.tmp-Xy12Zw" matches, while "a.json.tmp-old" and "a.json.damaged-…" do not.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        struct stat st {};
        // Examines the entry itself rather than a link's target, so a symbolic link with a
        // matching name is left alone.
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            ::unlinkat(folder.get(), name.c_str(), 0);
        }
    }
}

// Joins with "; " so that a problem not yet taken by TakeLoadProblem is kept when a later load
// adds another.
void AddProblem(std::optional<std::string>& problems, const std::optional<std::string>& problem) {
    if (!problem) return;
    problems = problems ? *problems + "; " + *problem : *problem;
}

// `expected` completes the sentence after "не", so callers pass a bare noun phrase such as
// "строка".
[[noreturn]] void ThrowWrongType(std::string_view key, std::string_view name,
                                 std::string_view expected) {
    throw Error(ErrorKind::Format, "Значение \"" + std::string(name) + "\" раздела \"" +
                                       std::string(key) + "\" настроек не " +
                                       std::string(expected));
}

}  // namespace

// Its methods take no lock themselves: the caller must hold `mutex`.
struct SettingsStore::State {
    mutable std::mutex mutex;
    Content content;
    std::vector<Change> changes;
    std::optional<std::string> problem;

    // The pointer leads into `content` and is good only while the mutex stays held and the content
    // is not changed.
    const StoredValue* Find(std::string_view key, std::string_view name) const {
        const auto k = content.find(Folded(key));
        if (k == content.end()) return nullptr;
        const auto v = k->second.values.find(Folded(name));
        return v == k->second.values.end() ? nullptr : &v->second;
    }

    void Record(Change change) {
        // Must precede the push, which moves the change away.
        Apply(content, change);
        changes.push_back(std::move(change));
    }
};

std::filesystem::path DefaultSettingsPath() {
    fs::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the result would depend on the current folder. The
    // fallbacks are HOME, then the user's home in the account database, then "/".
    if (xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            const passwd* user = ::getpwuid(::geteuid());
            home = user != nullptr ? user->pw_dir : "/";
        }
        config = fs::path(home) / ".config";
    }
    return config / "Norvik-E" / "VodeVadiva4000.json";
}

// A damaged or unreadable file does not stop construction: the store starts empty and the reason
// waits for TakeLoadProblem.
SettingsStore::SettingsStore(std::filesystem::path path)
    : path_(std::move(path)), state_(std::make_unique<State>()) {
    LoadResult loaded = LoadFile(path_);
    state_->content = std::move(loaded.content);
    state_->problem = std::move(loaded.problem);
}

SettingsStore::~SettingsStore() = default;

// Swaps only the extension, on a copy of the path: "dir/a.json" gives "dir/a.key" in the same
// folder.
std::filesystem::path SettingsStore::ProtectionKeyPath() const {
    return fs::path(path_).replace_extension(".key");
}

std::optional<std::string> SettingsStore::TakeLoadProblem() {
    const std::lock_guard lock(state_->mutex);
    // Hands the text over and clears it, so a problem is reported once.
    return std::exchange(state_->problem, std::nullopt);
}

bool SettingsStore::KeyExists(std::string_view key) const {
    const std::lock_guard lock(state_->mutex);
    const std::string id = Folded(key);
    if (state_->content.contains(id)) return true;
    // A key also exists when only keys below it are stored. With just "a\b" in the map, asking for
    // "a" searches from "a\" and finds it; the separator keeps "ab" from counting as a child of
    // "a".
    const std::string below = id + "\\";
    const auto next = state_->content.lower_bound(below);
    return next != state_->content.end() && next->first.starts_with(below);
}

std::optional<SettingsValueType> SettingsStore::ValueType(std::string_view key,
                                                          std::string_view name) const {
    const std::lock_guard lock(state_->mutex);
    const StoredValue* value = state_->Find(key, name);
    if (value == nullptr) return std::nullopt;
    return TypeOf(value->data);
}

std::optional<std::string> SettingsStore::ReadString(std::string_view key,
                                                     std::string_view name) const {
    const std::lock_guard lock(state_->mutex);
    const StoredValue* value = state_->Find(key, name);
    if (value == nullptr) return std::nullopt;
    if (TypeOf(value->data) != SettingsValueType::String) ThrowWrongType(key, name, "строка");
    return value->data.get<std::string>();
}

std::optional<std::int32_t> SettingsStore::ReadInteger(std::string_view key,
                                                       std::string_view name) const {
    const std::lock_guard lock(state_->mutex);
    const StoredValue* value = state_->Find(key, name);
    if (value == nullptr) return std::nullopt;
    if (TypeOf(value->data) != SettingsValueType::Integer) {
        ThrowWrongType(key, name, "32-битное целое число");
    }
    // The narrowing loses nothing, since TypeOf has already limited the value to the 32-bit range.
    return static_cast<std::int32_t>(value->data.get<std::int64_t>());
}

std::optional<std::string> SettingsStore::ReadProtected(std::string_view key,
                                                        std::string_view name) const {
    // ReadString takes and releases the mutex itself. Holding it here would deadlock, because
    // std::mutex is not recursive.
    const std::optional<std::string> stored = ReadString(key, name);
    if (!stored) return std::nullopt;
    return Unseal(*stored, ProtectionKeyPath());
}

void SettingsStore::WriteString(std::string_view key, std::string_view name,
                                std::string_view value) {
    Json data = std::string(value);
    // A trial dump, as the JSON library throws on text that is not UTF-8. Without it the value
    // would enter the queue and make each later Save fail.
    try {
        (void)data.dump();
    } catch (const Json::exception&) {
        throw Error(ErrorKind::InvalidArgument, "Значение \"" + std::string(name) +
                                                    "\" не записано в настройки: текст не в UTF-8");
    }
    const std::lock_guard lock(state_->mutex);
    state_->Record({std::string(key), std::string(name), std::move(data)});
}

void SettingsStore::WriteInteger(std::string_view key, std::string_view name, std::int32_t value) {
    const std::lock_guard lock(state_->mutex);
    state_->Record({std::string(key), std::string(name), Json(value)});
}

void SettingsStore::WriteProtected(std::string_view key, std::string_view name,
                                   std::string_view value) {
    const fs::path folder = path_.parent_path();
    // The folder may not exist before the first Save, and Seal is given a key path inside it. A
    // failure here is reported as a save error although nothing has been saved yet.
    if (!folder.empty()) CreateFolders(folder, path_);
    WriteString(key, name, Seal(value, ProtectionKeyPath()));
}

bool SettingsStore::DeleteValue(std::string_view key, std::string_view name) {
    const std::lock_guard lock(state_->mutex);
    // An absent value queues nothing, so if another process has since added it to the file, it
    // stays there.
    if (state_->Find(key, name) == nullptr) return false;
    state_->Record({std::string(key), std::string(name), std::nullopt});
    return true;
}

void SettingsStore::Save() {
    const std::lock_guard lock(state_->mutex);
    // With nothing queued the file is neither read nor created.
    if (state_->changes.empty()) return;
    const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
    CreateFolders(folder, path_);
    // One descriptor serves for the lock, the removal of leftovers and the final flush. Its end,
    // on return or on a throw, releases the lock.
    const FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) ThrowSaveError(path_, std::strerror(errno));
    LockFolder(folderFd, path_);
    RemoveLeftOverTemporaries(path_, folderFd);

    // Read again under the lock because another process may have saved since the last load. If it
    // stored x and this process changed y, the new file holds both; for the same value the later
    // save wins.
    LoadResult present = LoadFile(path_);
    AddProblem(state_->problem, present.problem);
    // The queue is untouched by this throw, so a later Save can try again.
    if (!present.replaceable) ThrowSaveError(path_, "прежний файл не прочитан");
    // Replayed in the order they were made: a write followed by a deletion of the same value must
    // end with the value gone.
    for (const Change& change : state_->changes) Apply(present.content, change);
    ReplaceFile(path_, folderFd, ToJson(present.content).dump(2) + "\n");
    // Reached only after the file has been replaced. If ReplaceFile throws, the old content and
    // the queue both remain.
    state_->content = std::move(present.content);
    state_->changes.clear();
}

void SettingsStore::Reload() {
    const std::lock_guard lock(state_->mutex);
    LoadResult loaded = LoadFile(path_);
    AddProblem(state_->problem, loaded.problem);
    // Unsaved changes stay visible over the fresh content, and they stay queued for Save.
    for (const Change& change : state_->changes) Apply(loaded.content, change);
    state_->content = std::move(loaded.content);
}

SettingsStore& UserSettings() {
    // Built on the first call, which language rules make safe between threads. The path is settled
    // then, so later changes to the environment have no effect.
    static SettingsStore store(DefaultSettingsPath());
    return store;
}

}  // namespace kviron

// The per-user settings store: the operator's kept entries, the modem options and the stored
// credentials live here between runs. One JSON file per user keeps key paths (such as
// "Software\\Norvik-E\\VodeVadiva4000\\Modem"), value names and value types (string or integer).
// Key paths and value names are compared without regard to the letter case of A-Z; the case first
// written is the one kept in the file.
//
// Reads see the file as it was loaded plus this process's writes; Reload and Save take up what
// other processes saved meanwhile. Writes stay in memory until Save.
//
// The window, the session frame and the modem options read and write values; the program start
// logs TakeLoadProblem. All members may be called from any thread: one mutex guards the state.
//
// File layout: a JSON object whose members are key paths; each holds an object whose members are
// the values: a JSON string is a string value, a JSON integer within 32 bits an integer value.
// Members of any other JSON type are kept as they are and written back unchanged ("other" type).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kviron {

// The key of the program's own values (the window's kept entries, "Login", "Password").
inline constexpr std::string_view kProgramSettingsKey = "Software\\Norvik-E\\VodeVadiva4000";

enum class SettingsValueType { String, Integer, Other };

// "$XDG_CONFIG_HOME/Norvik-E/VodeVadiva4000.json"; XDG_CONFIG_HOME is used when it is an absolute
// path, otherwise "$HOME/.config" (the home folder of the user database when HOME is unset).
std::filesystem::path DefaultSettingsPath();

class SettingsStore {
  public:
    // Loads the file at `path`. A missing file reads as empty. A damaged file (not JSON, or not
    // the layout above) is renamed to "<name>.damaged-YYYYMMDD-HHMMSS" beside it and reads as
    // empty; a file that cannot be read reads as empty. Both leave a problem text for
    // TakeLoadProblem. Never throws for the file's content or state.
    explicit SettingsStore(std::filesystem::path path);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // The file of the key that seals protected values: the settings file's name with ".key" in
    // place of its extension, in the same folder.
    std::filesystem::path ProtectionKeyPath() const;

    // One line (Russian) telling what was wrong with the file at the last load, reload or save,
    // and where the damaged file was kept; empty when nothing was wrong. Taking it clears it.
    std::optional<std::string> TakeLoadProblem();

    // True when the key holds values or was written, or a key below it exists.
    bool KeyExists(std::string_view key) const;
    // The type of a value; empty when the value (or its key) does not exist.
    std::optional<SettingsValueType> ValueType(std::string_view key, std::string_view name) const;

    // Reads a value; empty when it does not exist. A value of another type throws Error(Format)
    // naming the key and the value (never its content): an integer is not read as a string nor a
    // string as an integer.
    std::optional<std::string> ReadString(std::string_view key, std::string_view name) const;
    std::optional<std::int32_t> ReadInteger(std::string_view key, std::string_view name) const;

    // Reads a protected string value: a sealed value is unsealed with the key at
    // ProtectionKeyPath(), a value in clear text is returned as it is. Throws Error(Format) for an
    // integer value or a damaged or foreign sealed value, Error(Io) when the key file is unusable
    // (see ProtectedData.h).
    std::optional<std::string> ReadProtected(std::string_view key, std::string_view name) const;

    // Set a value in memory (creating the key), replacing a value of any type. Save persists.
    void WriteString(std::string_view key, std::string_view name, std::string_view value);
    void WriteInteger(std::string_view key, std::string_view name, std::int32_t value);
    // Seals the text (creating the key file on first use) and writes the sealed form. Throws like
    // Seal in ProtectedData.h; nothing is written then.
    void WriteProtected(std::string_view key, std::string_view name, std::string_view value);
    // Removes a value; false when it did not exist. The key itself stays.
    bool DeleteValue(std::string_view key, std::string_view name);

    // Writes this process's changes to the file, on top of what the file holds now (so values
    // another process saved meanwhile are kept unless this process wrote them too). The file is
    // replaced atomically: a temporary file in the same folder is written and flushed, renamed
    // over the file, and the folder is flushed; the file gets mode 0600. Missing folders are
    // created with mode 0700. Does nothing when there are no changes. Afterwards reads see the
    // merged content. Throws Error(Io) when the file cannot be written or the present file cannot
    // be read (it is never overwritten unread); the changes are kept for a later Save then.
    void Save();

    // Loads the file again and applies this process's unsaved changes on top.
    void Reload();

  private:
    struct State;
    std::filesystem::path path_;
    std::unique_ptr<State> state_;
};

// The store at DefaultSettingsPath(), created on first use (the path is taken then).
SettingsStore& UserSettings();

}  // namespace kviron

// The release a run folder belongs to: what the updater program carries, learnt from its file
// without running it (its resource block): the payload version as kviron-update shows it, the
// update kind code (string resource 32767) and the SHA-256 of its stored payload files. The
// runner writes it into the journal's "run" and "ended" lines and into results.json, and refuses
// a folder whose journal names another release. Pure but for ReleaseOfProgram; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace kviron::fleet {

struct Release {
    std::string version;  // "13.997"
    std::string kind;     // "AUF", "AUL.machine"
    std::string sha256;   // 64 lower-case hex digits

    bool operator==(const Release&) const = default;
};

// The release of the program file `program`. The digest covers the data of the stored files
// RD1, RD2, … (as many as follow on without a gap, as the updater collects them) one after the
// other: for a program with one stored file it is what sha256sum prints for that file. Throws
// Error with the operator's text ("Программа PATH не несёт выпуска: …") when the file cannot be
// read, has no resource block or no stored payload file.
Release ReleaseOfProgram(const std::filesystem::path& program);

// {"version":…,"kind":…,"sha256":…}, exactly these keys.
nlohmann::ordered_json ToJson(const Release& release);
// A release from such an object; nothing for anything else (a missing key, a wrong type, a
// digest that is no 64 hex digits).
std::optional<Release> ReleaseFromJson(const nlohmann::json& json);

// "13.997 (AUF, sha256 1a2b3c4d5e6f…)": the version, the kind and the digest's first 12 digits.
std::string ReleaseText(const Release& release);

}  // namespace kviron::fleet

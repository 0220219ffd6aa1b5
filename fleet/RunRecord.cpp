/*
 * Builds a device's record from how its child process ended, converts records to and from JSON,
 * and names and ranks outcomes. RecordOfRun works in two steps: the result file, or failing that
 * the exit code, gives a first outcome, then the way the runner ended the child may override it.
 * ToJson and RecordFromJson share their key names, so a field added to one needs the other.
 * Outcomes are plain strings repeated in several tables and tests here, and a new one has to be
 * added to each that concerns it.
 */
#include "fleet/RunRecord.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "session/ExitCode.h"

namespace kviron::fleet {

namespace {

// The outcome a kviron-update exit code stands for when no result file tells it.
std::string OutcomeOfExitCode(int code) {
    // Code 1, 127 and the 128 + n codes of signals all land in the default.
    switch (code) {
        case 0:
            return "updated";
        case 2:
            return "cancelled";
        case 3:
            return "nothing_done";
        case 4:
            return "current";
        case 5:
            return "would_update";
        case 6:
            return "refused";
        default:
            return "failed";
    }
}

// A missing key, a null and a value of another type all count as nothing, so the null that
// TextOrNull writes reads back as an empty optional.
std::optional<std::string> OptionalText(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

nlohmann::ordered_json TextOrNull(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Without "not_started": a child that ran cannot claim it, and a result file that does is treated
// as damaged.
constexpr std::array<std::string_view, 7> kChildOutcomes = {
    "updated", "current", "would_update", "refused", "failed", "cancelled", "nothing_done"};

}  // namespace

std::string ExitMeaning(int code) {
    return std::string(ExitCodeMeaning(code));
}

namespace {

// The outcomes in the order a summary lists them, with their texts.
constexpr std::pair<std::string_view, std::string_view> kOutcomeTexts[] = {
    {"updated", "обновлено"},
    {"current", "уже на этой версии"},
    {"would_update", "нужно обновление"},
    {"refused", "обновление отклонено"},
    {"failed", "ошибка"},
    {"cancelled", "прервано"},
    {"nothing_done", "ничего не сделано"},
    {"not_started", "не запускалось"},
};

}  // namespace

std::string OutcomeText(std::string_view outcome) {
    for (const auto& [name, text] : kOutcomeTexts) {
        if (name == outcome) return std::string(text);
    }
    return std::string(outcome);
}

// The position in kOutcomeTexts is the rank: "updated" 0, "failed" 4, "not_started" 7, a word not
// in the table 8. Moving a row there changes the order given here.
int OutcomeOrder(std::string_view outcome) {
    int order = 0;
    for (const auto& [name, text] : kOutcomeTexts) {
        if (name == outcome) return order;
        ++order;
    }
    return order;
}

bool Succeeded(std::string_view outcome, bool check) {
    if (check) return outcome == "current" || outcome == "would_update" || outcome == "refused";
    return outcome == "updated" || outcome == "current";
}

RunRecord RecordOfRun(std::string_view name, const ChildEnd& end,
                      const std::optional<std::string>& resultText, double seconds, bool check) {
    RunRecord record;
    record.name = std::string(name);
    record.check = check;
    // To the millisecond, as the journal keeps it: the results of this run and those read back
    // from the journal by a later one must be the same, to the last digit shown.
    record.seconds = std::round(seconds * 1000) / 1000;
    // The shell's convention: a child ended by signal 9 is recorded with code 137.
    record.exitCode = end.signal != 0 ? 128 + end.signal : end.exitCode;
    nlohmann::json result;
    // Parsing without exceptions gives a discarded value for broken text; like the null left when
    // there is no text, it is no object and fails the test below.
    if (resultText) result = nlohmann::json::parse(*resultText, nullptr, false);
    // The order matters: each type is tested before get, which throws on a wrong one. The file's
    // exit code must equal the process's, so a file that disagrees is not believed: one saying 0
    // beside an exit with 6 is dropped, and the outcome becomes "refused".
    const bool usable = result.is_object() && result.contains("exit_code") &&
                        result["exit_code"].is_number_integer() &&
                        result["exit_code"].get<int>() == record.exitCode && end.signal == 0 &&
                        result.contains("outcome") && result["outcome"].is_string() &&
                        std::find(kChildOutcomes.begin(), kChildOutcomes.end(),
                                  result["outcome"].get<std::string>()) != kChildOutcomes.end();
    if (usable) {
        record.outcome = result["outcome"].get<std::string>();
        record.meaning = OptionalText(result, "meaning").value_or(ExitMeaning(record.exitCode));
        record.versionBefore = OptionalText(result, "version_before");
        record.versionAfter = OptionalText(result, "version_after");
        record.serial = OptionalText(result, "serial");
        record.lastError = OptionalText(result, "last_error");
        if (const auto attempts = result.find("attempts");
            attempts != result.end() && attempts->is_number_integer()) {
            record.attempts = attempts->get<int>();
        }
    } else {
        record.outcome = OutcomeOfExitCode(record.exitCode);
        if (end.signal != 0) {
            record.outcome = "failed";
            record.meaning = std::string("завершена сигналом ") + std::to_string(end.signal) +
                             " (" + ::strsignal(end.signal) + ")";
        } else if (end.exitCode == 127) {
            record.meaning = "программа не запущена";
        } else {
            record.meaning = ExitMeaning(record.exitCode);
        }
        // "Damaged" also covers well-formed JSON whose exit code or outcome failed the test above.
        record.lastError = resultText ? "файл результата result.json повреждён"
                                      : "файл результата result.json не записан";
    }
    // The order decides: an overdue run has failed even if its file says "updated" or a stop
    // signal came as well. A stopped run keeps "updated" and "current"; another outcome, "failed"
    // included, becomes "cancelled".
    if (end.overdueSeconds) {
        record.outcome = "failed";
        record.lastError =
            "запуск не закончился за " + std::to_string(*end.overdueSeconds) + " с и остановлен";
    } else if (end.stoppedByRunner && record.outcome != "updated" && record.outcome != "current") {
        record.outcome = "cancelled";
    } else if (!end.stoppedByRunner && record.outcome == "cancelled") {
        // The child cancelled itself (its --deadline): for the fleet the device failed.
        record.outcome = "failed";
    }
    // The start and end times and the release are not set here and stay empty unless the caller
    // fills them in.
    return record;
}

// The seconds are rounded again because a record need not come from RecordOfRun: RecordFromJson
// takes the number as it stands. 1.23456 is written as 1.235.
nlohmann::ordered_json ToJson(const RunRecord& record) {
    return {{"name", record.name},
            {"exit_code", record.exitCode},
            {"meaning", record.meaning},
            {"outcome", record.outcome},
            {"check", record.check},
            {"version_before", TextOrNull(record.versionBefore)},
            {"version_after", TextOrNull(record.versionAfter)},
            {"serial", TextOrNull(record.serial)},
            {"seconds", std::round(record.seconds * 1000) / 1000},
            {"attempts", record.attempts},
            {"last_error", TextOrNull(record.lastError)},
            {"started", TextOrNull(record.started)},
            {"ended", TextOrNull(record.ended)}};
}

std::optional<RunRecord> RecordFromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    // Guards the direct reads below: operator[] on a const object is undefined for a missing key,
    // and get throws on a wrong type.
    const auto is = [&](const char* key, auto test) {
        const auto found = json.find(key);
        return found != json.end() && test(*found);
    };
    if (!is("name", [](const nlohmann::json& j) { return j.is_string(); }) ||
        !is("outcome", [](const nlohmann::json& j) { return j.is_string(); }) ||
        !is("exit_code", [](const nlohmann::json& j) { return j.is_number_integer(); })) {
        return std::nullopt;
    }
    RunRecord record;
    record.name = json["name"].get<std::string>();
    record.outcome = json["outcome"].get<std::string>();
    record.exitCode = json["exit_code"].get<int>();
    // An absent meaning stays empty; it is not derived from the exit code as in RecordOfRun.
    record.meaning = OptionalText(json, "meaning").value_or("");
    record.versionBefore = OptionalText(json, "version_before");
    record.versionAfter = OptionalText(json, "version_after");
    record.serial = OptionalText(json, "serial");
    record.lastError = OptionalText(json, "last_error");
    record.started = OptionalText(json, "started");
    record.ended = OptionalText(json, "ended");
    if (is("seconds", [](const nlohmann::json& j) { return j.is_number(); })) {
        record.seconds = json["seconds"].get<double>();
    }
    if (is("attempts", [](const nlohmann::json& j) { return j.is_number_integer(); })) {
        record.attempts = json["attempts"].get<int>();
    }
    if (is("check", [](const nlohmann::json& j) { return j.is_boolean(); })) {
        record.check = json["check"].get<bool>();
    }
    return record;
}

}  // namespace kviron::fleet

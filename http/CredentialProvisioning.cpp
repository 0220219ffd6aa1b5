/*
 * Turns the provisioning JSON into a CredentialProvisioning, or throws at the first fault. Parsing
 * comes first, then each of the three optional members is checked for its type and for unknown
 * names before its values are read. The helpers share the `where` text, which grows more precise
 * on the way down ("auto", set number), so that a message points at the faulty place. Nothing is
 * stored here; the caller gets either a complete result or an exception.
 */
#include "http/CredentialProvisioning.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "package/resfileitem.h"
#include "platform/Error.h"

namespace kviron {

namespace {

using Json = nlohmann::json;

[[noreturn]] void Fail(const std::string& message) {
    throw Error(ErrorKind::InvalidArgument, message);
}

void OnlyMembers(const Json& object, std::initializer_list<std::string_view> names,
                 const std::string& where) {
    // The message quotes the member's name but not its value, which could be a password.
    for (const auto& [name, value] : object.items()) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            Fail(where + ": неизвестное поле \"" + name + "\"");
        }
    }
}

// A string member; empty when it is absent and not required.
std::optional<std::string> TextMember(const Json& object, const char* name,
                                      const std::string& where, bool required) {
    const auto member = object.find(name);
    if (member == object.end()) {
        if (required) Fail(where + ": нет поля \"" + name + "\"");
        return std::nullopt;
    }
    // A JSON null counts as present and is refused here, even for an optional member.
    if (!member->is_string()) Fail(where + ": поле \"" + name + "\" должно быть строкой");
    return member->get<std::string>();
}

std::optional<std::int32_t> Number(std::string_view text, std::int32_t limit) {
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes a minus sign, so "-0" has to be refused by hand. Comparing `end` refuses
    // trailing characters, and `ec` catches values beyond 32 bits. The empty test must come before
    // text[0].
    if (text.empty() || text[0] == '-' || ec != std::errc() || end != text.data() + text.size() ||
        value > limit) {
        return std::nullopt;
    }
    return value;
}

// "major.minor" as a device version number.
std::int32_t VersionMember(const Json& entry, const char* name, std::int32_t absent,
                           const std::string& where) {
    const std::optional<std::string> text = TextMember(entry, name, where, false);
    if (!text) return absent;
    // Only the first dot splits the text: "4.106" gives 4 and 106, while "4.1.2" leaves "1.2" as
    // the minor part, which Number refuses. The limits keep the major part within 15 bits and the
    // minor within 16, so the number stays positive when compared signed.
    const std::size_t dot = text->find('.');
    const std::optional<std::int32_t> major =
        dot == std::string::npos ? std::nullopt : Number(text->substr(0, dot), 32767);
    const std::optional<std::int32_t> minor =
        dot == std::string::npos ? std::nullopt : Number(text->substr(dot + 1), 65535);
    if (!major || !minor) {
        Fail(where + ": неверная версия \"" + *text + "\" в поле \"" + name +
             "\" (нужно \"старшая.младшая\", например \"4.106\")");
    }
    return MakeVersion(*major, *minor);
}

bool IsBlank(std::string_view text) {
    // The cast keeps UTF-8 bytes above 0x7F from turning negative where char is signed and passing
    // as blank. Empty text is blank too.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

}  // namespace

CredentialProvisioning ParseCredentialProvisioning(std::string_view json,
                                                   const std::string& where) {
    Json document;
    try {
        document = Json::parse(json);
    } catch (const Json::parse_error& error) {
        // The parser's own text may quote the input, which holds passwords.
        Fail(where + ": не JSON (ошибка около байта " + std::to_string(error.byte) + ")");
    } catch (const Json::exception&) {
        // A number beyond the parser's range ("1E999999"); the text would quote it.
        Fail(where + ": не JSON (число вне допустимого диапазона)");
    }
    if (!document.is_object()) Fail(where + ": нужен объект JSON с полями \"auto\" и \"table\"");
    OnlyMembers(document, {"auto", "table", "ca_file"}, where);

    CredentialProvisioning provisioning;
    if (const auto automatic = document.find("auto"); automatic != document.end()) {
        const std::string at = where + ", \"auto\"";
        if (!automatic->is_object()) Fail(at + ": нужен объект с полями \"login\" и \"password\"");
        OnlyMembers(*automatic, {"login", "password"}, at);
        // The dereference relies on `required`: TextMember throws rather than returning nothing.
        std::string password = *TextMember(*automatic, "password", at, true);
        if (IsBlank(password)) Fail(at + ": пустой пароль администратора не допускается");
        provisioning.autoPair.emplace(TextMember(*automatic, "login", at, false).value_or(""),
                                      std::move(password));
    }
    if (const auto table = document.find("table"); table != document.end()) {
        if (!table->is_array()) Fail(where + ", \"table\": нужен массив наборов");
        // This bound also keeps `index` inside kDeliveredCredentialRanges in the loop below.
        if (table->size() > static_cast<std::size_t>(kCredentialSetCount)) {
            Fail(where + ", \"table\": наборов больше трех (" + std::to_string(table->size()) +
                 ")");
        }
        std::vector<CredentialSet> sets;
        for (const Json& entry : *table) {
            const std::size_t index = sets.size();
            const std::string at = where + ", набор " + std::to_string(index + 1);
            if (!entry.is_object()) Fail(at + ": нужен объект");
            OnlyMembers(entry, {"min", "max", "login", "password"}, at);
            const CredentialRange& delivered = kDeliveredCredentialRanges[index];
            CredentialSet set;
            set.MinVersion = VersionMember(entry, "min", delivered.MinVersion, at);
            set.MaxVersion = VersionMember(entry, "max", delivered.MaxVersion, at);
            // Checked after the defaults are filled in, so a single given bound can clash with a
            // delivered one: a second set with only "min" 6.0 gets the maximum 5.39 and is
            // refused.
            if (set.MinVersion > set.MaxVersion) Fail(at + ": min больше max");
            set.Login = *TextMember(entry, "login", at, true);
            set.Password = *TextMember(entry, "password", at, true);
            set.Provisioned = true;
            sets.push_back(std::move(set));
        }
        // An empty array still gives an engaged, empty table, which passes the check for nothing
        // to write below.
        provisioning.table = std::move(sets);
    }
    if (const std::optional<std::string> ca = TextMember(document, "ca_file", where, false)) {
        // Empty text must stay empty, as it asks for removal. A relative path is resolved against
        // the current directory of this process.
        provisioning.caFile = ca->empty() ? std::string() : std::filesystem::absolute(*ca).string();
    }
    if (!provisioning.autoPair && !provisioning.table && !provisioning.caFile) {
        Fail(where + ": нечего записывать (нет ни \"auto\", ни \"table\", ни \"ca_file\")");
    }
    return provisioning;
}

}  // namespace kviron

/*
 * Picks the login and password a session offers to a device and keeps the stored sets in the
 * settings store. The choice lives in the session: FPersonalCredentials says whether the personal
 * pair or the table applies, and FCredIndex is the position in the table. SelectCredentials makes
 * the first choice once the device version is known; after that HttpAuthorization moves to the
 * next fitting set and returns its pair. The CurrentLogin and CurrentPassword functions only read
 * that state, fetching table values from the store at each call.
 */
#include "http/Credentials.h"

#include "package/resfileitem.h"
#include "platform/Error.h"
#include "policy/DeviceRules.h"
#include "session/CommandLine.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

constexpr std::string_view kEmptyPasswordFirst =
    "Использование пустых паролей запрещено, так как это несет риски потери доступа к "
    "устройству";
constexpr std::string_view kEmptyPasswordSecond =
    "Пожалуйста, задайте пароль для учетной записи администратора перед тем, как приступить к "
    "обновлению ПО.";

// Indexes are zero-based in code but one-based in messages and keys, so index 3 is reported as 4.
void CheckIndex(int index) {
    if (index < 0 || index >= kCredentialSetCount) {
        throw Error(ErrorKind::OutOfRange, "Номер набора учетных данных вне допустимых пределов (" +
                                               std::to_string(index + 1) + ")");
    }
}

// The range and the provisioning state of set `index`, without unsealing anything.
CredentialSet SetWithoutSecrets(const SettingsStore& store, int index) {
    const std::string key = CredentialSetKey(index);
    const CredentialRange& delivered = kDeliveredCredentialRanges[static_cast<std::size_t>(index)];
    CredentialSet set;
    // Each bound falls back on its own, so a stored MinVersion can be paired with a delivered
    // MaxVersion.
    set.MinVersion = store.ReadInteger(key, "MinVersion").value_or(delivered.MinVersion);
    set.MaxVersion = store.ReadInteger(key, "MaxVersion").value_or(delivered.MaxVersion);
    set.Provisioned =
        store.ValueType(key, "Login").has_value() && store.ValueType(key, "Password").has_value();
    return set;
}

// The key of the table set at FCredIndex; none when the index is outside the table or the set is
// not provisioned.
std::optional<std::string> CurrentSetKey(const UpdateThread& session, const SettingsStore& store) {
    // FCredIndex is -1 before the first search and kCredentialSetCount after the last. Both must
    // be caught here, because CredentialSetKey throws on them.
    if (session.FCredIndex < 0 || session.FCredIndex >= kCredentialSetCount) return std::nullopt;
    if (!SetWithoutSecrets(store, session.FCredIndex).Provisioned) return std::nullopt;
    return CredentialSetKey(session.FCredIndex);
}

std::string VersionNumberText(std::int32_t version) {
    // The major part sits in the high 16 bits: 5.39 is 5 * 65536 + 39 = 327719, which splits back
    // into 5 and 39.
    return VersionText(version >> 16, version & 0xFFFF);
}

// "набор 2 (версии 5.0-5.39)": names a set for the log, never its login or password.
std::string SetName(int index, const CredentialSet& set) {
    return "набор " + std::to_string(index + 1) + " (версии " + VersionNumberText(set.MinVersion) +
           "-" + VersionNumberText(set.MaxVersion) + ")";
}

bool IsBlank(std::string_view text) {
    for (const char c : text) {
        // Control characters and spaces count as blank. The cast makes bytes of non-ASCII text
        // compare as 128 and above, so a Cyrillic password is not taken for blank.
        if (static_cast<unsigned char>(c) > ' ') return false;
    }
    return true;
}

// The login dialog: true with the typed pair when the operator pressed OK and the password is not
// blank. A blank password is refused with a message; the typed pair is still handed back.
bool RunLoginDialog(OperatorInterface& ui, std::string& login, std::string& password) {
    if (!ui.RunAuthDialog(login, password)) {
        LogLine("Авторизация отменена оператором", llInfo);
        return false;
    }
    if (IsBlank(password)) {
        const std::string first(kEmptyPasswordFirst), second(kEmptyPasswordSecond);
        LogLine(first + " " + second, llInfo);
        ui.ShowBox(BoxKind::Information, "", first + "\r\n" + second);
        return false;
    }
    return true;
}

void TakePersonalCredentials(UpdateThread& session, std::string login, std::string password,
                             const std::function<void()>& discardClient) {
    // The comparison has to come before the session's pair is overwritten. An unchanged pair keeps
    // the existing client, and an empty discardClient is skipped.
    if ((login != session.FPersonalLogin || password != session.FPersonalPassword) &&
        discardClient) {
        discardClient();
    }
    session.FPersonalLogin = std::move(login);
    session.FPersonalPassword = std::move(password);
}

void Select(UpdateThread& session, const SettingsStore& store,
            const std::function<void()>& discardClient) {
    // Clears the result of an earlier selection. NextCredentialSet returns at once while
    // FPersonalCredentials is set, so a stale flag would block the table search below.
    session.FPersonalCredentials = false;
    session.FUpdateAllowed = true;
    if (!TakesPersonalCredentials(session.FUpdateKind, session.FDevice.FDeviceVersion)) {
        // The result is not used: when no set fits, FUpdateAllowed stays true and FCredIndex ends
        // at kCredentialSetCount.
        NextCredentialSet(session, store);
        return;
    }
    if (AutoMode()) {
        const std::optional<std::string> password =
            store.ReadProtected(kProgramSettingsKey, "Password");
        if (!password) {
            LogLine(
                "Пароль администратора в настройках не задан; используются наборы учетных "
                "данных",
                llInfo);
            // FPersonalCredentials is still false and FCredIndex has not moved, so the next
            // NextCredentialSet call starts the table search.
            return;
        }
        LogLine("Учетные данные администратора взяты из настроек", llInfo);
        TakePersonalCredentials(session,
                                store.ReadString(kProgramSettingsKey, "Login").value_or(""),
                                *password, discardClient);
        // Set only after the store has been read, so an error thrown while reading leaves the
        // session on the table.
        session.FPersonalCredentials = true;
        return;
    }
    // Set before the dialog and kept even on Cancel or a blank password; only FUpdateAllowed tells
    // the outcomes apart.
    session.FPersonalCredentials = true;
    std::string login;
    std::string password;
    session.FUpdateAllowed = RunLoginDialog(session.Ui(), login, password);
    TakePersonalCredentials(session, std::move(login), std::move(password), discardClient);
}

}  // namespace

std::string CredentialSetKey(int index) {
    CheckIndex(index);
    return std::string(kCredentialTableKey) + "\\" + std::to_string(index + 1);
}

std::vector<CredentialSet> DeviceCredentialTable(const SettingsStore& store) {
    std::vector<CredentialSet> table;
    for (int index = 0; index < kCredentialSetCount; ++index) {
        CredentialSet set = SetWithoutSecrets(store, index);
        // Secrets are read for provisioned sets only. The others are still added with their range,
        // so a position in the result equals the set index.
        if (set.Provisioned) {
            const std::string key = CredentialSetKey(index);
            set.Login = store.ReadString(key, "Login").value_or("");
            set.Password = store.ReadProtected(key, "Password").value_or("");
        }
        table.push_back(std::move(set));
    }
    return table;
}

void WriteCredentialSet(SettingsStore& store, int index, const CredentialSet& set) {
    const std::string key = CredentialSetKey(index);
    // The sealed password goes first because sealing can throw; the range and login are then still
    // the old ones.
    store.WriteProtected(key, "Password", set.Password);
    store.WriteInteger(key, "MinVersion", set.MinVersion);
    store.WriteInteger(key, "MaxVersion", set.MaxVersion);
    store.WriteString(key, "Login", set.Login);
}

void ClearCredentialSet(SettingsStore& store, int index) {
    const std::string key = CredentialSetKey(index);
    // Without Login and Password the set no longer counts as provisioned, and the search passes
    // over it.
    for (const std::string_view name : {"MinVersion", "MaxVersion", "Login", "Password"}) {
        store.DeleteValue(key, name);
    }
}

void WriteAutoCredentials(SettingsStore& store, std::string_view login, std::string_view password) {
    // Same order as in WriteCredentialSet: if sealing fails, the stored login is left alone.
    store.WriteProtected(kProgramSettingsKey, "Password", password);
    store.WriteString(kProgramSettingsKey, "Login", login);
}

void SelectCredentials(UpdateThread& session) {
    SelectCredentials(session, UserSettings());
}

void SelectCredentials(UpdateThread& session, const SettingsStore& store,
                       const std::function<void()>& discardClient) {
    // Capturing by reference works because RunOnMainThread waits for the step to end, so the
    // arguments outlive it.
    session.Ui().RunOnMainThread([&] { Select(session, store, discardClient); });
}

bool NextCredentialSet(UpdateThread& session) {
    return NextCredentialSet(session, UserSettings());
}

bool NextCredentialSet(UpdateThread& session, const SettingsStore& store) {
    if (session.FPersonalCredentials) return true;
    // With the delivered ranges, all sets provisioned and a device at 5.10, a search from -1
    // passes set 0 (4.106-4.255) and stops at 1 (5.0-5.39). The next call starts at 2, finds 5.40
    // too high and returns false.
    session.FCredIndex = session.FCredIndex < 0 ? 0 : session.FCredIndex + 1;
    for (; session.FCredIndex < kCredentialSetCount; ++session.FCredIndex) {
        const CredentialSet set = SetWithoutSecrets(store, session.FCredIndex);
        if (session.FDevice.FDeviceVersion < set.MinVersion || session.FDevice.FDeviceVersion > set.MaxVersion) {
            continue;
        }
        // Tested after the range, so the log names a missing set only when it would have suited
        // this device.
        if (!set.Provisioned) {
            LogLine("Учетные данные: " + SetName(session.FCredIndex, set) +
                        " не задан в настройках и пропускается",
                    llInfo);
            continue;
        }
        LogLine("Учетные данные: " + SetName(session.FCredIndex, set), llInfo);
        return true;
    }
    // Calling again after the end raises the index to 4 and skips the loop; this line brings it
    // back to 3, so repeated calls keep returning false without the index growing.
    session.FCredIndex = kCredentialSetCount;
    LogLine("Учетные данные: подходящих наборов больше нет", llInfo);
    return false;
}

std::string CurrentLogin(UpdateThread& session) {
    return CurrentLogin(session, UserSettings());
}

std::string CurrentLogin(UpdateThread& session, const SettingsStore& store) {
    // The personal pair comes from the session alone, without touching the store.
    if (session.FPersonalCredentials) return session.FPersonalLogin;
    const std::optional<std::string> key = CurrentSetKey(session, store);
    return key ? store.ReadString(*key, "Login").value_or("") : std::string();
}

std::string CurrentPassword(UpdateThread& session) {
    return CurrentPassword(session, UserSettings());
}

std::string CurrentPassword(UpdateThread& session, const SettingsStore& store) {
    if (session.FPersonalCredentials) return session.FPersonalPassword;
    // Looked up afresh at each call, so a set cleared in the store meanwhile gives empty text.
    const std::optional<std::string> key = CurrentSetKey(session, store);
    return key ? store.ReadProtected(*key, "Password").value_or("") : std::string();
}

std::optional<BasicCredentials> HttpAuthorization(UpdateThread& session) {
    return HttpAuthorization(session, UserSettings());
}

std::optional<BasicCredentials> HttpAuthorization(UpdateThread& session,
                                                  const SettingsStore& store) {
    // The move must come before the reads, since both functions below take the set at the new
    // FCredIndex. With a personal pair nothing moves and the same pair is returned every time, so
    // this function alone never ends a series of retries.
    if (!NextCredentialSet(session, store)) return std::nullopt;
    return BasicCredentials{CurrentLogin(session, store), CurrentPassword(session, store)};
}

}  // namespace kviron

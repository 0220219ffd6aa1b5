// The credentials a session offers to the device: the device administrator's own login and
// password (typed into the login dialog, or stored for automatic mode), used when a firmware
// package meets a device of 12.142 or later; otherwise the device credential table, up to three
// sets each valid for a range of device versions, tried in table order.
//
// Storage (the per-user settings store): the table lives under kCredentialTableKey + "\\1" to
// "\\3", each with the integer values MinVersion and MaxVersion and the string values Login and
// Password (Password sealed). A set without MinVersion or MaxVersion takes its delivered range
// (4.106-4.255, 5.0-5.39, 5.40-255.65535). Logins and passwords are provisioned (kviron-
// credentials), never built into the program: a set counts as provisioned only when both Login
// and Password are stored, and a set that is not is passed over with a log line naming the set.
// The automatic mode's own pair are the values Login and Password (sealed; a clear-text value is
// still read) of kProgramSettingsKey.
//
// No login or password is ever written to the log, the report file, a message or an error text.
//
// The HTTP request layer and the packet session call NextCredentialSet, CurrentLogin,
// CurrentPassword and HttpAuthorization on the session thread; SelectCredentials is a main-thread
// step. Every function without a store argument uses UserSettings(). Errors of the store (a value
// of the wrong type, a damaged sealed value, an unusable key file) pass on as the store's
// Error(Format) or Error(Io), whose texts name the value, never its content.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/resfileitem.h"
#include "platform/SettingsStore.h"
#include "session/UpdateThread.h"

namespace kviron {

inline constexpr std::string_view kCredentialTableKey =
    "Software\\Norvik-E\\VodeVadiva4000\\Credentials";
inline constexpr int kCredentialSetCount = 3;

struct CredentialRange {
    std::int32_t MinVersion;  // inclusive, MakeVersion numbers compared signed
    std::int32_t MaxVersion;  // inclusive
};
inline constexpr std::array<CredentialRange, kCredentialSetCount> kDeliveredCredentialRanges = {{
    {Version(4, 106), Version(4, 255)},
    {Version(5, 0), Version(5, 39)},
    {Version(5, 40), Version(255, 65535)},
}};

struct CredentialSet {
    std::int32_t MinVersion = 0;
    std::int32_t MaxVersion = 0;
    std::string Login;
    std::string Password;
    bool Provisioned = false;  // Login and Password are both stored
};

// The settings key of set `index` (0 to 2): kCredentialTableKey + "\\" + (index + 1).
std::string CredentialSetKey(int index);

// The whole table in order, passwords unsealed; unprovisioned sets have empty texts.
std::vector<CredentialSet> DeviceCredentialTable(const SettingsStore& store = UserSettings());

// Provisioning (in memory; the caller saves the store). WriteCredentialSet stores the range, the
// login and the sealed password of set `index`; ClearCredentialSet removes its values, leaving
// the delivered range and no login or password. WriteAutoCredentials stores the automatic mode's
// Login and sealed Password. Throw like SettingsStore::WriteProtected; index outside 0 to 2 is
// Error(OutOfRange).
void WriteCredentialSet(SettingsStore& store, int index, const CredentialSet& set);
void ClearCredentialSet(SettingsStore& store, int index);
void WriteAutoCredentials(SettingsStore& store, std::string_view login, std::string_view password);

// Main-thread step (may be called from the session thread; it waits). Chooses the credentials
// after the device's version is known and sets FUpdateAllowed:
//  - firmware package and device 12.142 or later, interactive: the login dialog. OK with a
//    password that is not blank gives FUpdateAllowed true; a blank password shows the message
//    that empty passwords are forbidden, Cancel shows nothing, and both give false. The typed
//    pair becomes the personal pair in either case.
//  - the same in automatic mode: the stored Login (empty when missing) and Password become the
//    personal pair; without a stored Password the table sequence stays as it is.
//  - any other case: one NextCredentialSet.
// When the personal pair differs from the one in use, `discardClient` (when given) is called on
// the main thread so that the next request builds a fresh HTTP client.
void SelectCredentials(UpdateThread& session);
void SelectCredentials(UpdateThread& session, const SettingsStore& store,
                       const std::function<void()>& discardClient = nullptr);

// Advances to the next provisioned set whose range holds FDeviceVersion: from FCredIndex -1 the
// first set is considered, otherwise the search starts after FCredIndex. False, with FCredIndex =
// the number of sets, when none is left. With personal credentials: true, nothing moves.
bool NextCredentialSet(UpdateThread& session);
bool NextCredentialSet(UpdateThread& session, const SettingsStore& store);

// The pair in use: the personal one, or the set at FCredIndex; empty text when FCredIndex is
// outside the table or the set is not provisioned.
std::string CurrentLogin(UpdateThread& session);
std::string CurrentLogin(UpdateThread& session, const SettingsStore& store);
std::string CurrentPassword(UpdateThread& session);
std::string CurrentPassword(UpdateThread& session, const SettingsStore& store);

struct BasicCredentials {
    std::string Login;
    std::string Password;
};

// The answer to the device's 401 on a request that carried an empty login and password: the next
// pair (NextCredentialSet, then the current pair), or none when no set is left and the request
// fails with 401. With personal credentials always the same pair.
std::optional<BasicCredentials> HttpAuthorization(UpdateThread& session);
std::optional<BasicCredentials> HttpAuthorization(UpdateThread& session,
                                                  const SettingsStore& store);

}  // namespace kviron

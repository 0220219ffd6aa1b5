/*
 * Answers questions about a simulated device and takes uploads into an in-memory file map, moving
 * the version on once an update takes effect. Uploads enter through StoreWhole or StoreResumed,
 * which check the arriving bytes and hand them to Keep; Keep applies the damage, records the
 * upload and checks packages. An accepted update sets updatePending_, which Restart, or Keep
 * itself for a self-applied package, turns into a new version_. File keys are Windows-1251 while
 * the profile and messages are UTF-8, so names are converted where the two meet. Public methods
 * take mutex_ themselves; Keep, Find and AppletPageLocked expect it to be held.
 */
#include "sim/Device.h"

#include <strings.h>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "package/CRC32.h"
#include "package/md5.h"
#include "platform/TextEncoding.h"

namespace kviron::sim {
namespace {

// In the form Version::Number() returns, so the two compare as plain integers: 12.141 is 786573,
// and 12.150 is 786582, which is above it.
constexpr std::int32_t kSelfApplyingVersion = 12 * 65536 + 141;

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool IsScratchFile(std::string_view key) {
    return EndsWith(key, "tmp.tmp");
}

// The slash is part of the tail so that a name like "mychannels.htm" does not count.
bool IsAppletPage(std::string_view key) {
    return key == "channels.htm" || EndsWith(key, "/channels.htm");
}

std::uint32_t Crc32Of(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    Crc32UpdateBuffer(crc, bytes.data(), bytes.size());
    return crc ^ 0xFFFFFFFF;
}

// The lengths are compared first because string_views need not end in a zero; strncasecmp then
// stays within both.
bool SameDigest(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    Version v;
    const auto parse = [](std::string_view part, int& out) {
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
        // The whole part must be digits: "12.150.1" fails because parsing stops at the second dot,
        // and "12." fails on its empty minor part. from_chars accepts a minus sign, hence the
        // lower bound on the value.
        return !part.empty() && error == std::errc() && end == part.data() + part.size() &&
               out >= 0 && out <= 65535;
    };
    if (!parse(text.substr(0, dot), v.major) || !parse(text.substr(dot + 1), v.minor)) {
        return std::nullopt;
    }
    return v;
}

std::string Md5Hex(std::span<const std::uint8_t> bytes) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    std::string hex = Md5DigestToHex(Md5Final(context));
    // Lower case whatever case Md5DigestToHex yields; the header promises it.
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// version_ is read from profile_, not from the parameter, which has been moved from by then; this
// relies on profile_ being declared before version_. The transcript is held by reference and must
// outlive the device.
Device::Device(DeviceProfile profile, std::optional<PackageKey> key, Transcript& transcript,
               std::function<void(bool)> onRestart)
    : profile_(std::move(profile)),
      key_(std::move(key)),
      transcript_(transcript),
      onRestart_(std::move(onRestart)),
      version_(profile_.version) {
    for (StoredFile& file : profile_.files) {
        // The files move into the map under their normalised names; of two profile entries with
        // the same key the later one wins.
        files_[Key(Utf8ToWindows1251(file.name))] = std::move(file.bytes);
    }
    profile_.files.clear();
}

// Only backslashes change; case is kept, so "A.gz" and "a.gz" are different files. Applying it
// twice gives the same key, so callers may pass a key on to Find.
std::string Device::Key(std::string_view name) const {
    std::string key(name);
    for (char& c : key) {
        if (c == '\\') c = '/';
    }
    return key;
}

Version Device::CurrentVersion() const {
    const std::lock_guard lock(mutex_);
    // The live version. profile_.version keeps the starting value and does not follow updates.
    return version_;
}

bool Device::Special() const {
    const std::lock_guard lock(mutex_);
    return profile_.special;
}

bool Device::Debug() const {
    const std::lock_guard lock(mutex_);
    return profile_.debug;
}

// Put together in UTF-8 and converted once at the end. Version 12.150 with the special flag and
// the extra word "DB_2" gives "12 150 спец DB_2".
std::string Device::VersionAnswer() const {
    const std::lock_guard lock(mutex_);
    std::string answer = std::to_string(version_.major) + " " + std::to_string(version_.minor);
    if (profile_.special) answer += " спец";
    if (profile_.debug) answer += " отладка";
    if (!profile_.versionExtra.empty()) answer += " " + profile_.versionExtra;
    return Utf8ToWindows1251(answer);
}

std::string Device::DeviceInfoText() const {
    const std::lock_guard lock(mutex_);
    std::string text = "Machine=" + profile_.machine + "\r\n";
    if (profile_.kernelVersion)
        text += "KernelVer=" + std::to_string(*profile_.kernelVersion) + "\r\n";
    return Utf8ToWindows1251(text);
}

std::string Device::SerialText() const {
    const std::lock_guard lock(mutex_);
    // Eight digits and the terminating zero; serial 00 12 A4 F3 gives "0012A4F3".
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", profile_.serial[0], profile_.serial[1],
                  profile_.serial[2], profile_.serial[3]);
    return text;
}

std::array<std::uint8_t, 4> Device::SerialBytes() const {
    const std::lock_guard lock(mutex_);
    return profile_.serial;
}

std::string Device::BuildText() const {
    const std::lock_guard lock(mutex_);
    return Utf8ToWindows1251(profile_.buildText);
}

std::optional<std::string> Device::AppletPage() const {
    const std::lock_guard lock(mutex_);
    return AppletPageLocked();
}

// Split from AppletPage for ReadFile, which already holds mutex_: a std::mutex must not be locked
// twice by one thread.
std::optional<std::string> Device::AppletPageLocked() const {
    if (!profile_.appletVersion) return std::nullopt;
    return "JA_MAJOR = " + std::to_string(profile_.appletVersion->major) +
           ";\r\nJA_MINOR = " + std::to_string(profile_.appletVersion->minor) + ";\r\n";
}

int Device::Address() const {
    const std::lock_guard lock(mutex_);
    return profile_.address;
}

std::string Device::Phone() const {
    const std::lock_guard lock(mutex_);
    return profile_.phone;
}

bool Device::CredentialsAccepted(std::string_view login, std::string_view password) const {
    const std::lock_guard lock(mutex_);
    if (profile_.credentials.empty()) return true;
    for (const Credential& c : profile_.credentials) {
        // Login and password must match within the same entry. The stored UTF-8 texts are
        // converted because the arguments are Windows-1251 bytes.
        if (Utf8ToWindows1251(c.login) == login && Utf8ToWindows1251(c.password) == password) {
            return true;
        }
    }
    return false;
}

bool Device::OpenVersion() const {
    const std::lock_guard lock(mutex_);
    return profile_.openVersion;
}

// For requests that carry no login: the password of any entry will do.
bool Device::PasswordAccepted(std::string_view password) const {
    const std::lock_guard lock(mutex_);
    if (profile_.credentials.empty()) return true;
    for (const Credential& c : profile_.credentials) {
        if (Utf8ToWindows1251(c.password) == password) return true;
    }
    return false;
}

// The pointer leads into files_, so it may be used only under the lock and only until that entry
// is replaced or erased.
const std::vector<std::uint8_t>* Device::Find(std::string_view name) const {
    const auto it = files_.find(Key(name));
    return it == files_.end() ? nullptr : &it->second;
}

std::optional<std::vector<std::uint8_t>> Device::ReadFile(std::string_view name) const {
    const std::lock_guard lock(mutex_);
    // A held file goes first, so an uploaded channels.htm replaces the page made from the profile.
    if (const auto* bytes = Find(name)) return *bytes;
    if (IsAppletPage(Key(name))) {
        const std::optional<std::string> page = AppletPageLocked();
        if (!page) return std::nullopt;
        return std::vector<std::uint8_t>(page->begin(), page->end());
    }
    return std::nullopt;
}

// Looks only in files_: the generated applet page reports 0 and 0 here although ReadFile returns
// it.
std::pair<std::int64_t, std::uint32_t> Device::FileInfo(std::string_view name) const {
    const std::lock_guard lock(mutex_);
    const auto* bytes = Find(name);
    if (bytes == nullptr) return {0, 0};
    return {static_cast<std::int64_t>(bytes->size()), Crc32Of(*bytes)};
}

bool Device::DeleteFile(std::string_view name) {
    const std::lock_guard lock(mutex_);
    // The upload record in received_ stays, so Summary still lists a file deleted after its
    // upload.
    return files_.erase(Key(name)) > 0;
}

// Expects the caller to have checked the digest or CRC of the undamaged bytes. Touches `result`
// only when a package is refused; otherwise the caller's default success stands.
bool Device::Keep(const std::string& key, std::vector<std::uint8_t> bytes,
                  const StoreDamage& damage, std::string verifiedBy, StoreResult& result) {
    // Cutting comes before flipping, so the flipped byte is the middle of what is left: 10 bytes
    // with keepOnly 4 become 4, and index 2 is inverted.
    if (damage.keepOnly && *damage.keepOnly < bytes.size()) bytes.resize(*damage.keepOnly);
    if (damage.flipByte && !bytes.empty()) bytes[bytes.size() / 2] ^= 0xFF;

    // The record describes the bytes after damage and is written even when the package is refused
    // below. A repeated upload overwrites it, apart from the upload count, so the old signature
    // result has to be cleared.
    Received& record = received_[key];
    record.size = static_cast<std::int64_t>(bytes.size());
    record.md5 = Md5Hex(bytes);
    record.verifiedBy = std::move(verifiedBy);
    record.signature.clear();
    ++record.uploads;

    bool selfApplied = false;
    if (EndsWith(key, "package.tar")) {
        const PackageCheckResult check =
            key_ ? CheckPackage(bytes, *key_)
                 : PackageCheckResult{SignatureResult::Invalid, "у устройства нет открытого ключа"};
        record.signature = SignatureResultName(check.result);
        transcript_.Write({{"role", "device"},
                           {"event", "package_check"},
                           {"name", Windows1251ToUtf8(key)},
                           {"signature", record.signature},
                           {"message", check.message}});
        // A refused package leaves files_ and updatePending_ as they were, so an earlier package
        // of that name stays held.
        if (check.result != SignatureResult::Valid) {
            result = {false, "ошибка: " + check.message};
            return false;
        }
        record.verifiedBy = "signature";
        files_[key] = std::move(bytes);
        updatePending_ = true;
        // Below this version the package waits for Restart. From it on, the update takes effect
        // here and the flag is cleared again, so that a later Restart does not apply it a second
        // time. Without afterRestart the version stays the same but the package still counts as
        // applied.
        if (version_.Number() >= kSelfApplyingVersion) {
            if (profile_.afterRestart) version_ = *profile_.afterRestart;
            updatePending_ = false;
            selfApplied = true;
            transcript_.Write(
                {{"role", "device"}, {"event", "package_applied"}, {"version", version_.Text()}});
        }
        return selfApplied;
    }
    // Any other file that is not scratch also makes the next Restart switch the version.
    if (!IsScratchFile(key)) updatePending_ = true;
    files_[key] = std::move(bytes);
    return false;
}

StoreResult Device::StoreWhole(std::string_view name, std::span<const std::uint8_t> bytes,
                               std::optional<std::string_view> md5, StoreDamage damage) {
    StoreResult result;
    bool selfApplied = false;
    {
        const std::lock_guard lock(mutex_);
        const std::string key = Key(name);
        // Compares the bytes as they arrived, before any damage, so an injected fault is not
        // reported to the sender as a mismatch. Returning here also leaves no record of the
        // upload.
        if (md5 && !SameDigest(*md5, Md5Hex(bytes))) {
            return {false, "ошибка: контрольная сумма MD5 файла " + Windows1251ToUtf8(key) +
                               " не совпадает"};
        }
        selfApplied = Keep(key, {bytes.begin(), bytes.end()}, damage, md5 ? "md5" : "", result);
    }
    // Called after the lock is released, so the callback may use the device's public methods
    // without deadlock.
    if (selfApplied && onRestart_) onRestart_(false);
    return result;
}

StoreResult Device::StoreResumed(std::string_view name, std::int64_t offset, std::uint32_t crc,
                                 std::span<const std::uint8_t> tail, StoreDamage damage) {
    StoreResult result;
    bool selfApplied = false;
    {
        const std::lock_guard lock(mutex_);
        const std::string key = Key(name);
        const auto* held = Find(key);
        // A file not held counts as size 0, so a resumed upload may also start from nothing with
        // offset 0.
        const std::int64_t heldSize = held ? static_cast<std::int64_t>(held->size()) : 0;
        if (offset != heldSize) {
            return {false, "ошибка: смещение " + std::to_string(offset) +
                               " не равно размеру файла " + std::to_string(heldSize)};
        }
        // Works on a copy, so a CRC mismatch leaves the held file unchanged. With 100 bytes held
        // and a tail of 50, the CRC covers all 150.
        std::vector<std::uint8_t> whole = held ? *held : std::vector<std::uint8_t>{};
        whole.insert(whole.end(), tail.begin(), tail.end());
        if (Crc32Of(whole) != crc) {
            return {false, "ошибка: CRC файла " + Windows1251ToUtf8(key) + " не совпадает"};
        }
        selfApplied = Keep(key, std::move(whole), damage, "crc", result);
    }
    if (selfApplied && onRestart_) onRestart_(false);
    return result;
}

void Device::Restart() {
    {
        const std::lock_guard lock(mutex_);
        ++restarts_;
        // The version moves only if an accepted update is waiting and the profile names a next
        // version; the flag is cleared either way.
        if (updatePending_ && profile_.afterRestart) version_ = *profile_.afterRestart;
        updatePending_ = false;
        // Written under the lock, so no other thread can change the version between the update and
        // its transcript line.
        transcript_.Write({{"role", "device"}, {"event", "restart"}, {"version", version_.Text()}});
    }
    if (onRestart_) onRestart_(true);
}

// Unlike Restart, it does not call onRestart_ and counts separately. With the pending flag gone, a
// later Restart keeps the old version unless another update is stored first.
void Device::RestartEarly() {
    const std::lock_guard lock(mutex_);
    ++earlyRestarts_;
    updatePending_ = false;
    transcript_.Write(
        {{"role", "device"}, {"event", "restart"}, {"early", true}, {"version", version_.Text()}});
}

void Device::NoteActivity() {
    const std::lock_guard lock(mutex_);
    lastActivity_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point Device::LastActivity() const {
    const std::lock_guard lock(mutex_);
    return lastActivity_;
}

nlohmann::json Device::Summary() const {
    const std::lock_guard lock(mutex_);
    nlohmann::json files = nlohmann::json::array();
    // Goes through the uploads, not the held files: files given in the profile are absent unless
    // they were uploaded too. The optional fields appear only when they have a value.
    for (const auto& [name, r] : received_) {
        nlohmann::json file = {{"name", Windows1251ToUtf8(name)},
                               {"size", r.size},
                               {"md5", r.md5},
                               {"verified", !r.verifiedBy.empty()},
                               {"uploads", r.uploads}};
        if (!r.verifiedBy.empty()) file["verified_by"] = r.verifiedBy;
        if (!r.signature.empty()) file["signature"] = r.signature;
        files.push_back(std::move(file));
    }
    return {{"role", "device"},
            {"event", "summary"},
            {"version", version_.Text()},
            {"restarts", restarts_},
            {"early_restarts", earlyRestarts_},
            {"files", std::move(files)}};
}

}  // namespace kviron::sim

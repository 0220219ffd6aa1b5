/*
 * Turns a JSON fleet file into a list of device specs, then serves them all from one process.
 * LoadFleet lays each entry over the defaults, checks it and expands its count into separate
 * specs, without opening anything. Start builds a transcript, a device, faults and a link for each
 * spec, in that order, because the link works on the other three. Web and packet links share one
 * acceptor, and web links also share one backend. Stop ends the links before it writes the closing
 * lines; the destructor calls it too, which cleans up after a Start that threw halfway.
 */
#include "sim/Fleet.h"

#include <sys/resource.h>

#include <cstdlib>
#include <set>

#include "platform/Error.h"
#include "platform/Stream.h"
#include "sim/Acceptor.h"
#include "sim/PacketLinks.h"
#include "sim/TlsCertificates.h"
#include "sim/WebServer.h"

namespace kviron::sim {
namespace {

using nlohmann::json;

// Bounds both one entry's count and the whole fleet. Staying below 65536 also keeps the two
// varying address bytes that Open gives each web device from repeating.
constexpr int kMostDevices = 30000;

// `args` is only the start of a command line that LoadFleet parses to check the entry's faults and
// options against this link. The "0" ports in it never reach a device; the port comes from the
// entry's "port" key.
struct LinkKind {
    const char* key;  // in the file
    FleetLink link;
    std::vector<std::string> args;  // the command line's option for it
};

// A new kind needs a row here, a case in Fleet::Impl::Open and a place in the list that
// LoadFleet's "unknown link" message spells out.
const LinkKind kLinks[] = {
    {"http", FleetLink::Http, {"--http", "0"}},
    {"https", FleetLink::Https, {"--https", "0"}},
    {"tcp", FleetLink::RawTcp, {"--tcp-listen", "0"}},
    {"pgc", FleetLink::Pgc, {"--pgc-listen", "0"}},
    {"serial", FleetLink::Serial, {"--serial-pty"}},
    {"modem", FleetLink::Modem, {"--modem-pty"}},
};

// The command-line options a device may give in "options": its faults and the modem's manner.
const char* const kDeviceOptions[] = {"--refuse-connections",
                                      "--drop-connections",
                                      "--cut-put-after",
                                      "--keep-first-bytes",
                                      "--flip-byte",
                                      "--answer-401",
                                      "--answer-status",
                                      "--silent-packets",
                                      "--refuse-portion",
                                      "--stale-portion",
                                      "--wrong-address-portion",
                                      "--drop-line-portion",
                                      "--standard-crc-only",
                                      "--answer-delay-ms",
                                      "--serial-baud",
                                      "--dial-result",
                                      "--fault",
                                      "--modem-speed",
                                      "--modem-connect-delay-ms"};

// The keys of a device that are the fleet's, not the profile's.
const char* const kFleetKeys[] = {"name",  "count",    "link",   "port",
                                  "group", "deadline", "faults", "options"};

// Being [[noreturn]], it lets the checks in LoadFleet go on without an else branch, for instance
// to use `kind` right after the test for null.
[[noreturn]] void Fail(const std::string& message) {
    throw Error(ErrorKind::Format, message);
}

// A name or group goes into an inventory row and names a folder: no separators, quotes, slashes
// or control characters.
bool PlainText(const std::string& text) {
    // These two hold no forbidden character, yet as folder names they would mean the folder itself
    // or its parent.
    if (text == "." || text == "..") return false;
    for (const char c : text) {
        // Plain char may be signed, and then the bytes of a Cyrillic name would be negative and
        // fall under 0x20. As unsigned they are 0x80 or more and pass.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == ';' || c == ',' || c == '"' || c == '/' || c == '\\') {
            return false;
        }
    }
    // Empty text passes, which a group needs; LoadFleet refuses an empty name itself.
    return true;
}

// `text` with its trailing number raised by `add`, keeping its width ("1001" + 2 → "1003").
std::optional<std::string> Numbered(const std::string& text, int add) {
    // Comes before the search for digits, so a single device may have a phone that ends in no
    // number at all.
    if (add == 0) return text;
    std::size_t digits = text.size();
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
    const std::size_t width = text.size() - digits;
    // Fifteen digits at most keep both std::stoll and the sum within long long. Text without
    // trailing digits has nothing to count up.
    if (width == 0 || width > 15) return std::nullopt;
    const long long value = std::stoll(text.substr(digits)) + add;
    std::string number = std::to_string(value);
    // Leading zeros are lost in the conversion and put back here: "007" + 5 gives 12, then "012".
    // A number that outgrows its width just gets longer: "999" + 1 gives "1000".
    if (number.size() < width) number.insert(0, width - number.size(), '0');
    return text.substr(0, digits) + number;
}

// Treats the four bytes as one big-endian number so that a carry moves left: 00 10 00 01 plus 255
// gives 00 10 01 00. Past FF FF FF FF it wraps to zero.
std::array<std::uint8_t, 4> SerialPlus(std::array<std::uint8_t, 4> serial, std::uint32_t add) {
    std::uint32_t value = (std::uint32_t{serial[0]} << 24) | (std::uint32_t{serial[1]} << 16) |
                          (std::uint32_t{serial[2]} << 8) | serial[3];
    value += add;
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The type is tested first, as get() throws on a non-number. The range is compared as long long,
// so a value too big for int is refused rather than cut short. A number written as 5.0 counts as a
// float and is refused too.
int Integer(const json& value, const std::string& where, const char* key, int lowest, int highest) {
    if (!value.is_number_integer() || value.get<long long>() < lowest ||
        value.get<long long>() > highest) {
        Fail(where + ": " + key + " должен быть целым от " + std::to_string(lowest) + " до " +
             std::to_string(highest));
    }
    return value.get<int>();
}

std::string String(const json& value, const std::string& where, const char* key) {
    if (!value.is_string()) Fail(where + ": " + key + " должен быть строкой");
    return value.get<std::string>();
}

// One item that is not a string fails the whole list, under the list's own key.
std::vector<std::string> Strings(const json& value, const std::string& where, const char* key) {
    if (!value.is_array()) Fail(where + ": " + key + " должен быть списком строк");
    std::vector<std::string> out;
    for (const json& item : value) out.push_back(String(item, where, key));
    return out;
}

}  // namespace

// The first fault found throws, so a caller gets the complete list or nothing.
std::vector<FleetDevice> LoadFleet(const std::filesystem::path& path) {
    // Read outside the try block, so a file that cannot be read keeps its own kind of error
    // instead of becoming a Format one.
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    const std::string file = "парк " + path.string();
    json whole;
    try {
        whole = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& e) {
        Fail(file + " не читается: " + e.what());
    }
    if (!whole.is_object()) Fail(file + ": нужен объект JSON с ключами defaults и devices");
    // Unknown keys are refused so that a misspelt one is reported, not silently ignored.
    for (const auto& [key, value] : whole.items()) {
        if (key != "defaults" && key != "devices") Fail(file + ": неизвестный ключ " + key);
    }
    // value() throws on anything but an object, hence the is_object check before it. A missing
    // "defaults" becomes an empty object.
    const json defaults = whole.value("defaults", json::object());
    if (!defaults.is_object()) Fail(file + ": defaults должен быть объектом");
    if (defaults.contains("name") || defaults.contains("count")) {
        Fail(file + ": name и count задаются у каждого устройства, не в defaults");
    }
    // contains() has to come first: on a non-const object, operator[] would insert a null under a
    // missing key.
    if (!whole.contains("devices") || !whole["devices"].is_array() || whole["devices"].empty()) {
        Fail(file + ": нужен непустой список devices");
    }

    std::vector<FleetDevice> fleet;
    // Spans all entries, because a numbered name can meet a plain one: "pump" with count 2 makes
    // "pump-1", which then clashes with an entry named "pump-1".
    std::set<std::string> names;
    const json& entries = whole["devices"];
    for (std::size_t e = 0; e < entries.size(); ++e) {
        // Errors give the entry's position, counted from 1, until its name is known to be usable.
        std::string where = file + ": устройство " + std::to_string(e + 1);
        if (!entries[e].is_object()) Fail(where + ": нужен объект JSON");
        json merged = defaults;
        // update() replaces whole values at the top level. An entry's own "faults" or "options"
        // list therefore takes the place of the one in defaults and is not added to it.
        merged.update(entries[e]);
        if (!merged.contains("name")) Fail(where + ": нет имени name");
        const std::string name = String(merged["name"], where, "name");
        if (name.empty() || !PlainText(name)) {
            Fail(where + ": имя \"" + name +
                 "\" не годится (нужен текст без ; , \" / \\ и управляющих знаков)");
        }
        where = file + ": устройство " + name;
        const int count = merged.contains("count")
                              ? Integer(merged["count"], where, "count", 1, kMostDevices)
                              : 1;
        if (!merged.contains("link")) Fail(where + ": нет связи link");
        const std::string linkName = String(merged["link"], where, "link");
        // Points into the static table, so it stays valid for the rest of the entry.
        const LinkKind* kind = nullptr;
        for (const LinkKind& k : kLinks) {
            if (linkName == k.key) kind = &k;
        }
        if (kind == nullptr) {
            Fail(where + ": неизвестная связь link \"" + linkName +
                 "\" (http, https, tcp, pgc, serial, modem)");
        }
        // Serial and modem links are pseudo-terminals and have no port to give.
        const bool listens = kind->link != FleetLink::Serial && kind->link != FleetLink::Modem;
        const int port =
            merged.contains("port") ? Integer(merged["port"], where, "port", 0, 65535) : 0;
        if (port > 0 && !listens) Fail(where + ": port бывает только у связей с портом");
        // Copies take consecutive ports, the last being port + count - 1. From 65530, six devices
        // end at 65535 and fit; a seventh would need 65536.
        if (port > 0 && port + count - 1 > 65535) {
            Fail(where + ": порты с " + std::to_string(port) + " для " + std::to_string(count) +
                 " устройств выходят за 65535");
        }
        std::string group;
        if (merged.contains("group")) group = String(merged["group"], where, "group");
        if (!PlainText(group)) Fail(where + ": группа \"" + group + "\" не годится");
        std::optional<int> deadline;
        if (merged.contains("deadline")) {
            // From one second to 365 days.
            deadline = Integer(merged["deadline"], where, "deadline", 1, 86400 * 365);
        }

        // Faults and the modem's manner, checked as the command line checks them for this link.
        std::vector<std::string> args = kind->args;
        if (merged.contains("faults")) {
            for (const std::string& fault : Strings(merged["faults"], where, "faults")) {
                args.insert(args.end(), {"--fault", fault});
            }
        }
        if (merged.contains("options")) {
            for (const std::string& option : Strings(merged["options"], where, "options")) {
                // Only items that begin with "--" are held against the list. The others go through
                // as values of the option before them, for ParseCommandLine to judge. The whole
                // item is compared, so an option and its value have to be two separate items.
                if (option.starts_with("--") &&
                    std::find(std::begin(kDeviceOptions), std::end(kDeviceOptions), option) ==
                        std::end(kDeviceOptions)) {
                    Fail(where + ": параметр " + option +
                         " не задаётся в options (только сбои и параметры модема)");
                }
                args.push_back(option);
            }
        }
        SimOptions parsed;
        try {
            // Parsed once per entry; its copies all get the same faults and link options. The
            // error is thrown again with the device's name in front.
            parsed = ParseCommandLine(args);
        } catch (const Error& error) {
            Fail(where + ": " + error.what());
        }

        // ApplyProfile gets the merged keys less the fleet's own, so profile keys from defaults
        // reach it as well.
        json profileKeys = merged;
        for (const char* key : kFleetKeys) profileKeys.erase(key);
        DeviceProfile profile;
        profile.afterRestart = ParseVersion(KVIRON_SIM_RELEASE_VERSION);
        try {
            ApplyProfile(profileKeys, path.parent_path(), profile);
        } catch (const Error& error) {
            Fail(where + ": " + error.what());
        }
        // Asked of the keys, not of the filled profile. A value from defaults counts as given for
        // each entry that inherits it, and numbering by `i` then starts from it anew in every such
        // entry.
        const bool serialGiven = profileKeys.contains("serial_number");
        const bool phoneGiven = profileKeys.contains("phone");

        // Digits enough for the highest number, so that names sort in order: count 12 gives "-01"
        // to "-12".
        const std::size_t width = std::to_string(count).size();
        for (int i = 0; i < count; ++i) {
            // Each count is within the limit by itself, but the sum over the entries is only known
            // here.
            if (fleet.size() >= static_cast<std::size_t>(kMostDevices)) {
                Fail(file + ": больше " + std::to_string(kMostDevices) + " устройств");
            }
            FleetDevice device;
            device.name = name;
            // A lone device keeps its name without a number.
            if (count > 1) {
                std::string number = std::to_string(i + 1);
                number.insert(0, width - number.size(), '0');
                device.name += "-" + number;
            }
            if (!names.insert(device.name).second) {
                Fail(where + ": имя " + device.name + " уже есть в парке");
            }
            device.link = kind->link;
            // Zero stays zero for every copy, so each gets a free port of its own. A given 5000
            // makes the third copy 5002.
            device.port = port > 0 ? port + i : 0;
            device.group = group;
            device.deadline = deadline;
            device.profile = profile;
            // Without a serial number or phone every device of the fleet has its own.
            const auto ordinal = static_cast<int>(fleet.size());
            device.profile.serial =
                serialGiven
                    ? SerialPlus(profile.serial, static_cast<std::uint32_t>(i))
                    : SerialPlus({0x00, 0x10, 0x00, 0x01}, static_cast<std::uint32_t>(ordinal));
            if (phoneGiven) {
                // Copies count up from the given phone, and the first keeps it unchanged.
                const std::optional<std::string> phone = Numbered(profile.phone, i);
                if (!phone) {
                    Fail(where + ": телефон \"" + profile.phone +
                         "\" должен кончаться цифрами, чтобы пронумеровать count устройств");
                }
                device.profile.phone = *phone;
            } else {
                // The first device of the fleet gets 1001, the next 1002, across entries.
                device.profile.phone = std::to_string(1001 + ordinal);
            }
            device.faults = parsed.faults;
            device.links = parsed.links;
            fleet.push_back(std::move(device));
        }
    }
    return fleet;
}

// Best effort: when a call fails, the limit stays as it was and nobody is told.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// What the devices share, and the devices themselves. `options` is a copy, but `transcript` is a
// reference, so the caller's transcript has to outlive the Fleet.
struct Fleet::Impl {
    // The link is declared after the transcript, device and faults it works on, so it is destroyed
    // before them.
    struct Running {
        FleetDevice spec;
        std::unique_ptr<Transcript> transcript;
        std::unique_ptr<Device> device;
        std::unique_ptr<Faults> faults;
        std::unique_ptr<Link> link;
        // Does not own the server; `link` does. Null for packet and pseudo-terminal links, which
        // is how Reap tells them apart.
        WebServer* web = nullptr;  // the link, when it is one
        // Set once the "start" line is written, so that Stop closes only the transcripts that were
        // opened.
        bool started = false;
    };
    Impl(const LinkOptions& o, const std::optional<PackageKey>& k, Transcript& t)
        : options(o), key(k), transcript(t) {}

    const LinkOptions options;
    const std::optional<PackageKey> key;
    Transcript& transcript;
    std::vector<Running> devices;
    std::optional<Acceptor> acceptor;
    WebBackend backend;
    // `madeTlsFolder` is set only when MakeTls created a temporary folder, and that is the one
    // folder Stop deletes.
    std::filesystem::path certificate, certificateKey, ca, madeTlsFolder;
    bool stopped = false;

    void MakeTls();
    std::string Open(Running& running, std::size_t webIndex);
};

// Picks the certificate for all HTTPS devices: the one given in the options, or one made in the
// given folder, or one made in a temporary folder. With a given certificate `ca` stays empty.
void Fleet::Impl::MakeTls() {
    if (!options.tlsCert.empty()) {
        certificate = options.tlsCert;
        certificateKey = options.tlsKey;
        return;
    }
    std::filesystem::path folder = options.tlsDir;
    if (folder.empty()) {
        // TMPDIR counts only as an absolute path; unset, empty or relative, it gives way to /tmp.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/kviron-sim-tls-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so `pattern` holds the real path
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw Error(ErrorKind::Io, "не удалось создать папку для сертификатов");
        }
        // Noted before the files are made, so Stop removes the folder even if making them throws.
        folder = madeTlsFolder = pattern;
    } else {
        std::filesystem::create_directories(folder);
    }
    const TlsFiles files = MakeTlsFiles(folder);
    certificate = files.certificate;
    certificateKey = files.key;
    ca = files.ca;
}

// Opens one device's link; its inventory row.
std::string Fleet::Impl::Open(Running& running, std::size_t webIndex) {
    // Needs the device, faults and transcript of `running` in place, and the shared acceptor
    // created.
    const FleetDevice& spec = running.spec;
    const PacketContext context{*running.device, *running.faults, *running.transcript};
    const std::string modbus = std::to_string(spec.profile.address);
    // A column that the link has no use for stays empty in the row.
    std::string channel, address, modbusColumn, phone, baud;
    switch (spec.link) {
        case FleetLink::Http:
        case FleetLink::Https: {
            const bool tls = spec.link == FleetLink::Https;
            // Each web device talks to the shared request handler from an address of its own.
            const std::size_t n = webIndex + 1;
            const WebInFleet inFleet{
                &backend,
                "127.1." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF),
                &*acceptor};
            auto web = std::make_unique<WebServer>(
                *running.device, *running.faults, *running.transcript,
                WebSettings{spec.port, tls, {}, certificate, certificateKey}, inFleet);
            // Taken before the move, which leaves `web` empty.
            running.web = web.get();
            running.link = std::move(web);
            const std::string line = running.web->Start().front();  // "HTTP 127.0.0.1:PORT"
            channel = tls ? "HTTPS" : "HTTP";
            address = line.substr(line.find(' ') + 1);
            break;
        }
        case FleetLink::RawTcp:
        case FleetLink::Pgc: {
            const bool pgc = spec.link == FleetLink::Pgc;
            auto listener = std::make_unique<PacketListener>(context, spec.port, pgc, &*acceptor);
            listener->Start();
            channel = pgc ? "PGC Client" : "RawTCP Client";
            // The updater takes a packet client's port in its address, as the window keeps it.
            address = "127.0.0.1:" + std::to_string(listener->Port());
            modbusColumn = modbus;
            if (pgc) phone = spec.profile.phone;
            running.link = std::move(listener);
            break;
        }
        case FleetLink::Serial:
        case FleetLink::Modem: {
            const bool modem = spec.link == FleetLink::Modem;
            auto pty = std::make_unique<PtyLink>(context, modem, spec.links);
            const std::string line = pty->Start();  // "SERIAL /dev/pts/N"
            const std::string path = line.substr(line.find(' ') + 1);
            running.link = std::move(pty);
            modbusColumn = modbus;
            // A modem is a channel of its own with the terminal as its address, while a serial
            // line has the terminal's path as the channel.
            if (modem) {
                channel = "Модем";
                address = path;
                phone = spec.profile.phone;
            } else {
                channel = path;
                // 115200 unless the faults set a speed.
                baud = std::to_string(spec.faults.serialBaud > 0 ? spec.faults.serialBaud : 115200);
            }
            break;
        }
    }
    // Ten columns in the order of kInventoryHeader. The two doubled semicolons leave port and
    // proxy empty. Nothing is quoted, which works for name and group because PlainText keeps
    // semicolons out of them.
    return spec.name + ";" + channel + ";" + address + ";;" + modbusColumn + ";" + phone + ";" +
           baud + ";;" + spec.group + ";" + (spec.deadline ? std::to_string(*spec.deadline) : "");
}

// Only takes over the specs. Nothing is opened until Start.
Fleet::Fleet(std::vector<FleetDevice> devices, const LinkOptions& options,
             const std::optional<PackageKey>& key, Transcript& transcript)
    : impl_(std::make_unique<Impl>(options, key, transcript)) {
    impl_->devices.reserve(devices.size());
    for (FleetDevice& device : devices) {
        Impl::Running& running = impl_->devices.emplace_back();
        running.spec = std::move(device);
    }
}

Fleet::~Fleet() {
    // Does nothing after an earlier Stop, so the reason "error" is written only when the owner
    // never called it.
    Stop("error");
}

// The steps depend on each other: Open takes the acceptor's address and the certificate paths, so
// both have to exist before the loop.
std::vector<std::string> Fleet::Start() {
    Impl& m = *impl_;
    std::vector<std::string> rows{kInventoryHeader};
    m.acceptor.emplace();
    bool web = false, tls = false;
    for (const Impl::Running& running : m.devices) {
        web = web || running.spec.link == FleetLink::Http || running.spec.link == FleetLink::Https;
        tls = tls || running.spec.link == FleetLink::Https;
    }
    if (tls) m.MakeTls();
    if (web) m.backend.Start();
    std::size_t webIndex = 0;
    for (Impl::Running& running : m.devices) {
        running.transcript = std::make_unique<Transcript>(m.transcript, running.spec.name);
        running.device = std::make_unique<Device>(running.spec.profile, m.key, *running.transcript);
        running.faults = std::make_unique<Faults>(running.spec.faults);
        // Faults go to the transcript only: standard output carries the inventory.
        running.faults->SetReport(running.transcript.get(), false);
        running.transcript->Write({{"role", "device"},
                                   {"event", "start"},
                                   {"version", running.spec.profile.version.Text()},
                                   {"address", running.spec.profile.address}});
        // Set before Open, so a device whose link fails to open still gets its "stop" and summary
        // lines.
        running.started = true;
        const bool isWeb =
            running.spec.link == FleetLink::Http || running.spec.link == FleetLink::Https;
        // The index moves on only for web devices, which keeps their addresses consecutive.
        rows.push_back(m.Open(running, isWeb ? webIndex++ : 0));
    }
    // Started last, once every link is open, so a failure in the loop comes before any accepting.
    m.acceptor->Start();
    return rows;
}

std::filesystem::path Fleet::CaFile() const {
    // Empty before Start as well, since MakeTls is what fills it.
    return impl_->ca;
}

void Fleet::Reap() {
    for (Impl::Running& running : impl_->devices) {
        if (running.web != nullptr) running.web->Reap();
    }
}

// Ends things in the order work flows in: accepting, then the links, then the backend that web
// links hand requests to. The transcript lines come last, so the summaries are taken after the
// links have stopped.
void Fleet::Stop(const std::string& reason) {
    Impl& m = *impl_;
    // The first call's reason is the one that gets written.
    if (m.stopped) return;
    m.stopped = true;
    if (m.acceptor) m.acceptor->Stop();
    for (Impl::Running& running : m.devices) {
        // Null when Start threw before reaching this device or while opening it.
        if (running.link) running.link->Stop();
    }
    m.backend.Stop();
    for (Impl::Running& running : m.devices) {
        if (!running.started) continue;
        running.transcript->Write({{"role", "device"}, {"event", "stop"}, {"reason", reason}});
        running.transcript->Write(running.device->Summary());
    }
    if (!m.madeTlsFolder.empty()) {
        // The error_code form does not throw, which matters because Stop also runs in the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m.madeTlsFolder, ignored);
    }
}

}  // namespace kviron::sim

/*
 * Feeds argument lists to ParseCommandLine and checks the SimOptions that come back, or the Error
 * thrown in their place. Tests that need a device profile write it to a temporary ProfileFolder
 * and pass its path with --profile, so file reading and option merging run together. The later
 * tests cover --fault, whose WHERE:WHAT:COUNT text has to fit one of the links given in the same
 * argument list. Accepted input is compared field by field, while refused input is judged by the
 * error's kind and by a piece of text its message has to contain.
 */
#include "sim/SimOptions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Error.h"
#include "platform/Stream.h"

namespace kviron::sim {
namespace {

namespace fs = std::filesystem;

// Owns a temporary folder for as long as the test runs. The name holds the process id, so test
// programs running in parallel stay apart, but two of these alive in one process would share a
// folder and the first one destroyed would remove it for both.
struct ProfileFolder {
    // The folder is made here because Write puts files straight into it and creates no folders
    // itself.
    ProfileFolder() {
        path = fs::temp_directory_path() / ("kviron-sim-options-" + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~ProfileFolder() { fs::remove_all(path); }
    // Returns the full path so that a call can stand directly inside an argument list, as the
    // bad-profile cases below do.
    fs::path Write(const std::string& name, std::string_view text) {
        // The length comes from the view, so the file holds just the text's bytes with no
        // terminating zero; Cyrillic text goes out byte for byte as it stands in the source.
        WriteWholeFile(path / name,
                       {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        return path / name;
    }
    fs::path path;
};

// Options beat the profile whatever their order: --address comes before --profile here and
// --applet after it, and both have to win.
TEST(SimOptions, ProfileThenOptionsOverrideIt) {
    ProfileFolder folder;
    // Has to exist before parsing, because the profile names it by the bare path "kernel.img" and
    // its six bytes are expected in the parsed result. The file lies beside device.json, not in
    // the working directory.
    folder.Write("kernel.img", "KERNEL");
    const fs::path profile = folder.Write("device.json", R"({
        "version": "100.80", "special": true, "machine": "kv7-arm", "kernel_version": null,
        "serial_number": "DEADBEEF", "build_text": "сборка 5", "applet_version": "1.7",
        "after_restart": "100.90", "phone": "555", "address": 7,
        "credentials": [{"login": "admin", "password": "secret"}],
        "open_version": true,
        "files": [{"name": "/flash/boot/kernel.img", "path": "kernel.img"},
                  {"name": "/flash/web/x.htm", "text": "X"}]
    })");
    // The profile's address 7 and applet version 1.7 are the values to be overridden, by 9 and by
    // "none".
    const std::vector<std::string> args = {
        "--http", "0", "--address", "9", "--profile", profile.string(), "--applet", "none"};
    const SimOptions o = ParseCommandLine(args);
    EXPECT_EQ(o.profile.version, (Version{100, 80}));
    EXPECT_TRUE(o.profile.special);
    // A JSON null leaves the kernel version unset, in the same way as "none" does for the applet
    // version below.
    EXPECT_FALSE(o.profile.kernelVersion);
    // Eight hex digits become four bytes in reading order: "DEADBEEF" gives DE, AD, BE, EF.
    EXPECT_EQ(o.profile.serial, (std::array<std::uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_FALSE(o.profile.appletVersion);  // the option wins wherever --profile stands
    EXPECT_EQ(o.profile.address, 9);
    EXPECT_EQ(o.profile.afterRestart, (Version{100, 90}));
    // Asserted, not merely expected, since the next check indexes the list. One entry takes its
    // content from a file on disk, the other carries it inline as text.
    ASSERT_EQ(o.profile.files.size(), 2u);
    EXPECT_EQ(o.profile.files[0].bytes, (std::vector<std::uint8_t>{'K', 'E', 'R', 'N', 'E', 'L'}));
    ASSERT_EQ(o.profile.credentials.size(), 1u);
    EXPECT_TRUE(o.profile.openVersion);
    EXPECT_EQ(o.links.httpPort, 0);
}

// Walks the compact forms of the fault options, where colons separate the target, the value and
// the count.
TEST(SimOptions, FaultOptionsAreRead) {
    const std::vector<std::string> args = {
        "--tcp-connect",       "4001",       "--cut-put-after", "1000:2",
        "--answer-401",        "always",     "--answer-status", "putfile:503:1",
        "--refuse-portion",    "3-4:always", "--dial-result",   "no-carrier:2",
        "--drop-line-portion", "5"};
    const SimOptions o = ParseCommandLine(args);
    // A bare port number is enough for --tcp-connect: "4001" gives port 4001 on the loopback
    // address.
    EXPECT_EQ(o.links.tcpConnect->host, "127.0.0.1");
    EXPECT_EQ(o.links.tcpConnect->port, 4001);
    // "1000:2" splits into the byte limit 1000 and the count 2.
    EXPECT_EQ(o.faults.cutPutAfter, 1000u);
    EXPECT_EQ(o.faults.cutPutCount, 2);
    EXPECT_TRUE(o.faults.unauthorizedAlways);
    ASSERT_EQ(o.faults.statusFaults.size(), 1u);
    EXPECT_EQ(o.faults.statusFaults[0].status, 503);
    // "3-4:always" becomes first portion 3, last portion 4 and a separate flag for the unlimited
    // count.
    EXPECT_EQ(o.faults.refusePortion, 3);
    EXPECT_EQ(o.faults.refusePortionLast, 4);
    EXPECT_TRUE(o.faults.refusePortionAlways);
    // The option's lower-case, hyphenated word is turned into the text a modem prints,
    // "no-carrier" into "NO CARRIER".
    EXPECT_EQ(o.faults.dialResult, "NO CARRIER");
    EXPECT_EQ(o.faults.dialResultCount, 2);
    EXPECT_EQ(o.faults.dropLinePortion, 5);
}

// A refusal has to tell the user what was wrong, so each case pairs its input with a word the
// message must contain, usually the option or the rejected value.
TEST(SimOptions, BadInputIsNamed) {
    // Declared before the cases because their initialisers already write profiles into it, and it
    // must outlive the loop that opens them.
    ProfileFolder folder;
    // The named text need not be something the user typed: --tls-cert given alone has to be
    // answered with the absent --tls-key. Faults inside a profile give ErrorKind::Format, and a
    // profile that isn't there gives NotFound.
    struct Case {
        std::vector<std::string> args;
        ErrorKind kind;
        const char* named;
    } const cases[] = {
        {{"--version", "12"}, ErrorKind::InvalidArgument, "--version"},
        {{"--version", "70000.1"}, ErrorKind::InvalidArgument, "70000.1"},
        {{"--address", "256"}, ErrorKind::InvalidArgument, "--address"},
        {{"--serial-number", "12345"}, ErrorKind::InvalidArgument, "--serial-number"},
        {{"--http"}, ErrorKind::InvalidArgument, "--http"},
        {{"--drop-line-portion", "-1"}, ErrorKind::InvalidArgument, "--drop-line-portion"},
        {{"--answer-status", "nothing:500"}, ErrorKind::InvalidArgument, "nothing"},
        {{"--tls-cert", "a.pem"}, ErrorKind::InvalidArgument, "--tls-key"},
        {{"--profile", folder.Write("bad.json", "{\"version\": 12}").string()},
         ErrorKind::Format,
         "version"},
        {{"--profile", folder.Write("odd.json", "{\"colour\": 1}").string()},
         ErrorKind::Format,
         "colour"},
        {{"--profile", folder.Write("broken.json", "{").string()}, ErrorKind::Format, "профиль"},
        {{"--profile", (folder.path / "missing.json").string()}, ErrorKind::NotFound, ""},
    };
    for (const Case& c : cases) {
        try {
            ParseCommandLine(c.args);
            // A non-fatal failure, so one input wrongly accepted does not keep the remaining cases
            // from running.
            ADD_FAILURE() << "accepted " << c.args[0];
        } catch (const Error& e) {
            // The message is attached to both checks, since the kind alone would not show which
            // case failed.
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

TEST(SimOptions, PhaseFaultsAreReadInOrder) {
    // Both a web link and a packet link are opened because the list mixes phases of the two:
    // putfile-middle and version belong to the web server, portion-last to the packet links.
    const std::vector<std::string> args = {"--http",       "0",
                                           "--tcp-listen", "0",
                                           "--fault",      "putfile-middle:hold",
                                           "--fault",      "version:401:3",
                                           "--fault",      "portion-last:stale:always",
                                           "--fault",      "connect:refuse:2"};
    const SimOptions o = ParseCommandLine(args);
    ASSERT_EQ(o.faults.phaseFaults.size(), 4u);
    // Shows how the count is stored: left out it is 1, a number stands for itself, and "always" is
    // 0. Code that reads the count must therefore not take 0 for "no faults".
    const struct {
        const char* where;
        const char* what;
        int count;
    } expected[] = {{"putfile-middle", "hold", 1},
                    {"version", "401", 3},
                    {"portion-last", "stale", 0},
                    {"connect", "refuse", 2}};
    // The bound 4 relies on the size asserted above.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(o.faults.phaseFaults[i].where, expected[i].where);
        EXPECT_EQ(o.faults.phaseFaults[i].what, expected[i].what);
        EXPECT_EQ(o.faults.phaseFaults[i].count, expected[i].count);
    }
}

// The floods: "endless" and "drip" at every web phase but connect, "endless" at every packet
// phase but connect, on the PGC greeting and on the modem's answer to a dial.
TEST(SimOptions, FloodFaultsAreTakenWhereTheyCanHappen) {
    // Each row is multiplied out, every phase with every kind. The web row gives 10 x 2 = 20
    // combinations and the seven rows together 41.
    struct Case {
        std::vector<std::string> links;
        std::vector<const char*> phases;
        std::vector<const char*> kinds;
    } const cases[] = {
        {{"--http", "0"},
         {"version", "dev_info", "ident", "file_info", "channels", "putfile-first",
          "putfile-middle", "putfile-last", "getfile", "reboot"},
         {"endless", "drip"}},
        {{"--tcp-listen", "0"},
         {"identify", "serial", "login", "devinfo", "header", "portion-first", "portion-middle",
          "portion-last", "wait", "read", "restart"},
         {"endless"}},
        {{"--tcp-connect", "4001"}, {"portion-middle"}, {"endless"}},
        {{"--serial-pty"}, {"login", "portion-last"}, {"endless"}},
        {{"--modem-pty"}, {"dial", "header", "restart"}, {"endless"}},
        {{"--pgc-listen", "0"}, {"greeting", "identify"}, {"endless"}},
        {{"--pgc-connect", "4001"}, {"greeting", "wait"}, {"endless"}},
    };
    for (const Case& c : cases) {
        for (const char* where : c.phases) {
            for (const char* what : c.kinds) {
                // A fresh copy for each combination, so that the faults don't pile up and the size
                // check below can expect exactly one.
                std::vector<std::string> args = c.links;
                const std::string fault = std::string(where) + ":" + what + ":always";
                args.insert(args.end(), {"--fault", fault});
                SCOPED_TRACE(c.links[0] + " --fault " + fault);
                try {
                    const SimOptions o = ParseCommandLine(args);
                    ASSERT_EQ(o.faults.phaseFaults.size(), 1u);
                    EXPECT_EQ(o.faults.phaseFaults[0].where, where);
                    EXPECT_EQ(o.faults.phaseFaults[0].what, what);
                    EXPECT_EQ(o.faults.phaseFaults[0].count, 0);
                } catch (const Error& e) {
                    // Reports a refused combination with its reason and goes on to the next one.
                    ADD_FAILURE() << e.what();
                }
            }
        }
    }
}

// A phase fault that cannot happen where it is aimed, or on none of the links given, is refused
// at start with the reason.
TEST(SimOptions, PhaseFaultsThatMakeNoSenseAreRefused) {
    // There is no column for the kind because the loop expects InvalidArgument throughout. The
    // fault text stands last in each row, which the failure messages use through args.back().
    // Where a phase belongs to another sort of link, the named text is that link's name, so
    // portion-first on a web server has to mention the packet link.
    struct Case {
        std::vector<std::string> args;
        const char* named;
    } const cases[] = {
        {{"--http", "0", "--fault", "version"}, "ГДЕ:ЧТО"},
        {{"--http", "0", "--fault", ":drop"}, "ГДЕ:ЧТО"},
        {{"--http", "0", "--fault", "versoin:drop"}, "versoin"},
        {{"--http", "0", "--fault", "version:explode"}, "explode"},
        {{"--http", "0", "--fault", "version:drop:0"}, "--fault"},
        {{"--http", "0", "--fault", "version:drop:often"}, "often"},
        {{"--http", "0", "--fault", "version:refuse"}, "refuse"},
        {{"--http", "0", "--fault", "version:crc"}, "crc"},
        {{"--http", "0", "--fault", "putfile-middle:garble"}, "putfile-middle"},
        {{"--http", "0", "--fault", "connect:401"}, "connect"},
        {{"--tcp-listen", "0", "--fault", "identify:garble"}, "garble"},
        {{"--tcp-listen", "0", "--fault", "header:stale"}, "stale"},
        {{"--tcp-listen", "0", "--fault", "identify:401"}, "401"},
        {{"--http", "0", "--fault", "portion-first:crc"}, "пакетного"},
        {{"--tcp-listen", "0", "--fault", "getfile:drop"}, "веб-сервера"},
        {{"--serial-pty", "--fault", "connect:drop"}, "TCP и PGC"},
        {{"--modem-pty", "--fault", "connect:refuse"}, "TCP и PGC"},
        {{"--http", "0", "--fault", "connect:endless"}, "connect"},
        {{"--http", "0", "--fault", "connect:drip"}, "connect"},
        {{"--tcp-listen", "0", "--fault", "connect:endless"}, "connect"},
        {{"--tcp-listen", "0", "--fault", "identify:drip"}, "drip"},
        {{"--serial-pty", "--fault", "portion-last:drip"}, "drip"},
        {{"--pgc-listen", "0", "--fault", "greeting:drop"}, "greeting"},
        {{"--pgc-connect", "4001", "--fault", "greeting:silent"}, "greeting"},
        {{"--modem-pty", "--fault", "dial:hold"}, "dial"},
        {{"--modem-pty", "--fault", "dial:drip"}, "dial"},
        {{"--tcp-listen", "0", "--tcp-connect", "4001", "--fault", "greeting:endless"}, "PGC"},
        {{"--http", "0", "--fault", "greeting:endless"}, "PGC"},
        {{"--serial-pty", "--fault", "dial:endless"}, "модема"},
        {{"--tcp-listen", "0", "--fault", "dial:endless"}, "модема"},
        {{"--http", "0", "--fault", "version:flood"}, "endless, drip"},
        {{"--modem-pty", "--fault", "ring:endless"}, "greeting, dial"},
    };
    // Refusal has to come from ParseCommandLine itself; no link is opened and no simulator started
    // here.
    for (const Case& c : cases) {
        try {
            ParseCommandLine(c.args);
            ADD_FAILURE() << "accepted " << c.args.back();
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << e.what();
            // Searches for a fragment, which leaves the rest of the message free to change.
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos)
                << c.args.back() << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace kviron::sim

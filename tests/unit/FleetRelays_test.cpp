/*
 * Tests the --hosts values, the matching of inventory rows to those hosts, and the exit codes of
 * the command that joins the two. The first tests call AddHosts and CheckRelays directly and
 * compare exact messages, with Read turning text into an inventory. The last one runs the whole
 * command on files in a temporary folder and looks at the exit code alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fleet/Inventory.h"
#include "fleet/RelaysCommand.h"

namespace kviron::fleet {
namespace {

// The text has to be free of inventory faults, so that faults found later come from CheckRelays
// alone. EXPECT is used because ASSERT cannot return from a function that has a result.
Inventory Read(const std::string& text) {
    const InventoryCheck check = ReadInventory(text, "f.csv");
    EXPECT_TRUE(check.faults.empty()) << ::testing::PrintToString(check.faults);
    return check.inventory;
}

// AddHosts appends to one list over repeated calls, so a duplicate is found across values as well:
// "north" followed by "south,north" is refused. An empty name is a fault wherever it stands, also
// after a trailing comma.
TEST(FleetRelays, HostsAreCheckedAsRelayNames) {
    struct Case {
        std::vector<std::string> values;  // one --hosts each
        std::vector<std::string> hosts;   // when all are accepted
        std::optional<std::string> fault;
    } const cases[] = {
        {{"north,south"}, {"north", "south"}, {}},
        {{"north", "south,east"}, {"north", "south", "east"}, {}},
        {{"relay-01.site.example"}, {"relay-01.site.example"}, {}},
        {{"north,,south"}, {}, "Параметр --hosts: имя узла пусто"},
        {{"north,"}, {}, "Параметр --hosts: имя узла пусто"},
        {{""}, {}, "Параметр --hosts: имя узла пусто"},
        {{"north", "south,north"}, {}, "Параметр --hosts: узел \"north\" указан дважды"},
        {{"a,a"}, {}, "Параметр --hosts: узел \"a\" указан дважды"},
        {{"-x"}, {}, "Параметр --hosts: имя узла не может начинаться с \"-\""},
        {{"a b"}, {}, "Параметр --hosts: в имени узла пробел или управляющий символ"},
        {{"a/b"}, {}, "Параметр --hosts: в имени узла \"a/b\" недопустимый символ '/'"},
        {{".."}, {}, "Параметр --hosts: \"..\" не годится в имя узла"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> hosts;
        std::optional<std::string> fault;
        for (const std::string& value : c.values) {
            // Each call overwrites fault, so the loop must stop at the first one or a later good
            // value would hide it.
            fault = AddHosts(value, hosts);
            if (fault) break;
        }
        EXPECT_EQ(fault, c.fault) << ::testing::PrintToString(c.values);
        // After a fault the content of hosts is left open and not compared.
        if (!c.fault) {
            EXPECT_EQ(hosts, c.hosts) << ::testing::PrintToString(c.values);
        }
    }
}

TEST(FleetRelays, EveryRowNeedsOneOfTheHosts) {
    const std::vector<std::string> hosts = {"north", "south", "east"};
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> faults;
        std::size_t rowsWithoutHost;
        std::vector<std::size_t> counts;  // per host
    } const cases[] = {
        {"every row has one; a host without devices",
         "name;channel;address;relay\na;HTTP;h;north\nb;HTTP;h;south\nc;HTTP;h;north\n",
         {},
         0,
         {2, 1, 0}},
        {"an empty relay and one of no host",
         "name;channel;address;relay\na;HTTP;h;north\n# note\nb;HTTP;h;\nc;HTTP;h;West\n",
         {"f.csv:4: УСПД \"b\": столбец relay пуст",
          "f.csv:5: УСПД \"c\": узел \"West\" не входит в число узлов (north, south, east)"},
         2,
         {1, 0, 0}},
        {"no relay column",
         "name;channel;address\na;HTTP;h\nb;HTTP;h\n",
         {"f.csv: в списке нет столбца relay", "f.csv:2: УСПД \"a\": столбец relay пуст",
          "f.csv:3: УСПД \"b\": столбец relay пуст"},
         2,
         {0, 0, 0}},
        {"no rows", "name;channel;address;relay\n", {}, 0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const RelaysCheck check = CheckRelays(Read(c.text), hosts, "f.csv");
        EXPECT_EQ(check.faults, c.faults) << c.what;
        EXPECT_EQ(check.rowsWithoutHost, c.rowsWithoutHost) << c.what;
        // The loop below indexes shares by the position of the host, so a different size has to
        // end the test first.
        ASSERT_EQ(check.shares.size(), hosts.size()) << c.what;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            EXPECT_EQ(check.shares[i].host, hosts[i]) << c.what;
            EXPECT_EQ(check.shares[i].devices, c.counts[i]) << c.what << ": " << hosts[i];
        }
    }
}

// Gives each test an empty folder of its own process, made anew in SetUp and removed in TearDown.
class RelaysCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("FleetRelays_test." + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& text) {
        // The stream is a temporary that closes at the end of this statement, so the text is in
        // the file before the path is returned.
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    int Run(std::vector<std::string> arguments) { return RunRelaysCommand(arguments); }

    std::filesystem::path dir_;
};

// The exit code tells the playbook whether to go on; a file in the inventory's place that
// would block a reader (a FIFO) is refused at once.
TEST_F(RelaysCommandTest, ExitCodes) {
    const std::string good =
        Write("good.csv", "name;channel;address;relay\na;HTTP;h;n\nb;HTTP;h;s\n");
    const std::string unknown = Write("unknown.csv", "name;channel;address;relay\na;HTTP;h;x\n");
    // The relay n is valid here; the unknown channel is what makes the inventory faulty.
    const std::string broken = Write("broken.csv", "name;channel;address;relay\na;Голубь;h;n\n");
    const std::string fifo = (dir_ / "fifo.csv").string();
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Wrong usage, an unreadable list and rows without a host all give 1. With only n given, the
    // row that names s is enough for that, while the extra host t, which no row names, still gives
    // 0.
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int code;
    } const cases[] = {
        {"all rows have a host", {good, "--hosts", "n,s"}, 0},
        {"repeated --hosts and a host without devices", {good, "--hosts=n", "--hosts", "s,t"}, 0},
        {"--help", {"--help"}, 0},
        {"a row of no host", {unknown, "--hosts", "n,s"}, 1},
        {"a host missing", {good, "--hosts", "n"}, 1},
        {"an inventory fault", {broken, "--hosts", "n"}, 1},
        {"no --hosts", {good}, 1},
        {"--hosts without value", {good, "--hosts"}, 1},
        {"a bad host name", {good, "--hosts", "n,s;t"}, 1},
        {"no inventory", {"--hosts", "n"}, 1},
        {"two inventories", {good, good, "--hosts", "n"}, 1},
        {"unknown option", {good, "--hosts", "n,s", "--out", "x"}, 1},
        {"no such file", {(dir_ / "none.csv").string(), "--hosts", "n"}, 1},
        {"a folder", {dir_.string(), "--hosts", "n"}, 1},
        {"a FIFO", {fifo, "--hosts", "n"}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.arguments), c.code) << c.what;
}

}  // namespace
}  // namespace kviron::fleet

/*
 * Checks how a fleet list in CSV becomes devices, faults and the resources a device occupies. The
 * tests pass text straight to ReadInventory, which returns an inventory together with its list of
 * faults, and then look at the devices or hand them on to RowsOfRelay and ResourcesOf. Faults are
 * compared as whole lists, so their wording, line numbers and order are all part of what is
 * pinned. Tests that index into the devices first assert that there are no faults. CsvField is
 * checked as the inverse of the reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/Inventory.h"
#include "tests/support/PortPaths.h"

namespace kviron::fleet {
namespace {

// Keeps the order of the devices, so a comparison also catches reordered rows. It works on a
// selection from RowsOfRelay too, since that is again an Inventory.
std::vector<std::string> Names(const Inventory& inventory) {
    std::vector<std::string> names;
    for (const Device& device : inventory.devices) names.push_back(device.name);
    return names;
}

// Each text must yield no fault and the right separator and names. The separator follows the
// header, not the data: a semicolon inside a quoted value leaves a comma file a comma file. Blanks
// around an unquoted value are dropped, so "\ta " gives the name "a", and a row may stop before
// the last column.
TEST(FleetInventory, GoodFilesAreReadAsWritten) {
    struct Case {
        const char* what;
        std::string text;
        char separator;
        std::vector<std::string> names;
    } const cases[] = {
        {"semicolons",
         "name;channel;address\na;HTTP;10.0.0.1\nb;https;10.0.0.2\n",
         ';',
         {"a", "b"}},
        {"commas", "name,channel,address\na,HTTP,10.0.0.1\n", ',', {"a"}},
        {"BOM and CR LF", "\xEF\xBB\xBFname;channel\r\na;/dev/ttyS0\r\n", ';', {"a"}},
        {"comma header, semicolon in a quoted value",
         "name,channel,address\n\"x;y\",HTTP,h\n",
         ',',
         {"x;y"}},
        {"quoted separators, doubled quotes and a line end inside quotes",
         "name;channel;address\n\"a;\"\"b\"\"\";HTTP;\"h\nost\"\nc;HTTP;h\n",
         ';',
         {"a;\"b\"", "c"}},
        {"comments, empty and blank lines, no line end at the end",
         "# fleet\n\nname;channel\n  \n# a;HTTP\n\ta ;  Модем \nb;COM3",
         ';',
         {"a", "b"}},
        {"fewer fields than columns", "name;channel;address;port\na;RawTCP Server\n", ';', {"a"}},
        {"column names in any case and order", "Channel;NAME\n/dev/ttyS1;a\n", ';', {"a"}},
    };
    for (const Case& c : cases) {
        const InventoryCheck check = ReadInventory(c.text, "f.csv");
        // The faults are printed because a bare "not empty" would not tell which line the reader
        // refused.
        EXPECT_TRUE(check.faults.empty())
            << c.what << ": " << ::testing::PrintToString(check.faults);
        EXPECT_EQ(check.inventory.separator, c.separator) << c.what;
        EXPECT_EQ(Names(check.inventory), c.names) << c.what;
    }
}

TEST(FleetInventory, ValuesLineNumbersAndFieldsOfARow) {
    const InventoryCheck check = ReadInventory(
        "\xEF\xBB\xBF# header follows\nname;channel;address;port;modbus;phone;baud;proxy;group;"
        "deadline\nd1;https;\"10.0.0.5:8443\n\";;;;;user@proxy:3128;Г1;600\n"
        "m;модем;/dev/ttyUSB1;;1;1001;115200;;;\n",
        "f.csv");
    // Stops here on a fault, because the checks below index devices that may then not exist.
    ASSERT_TRUE(check.faults.empty()) << ::testing::PrintToString(check.faults);
    const Inventory& inventory = check.inventory;
    EXPECT_TRUE(inventory.byteOrderMark);
    ASSERT_EQ(inventory.devices.size(), 2u);
    const Device& first = inventory.devices[0];
    // A row that spans several lines is reported by the line it begins on.
    EXPECT_EQ(first.line, 3);
    EXPECT_EQ(first.name, "d1");
    // Inside quotes the line end belongs to the value and is not trimmed away.
    EXPECT_EQ(first.address, "10.0.0.5:8443\n");
    // Channel names match in any case and are stored in their canonical spelling: "https" becomes
    // "HTTPS", and "модем" below becomes "Модем".
    EXPECT_EQ(first.channel, "HTTPS");
    EXPECT_EQ(first.proxy, "user@proxy:3128");
    EXPECT_EQ(first.group, "Г1");
    EXPECT_EQ(first.deadlineSeconds, 600);
    // One field per header column, empty ones included: the row leaves port, modbus, phone and
    // baud blank and still has ten fields.
    EXPECT_EQ(first.fields.size(), 10u);
    const Device& modem = inventory.devices[1];
    EXPECT_EQ(modem.line, 5);
    EXPECT_EQ(modem.channel, "Модем");
    EXPECT_EQ(modem.address, "/dev/ttyUSB1");
    // An empty deadline stays unset instead of turning into 0, a number the column refuses when it
    // is written out.
    EXPECT_EQ(modem.deadlineSeconds, std::nullopt);
}

TEST(FleetInventory, EveryFaultIsReportedWithItsLine) {
    struct Case {
        std::string text;
        // The complete list expected, in order; a header fault comes before those of the rows, and
        // a single row may give several, such as bad port, modbus and baud together.
        std::vector<std::string> faults;
    } const cases[] = {
        {"", {"f.csv:1: нет строки заголовка (name;channel;…)"}},
        {"# only a comment\n\n", {"f.csv:1: нет строки заголовка (name;channel;…)"}},
        {"name;channel;colour\n",
         {"f.csv:1: неизвестный столбец \"colour\"; допустимы name, channel, address, port, "
          "modbus, phone, baud, proxy, group, deadline, relay"}},
        {"# c\nname;channel;Name\n", {"f.csv:2: столбец \"Name\" повторяется"}},
        {"name;channel;colour\na;FTP;red\na;COM1;blue\n",
         {"f.csv:1: неизвестный столбец \"colour\"; допустимы name, channel, address, port, "
          "modbus, phone, baud, proxy, group, deadline, relay",
          "f.csv:2: столбец channel: \"FTP\" не называет тип канала; допустимы HTTP, HTTPS, Модем, "
          "порт (например, /dev/ttyUSB0), RawTCP Server, RawTCP Client, PGC Server, PGC Client",
          "f.csv:3: имя \"a\" уже есть в строке 2"}},
        {"name;address\n", {"f.csv:1: нет столбца channel"}},
        {"name;channel\na;HTTP;x\n", {"f.csv:2: полей 3, а столбцов 2"}},
        {"name;channel\n\"a;HTTP\n", {"f.csv:2: кавычка не закрыта до конца файла"}},
        {"name;channel\n\"a\"x;HTTP\nb;COM1\n",
         {"f.csv:2: после закрывающей кавычки нужен разделитель"}},
        {"name;channel\n;COM1\n", {"f.csv:2: не указано имя (столбец name)"}},
        {"name;channel\na;COM1\n\n\"a\";COM2\n", {"f.csv:4: имя \"a\" уже есть в строке 2"}},
        {"name;channel\n..;COM1\n",
         {"f.csv:2: имя \"..\" не годится для имени папки: это не имя папки"}},
        {"name;channel\na/b;COM1\n",
         {"f.csv:2: имя \"a/b\" не годится для имени папки: содержит \"/\""}},
        {"name;channel\n\"a\tb\";COM1\n",
         {"f.csv:2: имя \"a\tb\" не годится для имени папки: содержит управляющий символ"}},
        {"name;channel\njournal.jsonl;COM1\n",
         {"f.csv:2: имя \"journal.jsonl\" не годится для имени папки: совпадает с именем файла "
          "прогона"}},
        {"name;channel\na;\n", {"f.csv:2: не указан канал (столбец channel)"}},
        {"name;channel\na;FTP\n",
         {"f.csv:2: столбец channel: \"FTP\" не называет тип канала; допустимы HTTP, HTTPS, Модем, "
          "порт (например, /dev/ttyUSB0), RawTCP Server, RawTCP Client, PGC Server, PGC Client"}},
        {"name;channel\na;PGC Client\n",
         {"f.csv:2: для канала PGC Client нужен адрес (столбец address)"}},
        {"name;channel;address\na;Модем;modem1\n",
         {"f.csv:2: столбец address: для канала Модем нужен порт модема (например, /dev/ttyUSB0), "
          "не \"modem1\""}},
        {"name;channel;port;modbus;baud\na;RawTCP Server;50x1;1.5;fast\n",
         {"f.csv:2: столбец port: '50x1' не является целым числом",
          "f.csv:2: столбец modbus: '1.5' не является целым числом",
          "f.csv:2: столбец baud: 'fast' не является целым числом"}},
        {"name;channel;deadline\na;COM1;0\nb;COM2;soon\n",
         {"f.csv:2: столбец deadline: нужно целое число секунд, не меньше 1",
          "f.csv:3: столбец deadline: нужно целое число секунд, не меньше 1"}},
        {"name;channel;address;proxy\na;HTTP;h;user:secret@proxy:3128\n",
         {"f.csv:2: столбец proxy: пароль в списке не допускается; пароль прокси берётся из "
          "KVIRON_PROXY_PASSWORD или KVIRON_PROXY_PASSWORD_FILE"}},
        {"name;channel;relay\n"
         "a;COM1;\"relay 1\"\nb;COM2;r/1\nc;COM3;r,1\nd;COM4;\"r;1\"\ne;COM5;-r\nf;COM6;..\n"
         "g;COM7;\"r\x01\"\nh;COM8;" +
             std::string(256, 'r') + "\n",
         {"f.csv:2: столбец relay: в имени узла пробел или управляющий символ",
          "f.csv:3: столбец relay: в имени узла \"r/1\" недопустимый символ '/'",
          "f.csv:4: столбец relay: в имени узла \"r,1\" недопустимый символ ','",
          "f.csv:5: столбец relay: в имени узла \"r;1\" недопустимый символ ';'",
          "f.csv:6: столбец relay: имя узла не может начинаться с \"-\"",
          "f.csv:7: столбец relay: \"..\" не годится в имя узла",
          "f.csv:8: столбец relay: в имени узла пробел или управляющий символ",
          "f.csv:9: столбец relay: имя узла длиннее 255 байт"}},
    };
    for (const Case& c : cases) {
        // Comparing whole vectors also fails on an extra fault, not just on a missing one.
        EXPECT_EQ(ReadInventory(c.text, "f.csv").faults, c.faults) << c.text;
    }
}

// The channel column takes a port by the same paths as --channel, as the modem's address too,
// and refuses a path to something that is no terminal with the same words.
TEST(FleetInventory, PortsByAPathToATerminal) {
    // Kept alive for the whole test, since the paths it names are used until the last check.
    const testing::PortPaths paths;
    // A row is name, channel and address; the trailing semicolon leaves the address empty. A path
    // that does not exist gives no fault, whereas an existing file that is no terminal does, and a
    // bare "ttyV0" is not taken for a path at all.
    struct Case {
        std::string row;
        std::vector<std::string> faults;
    } const cases[] = {
        {"a;" + paths.pty + ";", {}},
        {"a;" + paths.link + ";", {}},
        {"a;" + paths.missing + ";", {}},
        {"a;Модем;" + paths.link, {}},
        {"a;" + paths.file + ";",
         {"f.csv:2: столбец channel: \"" + paths.file +
          "\" — не последовательный порт (не терминал)"}},
        {"a;Модем;" + paths.file,
         {"f.csv:2: столбец address: для канала Модем нужен порт модема (например, /dev/ttyUSB0), "
          "не \"" +
          paths.file + "\""}},
        {"a;ttyV0;",
         {"f.csv:2: столбец channel: \"ttyV0\" не называет тип канала; допустимы HTTP, HTTPS, "
          "Модем, порт (например, /dev/ttyUSB0), RawTCP Server, RawTCP Client, PGC Server, PGC "
          "Client"}},
    };
    for (const Case& c : cases) {
        const InventoryCheck check =
            ReadInventory("name;channel;address\n" + c.row + "\n", "f.csv");
        EXPECT_EQ(check.faults, c.faults) << c.row;
    }
    // A link to the port and the port itself are one resource.
    const InventoryCheck check =
        ReadInventory("name;channel\na;" + paths.link + "\nb;" + paths.pty + "\n", "f.csv");
    // Both rows must have been accepted, or there would be no two devices to compare.
    ASSERT_TRUE(check.faults.empty());
    // The link has to be resolved before the resource is named; comparing the paths as written
    // would treat one port as two.
    EXPECT_EQ(ResourcesOf(check.inventory.devices.at(0)),
              ResourcesOf(check.inventory.devices.at(1)));
}

TEST(FleetInventory, AllFaultsOfAFileAtOnceInFileOrder) {
    const InventoryCheck check = ReadInventory(
        "name,channel,address,port\n"
        "a,HTTP,,\n"
        "b,RawTCP Server,,x\n"
        "# a,comment\n"
        "a,COM1,,\n"
        "c,COM1,,,\n",
        "/srv/fleet.csv");
    const std::vector<std::string> expected = {
        "/srv/fleet.csv:2: для канала HTTP нужен адрес (столбец address)",
        "/srv/fleet.csv:3: столбец port: 'x' не является целым числом",
        "/srv/fleet.csv:5: имя \"a\" уже есть в строке 2",
        "/srv/fleet.csv:6: полей 5, а столбцов 4",
    };
    EXPECT_EQ(check.faults, expected);
    const std::string joined = ::testing::PrintToString(check.faults);
    EXPECT_EQ(joined.find("secret"), std::string::npos);
}

// The relay column picks the rows one relay runs; a row without a relay belongs to none. The
// results name the columns by their own names, whatever case the header writes them in.
TEST(FleetInventory, RowsOfOneRelay) {
    // Row e differs from r1 only in case, row c has no relay, and f has a name of 255 bytes, the
    // longest accepted: the fault test refuses 256.
    const InventoryCheck check = ReadInventory(
        "NAME;channel;Relay\na;COM1;r1\nb;COM2;r2\nc;COM3;\nd;COM4;r1\ne;COM5;R1\n"
        "f;COM6;" +
            std::string(255, 'x') + "\ng;COM7;узел-1.example:22\n",
        "f.csv");
    ASSERT_TRUE(check.faults.empty()) << ::testing::PrintToString(check.faults);
    EXPECT_TRUE(check.inventory.hasRelay);
    // The keys are the columns' own lower-case names in the header's order, so callers need not
    // deal with "NAME" or "Relay".
    EXPECT_EQ(check.inventory.keys, (std::vector<std::string>{"name", "channel", "relay"}));
    EXPECT_EQ(check.inventory.devices[0].relay, "r1");
    // Relay names are compared exactly, so "R1" of row e is not picked up by "r1".
    EXPECT_EQ(Names(RowsOfRelay(check.inventory, "r1")), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(Names(RowsOfRelay(check.inventory, "узел-1.example:22")),
              (std::vector<std::string>{"g"}));
    // An unknown relay gives an empty selection, not an error; whether that matters is left to the
    // caller.
    EXPECT_TRUE(RowsOfRelay(check.inventory, "r3").devices.empty());
    // The flag tells a list without the column from one whose relay cells are merely empty.
    EXPECT_FALSE(ReadInventory("name;channel\na;COM1\n", "f.csv").inventory.hasRelay);
}

// Outgoing network links occupy nothing local, ports give "serial:" and servers "listen:". The
// port is compared as a number, so "+4001" and "4001" give the same text. A modem without an
// address and a server without a port still give a resource, with nothing after the colon.
TEST(FleetInventory, ResourcesOfEachLinkKind) {
    struct Case {
        const char* row;
        std::vector<std::string> resources;
    } const cases[] = {
        {"a;HTTP;10.0.0.1;", {}},
        {"a;RawTCP Client;10.0.0.1;", {}},
        {"a;/dev/ttyS0;;", {"serial:/dev/ttyS0"}},
        {"a;Модем;/dev/ttyS0;", {"serial:/dev/ttyS0"}},
        {"a;Модем;;", {"modem:"}},
        // A port known by two names is one resource.
        {"a;/dev/./null;;", {"serial:/dev/null"}},
        {"a;Модем;/dev/../dev/null;", {"serial:/dev/null"}},
        {"a;RawTCP Server;;+4001", {"listen:4001"}},
        {"a;PGC Server;;4001", {"listen:4001"}},
        {"a;PGC Server;;", {"listen:"}},
    };
    for (const Case& c : cases) {
        const InventoryCheck check =
            ReadInventory(std::string("name;channel;address;port\n") + c.row + "\n", "f.csv");
        // The index below needs a device, and a refused row might leave none.
        ASSERT_TRUE(check.faults.empty()) << c.row;
        EXPECT_EQ(ResourcesOf(check.inventory.devices.at(0)), c.resources) << c.row;
    }
}

TEST(FleetInventory, CsvFieldsReadBackAsWritten) {
    // Both separators are tried with values that contain each of them, so in either pass one is
    // plain data and the other has to be quoted.
    for (const char separator : {';', ','}) {
        // These values need quoting for different reasons: " pad " would lose its blanks, as
        // unquoted values are trimmed, and "two\nlines" would split the row.
        const std::vector<std::string> values = {"plain", "a;b",        "a,b", "say \"hi\"",
                                                 " pad ", "two\nlines", ""};
        std::string text = std::string("name") + separator + "channel" + separator + "group\n";
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Names are numbered because a repeated name is a fault; the ports run from COM1 to
            // COM7.
            text += "n" + std::to_string(i) + separator + "COM" + std::to_string(i + 1) +
                    separator + CsvField(values[i], separator) + "\n";
        }
        const InventoryCheck check = ReadInventory(text, "f.csv");
        ASSERT_TRUE(check.faults.empty()) << ::testing::PrintToString(check.faults);
        ASSERT_EQ(check.inventory.devices.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(check.inventory.devices[i].group, values[i]);
        }
    }
}

}  // namespace
}  // namespace kviron::fleet

/*
 * Reads a device list in CSV form into an Inventory and collects what is wrong with it as messages
 * carrying file name and line. ReadInventory drives CsvReader: the separator is found from the
 * header, the header maps known columns to positions, and then each readable row is checked and
 * stored as a Device. A row with bad values is stored as well, so the devices may be relied on
 * only when the fault list is empty. The remaining functions work on the result: they pick one
 * relay's rows, name the local resources a device occupies, and quote fields for writing CSV.
 */
#include "fleet/Inventory.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "package/strfunc.h"
#include "platform/SerialPorts.h"
#include "session/CommandLine.h"

namespace kviron::fleet {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The columns the inventory knows, in the order results and help list them.
enum Column {
    cName,
    cChannel,
    cAddress,
    cPort,
    cModbus,
    cPhone,
    cBaud,
    cProxy,
    cGroup,
    cDeadline,
    cRelay
};
// Must keep the order of Column: the position of a name found here is used as a Column index, and
// a Column value is used to look up its name here.
constexpr std::array<std::string_view, 11> kColumnNames = {"name",   "channel",  "address", "port",
                                                           "modbus", "phone",    "baud",    "proxy",
                                                           "group",  "deadline", "relay"};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view WithoutBlanks(std::string_view text) {
    while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// One record of the file: its first line and its fields, or what keeps it from being read.
struct Record {
    int line = 0;
    std::vector<std::string> fields;
    // When set, fields may be incomplete and must not be used.
    std::optional<std::string> fault;
};

// Reads the text record by record, skipping empty and comment lines, keeping line numbers.
class CsvReader {
  public:
    // Keeps a view and no copy, so the text has to outlive the reader.
    explicit CsvReader(std::string_view text) : text_(text) {}

    // The separator the next record (the header) uses: ";" when it holds one outside quotes.
    char HeaderSeparator() {
        // Moves past ignored lines but not into the header, so Next still reads it from its start.
        // "name;channel" gives ";", while "name,channel" and a header with a single column give
        // ",". A ";" inside quotes does not count.
        SkipIgnoredLines();
        bool quoted = false;
        for (std::size_t i = pos_; i < text_.size(); ++i) {
            const char c = text_[i];
            if (c == '"') quoted = !quoted;
            if (!quoted && c == '\n') break;
            if (!quoted && c == ';') return ';';
        }
        return ',';
    }

    std::optional<Record> Next(char separator) {
        SkipIgnoredLines();
        if (pos_ >= text_.size()) return std::nullopt;
        Record record;
        record.line = line_;
        // Each turn reads one field, and the character after it decides what follows: a separator
        // starts another turn, a newline or the end of the text closes the record. A separator
        // right at the end of the text therefore yields one more, empty field: "a;" has two.
        for (;;) {
            std::string field;
            while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
            if (pos_ < text_.size() && text_[pos_] == '"') {
                // An unclosed quote has swallowed the rest of the text, so the next call finds
                // nothing more. The fault carries the line where the record began, not the last
                // line of the file.
                if (!ReadQuoted(field)) {
                    record.fault = "кавычка не закрыта до конца файла";
                    return record;
                }
                // The carriage return of a CRLF line end may stand after the closing quote and
                // must not be taken for stray text.
                while (pos_ < text_.size() && (IsBlank(text_[pos_]) || text_[pos_] == '\r')) {
                    ++pos_;
                }
                if (pos_ < text_.size() && text_[pos_] != separator && text_[pos_] != '\n') {
                    record.fault = "после закрывающей кавычки нужен разделитель";
                    // Goes on to the next line, so one bad record does not hide faults in the rows
                    // after it.
                    SkipRestOfLine();
                    return record;
                }
            } else {
                const std::size_t start = pos_;
                while (pos_ < text_.size() && text_[pos_] != separator && text_[pos_] != '\n') {
                    ++pos_;
                }
                // Blanks around an unquoted field are dropped; those inside quotes stay.
                field = WithoutBlanks(text_.substr(start, pos_ - start));
            }
            record.fields.push_back(std::move(field));
            if (pos_ >= text_.size()) return record;
            if (text_[pos_++] == '\n') {
                ++line_;
                return record;
            }
        }
    }

  private:
    // A quoted field from its opening quote; false when the file ends inside it.
    bool ReadQuoted(std::string& field) {
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                // Two quotes in a row stand for one: "a""b" in the file is read as a"b.
                if (pos_ < text_.size() && text_[pos_] == '"') {
                    field += '"';
                    ++pos_;
                    continue;
                }
                return true;
            }
            // A quoted field may span several lines. Counting them here keeps the line numbers of
            // later records right.
            if (c == '\n') ++line_;
            field += c;
        }
        return false;
    }

    void SkipRestOfLine() {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        if (pos_ < text_.size()) {
            ++pos_;
            ++line_;
        }
    }

    // Empty lines (blanks only) and lines whose first non-blank character is "#".
    void SkipIgnoredLines() {
        while (pos_ < text_.size()) {
            std::size_t end = text_.find('\n', pos_);
            if (end == std::string_view::npos) end = text_.size();
            const std::string_view line = WithoutBlanks(text_.substr(pos_, end - pos_));
            // Looks at the raw line before any quotes are read, so a first field that begins with
            // "#" has to be quoted to be taken as data. A line of separators alone is not empty
            // and is read as a record.
            if (!line.empty() && line.front() != '#') return;
            pos_ = end;
            // Steps over the newline and counts the line.
            SkipRestOfLine();
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Why `name` cannot be a folder name in DIR, or empty when it can.
std::optional<std::string> FolderNameProblem(std::string_view name) {
    // An empty name is not caught here; ReadInventory tests for it first.
    if (name == "." || name == "..") return "это не имя папки";
    if (name.find('/') != std::string_view::npos) return "содержит \"/\"";
    for (const char c : name) {
        // Where char is signed, the bytes of Cyrillic letters are negative and would pass for
        // control characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return "содержит управляющий символ";
    }
    for (const std::string_view file : kRunnerFiles) {
        if (name == file) return "совпадает с именем файла прогона";
    }
    return std::nullopt;
}

// A whole number of seconds from 1, as --deadline takes it.
std::optional<long> WholeSeconds(std::string_view text) {
    const std::optional<std::int32_t> value = WholeNumber(text);
    // "0" and "+5" are refused, "5" is taken.
    if (!value || *value < 1 || text.starts_with('+')) return std::nullopt;
    return *value;
}

}  // namespace

bool NeedsAddress(std::string_view channel) {
    // Compares exact spellings, so it expects the text that ChannelTextOf returned. An empty
    // channel needs no address.
    return channel == "HTTP" || channel == "HTTPS" || channel == "RawTCP Client" ||
           channel == "PGC Client";
}

InventoryCheck ReadInventory(std::string_view text, std::string_view fileName) {
    InventoryCheck check;
    Inventory& inventory = check.inventory;
    const auto fault = [&](int line, const std::string& what) {
        check.faults.push_back(std::string(fileName) + ":" + std::to_string(line) + ": " + what);
    };
    // Left in place, the mark would become part of the first title, and that column would count as
    // unknown.
    if (text.starts_with(kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
        inventory.byteOrderMark = true;
    }
    CsvReader reader(text);
    inventory.separator = reader.HeaderSeparator();
    const std::optional<Record> header = reader.Next(inventory.separator);
    if (!header) {
        fault(1, "нет строки заголовка (name;channel;…)");
        return check;
    }
    if (header->fault) {
        fault(header->line, *header->fault);
        return check;
    }
    // Holds the titles as written, while keys gets the known spelling, or the title itself if
    // unknown. Each title adds one key, so both lists share their indexes.
    inventory.columns = header->fields;
    // Where each known column stands in a row; -1 when the header has none.
    std::array<int, kColumnNames.size()> at{};
    at.fill(-1);
    for (std::size_t i = 0; i < header->fields.size(); ++i) {
        const std::string& title = header->fields[i];
        const auto known =
            std::find_if(kColumnNames.begin(), kColumnNames.end(),
                         [&](std::string_view c) { return EqualsIgnoringCase(c, title); });
        if (known == kColumnNames.end()) {
            fault(header->line, "неизвестный столбец " + Quoted(title) +
                                    "; допустимы name, channel, address, port, modbus, phone, "
                                    "baud, proxy, group, deadline, relay");
            inventory.keys.push_back(title);
            continue;
        }
        inventory.keys.emplace_back(*known);
        // For the header "channel;name", at[cChannel] becomes 0 and at[cName] becomes 1. A
        // repeated column keeps its first position.
        int& column = at[static_cast<std::size_t>(known - kColumnNames.begin())];
        if (column >= 0) {
            fault(header->line, "столбец " + Quoted(title) + " повторяется");
            continue;
        }
        column = static_cast<int>(i);
    }
    // An unknown or repeated column is a fault, but the rows are still checked (its fields are
    // not read), so one pass shows every fault; without a name or a channel they cannot be.
    inventory.hasRelay = at[cRelay] >= 0;
    bool rowsReadable = true;
    // Both columns are tested before returning, so a header lacking both gets two faults.
    for (const Column required : {cName, cChannel}) {
        if (at[required] < 0) {
            fault(header->line, "нет столбца " + std::string(kColumnNames[required]));
            rowsReadable = false;
        }
    }
    if (!rowsReadable) return check;

    std::map<std::string, int, std::less<>> firstLineOf;
    while (const std::optional<Record> record = reader.Next(inventory.separator)) {
        const int line = record->line;
        if (record->fault) {
            fault(line, *record->fault);
            continue;
        }
        if (record->fields.size() > inventory.columns.size()) {
            fault(line, "полей " + std::to_string(record->fields.size()) + ", а столбцов " +
                            std::to_string(inventory.columns.size()));
            continue;
        }
        Device device;
        device.line = line;
        device.fields = record->fields;
        // A short row is filled up with empty fields, so value() can index by any header position.
        // With three columns "a;HTTP" gains an empty third field, whereas "a;HTTP;;" has four and
        // was refused above.
        device.fields.resize(inventory.columns.size());
        // A column missing from the header reads the same as an empty field.
        const auto value = [&](Column column) -> std::string {
            return at[column] < 0 ? std::string()
                                  : device.fields[static_cast<std::size_t>(at[column])];
        };
        device.name = value(cName);
        device.address = value(cAddress);
        device.port = value(cPort);
        device.modbus = value(cModbus);
        device.phone = value(cPhone);
        device.baud = value(cBaud);
        device.proxy = value(cProxy);
        device.group = value(cGroup);
        device.relay = value(cRelay);

        if (device.name.empty()) {
            fault(line, "не указано имя (столбец name)");
        } else if (const auto first = firstLineOf.find(device.name); first != firstLineOf.end()) {
            fault(line, "имя " + Quoted(device.name) + " уже есть в строке " +
                            std::to_string(first->second));
        } else if (const std::optional<std::string> problem = FolderNameProblem(device.name)) {
            fault(line, "имя " + Quoted(device.name) + " не годится для имени папки: " + *problem);
        } else {
            firstLineOf.emplace(device.name, line);
        }

        const std::string channelText = value(cChannel);
        if (channelText.empty()) {
            fault(line, "не указан канал (столбец channel)");
        } else if (const std::optional<std::string> channel = ChannelTextOf(channelText)) {
            // For an unknown or missing channel device.channel stays empty, and the address checks
            // below then add no further faults to the row.
            device.channel = *channel;
        } else {
            fault(line, "столбец channel: " + ChannelProblem(channelText));
        }
        if (NeedsAddress(device.channel) && device.address.empty()) {
            fault(line, "для канала " + device.channel + " нужен адрес (столбец address)");
        }
        // An empty address is allowed for a modem; ResourcesOf has a case for it.
        if (device.channel == "Модем" && !device.address.empty() &&
            SerialPortTextKind(device.address) != PortText::Port) {
            fault(line,
                  "столбец address: для канала Модем нужен порт модема (например, "
                  "/dev/ttyUSB0), не " +
                      Quoted(device.address));
        }
        // Checks the form only, not the range, and the device keeps the text as written.
        for (const Column column : {cPort, cModbus, cBaud}) {
            const std::string number = value(column);
            if (!number.empty() && !WholeNumber(number)) {
                fault(line, "столбец " + std::string(kColumnNames[column]) + ": '" + number +
                                "' не является целым числом");
            }
        }
        // An empty field leaves deadlineSeconds unset, which is not a fault.
        if (const std::string deadline = value(cDeadline); !deadline.empty()) {
            device.deadlineSeconds = WholeSeconds(deadline);
            if (!device.deadlineSeconds) {
                fault(line, "столбец deadline: нужно целое число секунд, не меньше 1");
            }
        }
        // If masking changes the text, it held a password. The message does not quote the value,
        // unlike other faults, so the password is not repeated in it.
        if (MaskedProxy(device.proxy) != device.proxy) {
            fault(line,
                  "столбец proxy: пароль в списке не допускается; пароль прокси берётся из "
                  "KVIRON_PROXY_PASSWORD или KVIRON_PROXY_PASSWORD_FILE");
        }
        // RelayNameProblem refuses an empty name, but a row without a relay is valid, hence the
        // test first.
        if (!device.relay.empty()) {
            if (const std::optional<std::string> problem = RelayNameProblem(device.relay)) {
                fault(line, "столбец relay: " + *problem);
            }
        }
        // Has to stay last in the loop: value() reads from device, which is moved away here.
        inventory.devices.push_back(std::move(device));
    }
    return check;
}

Inventory RowsOfRelay(const Inventory& inventory, std::string_view relay) {
    // Copies the whole inventory, so the columns, separator and byte order mark setting stay as in
    // the source, as do the rows' line numbers. An empty relay selects the rows that name none.
    Inventory rows = inventory;
    std::erase_if(rows.devices, [&](const Device& device) { return device.relay != relay; });
    return rows;
}

std::optional<std::string> RelayNameProblem(std::string_view name) {
    if (name.empty()) return "имя узла пусто";
    // Counts bytes: a name in Cyrillic letters, two bytes each, passes with 127 of them and fails
    // with 128.
    if (name.size() > 255) return "имя узла длиннее 255 байт";
    if (name == "." || name == "..") return "\"" + std::string(name) + "\" не годится в имя узла";
    if (name.front() == '-') return "имя узла не может начинаться с \"-\"";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Unlike in device names, a space is refused too. Bytes from 0x80 up pass, so names need
        // not be ASCII.
        if (byte <= 0x20 || byte == 0x7F) {
            return "в имени узла пробел или управляющий символ";
        }
        if (std::string_view("/,;\"'\\`").find(c) != std::string_view::npos) {
            return "в имени узла " + Quoted(name) + " недопустимый символ '" + std::string(1, c) +
                   "'";
        }
    }
    return std::nullopt;
}

// Names what the device occupies on this machine; two devices that share a string use the same
// thing. The strings are compared as text, so each helper first brings different spellings to one
// form.
std::vector<std::string> ResourcesOf(const Device& device) {
    const auto number = [](const std::string& text) {
        const std::optional<std::int32_t> value = WholeNumber(text);
        // Text that is no number is kept as it is, since there is no value to normalise.
        return value ? std::to_string(*value) : text;
    };
    // Two names of one port (/dev/serial/by-id/… and the device it links to) are one resource.
    const auto port = [](const std::string& path) {
        std::error_code error;
        const std::filesystem::path real = std::filesystem::canonical(path, error);
        // If the path cannot be resolved, for instance because the port is not plugged in, the
        // text as written serves as the name.
        return "serial:" + (error ? path : real.string());
    };
    if (device.channel == "Модем") {
        // Modem devices without an address all get the same string and so count as sharing one
        // modem.
        return {device.address.empty() ? std::string("modem:") : port(device.address)};
    }
    if (device.channel == "RawTCP Server" || device.channel == "PGC Server") {
        return {"listen:" + number(device.port)};
    }
    // Here the channel text is itself the path of the port. The channels left after this line
    // occupy nothing local.
    if (LooksLikeSerialPort(device.channel)) return {port(device.channel)};
    return {};
}

std::string CsvField(std::string_view value, char separator) {
    // Quotes what CsvReader would otherwise split or trim: the separator in use, quotes, line
    // ends, and blanks at either end. With ";" the value a;b becomes "a;b", but with "," it stays
    // bare.
    const bool plain =
        value.find_first_of(std::string{separator, '"', '\r', '\n'}) == std::string_view::npos &&
        (value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
    if (plain) return std::string(value);
    std::string quoted = "\"";
    for (const char c : value) {
        // Doubles an inner quote, which ReadQuoted turns back into one: 5" is written as "5""".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace kviron::fleet

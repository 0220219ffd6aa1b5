// The reading of the provisioning file of kviron-credentials: what it asks for, and every refusal
// as Error(InvalidArgument) naming the file, never quoting a password.
#include "http/CredentialProvisioning.h"

#include <gtest/gtest.h>

#include "platform/Error.h"

namespace kviron {
namespace {

// The first table entry gives its own range. The second leaves out "min" and "max", which makes
// the fallback by position visible.
TEST(CredentialProvisioning, ReadsThePairTheTableAndTheCaFile) {
    const CredentialProvisioning p = ParseCredentialProvisioning(
        R"({"auto": {"login": "admin", "password": "pw"},
            "table": [{"min": "4.106", "max": "4.255", "login": "a", "password": "b"},
                      {"login": "c", "password": "d"}],
            "ca_file": "/etc/kviron/ca.pem"})",
        "Файл p.json");
    ASSERT_TRUE(p.autoPair);
    EXPECT_EQ(p.autoPair->first, "admin");
    EXPECT_EQ(p.autoPair->second, "pw");
    ASSERT_TRUE(p.table);
    ASSERT_EQ(p.table->size(), 2u);
    // Major version in the high half, minor in the low 16 bits: 4.106 is 4 * 0x10000 + 0x6A, so
    // 0x4006A.
    EXPECT_EQ((*p.table)[0].MinVersion, 0x4006A);
    // An entry without a range takes the delivered range at its own position, here index 1, not
    // the first one.
    EXPECT_EQ((*p.table)[1].MinVersion, kDeliveredCredentialRanges[1].MinVersion);
    EXPECT_EQ((*p.table)[1].MaxVersion, kDeliveredCredentialRanges[1].MaxVersion);
    EXPECT_EQ(p.caFile, "/etc/kviron/ca.pem");
}

TEST(CredentialProvisioning, RefusalsNameTheFileAndNeverThePassword) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Messages are compared whole. "[1," is three bytes long, so the error at byte 4 lies just
    // past the end of the text. Entries are numbered from one: the bad version stands in entry 0
    // and is reported as set 1.
    const Case cases[] = {
        {"[1,", "Файл p.json: не JSON (ошибка около байта 4)"},
        // A number the JSON reader cannot hold was an exception of the JSON library.
        {R"({"auto": {"password": "secret"}, "x": 1E999999})",
         "Файл p.json: не JSON (число вне допустимого диапазона)"},
        {R"({"auto": {"password": " "}})",
         "Файл p.json, \"auto\": пустой пароль администратора не допускается"},
        {R"({"table": [{"min": "4", "login": "a", "password": "secret"}]})",
         "Файл p.json, набор 1: неверная версия \"4\" в поле \"min\" (нужно \"старшая.младшая\", "
         "например \"4.106\")"},
        {"{}", "Файл p.json: нечего записывать (нет ни \"auto\", ни \"table\", ни \"ca_file\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseCredentialProvisioning(c.text, "Файл p.json");
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
            EXPECT_STREQ(e.what(), c.message);
            // Two of the texts hold "secret", one refused for its number and one for its version,
            // so a message quoting the input would be caught here.
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
        } catch (const std::exception& e) {
            // An exception of another type fails its own case and the loop goes on to the next
            // text.
            ADD_FAILURE() << "not an Error: " << e.what();
        }
    }
}

}  // namespace
}  // namespace kviron

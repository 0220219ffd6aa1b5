// Modem options record (placeholder until the modem options module lands).
#pragma once

#include <cstdint>
#include <string>

namespace kviron {

struct TModemOptions {
    std::string Prefix = "ATD";
    std::string Connect = "CONNECT";
    std::string Errors = "BUSY\r\nNO ANSWER\r\nNO CARRIER\r\nNO DIALTONE";
    std::string After = "^W+++^W\r\nATH0";
    std::string Phone;
    std::string Port;
    std::int32_t Baud = 115200;
    std::int32_t MbNum = 1;
    long double TO_Con = 100;
    long double TO_First = 1000;
};

}  // namespace kviron

// Test support: the web requests a kviron-sim transcript recorded, in the order the simulated
// device received them.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kviron::testing {

struct WebRequest {
    std::string method, query, user, bodyMd5;
    int status = 0;

    // The "req=" value of the query ("putfile" for "req=putfile&name=…"), or the whole query.
    std::string Name() const {
        std::string name = query.substr(0, query.find('&'));
        if (name.starts_with("req=")) name.erase(0, 4);
        return name;
    }
};

// The lines of `transcript` (one JSON object a line) that record a web request.
inline std::vector<WebRequest> WebRequests(const std::string& transcript) {
    std::vector<WebRequest> requests;
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.contains("method")) continue;
        requests.push_back({entry.value("method", ""), entry.value("query", ""),
                            entry.value("user", ""), entry.value("body_md5", ""),
                            entry.value("status", 0)});
    }
    return requests;
}

}  // namespace kviron::testing

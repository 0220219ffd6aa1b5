// The provisioning file of kviron-credentials (UTF-8 JSON): the automatic mode's login and
// password, the device credential table and the trusted CA file. Only the reading of the file's
// text lives here; kviron-credentials writes what it asks for into the settings store.
//
// Layout: an object with the optional members "auto" ({"login", "password"}), "table" (up to
// three objects {"min", "max", "login", "password"}, versions "major.minor") and "ca_file" (a
// path; "" removes the setting). Other members are refused. Pure apart from fs::absolute for a
// relative "ca_file"; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/Credentials.h"

namespace kviron {

struct CredentialProvisioning {
    std::optional<std::pair<std::string, std::string>> autoPair;  // login, password (not blank)
    // Up to kCredentialSetCount sets, each Provisioned, MinVersion <= MaxVersion, a missing
    // "min" or "max" taking the delivered range of its number; versions within 32767.65535.
    std::optional<std::vector<CredentialSet>> table;
    std::optional<std::string> caFile;  // absolute path, or empty text to remove the setting
};

// Reads the provisioning text `json`; `where` names its source in messages ("Файл x.json").
// Throws Error(InvalidArgument) with a message naming the source and the member at fault for text
// that is not JSON, not the layout above, or asks for nothing. Messages never quote a login or a
// password.
CredentialProvisioning ParseCredentialProvisioning(std::string_view json, const std::string& where);

}  // namespace kviron

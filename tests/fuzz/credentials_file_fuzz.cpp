// The provisioning file of kviron-credentials (--import, --verify): JSON with the automatic
// mode's pair, the credential table and the trusted CA file.
#include "http/CredentialProvisioning.h"
#include "platform/Error.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace kviron;

// An input ends in one of two ways: an Error of kind InvalidArgument whose text begins with the
// label passed to the parser, or a result that keeps the rules checked below.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    CredentialProvisioning provisioning;
    try {
        provisioning = ParseCredentialProvisioning(text, "Файл fuzz.json");
    } catch (const Error& e) {
        FUZZ_CHECK(e.kind() == ErrorKind::InvalidArgument);
        FUZZ_CHECK(std::string_view(e.what()).starts_with("Файл fuzz.json"));
        return 0;
    }
    // A file that sets none of the three parts must have been rejected by the parser.
    FUZZ_CHECK(provisioning.autoPair || provisioning.table || provisioning.caFile);
    if (provisioning.autoPair) {
        const std::string& password = provisioning.autoPair->second;
        // The cast matters where char is signed: the UTF-8 byte 0xD0 would be -48 there and count
        // as blank.
        FUZZ_CHECK(std::any_of(password.begin(), password.end(),
                               [](char c) { return static_cast<unsigned char>(c) > ' '; }));
    }
    if (provisioning.table) {
        FUZZ_CHECK(provisioning.table->size() <= static_cast<std::size_t>(kCredentialSetCount));
        for (const CredentialSet& set : *provisioning.table) {
            FUZZ_CHECK(set.Provisioned);
            // With the minimum not negative and not above the maximum, the maximum cannot be
            // negative either.
            FUZZ_CHECK(set.MinVersion >= 0 && set.MinVersion <= set.MaxVersion);
            FUZZ_CHECK(set.MaxVersion <= 0x7FFFFFFF);
            FUZZ_CHECK((set.MaxVersion >> 16) <= 32767 && (set.MinVersion & 0xFFFF) <= 65535);
        }
    }
    // An empty path is accepted, and front() may not be called on it; any other must be absolute.
    if (provisioning.caFile && !provisioning.caFile->empty()) {
        FUZZ_CHECK(provisioning.caFile->front() == '/');
    }
    return 0;
}

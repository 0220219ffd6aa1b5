// The settings file as it is loaded at program start (and by kviron-credentials): a damaged file
// is put aside and reads as empty; every value reads as its type; an input that loads well is
// saved with one more value and read back. The file lives in the private folder, emptied after
// every input.
#include <nlohmann/json.hpp>

#include "platform/Error.h"
#include "platform/SettingsStore.h"
#include "platform/Stream.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace kviron;

namespace {

// The value's type and content as the store tells them, checked against each other.
void CheckValue(const SettingsStore& store, const std::string& key, const std::string& name) {
    const std::optional<SettingsValueType> type = store.ValueType(key, name);
    FUZZ_CHECK(type.has_value());
    FUZZ_CHECK(store.KeyExists(key));
    const auto readsAs = [&](auto read) {
        try {
            return read().has_value();
        } catch (const Error& e) {
            FUZZ_CHECK(e.kind() == ErrorKind::Format);
            return false;
        }
    };
    const bool asString = readsAs([&] { return store.ReadString(key, name); });
    const bool asInteger = readsAs([&] { return store.ReadInteger(key, name); });
    FUZZ_CHECK(asString == (*type == SettingsValueType::String));
    FUZZ_CHECK(asInteger == (*type == SettingsValueType::Integer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const fs::path path = fuzz::PrivateFolder() / "settings.json";
    WriteWholeFile(path, {data, size});
    bool loaded = false;
    {
        SettingsStore store(path);
        const std::optional<std::string> problem = store.TakeLoadProblem();
        if (problem) {
            // Put aside and empty.
            FUZZ_CHECK(!fs::exists(path));
            FUZZ_CHECK(!store.KeyExists(kProgramSettingsKey));
        } else {
            loaded = true;
            const auto document = nlohmann::json::parse(fuzz::AsText(data, size), nullptr, false);
            FUZZ_CHECK(size == 0 || document.is_object());
            if (document.is_object()) {
                for (const auto& [key, values] : document.items()) {
                    FUZZ_CHECK(values.is_object());
                    for (const auto& [name, value] : values.items()) CheckValue(store, key, name);
                }
            }
        }
    }
    // A file that loaded well takes a new value and keeps the others (on every 8th such input:
    // a save flushes to disk).
    if (loaded && size % 8 == 0) {
        {
            SettingsStore store(path);
            store.WriteInteger("Software\\Fuzz", "Count", static_cast<std::int32_t>(size));
            store.Save();
        }
        SettingsStore again(path);
        FUZZ_CHECK(!again.TakeLoadProblem());
        FUZZ_CHECK(again.ReadInteger("Software\\Fuzz", "Count") == static_cast<std::int32_t>(size));
    }
    fuzz::CleanPrivateFolder();
    return 0;
}

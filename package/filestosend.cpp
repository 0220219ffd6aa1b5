/*
 * Turns numbered stored resources into the entries to send, in sending order. The constructor runs
 * Collect, which keeps entries or hands a package to UnpackForOlderDevice, then refuses an empty
 * list, then runs Order. Order and SetTestPacked share two facts: the test entry stands at index
 * 0, and FTestPacked tells which form its stream holds now. Collect reports standard exceptions
 * instead of passing them on, so its caller sees a failure only as a shorter or empty list.
 */
#include "package/filestosend.h"

#include <algorithm>
#include <filesystem>

#include "package/UnpackPackage.h"
#include "package/gzipfile.h"
#include "platform/Error.h"
#include "platform/TempFolder.h"

namespace kviron {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSignedPackageMissingLog =
    "КВИРОН ожидает пакет обновления с цифровой подписью, которого данная утилита не содержит.";

// Orders names as a listing that ignores letter case would, byte order breaking ties.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
    const auto upper = [](const std::string& s) {
        std::string u = s;
        for (char& c : u) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return u;
    };
    const std::string ua = upper(a), ub = upper(b);
    // The tie-break keeps the order repeatable: "A.gz" comes before "a.gz". Folding to upper case
    // also places "_" after the letters, so "ab" comes before "a_".
    return ua != ub ? ua < ub : a < b;
}

// The ordinary files of a folder (no folders, links, or hidden files), by name without regard
// to letter case.
std::vector<fs::path> OrdinaryFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // symlink_status looks at the entry itself; status would follow a link and let a link to a
        // regular file through.
        if (name.starts_with('.') || entry.symlink_status().type() != fs::file_type::regular) {
            continue;
        }
        names.push_back(name);
    }
    // directory_iterator promises no order, so without the sort the sending order could differ
    // between runs.
    std::sort(names.begin(), names.end(), LessIgnoringCase);
    std::vector<fs::path> files;
    for (const std::string& name : names) files.push_back(folder / name);
    return files;
}

}  // namespace

TFilesToSendList::TFilesToSendList(UpdateKind kind, std::int32_t deviceVersion, PackageHost& host) {
    Collect(kind, deviceVersion, host);
    if (items_.empty()) {
        host.EndProgram();
        // Leaves the constructor even if EndProgram returns, so no caller gets an empty list and
        // Order never sees one.
        throw Error(ErrorKind::ProgramEnding, "Нет файлов для передачи");
    }
    Order();
}

void TFilesToSendList::Collect(UpdateKind kind, std::int32_t deviceVersion, PackageHost& host) {
    try {
        // Resources are numbered from 1 without gaps. Each pass that loops again has added one
        // entry, so Count() + 1 is the next number: with two entries kept, resource 3 is asked
        // for. A pass that keeps nothing must return, or the same resource would be loaded again.
        while (TResFileItem::ResourceExists(Count() + 1)) {
            std::unique_ptr<TResFileItem> item =
                TResFileItem::CreateFromResource(Count() + 1, host);
            const bool isPackage = NameEndsWith(item->FVer.Name, "package.tar");
            // Kinds other than firmware keep every entry. For firmware, a device above the limit
            // keeps only the package and a device at or below it keeps only loose files; a
            // mismatch goes on to the two cases below.
            if (kind != ukFirmware || (deviceVersion > kLastUnpackedFirmwareVersion) == isPackage) {
                items_.push_back(std::move(item));
                continue;
            }
            if (deviceVersion > kLastUnpackedFirmwareVersion) {
                host.LogError(kSignedPackageMissingLog);
                // Drops the closing full stop for the dialog. It is a single byte, so the cut
                // cannot split a Cyrillic letter.
                host.ShowError("Error", kSignedPackageMissingLog.substr(
                                            0, kSignedPackageMissingLog.size() - 1));
                return;
            }
            UnpackForOlderDevice(std::move(item));
            return;
        }
    } catch (const std::exception& error) {
        // Shown, not only logged: the run ends with nothing sent, and the operator (or the
        // report of an unattended run) must learn why.
        const std::string text =
            std::string("Подготовка файлов обновления прервана: ") + error.what();
        host.LogError(text);
        host.ShowError("Error", text);
    }
}

void TFilesToSendList::UnpackForOlderDevice(std::unique_ptr<TResFileItem> package) {
    // Entries collected before the package are dropped: the list then holds only what comes out of
    // the package.
    items_.clear();
    const WorkFolder work;
    const fs::path tarFile = work.Path() / "package.tar";
    const fs::path packFolder = work.Path() / "pack";
    {
        // The inner scope closes the file, and so flushes it, before UnpackPackage opens it by
        // path.
        FileStream out(tarFile, FileStream::Mode::Create);
        package->FStream->SetPosition(0);
        out.CopyFrom(*package->FStream);
    }
    const bool unpacked = UnpackPackage(tarFile, packFolder);
    package.reset();
    if (!unpacked) return;
    for (const fs::path& file : OrdinaryFiles(packFolder)) {
        items_.push_back(TResFileItem::CreateFromFile(file));
        fs::remove(file);
    }
}

void TFilesToSendList::Order() {
    const auto moveToEnd = [this](std::size_t i) {
        // Rotating by one keeps the relative order of the other entries; those after `i` move down
        // one place.
        std::rotate(items_.begin() + static_cast<std::ptrdiff_t>(i),
                    items_.begin() + static_cast<std::ptrdiff_t>(i) + 1, items_.end());
    };
    const auto isTest = [](const auto& item) { return NameEndsWith(item->FVer.Name, "test.gz"); };
    // The test file goes first and is held plain.
    const auto moveToFront = [this](std::size_t i) {
        std::rotate(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(i),
                    items_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        // The form is taken from the data, not the name, and must be known before SetTestPacked,
        // which does nothing when the two forms agree.
        FTestPacked = IsGzipData(*items_[0]->FStream);
        SetTestPacked(false);
    };
    bool testMoved = false;
    // For a, test.gz, b, channels.htm, commit_update the result is test.gz, a, b, commit_update,
    // channels.htm. The break after moving the last entry matters: going on would find
    // commit_update too and put it behind channels.htm.
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (NameEndsWith(items_[i]->FVer.Name, "channels.htm")) {
            moveToEnd(i);
            break;
        }
        if (isTest(items_[i])) {
            moveToFront(i);
            testMoved = true;
        }
        if (NameEndsWith(items_[i]->FVer.Name, "commit_update")) {
            moveToEnd(i);
            break;
        }
    }
    // A test file stored after the entry that goes last still goes first: the packed or plain
    // form is always changed on the first entry.
    if (!testMoved) {
        const auto test = std::find_if(items_.begin(), items_.end(), isTest);
        if (test != items_.end()) moveToFront(static_cast<std::size_t>(test - items_.begin()));
    }
}

TResFileItem& TFilesToSendList::Items(int index) const {
    if (index < 0 || index >= Count()) {
        throw Error(ErrorKind::OutOfRange,
                    "Индекс списка файлов вне допустимых пределов (" + std::to_string(index) + ")");
    }
    return *items_[static_cast<std::size_t>(index)];
}

void TFilesToSendList::ClearDone() {
    for (const auto& item : items_) item->FDone = false;
}

void TFilesToSendList::SetTestPacked(bool packed) {
    if (packed == FTestPacked) return;
    TResFileItem& first = Items(0);
    // The new form is built aside, so a failed conversion leaves the entry's data and FTestPacked
    // as they were.
    auto target = std::make_unique<MemoryStream>();
    first.FStream->SetPosition(0);
    if (packed) {
        GzipStream(*first.FStream, *target, "test.gz");
    } else {
        GunzipStream(*first.FStream, *target);
    }
    target->SetPosition(0);
    first.ReplaceStream(std::move(target), packed);
    FTestPacked = packed;
}

void TFilesToSendList::SetDeviceVersion(std::string_view nameEnd, std::int32_t major,
                                        std::int32_t minor) {
    for (const auto& item : items_) {
        if (NameEndsWith(item->FVer.Name, nameEnd)) {
            item->FDevMajor = major;
            item->FDevMinor = minor;
            return;
        }
    }
}

}  // namespace kviron

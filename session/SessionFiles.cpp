#include "session/SessionFiles.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "session/ExitCode.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

struct SharedList {
    std::mutex lock;
    std::unique_ptr<TFilesToSendList> list;
};

SharedList& Shared() {
    static SharedList shared;
    return shared;
}

}  // namespace

void SessionPackageHost::LogError(std::string_view text) {
    LogLine(text, llError);
}

void SessionPackageHost::ShowError(std::string_view caption, std::string_view text) {
    // Each such box ends the preparation of the files with a failure (a damaged stored file, a
    // package that cannot be unpacked): the run ends with exit code 1, not as one that did
    // nothing.
    ui_.RunOnMainThread([&] {
        ui_.ShowBox(BoxKind::Error, caption, text, true);
        SetExitCode(kExitFailed);
    });
}

void SessionPackageHost::TerminateProcess(int exitCode) {
    std::_Exit(exitCode);
}

void SessionPackageHost::EndProgram() {
    ui_.EndProgram();
}

TFilesToSendList& FilesToSend(UpdateKind kind, std::int32_t deviceVersion, PackageHost& host) {
    SharedList& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    if (!shared.list) shared.list = std::make_unique<TFilesToSendList>(kind, deviceVersion, host);
    return *shared.list;
}

bool FilesToSendBuilt() {
    SharedList& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    return shared.list != nullptr;
}

void ReleaseFilesToSend() {
    SharedList& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.list.reset();
}

}  // namespace kviron

#include "session/SessionFiles.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

struct HostHandlers {
    std::mutex lock;
    SessionPackageHost::Presenter presenter;
    SessionPackageHost::EndHandler endHandler;
};

HostHandlers& Handlers() {
    static HostHandlers handlers;
    return handlers;
}

struct SharedList {
    std::mutex lock;
    std::unique_ptr<TFilesToSendList> list;
};

SharedList& Shared() {
    static SharedList shared;
    return shared;
}

}  // namespace

void SessionPackageHost::SetPresenter(Presenter presenter) {
    std::lock_guard<std::mutex> guard(Handlers().lock);
    Handlers().presenter = std::move(presenter);
}

void SessionPackageHost::SetEndHandler(EndHandler handler) {
    std::lock_guard<std::mutex> guard(Handlers().lock);
    Handlers().endHandler = std::move(handler);
}

void SessionPackageHost::LogError(std::string_view text) {
    LogLine(text, llError);
}

void SessionPackageHost::ShowError(std::string_view caption, std::string_view text) {
    Presenter presenter;
    {
        std::lock_guard<std::mutex> guard(Handlers().lock);
        presenter = Handlers().presenter;
    }
    if (presenter) {
        presenter(caption, text);
        return;
    }
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
    if (AutoMode()) ReportLine(text);
}

void SessionPackageHost::TerminateProcess(int exitCode) {
    std::_Exit(exitCode);
}

void SessionPackageHost::EndProgram() {
    EndHandler handler;
    {
        std::lock_guard<std::mutex> guard(Handlers().lock);
        handler = Handlers().endHandler;
    }
    if (handler) {
        handler();
        return;
    }
    LogEnd();
    std::exit(ExitCode());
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

// The program run's one files-to-send list and the package host the session layer gives it.
// The first request builds the list with the calling session's update kind and device version;
// every later request, from any session, returns the same list in the state earlier sessions
// left it. It is released when the program ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "package/PackageHost.h"
#include "package/filestosend.h"

namespace kviron {

// The package host of a running program: errors go to the session log (mark "*"), boxes to the
// installed presenter, process termination is immediate, and the normal end goes to the installed
// end handler.
class SessionPackageHost : public PackageHost {
  public:
    using Presenter = std::function<void(std::string_view caption, std::string_view text)>;
    using EndHandler = std::function<void()>;

    // The presenter shows a modal error box; until the window installs one, boxes are written to
    // standard error (and, in automatic mode, to the report file).
    static void SetPresenter(Presenter presenter);
    // The end handler ends the program normally; until the window installs one, the log is closed
    // and the process exits with the current exit code.
    static void SetEndHandler(EndHandler handler);

    void LogError(std::string_view text) override;
    void ShowError(std::string_view caption, std::string_view text) override;
    [[noreturn]] void TerminateProcess(int exitCode) override;
    void EndProgram() override;
};

// The list of this program run; built at the first call (which may end the program, see
// TFilesToSendList). Serialised: one caller builds, the others wait.
TFilesToSendList& FilesToSend(UpdateKind kind, std::int32_t deviceVersion, PackageHost& host);
// True once the list of this run exists.
bool FilesToSendBuilt();
// Releases the list at program end (tests also use it to start over).
void ReleaseFilesToSend();

}  // namespace kviron

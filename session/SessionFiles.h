// The program run's one files-to-send list and the package host the session layer gives it.
// The first request builds the list with the calling session's update kind and device version;
// every later request, from any session, returns the same list in the state earlier sessions
// left it. It is released when the program ends.
#pragma once

#include <cstdint>
#include <string_view>

#include "package/PackageHost.h"
#include "package/filestosend.h"
#include "session/Operator.h"

namespace kviron {

// The package host of a session: errors go to the session log (mark "*"), boxes to the operator
// (shown with no owner window, on the main thread), the process ends at once on request, and the
// normal end goes through the operator.
class SessionPackageHost : public PackageHost {
  public:
    explicit SessionPackageHost(OperatorInterface& ui) : ui_(ui) {}

    void LogError(std::string_view text) override;
    void ShowError(std::string_view caption, std::string_view text) override;
    [[noreturn]] void TerminateProcess(int exitCode) override;
    void EndProgram() override;

  private:
    OperatorInterface& ui_;
};

// The list of this program run; built at the first call (which may end the program, see
// TFilesToSendList). Serialised: one caller builds, the others wait.
TFilesToSendList& FilesToSend(UpdateKind kind, std::int32_t deviceVersion, PackageHost& host);
// True once the list of this run exists.
bool FilesToSendBuilt();
// Releases the list at program end (tests also use it to start over).
void ReleaseFilesToSend();

}  // namespace kviron

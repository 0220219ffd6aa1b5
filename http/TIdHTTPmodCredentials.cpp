// The request layer's default credential source: the session's device credentials.
#include "http/Credentials.h"
#include "http/TIdHTTPmod.h"
#include "session/UpdateThread.h"

namespace kviron {

namespace {

class SessionCredentialSource final : public CredentialSource {
  public:
    explicit SessionCredentialSource(UpdateThread& thread) : thread_(thread) {}
    std::string CurrentLogin() override { return kviron::CurrentLogin(thread_); }
    std::string CurrentPassword() override { return kviron::CurrentPassword(thread_); }
    bool NextCredentialSet() override { return kviron::NextCredentialSet(thread_); }

  private:
    UpdateThread& thread_;
};

}  // namespace

std::unique_ptr<CredentialSource> SessionCredentials(UpdateThread& thread) {
    return std::make_unique<SessionCredentialSource>(thread);
}

}  // namespace kviron

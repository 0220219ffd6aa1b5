// The request layer's default credential source: the session's device credentials.
#include "http/Credentials.h"
#include "http/TIdHTTPmod.h"
#include "session/UpdateThread.h"

namespace kviron {

namespace {

// Forwards each credential request of the HTTP layer to the session's credential functions with
// one fixed thread and store; it caches no pair itself, so a login read after a move to the next
// set comes from a fresh call.
class SessionCredentialSource final : public CredentialSource {
  public:
    SessionCredentialSource(UpdateThread& thread, const SettingsStore& store)
        : thread_(thread), store_(store) {}
    // The kviron:: qualifier is required: inside the class the member's name hides the
    // two-argument function, so an unqualified call would not compile.
    std::string CurrentLogin() override { return kviron::CurrentLogin(thread_, store_); }
    std::string CurrentPassword() override { return kviron::CurrentPassword(thread_, store_); }
    bool NextCredentialSet() override { return kviron::NextCredentialSet(thread_, store_); }

  private:
    UpdateThread& thread_;
    const SettingsStore& store_;
};

}  // namespace

std::unique_ptr<CredentialSource> SessionCredentials(UpdateThread& thread) {
    return SessionCredentials(thread, UserSettings());
}

std::unique_ptr<CredentialSource> SessionCredentials(UpdateThread& thread,
                                                     const SettingsStore& store) {
    return std::make_unique<SessionCredentialSource>(thread, store);
}

}  // namespace kviron

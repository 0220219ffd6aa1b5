// The mail to the maker's support after a session: after a failure or a cancel a message with the
// zipped session log, after a successful update a short report ("акт о прошивке"), both built
// from SessionReport and handed to the operator's mail client, whose compose window the operator
// sends. When the mail client reports an error, the "mailto:" link is opened instead and the
// attachment's path put on the clipboard. Nothing is offered in automatic mode.
//
// Main thread only (the questions and boxes are the window's).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "session/Operator.h"

namespace kviron {

// The support address of this build (the setting KVIRON_SUPPORT_ADDRESS).
std::string SupportAddress();

// A message for the operator's mail client and what became of it. Send hands it to the mail
// client (its compose window is always shown) and calls one of the three handlers: OnSuccess (the
// client has it), OnUserAbort (the operator declined, or there is no mail tool: one log line says
// why), OnMapiError (the tool reported a failure; its code).
class TMapiControl {
  public:
    std::string Subject;
    std::string Body;
    std::string FromName;    // the client's own sender is used; kept for the message's form
    std::string FromAdress;  // likewise
    std::vector<std::string> Recipients;
    std::vector<std::string> CopyTo;
    std::vector<std::string> BlindCopyTo;
    std::vector<std::string> AttachedFiles;    // full paths
    std::vector<std::string> DisplayFileName;  // filled by Send: the name part of each attachment
    bool ShowDialog = true;
    bool UseAppHandle = false;

    std::function<void()> OnSuccess;
    std::function<void()> OnUserAbort;
    std::function<void(int code)> OnMapiError;

    void Send();
};

// The window's support mail: its mail component `mc` with the fallback of mcMapiError.
class SupportMail {
  public:
    explicit SupportMail(OperatorInterface& ui);

    // After the last failed restart and after Cancel: asks, zips the session log into the private
    // temporary folder and composes the error mail with it.
    void OfferErrorMail();
    // After a session that ended without an error and updated the device (exit code 0): asks and
    // composes the report of the update.
    void OfferSuccessMail();
    // The mail client reported an error: the information box (exit code 1 only), the attachments'
    // paths on the clipboard, and the "mailto:" link with the report as its body.
    void mcMapiError(int code);

    TMapiControl mc;

  private:
    OperatorInterface& ui_;
};

// The fallback link: "mailto:" + the support address + "?subject=" + the short subject + "&body="
// + `report`, subject and body percent-encoded.
std::string SupportMailLink(const std::string& report);

}  // namespace kviron

// The desktop's own mail and link tools: a message composed in the operator's mail client with
// xdg-email (the client's compose window, which the operator sends), and a link opened with the
// default handler (xdg-open). The tools are found on PATH. Callable from any thread; a tool that
// is still running after a short wait is left running (its end is collected in the background),
// so a mail client that stays open never holds the caller.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kviron {

struct MailDraft {
    std::string subject;
    std::string body;
    std::vector<std::string> to, cc, bcc;
    std::vector<std::filesystem::path> attachments;
};

enum class ComposeResult {
    Composed,      // the mail client has the message
    NotAvailable,  // xdg-email is missing or cannot be run
    Failed,        // it ran and reported a failure (exit code in `code`)
};

struct ComposeOutcome {
    ComposeResult result;
    int code = 0;        // xdg-email's exit code (Failed), or the system's error (NotAvailable)
    std::string detail;  // for the log
};

// xdg-email --subject S --body B [--cc A]... [--bcc A]... [--attach FILE]... TO...
ComposeOutcome ComposeMail(const MailDraft& draft);

// xdg-open URL; false when it cannot be run or reports a failure.
bool OpenUrl(const std::string& url);

// Every byte but the unreserved ones (letters, digits, "-._~") as "%XX" (upper-case hex), so the
// text survives in a link's query whatever it holds (CR LF, "&", "#", UTF-8).
std::string PercentEncode(std::string_view text);

}  // namespace kviron

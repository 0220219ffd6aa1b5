// The operator interface: everything a session and the package modules need from the window. The
// window implements it with Qt (app/); tests implement it with a recording fake.
//
// The session thread never touches the window directly: it hands short steps to RunOnMainThread,
// which runs them on the main thread and waits. The rule "automatic mode answers no dialogs"
// lives in the implementation of ShowBox: in automatic mode it writes the text to the report file
// instead of showing a box, so an unattended run never waits for a button nobody can press.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kviron {

enum class BoxKind { Information, Warning, Error };
enum class SoundKind { Default, Information };

class OperatorInterface {
  public:
    virtual ~OperatorInterface() = default;

    // Runs `step` on the main thread and returns when it has finished; an exception raised by the
    // step continues in the caller. Called on the main thread, it runs the step at once.
    virtual void RunOnMainThread(const std::function<void()>& step) = 0;
    // Queues `work` for the main thread and returns at once (the end handler of a session).
    virtual void PostToMainThread(std::function<void()> work) = 0;

    // A modal box with an OK button (main thread). `ownerless`: shown with no owner window.
    // Automatic mode: no box; the text goes to the report file.
    virtual void ShowBox(BoxKind kind, std::string_view caption, std::string_view text,
                         bool ownerless = false) = 0;
    // The error box of a failure whose line the caller has written to the report file itself
    // (the runner's "Ошибка: …" of each failed session): as ShowBox of an error without a
    // caption, but automatic mode writes nothing to the report file.
    virtual void ShowReportedError(std::string_view text) = 0;
    virtual void PlaySound(SoundKind sound) = 0;

    // The session view of the window (main thread).
    // Progress bar: maximum and position, made visible.
    virtual void SetProgress(long long maximum, long long position) = 0;
    // A file of the session is finished (after the progress step that counts it). Only the
    // terminal front end shows it; the window has nothing to do.
    virtual void FileFinished() {}
    // Progress bar position = its maximum.
    virtual void FillProgress() = 0;
    // Back to the start view (and, in automatic mode, the window closes).
    virtual void ResetView() = 0;
    // The session view's two lines: the version found on the device, the version being installed.
    virtual void SetFoundVersionText(std::string_view text) = 0;
    virtual void SetNewVersionText(std::string_view text) = 0;

    // A warning with the buttons Abort and Ignore (main thread); true for Ignore. Automatic mode:
    // no box; the text goes to the report file and the answer is Ignore (the update proceeds).
    virtual bool AskAbortIgnore(std::string_view text) = 0;
    // The login dialog (main thread): true with the typed login and password on OK. Automatic
    // mode: no dialog, false.
    virtual bool RunAuthDialog(std::string& login, std::string& password) = 0;
    // A question with a question icon and the buttons Yes and No (main thread); true for Yes.
    // Automatic mode: no box, false.
    virtual bool AskYesNo(std::string_view caption, std::string_view text) = 0;
    // Puts `text` on the desktop's clipboard (main thread).
    virtual void SetClipboardText(std::string_view text) = 0;

    // Asks the program to end through its normal exit (closing log line included), from any
    // thread; returns at once.
    virtual void EndProgram() = 0;
};

}  // namespace kviron

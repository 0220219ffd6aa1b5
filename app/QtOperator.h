// The Qt implementation of the operator interface: main-thread steps through the event loop,
// boxes, sounds, and the window's session view. The rule "automatic mode answers no dialogs"
// lives here and only here: in automatic mode ShowBox writes to the report file instead.
#pragma once

#include <QPointer>

#include "session/Operator.h"

class QWidget;

namespace kviron {

class TForm1;

class QtOperator : public OperatorInterface {
  public:
    QtOperator() = default;
    // The window whose session view the steps change; none until the window exists.
    void SetWindow(TForm1* window);

    void RunOnMainThread(const std::function<void()>& step) override;
    void PostToMainThread(std::function<void()> work) override;
    void ShowBox(BoxKind kind, std::string_view caption, std::string_view text,
                 bool ownerless = false) override;
    void ShowReportedError(std::string_view text) override;
    void PlaySound(SoundKind sound) override;
    void SetProgress(long long maximum, long long position) override;
    void FillProgress() override;
    void ResetView() override;
    void SetFoundVersionText(std::string_view text) override;
    void SetNewVersionText(std::string_view text) override;
    bool AskAbortIgnore(std::string_view text) override;
    bool RunAuthDialog(std::string& login, std::string& password) override;
    bool AskYesNo(std::string_view caption, std::string_view text) override;
    void SetClipboardText(std::string_view text) override;
    void EndProgram() override;

  private:
    QWidget* Owner() const;
    QPointer<TForm1> window_;
};

}  // namespace kviron

#include "app/QtOperator.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

// Set when this file is built with ThreadSanitizer (GCC says so with a macro, clang with a feature).
#if defined(__SANITIZE_THREAD__)
#define KVIRON_MARK_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVIRON_MARK_HANDOFF 1
#endif
#endif
#ifdef KVIRON_MARK_HANDOFF
#include <sanitizer/tsan_interface.h>
#endif

#include "app/Auth.h"
#include "app/Unit1.h"
#include "session/CommandLine.h"

namespace kviron {

void QtOperator::SetWindow(TForm1* window) {
    window_ = window;
}

QWidget* QtOperator::Owner() const {
    return window_.data();
}

namespace {

// ThreadSanitizer cannot see how Qt hands a posted event to the main thread (its lock waits on a
// futex directly), so the hand-off of a step is marked for it here: everything the posting thread
// wrote before posting is visible to the step. The return of a blocking step goes through the
// std::mutex below, which ThreadSanitizer sees on its own.

#ifdef KVIRON_MARK_HANDOFF
void HandOver(const void* what) {
    __tsan_release(const_cast<void*>(what));
}
void TakeOver(const void* what) {
    __tsan_acquire(const_cast<void*>(what));
}
#else
void HandOver(const void*) {}
void TakeOver(const void*) {}
#endif

// A blocking step's completion: set when the step has run, or when its event was discarded
// unrun (the receiver went away while the program ended), so the session thread never waits for
// a step that can no longer come.
struct Completion {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
};

QEvent::Type StepEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class StepEvent : public QEvent {
  public:
    StepEvent(std::function<void()> work, Completion* completion)
        : QEvent(StepEventType()), work_(std::move(work)), completion_(completion) {}
    StepEvent(const StepEvent&) = delete;
    StepEvent& operator=(const StepEvent&) = delete;

    // Qt deletes a posted event on the receiver's thread once it has been handled, or when it is
    // dropped; either way the waiting thread is let go. The waiter's completion is touched only
    // while its lock is held, so it is never used after the waiter has returned.
    ~StepEvent() override {
        TakeOver(this);  // also when the event is dropped unrun
        work_ = nullptr;  // the step's captures go first: they may refer to the waiter's frame
        if (completion_ == nullptr) return;
        std::lock_guard<std::mutex> hold(completion_->lock);
        completion_->done = true;
        completion_->changed.notify_all();
    }

    void Run() { work_(); }

  private:
    std::function<void()> work_;
    Completion* completion_;
};

// Runs the steps posted to it; lives on the main thread.
class StepReceiver : public QObject {
  public:
    bool event(QEvent* event) override {
        TakeOver(event);  // before the first read of the event, its type
        if (event->type() != StepEventType()) return QObject::event(event);
        static_cast<StepEvent*>(event)->Run();
        return true;
    }
};

QObject* Receiver() {
    // Made on first use and moved to the main thread; it lives as long as the program.
    static StepReceiver* receiver = [] {
        auto* made = new StepReceiver;
        made->moveToThread(qApp->thread());
        return made;
    }();
    return receiver;
}

void Post(std::function<void()> work, Completion* completion) {
    auto* event = new StepEvent(std::move(work), completion);
    HandOver(event);
    QCoreApplication::postEvent(Receiver(), event);
}

}  // namespace

void QtOperator::RunOnMainThread(const std::function<void()>& step) {
    if (QThread::currentThread() == qApp->thread()) {
        step();
        return;
    }
    std::exception_ptr error;
    Completion completion;
    Post(
        [&] {
            try {
                step();
            } catch (...) {
                error = std::current_exception();
            }
        },
        &completion);
    std::unique_lock<std::mutex> hold(completion.lock);
    completion.changed.wait(hold, [&] { return completion.done; });
    hold.unlock();
    if (error) std::rethrow_exception(error);
}

void QtOperator::PostToMainThread(std::function<void()> work) {
    Post(std::move(work), nullptr);
}

void QtOperator::ShowBox(BoxKind kind, std::string_view caption, std::string_view text,
                         bool ownerless) {
    if (AutoMode()) {
        ReportLine(text);
        return;
    }
    QWidget* owner = ownerless ? nullptr : Owner();
    QString title = QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
    if (title.isEmpty()) title = QApplication::applicationDisplayName();
    const QString body = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const QMessageBox::Icon icon = kind == BoxKind::Error     ? QMessageBox::Critical
                                   : kind == BoxKind::Warning ? QMessageBox::Warning
                                                              : QMessageBox::Information;
    QMessageBox box(icon, title, body, QMessageBox::Ok, owner);
    box.exec();
}

void QtOperator::ShowReportedError(std::string_view text) {
    if (!AutoMode()) ShowBox(BoxKind::Error, "", text);
}

void QtOperator::PlaySound(SoundKind) {
    if (!AutoMode()) QApplication::beep();
}

void QtOperator::SetProgress(long long maximum, long long position) {
    if (window_) window_->ShowProgress(maximum, position);
}

void QtOperator::FillProgress() {
    if (window_) window_->FillProgress();
}

void QtOperator::ResetView() {
    if (window_) window_->ResetView();
}

void QtOperator::SetFoundVersionText(std::string_view text) {
    if (window_)
        window_->LabOldVer->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

void QtOperator::SetNewVersionText(std::string_view text) {
    if (window_)
        window_->LabNewVer->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

bool QtOperator::AskAbortIgnore(std::string_view text) {
    if (AutoMode()) {
        ReportLine(text);
        return true;
    }
    QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(),
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::Abort | QMessageBox::Ignore, Owner());
    // The warning recommends stopping: Enter answers Abort.
    box.setDefaultButton(QMessageBox::Abort);
    return box.exec() == QMessageBox::Ignore;
}

bool QtOperator::RunAuthDialog(std::string& login, std::string& password) {
    if (AutoMode()) return false;
    return ExecuteAuthDialog(Owner(), login, password);
}

bool QtOperator::AskYesNo(std::string_view caption, std::string_view text) {
    if (AutoMode()) return false;
    QMessageBox box(QMessageBox::Question,
                    QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())),
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::Yes | QMessageBox::No, Owner());
    return box.exec() == QMessageBox::Yes;
}

void QtOperator::SetClipboardText(std::string_view text) {
    QGuiApplication::clipboard()->setText(
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void QtOperator::EndProgram() {
    PostToMainThread([this] {
        if (window_) {
            window_->EndProgram();
        } else {
            QApplication::quit();
        }
    });
}

}  // namespace kviron

#include "app/QtOperator.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <exception>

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

void QtOperator::RunOnMainThread(const std::function<void()>& step) {
    if (QThread::currentThread() == qApp->thread()) {
        step();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            try {
                step();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
}

void QtOperator::PostToMainThread(std::function<void()> work) {
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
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

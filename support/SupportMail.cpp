/*
 * Offers the operator a support mail after a session and falls back to a "mailto:" link when the
 * mail client reports an error. Each offer returns at once in automatic mode, asks the operator,
 * then fills the shared mc and calls Send, which turns the compose result into one of its
 * handlers. The offers store the greeting and report through SetSessionReport before sending,
 * because mcMapiError builds the link from SessionReport and not from mc.Body.
 */
#include "support/SupportMail.h"

#include <filesystem>

#include "platform/Error.h"
#include "platform/Mail.h"
#include "platform/TempFolder.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SpyLog.h"
#include "session/UpdateThread.h"
#include "support/LogArchive.h"

namespace kviron {

namespace {

constexpr const char* kCaption = "Внимание!";
constexpr const char* kShortSubject = "В службу поддержки КВИРОНа";

}  // namespace

std::string SupportAddress() {
    return KVIRON_SUPPORT_ADDRESS;
}

std::string SupportMailLink(const std::string& report) {
    // A bare "&" in the report would start a new field of the link and cut the body short, so both
    // texts are encoded.
    return "mailto:" + SupportAddress() + "?subject=" + PercentEncode(kShortSubject) +
           "&body=" + PercentEncode(report);
}

void TMapiControl::Send() {
    MailDraft draft{Subject, Body, Recipients, CopyTo, BlindCopyTo, {}};
    // Send may run again on the same object, so the names of the previous message go first. An
    // attachment "/tmp/a/comlog.zip" gives the name "comlog.zip".
    DisplayFileName.clear();
    for (const std::string& file : AttachedFiles) {
        draft.attachments.emplace_back(file);
        DisplayFileName.push_back(std::filesystem::path(file).filename().string());
    }
    const ComposeOutcome outcome = ComposeMail(draft);
    switch (outcome.result) {
        case ComposeResult::Composed:
            if (OnSuccess) OnSuccess();
            return;
        case ComposeResult::NotAvailable:
            // As an operator's abort: nothing more happens, the log says why.
            LogLine("Почтовая программа недоступна (" + outcome.detail + ")", llError);
            // OnMapiError stays uncalled here, so a missing mail tool does not lead to the
            // "mailto:" fallback.
            if (OnUserAbort) OnUserAbort();
            return;
        case ComposeResult::Failed:
            LogLine("Почтовая программа сообщила об ошибке (" + outcome.detail + ")", llError);
            if (OnMapiError) OnMapiError(outcome.code);
            return;
    }
}

SupportMail::SupportMail(OperatorInterface& ui) : ui_(ui) {
    mc.ShowDialog = true;
    // The handler captures this, so a copied or moved SupportMail would still call back into the
    // object it came from.
    mc.OnMapiError = [this](int code) { mcMapiError(code); };
}

void SupportMail::OfferErrorMail() {
    if (AutoMode()) return;
    if (!ui_.AskYesNo(kCaption, "Отправить сообщение об ошибке в службу поддержки?")) return;
    std::filesystem::path archive;
    try {
        // Packed before mc and the session report are touched: on an Error the operator sees its
        // text and both stay as they were.
        archive = WriteLogArchive(PrivateTempFolder());
    } catch (const Error& e) {
        ui_.ShowBox(BoxKind::Error, kCaption, e.what());
        return;
    }
    mc.Subject = "В службу поддержки КВИРОНа, проблемы с автообновлением.";
    mc.Recipients = {SupportAddress()};
    SetSessionReport("Здравствуйте.\r\n\r\nЕсть проблемы с автообновлением.\r\n\r\n" +
                     SessionReport());
    mc.Body = SessionReport();
    mc.AttachedFiles = {archive.string()};
    mc.Send();
}

void SupportMail::OfferSuccessMail() {
    if (AutoMode() || ExitCode() != kExitUpdated) return;
    if (!ui_.AskYesNo(kCaption, "Отправить акт о прошивке устройства в службу поддержки?")) return;
    mc.Subject = "В службу поддержки КВИРОНа, акт о прошивке устройства.";
    mc.Recipients = {SupportAddress()};
    SetSessionReport("Здравствуйте.\r\n\r\nОбновление прошивки устройства завершено успешно.\r\n\r\n" +
                     SessionReport());
    mc.Body = SessionReport();
    // mc is shared with OfferErrorMail, whose archive would otherwise go out with this report.
    mc.AttachedFiles.clear();
    mc.Send();
}

void SupportMail::mcMapiError(int) {
    if (ExitCode() == kExitFailed) {
        ui_.ShowBox(BoxKind::Information, kCaption,
                    "Путь к файлу с данными находится в буфере обмена.\rЗапустите любимую "
                    "почтовую программу, выберите в ней \"вложить файл\" и\rв диалоге выбора "
                    "файла нажмите \"Ctrl-v\".");
    }
    std::string paths;
    // Every path ends with CR LF, so two attachments give two lines.
    for (const std::string& file : mc.AttachedFiles) paths += file + "\r\n";
    ui_.SetClipboardText(paths);
    if (!OpenUrl(SupportMailLink(SessionReport()))) {
        LogLine("Не удалось открыть ссылку mailto: (xdg-open)", llError);
    }
}

}  // namespace kviron

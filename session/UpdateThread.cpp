/*
 * Runs an update session on a detached thread and gives it the services that the installed link
 * sessions call back into. Start launches RunBody, which takes the process-wide body lock, resets
 * the shared report and calls Execute. Execute finds the update kind and passes control to the
 * link session chosen by FChannelKind. An exception that leaves the body is stored, and the end
 * handler is then posted to the main thread. Cancellation comes from another thread: it raises a
 * flag and closes or interrupts links so that blocked work can return.
 */
#include "session/UpdateThread.h"

#include <unistd.h>

#include <thread>

#include "package/strfunc.h"
#include "platform/Error.h"
#include "platform/ProgramResources.h"
#include "platform/ProgramVersion.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SessionFiles.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

constexpr std::uint32_t kUpdateKindString = 32767;

// Matched against the first dot-separated field of the kind string, by exact comparison.
struct UpdateKindCode {
    UpdateKind kind;
    std::string_view code;
};
constexpr UpdateKindCode kUpdateKindCodes[] = {
    {ukFirmware, "AUF"},
    {ukApplets, "AUJ"},
    {ukSystemImage, "AUL"},
};

struct ReportState {
    std::mutex lock;
    std::string text;
};

ReportState& Report() {
    static ReportState state;
    return state;
}

// Held by a session body from start to end: a new session never shares the files-to-send list
// or the session report with a cancelled one that is still ending.
std::mutex& SessionBodyLock() {
    static std::mutex lock;
    return lock;
}

// Serialises CloseServerLink between Cancel (main thread) and the end of a session body.
std::mutex& ServerLinkLock() {
    static std::mutex lock;
    return lock;
}

// Raised in Start before the thread exists and lowered at the end of RunBody, so a session still
// waiting for SessionBodyLock is already counted.
std::atomic<int> runningBodies{0};

// Builds a stand-by session that throws as soon as it is run. The text is captured by value
// because the session outlives this call; it reaches the end handler through RunBody's catch and
// FatalMessage.
LinkSession Unavailable(std::string text) {
    return [text](UpdateThread&) { throw Error(ErrorKind::NotFound, text); };
}

struct InstalledSessions {
    std::mutex lock;
    LinkSessions sessions{
        Unavailable("Связь по HTTP в этой версии программы недоступна"),
        Unavailable("Связь с КВИРОН по этому каналу в этой версии программы недоступна"),
        Unavailable("Ожидание соединения от КВИРОН в этой версии программы недоступно"),
    };
};

InstalledSessions& Installed() {
    static InstalledSessions installed;
    return installed;
}

// Returns a copy, so a session runs without holding the lock and keeps its functions even if
// SetLinkSessions is called meanwhile.
LinkSessions CurrentLinkSessions() {
    std::lock_guard<std::mutex> guard(Installed().lock);
    return Installed().sessions;
}

// A port number from the address field: 80 unless the text is a whole decimal number.
std::int32_t PortOrDefault(const std::string& text) {
    return WholeNumber(text).value_or(80);
}

}  // namespace

std::string SessionReport() {
    std::lock_guard<std::mutex> guard(Report().lock);
    return Report().text;
}

void SetSessionReport(std::string text) {
    std::lock_guard<std::mutex> guard(Report().lock);
    Report().text = std::move(text);
}

void AppendSessionReport(std::string_view label, std::string_view value) {
    std::lock_guard<std::mutex> guard(Report().lock);
    Report().text += "\r\n";
    Report().text += label;
    Report().text += value;
    Report().text += ".";
}

// An empty member keeps the session installed before this call, so a caller may replace just one
// link kind. The old set must be copied before the move overwrites it.
void SetLinkSessions(LinkSessions sessions) {
    std::lock_guard<std::mutex> guard(Installed().lock);
    const LinkSessions defaults = Installed().sessions;
    Installed().sessions = std::move(sessions);
    if (!Installed().sessions.http) Installed().sessions.http = defaults.http;
    if (!Installed().sessions.packet) Installed().sessions.packet = defaults.packet;
    if (!Installed().sessions.listen) Installed().sessions.listen = defaults.listen;
}

// The constructor is protected, which rules out std::make_shared. The object must be owned by a
// shared_ptr because Start calls shared_from_this.
std::shared_ptr<UpdateThread> UpdateThread::Create(OperatorInterface& ui) {
    return std::shared_ptr<UpdateThread>(new UpdateThread(ui));
}

UpdateThread::UpdateThread(OperatorInterface& ui)
    : ui_(ui), host_(std::make_unique<SessionPackageHost>(ui)) {}

UpdateThread::~UpdateThread() {
    if (FComHandle) FComHandle->Close();
}

// The flag is tested before the deadline, so a cancelled session gets false even for 0 ms. A wait
// of 25 ms sleeps about 10, 10 and 5 ms, testing the flag between slices.
bool UpdateThread::SleepMs(int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Terminated()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(10)));
    }
    return false;
}

int UpdateThread::RunningBodies() {
    return runningBodies.load();
}

// The thread's closure owns a reference, so the caller may drop its own at once. That reference
// then moves into the posted closure and keeps the object alive for OnTerminate. The raw pointer
// is taken first because `self` is moved from within the same call expression.
void UpdateThread::Start() {
    running_ = true;
    ++runningBodies;
    std::thread([self = shared_from_this()]() mutable {
        self->RunBody();
        UpdateThread* session = self.get();
        session->ui_.PostToMainThread([self = std::move(self)] {
            if (self->OnTerminate) self->OnTerminate(*self);
        });
    }).detach();
}

void UpdateThread::RunBody() {
    {
        std::lock_guard<std::mutex> guard(SessionBodyLock());
        // Set only once the lock is held; earlier, it would wipe the report of a session that is
        // still ending.
        SetSessionReport(FReportCaption);
        try {
            Execute();
        } catch (...) {
            // An exception leaving a thread function would terminate the process, so it is kept
            // here for the end handler.
            fatal_ = std::current_exception();
        }
    }
    running_ = false;
    --runningBodies;
}

// Rethrowing is the only standard way to reach the stored exception's type and text. An exception
// not derived from std::exception gives a fixed text.
std::string UpdateThread::FatalMessage() const {
    if (!fatal_) return {};
    try {
        std::rethrow_exception(fatal_);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Неизвестная ошибка";
    }
}

void UpdateThread::Execute() {
    FFileIndex = 0;
    FComHandle.reset();
    ParseUpdateKind(OwnResources().String(kUpdateKindString).value_or(""));
    if (FUpdateKind == ukUnknown) {
        // An unknown kind ends the body normally: no link is opened and FatalException stays
        // empty.
        ShowFailureMessage("НЛО - Неопознанное летающее обновление");
        ui_.EndProgram();
        return;
    }
    FBytesDoneBase = 0;
    progressBase_ = 0;
    // Automatic mode gets a wait of 600000 ms, which is ten minutes; otherwise the value is 0.
    FAutoWaitMs = AutoMode() ? 600000 : 0;
    try {
        RunLinkSession();
    } catch (...) {
        CloseServerLink();
        // After Cancel, errors are expected from links closed under the session, so they are
        // dropped and the end handler finds no fatal exception.
        if (Terminated()) return;
        throw;
    }
}

// The link is closed on both the normal and the throwing path, and the exception still reaches
// Execute. For server kinds, the listen session must first supply the peer that the packet session
// talks to.
void UpdateThread::RunLinkSession() {
    const LinkSessions sessions = CurrentLinkSessions();
    switch (FChannelKind) {
        case ckHttp:
            sessions.http(*this);
            return;
        case ckCom:
        case ckModem:
        case ckRawTcpClient:
        case ckPgcClient:
            try {
                sessions.packet(*this);
            } catch (...) {
                CloseLink();
                throw;
            }
            CloseLink();
            return;
        case ckRawTcpServer:
        case ckPgcServer:
            try {
                sessions.listen(*this);
                // Listening can also end because of a cancel, and then the packet session must not
                // start.
                if (!Terminated()) sessions.packet(*this);
            } catch (...) {
                CloseServerLink();
                throw;
            }
            CloseServerLink();
            return;
    }
}

void UpdateThread::SetDeviceAddress(std::string_view text) {
    const UrlParts parts = ParseUrl(text);
    FHost = parts.host;
    FHttpPort = PortOrDefault(parts.port);
}

void UpdateThread::SetProxyAddress(std::string_view text) {
    const UrlParts parts = ParseUrl(text);
    FProxyHost = parts.host;
    FProxyUser = parts.user;
    FProxyPassword = parts.password;
    FProxyPort = PortOrDefault(parts.port);
}

void UpdateThread::SetModemOptions(const TModemOptions& options) {
    FModemOptions = options;
    FPortName = options.Port;
    FMbAddress = options.MbNum;
    FBaudRate = options.Baud;
}

// "AUL.X" gives the code "AUL" and the machine "X"; for the other kinds the second field is
// ignored.
void UpdateThread::ParseUpdateKind(std::string_view text) {
    const std::string code = FieldOf(text, 1, ".");
    for (const UpdateKindCode& row : kUpdateKindCodes) {
        if (code == row.code) {
            FUpdateKind = row.kind;
            break;
        }
    }
    if (FUpdateKind == ukSystemImage) FPackageMachine = FieldOf(text, 2, ".");
}

TFilesToSendList& UpdateThread::FilesToSend() {
    // The qualified name is needed because the member function of the same name hides the free
    // one.
    return kviron::FilesToSend(FUpdateKind, FDevice.FDeviceVersion, *host_);
}

TResFileItem& UpdateThread::CurrentFile() {
    return FilesToSend().Items(FFileIndex);
}

void UpdateThread::ShowSessionMessage(std::string_view text) {
    ui_.RunOnMainThread([&] {
        LogLine(CrLfAsBlanks(text), llInfo);
        ui_.ShowBox(BoxKind::Information, "", text);
    });
}

// ShowSessionMessage enters RunOnMainThread again from inside this step, so that call must run its
// work directly when already on the main thread.
void UpdateThread::ShowFailureMessage(std::string_view text) {
    ui_.RunOnMainThread([&] {
        ui_.PlaySound(SoundKind::Information);
        ShowSessionMessage(text);
        SetExitCode(kExitFailed);
    });
}

// With a total of 3000, a base of 1000 and 500 bytes of the current file, the bar shows 1500. A
// step beyond the total is dropped before progressBase_ changes, so a finished file is still
// reported by the next valid step. Several files finished between two steps give one FileFinished
// call.
void UpdateThread::UpdateProgress() {
    ui_.RunOnMainThread([&] {
        if (Terminated()) return;
        const std::int64_t done = FBytesDoneBase + FFileBytesDone;
        if (done > FTotalBytes) return;
        ui_.SetProgress(FTotalBytes, done);
        if (FBytesDoneBase > progressBase_) ui_.FileFinished();
        progressBase_ = FBytesDoneBase;
    });
}

// A cancel leaves the exit code alone and makes ReturnToStart do nothing, but the sound, message
// and version line still follow.
void UpdateThread::SessionSucceeded() {
    ui_.RunOnMainThread([&] {
        if (!Terminated()) SetExitCode(kExitUpdated);
        ui_.FillProgress();
        ui_.PlaySound(SoundKind::Default);
        ShowSessionMessage("Операция успешно завершена");
        AppendFinalVersion();
        ReturnToStart();
    });
}

void UpdateThread::PowerCycleNotice() {
    static constexpr std::string_view kText =
        "Для завершения процедуры обновления\r\nвыключите и включите питание КВИРОН-7.";
    ui_.RunOnMainThread([&] {
        ui_.PlaySound(SoundKind::Information);
        LogLine(CrLfAsBlanks(kText), llInfo);
        ui_.ShowBox(BoxKind::Information, "", kText);
    });
}

void UpdateThread::ReturnToStart() {
    ui_.RunOnMainThread([&] {
        if (Terminated()) return;
        ui_.ResetView();
        CloseLink();
    });
}

void UpdateThread::AppendFinalVersion() {
    AppendSessionReport("Версия после обновления: ", ProductVersionText());
}

// The count is stored even when no step is shown. With a base of 50000 and a total of 60000, a
// count of 10000 reaches the total and therefore passes the 40 ms limit.
void UpdateThread::OnHttpWork(std::int64_t count) {
    FFileBytesDone = count;
    if (count <= 1000) return;
    // Each step waits for the main thread: the bar follows at most 25 times a second, and always
    // to its end.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastWorkStep_ < std::chrono::milliseconds(40) &&
        FBytesDoneBase + count < FTotalBytes) {
        return;
    }
    lastWorkStep_ = now;
    UpdateProgress();
}

// The pointers are tested and then reset, so a second call does nothing. This matters because
// ReturnToStart may close the link before RunLinkSession does.
void UpdateThread::CloseLink() {
    if (FChannelKind == ckRawTcpClient || FChannelKind == ckPgcClient) {
        if (FTcpClient) FTcpClient->Close();
        FTcpClient.reset();
        return;
    }
    if (FComHandle) FComHandle->Close();
    FComHandle.reset();
}

void UpdateThread::SetServerLink(std::unique_ptr<LinkListener> server) {
    std::lock_guard<std::mutex> guard(ServerLinkLock());
    FTcpServer = std::move(server);
}

void UpdateThread::SetPeer(std::shared_ptr<LinkConnection> peer) {
    std::lock_guard<std::mutex> guard(ServerLinkLock());
    FPeer = std::move(peer);
}

// The objects are closed but not released, as the session thread may still be using them. Cancel
// and the end of the body can both come here, so the calls may repeat.
void UpdateThread::CloseServerLink() {
    std::lock_guard<std::mutex> guard(ServerLinkLock());
    if (FPeer && FPeer->Connected()) FPeer->Close();
    if (FPeer) FPeer->Terminate();
    if (FTcpServer) FTcpServer->StopListening();
}

// The flag goes up before any link is closed, so a session woken by the closing already sees
// Terminated. Serial and TCP client links are not touched here; their sessions have to watch the
// flag.
void UpdateThread::Cancel() {
    terminated_ = true;
    CloseServerLink();
    std::lock_guard<std::mutex> guard(httpLock_);
    if (http_) http_->Interrupt();
}

// Both sides use httpLock_, and Cancel sets the flag before taking it. Either Cancel finds the new
// client and interrupts it, or the client is installed later and the test here interrupts it.
void UpdateThread::SetHttpClient(std::shared_ptr<InterruptibleLink> client) {
    std::lock_guard<std::mutex> guard(httpLock_);
    http_ = std::move(client);
    if (http_ && Terminated()) http_->Interrupt();
}

}  // namespace kviron

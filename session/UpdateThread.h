// One update session: the background thread that learns the build's update kind, runs the chosen
// link's session and closes the link, and the frame every session shares — the fields describing
// the device and the progress, the run's one files-to-send list, the way texts reach the operator,
// the progress bar, the end-of-session steps and cancellation.
//
// The window creates one object per start (suspended), configures it and calls Start. The body
// runs on its own thread; when it has finished, the end handler runs on the main thread and then
// the object is released (it keeps itself alive until then). Steps marked "main thread" may be
// called from the session thread: they run on the main thread and the caller waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "package/PackageHost.h"
#include "package/filestosend.h"
#include "session/DeviceFacts.h"
#include "session/Links.h"
#include "session/ModemOptions.h"
#include "session/Operator.h"

namespace kviron {

enum ChannelKind : std::uint8_t {
    ckCom = 0,
    ckModem = 1,
    ckHttp = 2,
    ckRawTcpServer = 3,
    ckRawTcpClient = 4,
    ckPgcServer = 5,
    ckPgcClient = 6,
};

// The session report: the window's caption, then lines CR LF + label + value + ".". The body of
// the support mails. Thread-safe.
std::string SessionReport();
void SetSessionReport(std::string text);
void AppendSessionReport(std::string_view label, std::string_view value);

class UpdateThread;
using LinkSession = std::function<void(UpdateThread&)>;

// The link sessions Execute hands over to. The program installs them at start; until then each
// ends the session with an error saying the link is not available.
struct LinkSessions {
    LinkSession http = nullptr;    // the HTTP session; releases its own client
    LinkSession packet = nullptr;  // the packet session over FComHandle, FTcpClient or FPeer
    LinkSession listen = nullptr;  // server kinds: listen on FTcpPort until the device is in FPeer
};
void SetLinkSessions(LinkSessions sessions);

class UpdateThread : public std::enable_shared_from_this<UpdateThread> {
  public:
    using EndHandler = std::function<void(UpdateThread&)>;

    // A suspended session; nothing runs until Start.
    static std::shared_ptr<UpdateThread> Create(OperatorInterface& ui);
    virtual ~UpdateThread();

    // Runs the body on a new thread. Call once.
    void Start();
    // Set by Cancel; every loop of every session tests it.
    bool Terminated() const { return terminated_.load(); }
    // The same flag, for waits of the link layers that watch it themselves.
    const std::atomic<bool>& CancelFlag() const { return terminated_; }
    // Sleeps `ms` in slices of at most 10 ms; false when the session is cancelled meanwhile.
    bool SleepMs(int ms) const;
    // The exception that left the body, or none (read in the end handler).
    std::exception_ptr FatalException() const { return fatal_; }
    // Its message, or empty text.
    std::string FatalMessage() const;
    // True while the body runs.
    bool Running() const { return running_.load(); }
    // Sessions of this process whose bodies have not finished yet.
    static int RunningBodies();

    // Called on the main thread after the body has finished.
    EndHandler OnTerminate;

    // Configuration (window, before Start).
    void SetDeviceAddress(std::string_view text);
    void SetProxyAddress(std::string_view text);
    // Copies the modem options; FPortName, FMbAddress and FBaudRate follow them.
    void SetModemOptions(const TModemOptions& options);
    // Kind code "AUF" / "AUJ" / "AUL.<machine>" (case-sensitive); no match leaves FUpdateKind.
    void ParseUpdateKind(std::string_view text);

    // Services for the link sessions (session thread unless marked).
    // The run's one files-to-send list (built at the first call with this session's values).
    TFilesToSendList& FilesToSend();
    TResFileItem& CurrentFile();
    // The package host of this session: log, boxes through the operator, program end.
    PackageHost& Host() { return *host_; }
    OperatorInterface& Ui() { return ui_; }

    // Main thread: log (CR LF as blanks), then a box (automatic mode: the report file).
    void ShowSessionMessage(std::string_view text);
    // Main thread: information sound, ShowSessionMessage, exit code 1.
    void ShowFailureMessage(std::string_view text);
    // Main thread: the progress bar follows FBytesDoneBase + FFileBytesDone of FTotalBytes; a step
    // after FBytesDoneBase has grown also tells the operator interface that a file is finished.
    void UpdateProgress();
    // Main thread: bar full, sound, "Операция успешно завершена", final version, start view;
    // exit code 0 unless cancelled.
    void SessionSucceeded();
    // Main thread: information sound, then the box asking the operator to switch the device off
    // and on (logged; automatic mode: the report file). Ends an update of an old device instead
    // of SessionSucceeded.
    void PowerCycleNotice();
    // Main thread: the window's start view, then CloseLink (nothing when cancelled).
    void ReturnToStart();
    void AppendFinalVersion();
    // Progress of an HTTP transfer: FFileBytesDone = count; above 1000 bytes the bar follows, at
    // most 25 times a second and always to the end of the total.
    void OnHttpWork(std::int64_t count);

    // Closes FTcpClient (client kinds) or FComHandle (others).
    void CloseLink();
    // Under ServerLinkLock, so that a Cancel on the main thread sees either none or the whole
    // object: the listening server, and the device's connection once it has come.
    void SetServerLink(std::unique_ptr<LinkListener> server);
    void SetPeer(std::shared_ptr<LinkConnection> peer);
    // Under ServerLinkLock: closes the device's connection, tells it to finish, stops listening.
    void CloseServerLink();
    // Main thread: CloseServerLink, interrupt the HTTP client, set Terminated.
    void Cancel();
    // Installs or releases (nullptr) the HTTP client that Cancel interrupts; safe against a
    // concurrent Cancel.
    void SetHttpClient(std::shared_ptr<InterruptibleLink> client);

    // Link parameters.
    ChannelKind FChannelKind = ckCom;
    std::string FPortName;
    std::int32_t FMbAddress = 0;
    std::int32_t FBaudRate = 0;
    std::int32_t FTcpPort = 0;
    std::string FPhone;
    std::string FScheme;
    std::string FHost;
    std::int32_t FHttpPort = 0;
    std::string FProxyHost;
    std::int32_t FProxyPort = 0;
    std::string FProxyUser;
    std::string FProxyPassword;
    TModemOptions FModemOptions{};

    // Link objects (made by the link modules).
    std::unique_ptr<LinkConnection> FComHandle;  // the open serial port (COM, modem)
    std::unique_ptr<LinkConnection> FTcpClient;
    std::unique_ptr<LinkListener> FTcpServer;
    std::shared_ptr<LinkConnection> FPeer;

    // The build and the device.
    UpdateKind FUpdateKind = ukUnknown;
    std::string FPackageMachine;
    std::int32_t FAutoWaitMs = 0;
    bool FUpdateAllowed = false;

    // What the device has told about itself (filled from its answers).
    DeviceFacts FDevice;

    // Credentials offered to the device: the operator's own, or the table set at FCredIndex.
    bool FPersonalCredentials = false;
    std::string FPersonalLogin;
    std::string FPersonalPassword;
    std::int32_t FCredIndex = 0;

    // Progress.
    std::int32_t FFileIndex = 0;
    std::int64_t FTotalBytes = 0;
    std::int64_t FBytesDoneBase = 0;
    std::int64_t FFileBytesDone = 0;

    // The text SessionReport starts with (the window's caption).
    std::string FReportCaption;

  protected:
    explicit UpdateThread(OperatorInterface& ui);
    // The body.
    virtual void Execute();

  private:
    void RunBody();
    void RunLinkSession();

    OperatorInterface& ui_;
    std::unique_ptr<PackageHost> host_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> running_{false};
    std::exception_ptr fatal_;
    std::mutex httpLock_;  // guards http_ against Cancel on the main thread
    std::shared_ptr<InterruptibleLink> http_;
    std::int64_t progressBase_ = 0;  // FBytesDoneBase at the last progress step
    std::chrono::steady_clock::time_point lastWorkStep_{};  // OnHttpWork's last progress step
};

}  // namespace kviron

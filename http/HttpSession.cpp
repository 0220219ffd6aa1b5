/*
 * Drives one update of a device over HTTP, from the version question to the restart. Run goes in a
 * fixed order, because the answers fill s_.FDevice and later steps choose their method from it. A
 * transfer pass uploads pending files and, on some devices, reads them back; passes repeat until
 * nothing is pending. FDone on a list entry records delivery, while FBytesDoneBase carries the
 * progress between files and passes. A cancelled request returns an empty result instead of
 * throwing, so Terminated() has to be checked before an answer is used.
 */
#include "http/HttpSession.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Credentials.h"
#include "http/TIdHTTPmod.h"
#include "package/CRC32.h"
#include "package/strfunc.h"
#include "platform/Error.h"
#include "platform/HttpClient.h"
#include "platform/StoredFiles.h"
#include "platform/Stream.h"
#include "policy/DeviceRules.h"
#include "policy/UpdatePolicy.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/RunResult.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

constexpr std::int64_t kScratchSize = 600000;
constexpr int kScratchCycles = 9;
constexpr std::string_view kCommitName = "commit_update";
// The leading backslash goes out as "/", because the request layer converts it when sending. The
// file name comes directly after "name=", and further parameters such as "&md5=" or "&offset="
// follow it.
constexpr std::string_view kPutFile = "\\crq?req=putfile&name=";

// An object serves a single Run: the one-time log flag, the transfer mode and the write check
// remembered inside requests_ are not reset for a second one.
class HttpSession {
  public:
    HttpSession(UpdateThread& session, const HttpSessionOptions& options,
                const SettingsStore& store, CredentialSource& credentials)
        : s_(session), options_(options), store_(store), requests_(session, credentials) {
        // Both CA files must be in requests_ before Run calls PrepareClient, which hands them to
        // the HTTP client.
        requests_.caFile = options.caFile;
        requests_.storedCaFile = options.storedCaFile;
    }

    void Run() {
        requests_.PrepareClient();
        ReadVersion();
        if (s_.Terminated()) return;
        // When the callback runs, it drops the client, so the next request builds a new one whose
        // authentication header starts from the credentials current at that time.
        SelectCredentials(s_, store_, [this] { requests_.ReleaseClient(); });
        if (!s_.FUpdateAllowed) {
            s_.ReturnToStart();
            return;
        }
        // Without resumable uploads the device's copy has to be read back; with them, its own size
        // and CRC answer is enough.
        FReadBackCheck = !TakesResumableUpload(s_.FDevice.FDeviceVersion);
        if (s_.FUpdateKind == ukApplets) ReadAppletPage();
        if (s_.Terminated()) return;

        const std::string info = requests_.GetWithRetry("\\crq?req=dev_info");
        if (s_.Terminated()) return;
        TakeDeviceInfo(s_, DeviceTextOf(info));

        const std::string ident = requests_.GetWithRetry("\\crq?req=ident");
        if (s_.Terminated()) return;
        s_.FDevice.FSerialNumber = std::string(Trimmed(DeviceTextOf(ident)));
        AppendSessionReport("Серийный номер устройства: ", s_.FDevice.FSerialNumber);
        LogLine("SerNum=" + s_.FDevice.FSerialNumber, llInfo);

        if (s_.Terminated()) return;
        // Decides only now, after the version, device information and serial number have been
        // stored in s_.
        DecideUpdate(s_);
        if (!s_.FUpdateAllowed || s_.Terminated()) return;

        PrepareTransfer();
        TransferPasses();
        Commit();
        Finish();
    }

  private:
    TFilesToSendList& Files() { return s_.FilesToSend(); }

    // Computed afresh on each call, so the result falls as entries get FDone.
    std::int64_t Pending() { return PendingBytes(Files(), s_.FUpdateKind); }

    void ProgressStep() { s_.UpdateProgress(); }

    void ReadVersion() {
        const std::string answer = requests_.GetWithRetry("\\crq?req=version");
        if (s_.Terminated()) return;
        s_.FDevice.Firmware() = ParseVersionAnswer(DeviceTextOf(answer));
        // Decided here from the firmware's numbers, before ReadAppletPage can set the major and
        // minor version to 0.
        FScratchWrite = NeedsScratchWrites(s_.FUpdateKind, s_.FDevice.FDeviceVerMajor,
                                           s_.FDevice.FDeviceVerMinor);
    }

    // The applet page tells the applets' version; a device without applets has none (400/404).
    void ReadAppletPage() {
        constexpr std::string_view kPage = "\\channels.htm";
        s_.FDevice.FDeviceDebugBuild = false;
        s_.FDevice.FDeviceSpecialBuild = false;
        DeviceAnswer answer;
        while (!s_.Terminated()) {
            LogLine(requests_.BuildUrl(kPage), llHttpOut);
            // RequestAnswer turns an HTTP error status into a code instead of an exception, which
            // lets 400 and 404 be handled below. It does not retry, so a connection failure leaves
            // this method as an exception.
            answer = requests_.RequestAnswer(kPage, kAppletPageLimit);
            LogLine(DeviceTextOf(answer.body), llHttpIn);
            // A challenge is answered again; the fourth 401 (a protocol error) ends the loop.
            if (!answer.challenge) break;
        }
        // A cancelled request brings an answer with nothing filled in, which must not reach the
        // status checks.
        if (s_.Terminated()) return;
        if (answer.code == 400 || answer.code == 404) {
            s_.FDevice.FDeviceVerText.clear();
            s_.FDevice.FDeviceVerMajor = 0;
            s_.FDevice.FDeviceVerMinor = 0;
            return;
        }
        if (answer.code == 200) {
            s_.FDevice.Applets() = ParseAppletVersion(DeviceTextOf(answer.body));
            return;
        }
        // A fourth 401 also ends here, as its answer no longer counts as a challenge.
        throw Error(ErrorKind::Format,
                    "Ошибка с кодом " + std::to_string(answer.code) + "\r\n" + answer.statusLine);
    }

    void PrepareTransfer() {
        TFilesToSendList& files = Files();
        if (s_.FUpdateKind == ukFirmware) {
            files.SetTestPacked(TakesPackedTestFile(s_.FDevice.FDeviceVersion));
        }
        // Pending() and the passes go by FDone, so old marks must go before the total is computed.
        files.ClearDone();
        // The bar counts what this session moves: each pending file once, once more where it is
        // read back, and the scratch cycles where the device gets them. (Counting read-backs or
        // scratch cycles that never run would hold the bar near its start until it is filled at
        // the end.)
        s_.FTotalBytes = Pending() * (FReadBackCheck ? 2 : 1);
        // Example: if Pending() is 1,000,000, with read-back and scratch cycles the total is
        // 2,000,000 + 600,000 * 9 = 7,400,000.
        if (FScratchWrite) s_.FTotalBytes += kScratchSize * kScratchCycles;
    }

    // Whether this session can ever mark a file uploaded whole as delivered: only by reading it
    // back. Where it cannot (no read-back on this device, or "skipcheck"), the device's answer
    // naming the body length is the confirmation, or the passes would never end.
    bool WholeUploadConfirms() const { return !FReadBackCheck || options_.skipCheck; }

    // Marks a file delivered on the strength of the upload's answer alone. The log explains this
    // once per session, naming skipcheck only where the device could have been read back.
    void MarkConfirmedUpload(TResFileItem& entry) {
        if (!confirmationLogged_) {
            confirmationLogged_ = true;
            LogLine(options_.skipCheck && FReadBackCheck
                        ? "Обратное чтение отключено (skipcheck): файл считается доставленным, "
                          "когда ответ устройства подтверждает его длину"
                        : "Устройство не позволяет проверить файлы: файл считается доставленным, "
                          "когда ответ устройства подтверждает его длину",
                    llInfo);
        }
        entry.FDone = true;
    }

    // Notes for the run's result an upload of `stream` from `offset` that the device took.
    void NoteUpload(const Stream& stream, std::int64_t offset = 0) {
        // PutFile and PutWithRetry return normally after a cancel, so this check keeps an
        // unfinished upload out of the run's result.
        if (s_.Terminated()) return;
        // Only the part sent counts: a 10,000-byte file resumed at 4,000 adds 6,000.
        NoteBytesSent(stream.Size() - offset);
        NoteFileSent();
    }

    // The whole upload of `entry`; true when the device's answer confirmed it (not cancelled).
    bool PutWhole(std::string_view path, TResFileItem& entry) {
        // Throws unless the device answers 200 with the body length in its text, so a return
        // without a cancel means the upload was confirmed.
        requests_.PutFile(path, *entry.FStream);
        NoteUpload(*entry.FStream);
        return !s_.Terminated();
    }

    void TransferPasses() {
        do {
            // Both passes walk the list through the shared s_.FFileIndex, which CurrentFile()
            // follows, so it must go back to 0 before each of them.
            s_.FFileIndex = 0;
            TransferPass();
            s_.FFileIndex = 0;
            if (FScratchWrite) ScratchWriteCycles();
            if (FReadBackCheck) ReadBackPass();
            // Files still pending go through another pass and are counted again, so their bytes
            // are taken off the base first.
            s_.FBytesDoneBase -= Pending();
        } while (!s_.Terminated() && Pending() >= 1);
    }

    void TransferPass() {
        TFilesToSendList& files = Files();
        for (; s_.FFileIndex < files.Count() && !s_.Terminated(); ++s_.FFileIndex) {
            TResFileItem& entry = s_.CurrentFile();
            const std::string& name = entry.FVer.Name;
            const std::int64_t size = entry.GetSize(false);
            // Marked done without being sent, so that it does not keep the passes going. Commit
            // clears the mark and sends it after the last pass.
            if (name == kCommitName) {
                entry.FDone = true;
                continue;
            }
            if (!FileNeedsUpdate(s_.FUpdateKind, entry)) {
                ProgressStep();
                continue;
            }
            // Here the upload alone does not complete a file: it stays pending for ReadBackPass
            // unless skipcheck is set.
            if (IsSeries100(s_.FDevice.FDeviceVerMajor) && FReadBackCheck) {
                const bool confirmed = PutWhole(std::string(kPutFile) + name, entry);
                if (confirmed && options_.skipCheck) MarkConfirmedUpload(entry);
                s_.FBytesDoneBase += size;
                s_.FFileBytesDone = 0;
                ProgressStep();
                continue;
            }
            // Series 100 without read-back. Resume does its own progress accounting, so the size
            // is not added here.
            if (IsSeries100(s_.FDevice.FDeviceVerMajor)) {
                Resume(entry);
                continue;
            }
            // The device gets the MD5 along with the file, so a confirmed upload is final and
            // ReadBackPass does not fetch the file, even where read-back is on.
            if (!entry.FMd5Text.empty() && TakesMd5Upload(s_.FDevice.FDeviceVersion)) {
                if (PutWhole(std::string(kPutFile) + name + "&md5=" + entry.FMd5Text, entry)) {
                    entry.FDone = true;
                }
            } else {
                const bool confirmed = PutWhole(std::string(kPutFile) + name, entry);
                if (confirmed && WholeUploadConfirms()) MarkConfirmedUpload(entry);
            }
            s_.FBytesDoneBase += size;
            s_.FFileBytesDone = 0;
            ProgressStep();
        }
    }

    // The resumable method: the device's size and CRC-32 of its copy decide between done, the
    // missing tail, and a whole upload.
    void Resume(TResFileItem& entry) {
        const std::string& name = entry.FVer.Name;
        const std::int64_t size = entry.GetSize(false);
        // After a whole upload the loop asks for the file information again, so only a matching
        // size and CRC from the device sets FDone.
        while (!s_.Terminated()) {
            const std::string answer = requests_.GetWithRetry("\\crq?req=file_info&name=" + name);
            if (s_.Terminated()) return;
            ReadFileInfo(DeviceTextOf(answer));
            // A copy longer than the file cannot be its beginning, so there is no tail to add.
            if (FDeviceFileSize > size) {
                ResendWhole(entry);
                continue;
            }
            // Compares the device's partial copy with the same length of the local file. Example:
            // for a 10,000-byte file and a device size of 4,000, equal sums lead to a PUT with
            // offset=4000 that carries the last 6,000 bytes.
            FLocalCrc = Crc32OfStream(*entry.FStream, FDeviceFileSize);
            if (FDeviceCrc != FLocalCrc) {
                ResendWhole(entry);
                continue;
            }
            if (FDeviceFileSize == size) {
                entry.FDone = true;
                s_.FBytesDoneBase += size;
                ProgressStep();
                return;
            }
            FLocalCrc = Crc32OfStream(*entry.FStream, 0);
            requests_.PutWithRetry(std::string(kPutFile) + name +
                                       "&offset=" + std::to_string(FDeviceFileSize) +
                                       "&crc=" + std::to_string(FLocalCrc),
                                   *entry.FStream, FDeviceFileSize);
            NoteUpload(*entry.FStream, FDeviceFileSize);
            ProgressStep();
            // FDone stays unset after a tail upload; the next pass asks for size and CRC again and
            // completes the file if they match.
            return;
        }
    }

    void ReadFileInfo(std::string_view answer) {
        // An unusable answer throws here, before either field changes, so size and CRC come from
        // the same answer.
        const DeviceFileInfo info = ParseFileInfo(answer);
        FDeviceFileSize = info.size;
        FDeviceCrc = info.crc;
    }

    void ResendWhole(TResFileItem& entry) {
        const std::int64_t size = entry.GetSize(false);
        LogLine("File = " + entry.FVer.Name + ", CRC_AU = " + std::to_string(FLocalCrc) +
                    ", CRC_KVIRON = " + std::to_string(FDeviceCrc),
                llInfo);
        // The base is lowered for the upload and restored after it, a net change of zero, because
        // Resume adds the size once the copy matches. With a base of 50,000 and a size of 10,000
        // it goes to 40,000, back to 50,000, then to 60,000 on the match.
        s_.FBytesDoneBase -= size;
        requests_.PutFile(std::string(kPutFile) + entry.FVer.Name, *entry.FStream);
        NoteUpload(*entry.FStream);
        s_.FBytesDoneBase += size;
        s_.FFileBytesDone = 0;
        ProgressStep();
    }

    void ReadBackPass() {
        TFilesToSendList& files = Files();
        for (; s_.FFileIndex < files.Count() && !s_.Terminated(); ++s_.FFileIndex) {
            TResFileItem& entry = s_.CurrentFile();
            if (entry.FVer.Name == kCommitName) continue;
            if (!FileNeedsUpdate(s_.FUpdateKind, entry)) continue;
            // False from ReadBack means a cancel, not a difference between the copies. Files
            // already done, and all files under skipcheck, are passed over without a request.
            if (!options_.skipCheck && !entry.FDone && !ReadBack(entry, files.FTestPacked)) {
                return;
            }
            // Added even when nothing was fetched, because PrepareTransfer counted each pending
            // file twice for this mode.
            s_.FBytesDoneBase += entry.GetSize(false);
            ProgressStep();
        }
    }

    // Reads the device's copy of `entry` and compares it as it arrives; false when cancelled.
    bool ReadBack(TResFileItem& entry, bool packedInUse) {
        class CheckedCopy final : public HttpBodySink {
          public:
            explicit CheckedCopy(DeviceCopyCheck& check) : check_(check) {}
            // A body can start again after a dropped connection; restarting the check discards the
            // bytes of the broken attempt.
            void Begin() override { check_.Restart(); }
            void Take(std::span<const std::uint8_t> bytes) override { check_.Take(bytes); }

          private:
            DeviceCopyCheck& check_;
        };
        DeviceCopyCheck check(entry, packedInUse);
        CheckedCopy copy(check);
        // The size limit stops an answer too long to equal the file, instead of receiving all of
        // it.
        if (!requests_.GetIntoWithRetry("\\crq?req=getfile&name=" + entry.FVer.Name, copy,
                                        check.LongestEqualCopy() + kReadBackMargin)) {
            return false;
        }
        // Reached only with a complete answer, so a cancelled transfer is not judged.
        check.Finish();
        return true;
    }

    void ScratchWriteCycles() {
        // One stream serves all cycles, since each upload sets its position back to the start.
        MemoryStream scratch(std::vector<std::uint8_t>(kScratchSize, 'x'));
        for (int cycle = 0; cycle < kScratchCycles && !s_.Terminated(); ++cycle) {
            // Calls PutFile without NoteUpload, so scratch data moves the progress bar but does
            // not count as sent files in the run's result.
            requests_.PutFile("\\crq?req=putfile&name=\\tmp.tmp", scratch);
            requests_.GetWithRetry("\\crq?req=delfile&name=\\tmp.tmp");
            s_.FBytesDoneBase += kScratchSize;
            s_.FFileBytesDone = 0;
            ProgressStep();
        }
    }

    void Commit() {
        // Other series get no commit file, although TransferPass marked its entry done.
        if (!IsSeries100(s_.FDevice.FDeviceVerMajor) || s_.Terminated()) return;
        TFilesToSendList& files = Files();
        for (int i = 0; i < files.Count() && !s_.Terminated(); ++i) {
            TResFileItem& entry = files.Items(i);
            if (entry.FVer.Name != kCommitName) continue;
            // Takes back the mark set in TransferPass, since the file is only now being sent.
            entry.FDone = false;
            requests_.PutFile(std::string(kPutFile) + std::string(kCommitName), *entry.FStream);
            NoteUpload(*entry.FStream);
        }
    }

    void Finish() {
        if (s_.Terminated()) return;
        if (NeedsPowerCycle(s_.FUpdateKind, s_.FDevice.FDeviceVersion)) {
            s_.PowerCycleNotice();
        } else {
            if (!SkipsRestartRequest(s_.FUpdateKind, s_.FDevice.FDeviceVersion)) {
                // Asked without the connection retries of GetWithRetry, so a failure here ends the
                // session with an error before SessionSucceeded.
                requests_.RequestGet("\\crq?req=reboot&init=no");
            }
            if (s_.Terminated()) return;
            s_.SessionSucceeded();
        }
        // Checked once more, because a cancel during the notice or the success step must not leave
        // the updated exit code.
        if (!s_.Terminated()) SetExitCode(kExitUpdated);
    }

    UpdateThread& s_;
    // The options, store and credentials are held by reference and must outlive this object;
    // RunHttpSession keeps them alive around Run.
    const HttpSessionOptions& options_;
    const SettingsStore& store_;
    DeviceRequests requests_;
    bool confirmationLogged_ = false;
    bool FReadBackCheck = false;       // files are read back and compared after each pass
    bool FScratchWrite = false;        // old firmware: scratch-file cycles after each pass
    std::int64_t FDeviceFileSize = 0;  // "Size" of the last file-information answer
    std::int64_t FDeviceCrc = 0;       // "CRC" of the last file-information answer
    std::int64_t FLocalCrc = 0;        // CRC-32 computed for the last comparison or upload
};

}  // namespace

DeviceFileInfo ParseFileInfo(std::string_view answer) {
    DeviceFileInfo info;
    info.size = WholeNumberOrFail<std::int32_t>(NamedValue(answer, "Size"), PlusSign::Refused);
    // PlusSign::Refused deals only with a plus sign, so a value such as -1 has to be rejected
    // here.
    if (info.size < 0) {
        throw Error(ErrorKind::Format, "Неожиданный ответ:\r\n" + std::string(answer));
    }
    // Read as 64 bits because an unsigned CRC-32 reaches 4,294,967,295, beyond a signed 32-bit
    // number.
    info.crc = WholeNumberOrFail<std::int64_t>(NamedValue(answer, "CRC"), PlusSign::Refused);
    return info;
}

void RunHttpSession(UpdateThread& session) {
    HttpSessionOptions options;
    options.skipCheck = SkipCheck();
    // Without the setting caFile stays empty, which adds no further issuers.
    if (auto file = UserSettings().ReadString(kProgramSettingsKey, kTrustedCaFileValue)) {
        options.caFile = *file;
    }
    options.storedCaFile = ExtractStoredFile(std::string(kStoredCaFileName));
    if (!options.storedCaFile.empty()) {
        LogLine("Доверенные сертификаты устройств из программы: " + options.storedCaFile.string(),
                llInfo);
    }
    RunHttpSession(session, options);
}

void RunHttpSession(UpdateThread& session, const HttpSessionOptions& options) {
    const SettingsStore& store = options.store ? *options.store : UserSettings();
    const std::unique_ptr<CredentialSource> credentials = SessionCredentials(session, store);
    try {
        // The session is a temporary, so its client is released before the handler below runs, and
        // the credentials outlive it.
        HttpSession(session, options, store, *credentials).Run();
    } catch (...) {
        if (session.Terminated()) return;
        throw;
    }
}

}  // namespace kviron

// SIGINT and SIGTERM reach the main thread as a Qt signal, so stopping the program cancels a
// running session and still logs, reports and writes the log's closing line.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "platform/StopSignals.h"

namespace kviron {

class StopSignals : public QObject {
    Q_OBJECT

  public:
    // Installs the handlers; one object per process.
    StopSignals();
    ~StopSignals() override;

  signals:
    void Stop();

  private:
    StopSignalPipe pipe_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kviron

/*
 * Watches the read end of a pipe and turns its readiness into the Stop signal.
 */
#include "app/Signals.h"

namespace kviron {

StopSignals::StopSignals() {
    if (pipe_.ReadEnd() < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(pipe_.ReadEnd(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        // Drained first, because bytes left in the pipe would activate the notifier again.
        pipe_.Drain();
        emit Stop();
    });
}

StopSignals::~StopSignals() {
    notifier_.reset();
}

}  // namespace kviron

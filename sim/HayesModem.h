// The simulated device's dial-up modem as the updater's side of a serial line sees it: AT
// commands in command mode (echo, OK, ERROR), ATD answered after a delay with CONNECT and a speed
// or with BUSY / NO CARRIER / NO ANSWER, data passed through while online, the "+++" escape with
// its guard times, ATO back online, ATH, a dropped DTR and a lost carrier hang up. The "dial"
// phase fault ("endless") answers a dial with an endless stream instead, which the link sends while
// Flooding() and only a dropped DTR ends. Pure state machine over bytes and times, so tests drive
// it without a terminal. Not thread-safe: one link thread owns it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sim/Faults.h"
#include "sim/Transcript.h"

namespace kviron::sim {

class HayesModem {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kGuardTime{1000};

    struct Settings {
        int connectDelayMs = 500;
        int speed = 9600;   // reported with CONNECT
        std::string phone;  // the device's number; another number is not answered (empty: any)
    };
    // What the modem does in one step.
    struct Output {
        std::string toLine;      // echo and result codes for the updater
        std::string data;        // bytes from the updater for the device (online only)
        bool connected = false;  // a connection was made in this step
        bool hungUp = false;     // a connection ended in this step
    };

    HayesModem(Settings settings, Faults& faults, Transcript& transcript);

    // Bytes from the updater that arrived at `now`.
    Output Receive(std::string_view bytes, Clock::time_point now);
    // Runs the timers (dial delay, escape guard time); call often.
    Output Tick(Clock::time_point now);
    // The updater dropped DTR: any call ends, the modem returns to command mode silently.
    Output DtrDropped();
    // The carrier is lost (the drop-line fault): a call ends with NO CARRIER to the updater and
    // the modem is back in command mode. Without a call (in command mode, dialing or flooding)
    // nothing changes.
    Output CarrierLost();

    bool Online() const { return state_ == State::Online; }
    // True while the modem answers a dial with an endless stream (the "dial" phase fault); input
    // is ignored meanwhile.
    bool Flooding() const { return state_ == State::Flooding; }

  private:
    enum class State { Command, Dialing, Flooding, Online, OnlineCommand };
    void Command(const std::string& line, Clock::time_point now, Output& out);
    void Result(const std::string& command, const std::string& result, Output& out);

    const Settings settings_;
    Faults& faults_;
    Transcript& transcript_;
    State state_ = State::Command;
    bool echo_ = true;
    std::string line_;
    std::string escape_;
    Clock::time_point lastReceived_{};
    Clock::time_point dialEnd_{};
    std::string dialCommand_, dialResult_;
};

}  // namespace kviron::sim

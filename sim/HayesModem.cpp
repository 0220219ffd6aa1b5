/*
 * Turns bytes and clock readings from a serial link into echo, result codes, device data and call
 * changes, all handed back in an Output for the caller to carry out. Receive gathers command
 * characters into a line and runs it at CR, or passes bytes on while online. A dial only records
 * its outcome and end time; Tick announces it when the time has come. Tick also completes the
 * "+++" escape, so without regular ticks both a dial and an escape stay pending.
 */
#include "sim/HayesModem.h"

#include <cctype>

namespace kviron::sim {
namespace {

// Keeps what identifies a number, so "T555-01" and "555-01" both become "55501" and compare equal;
// the tone or pulse letter and punctuation drop out.
std::string DialedDigits(std::string_view number) {
    std::string digits;
    for (const char c : number) {
        if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '*' || c == '#') digits += c;
    }
    return digits;
}

}  // namespace

HayesModem::HayesModem(Settings settings, Faults& faults, Transcript& transcript)
    : settings_(std::move(settings)), faults_(faults), transcript_(transcript) {}

void HayesModem::Result(const std::string& command, const std::string& result, Output& out) {
    out.toLine += "\r\n" + result + "\r\n";
    transcript_.Write({{"role", "modem"}, {"command", command}, {"result", result}});
}

// The state is looked up again for each byte, since a CR inside the chunk may change it: in
// "ATD1\rabc" the "abc" already falls into the dialing state and is dropped.
HayesModem::Output HayesModem::Receive(std::string_view bytes, Clock::time_point now) {
    Output out;
    for (const char c : bytes) {
        switch (state_) {
            case State::Dialing:
            case State::Flooding:
                break;  // the rest of the dial line; a real modem would hang up on a key press
            case State::Online:
                // "+++" counts only after a guard time of silence; otherwise it is data.
                if (c == '+' && escape_.size() < 3 &&
                    (!escape_.empty() || now - lastReceived_ >= kGuardTime)) {
                    // Held back until it is clear whether an escape follows; only the first plus
                    // needs the silence before it.
                    escape_ += c;
                } else {
                    // The held pluses were data after all and go out ahead of this byte, so "++x"
                    // reaches the device in order.
                    out.data += escape_;
                    escape_.clear();
                    out.data += c;
                }
                break;
            case State::Command:
            case State::OnlineCommand:
                if (c == '\n') break;  // a line ends at CR; the LF after it is dropped
                if (echo_) out.toLine += c;
                if (c == '\r') {
                    const std::string line = line_;
                    line_.clear();
                    Command(line, now, out);
                } else if (line_.size() < 256) {
                    // Past 256 characters input is still echoed but not kept, which bounds a line
                    // without a CR.
                    line_ += c;
                }
                break;
        }
    }
    // Set after the loop, so the guard test above measures the silence since the previous chunk.
    lastReceived_ = now;
    return out;
}

// Runs the letters after "AT" from left to right with one result for the whole line: "ATE0H" turns
// echo off, hangs up and answers a single OK.
void HayesModem::Command(const std::string& text, Clock::time_point now, Output& out) {
    std::string line;
    for (const char c : text) {
        if (c != ' ') line += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (line.empty()) return;
    if (line.rfind("AT", 0) != 0) {
        Result(line, "ERROR", out);
        return;
    }
    std::string result = "OK";
    std::size_t i = 2;
    const auto skipDigits = [&] {
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) != 0) ++i;
    };
    while (i < line.size()) {
        const char c = line[i++];
        if (c == 'D') {
            const std::string digits = DialedDigits(line.substr(i));
            dialResult_ = faults_.TakeDialResult();
            // A restarting device overrides any planned result, while a wrong number replaces only
            // an empty one, which stands for a connection.
            if (faults_.Down()) dialResult_ = "NO ANSWER";  // the device is restarting
            if (dialResult_.empty() && !settings_.phone.empty() &&
                digits != DialedDigits(settings_.phone)) {
                dialResult_ = "NO ANSWER";
            }
            if (state_ == State::OnlineCommand) out.hungUp = true;
            dialCommand_ = line;
            dialEnd_ = now + std::chrono::milliseconds(settings_.connectDelayMs);
            state_ = State::Dialing;
            return;
        }
        if (c == 'H' || c == 'Z') {
            skipDigits();
            if (c == 'Z') echo_ = true;
            if (state_ == State::OnlineCommand) {
                out.hungUp = true;
                transcript_.Write({{"role", "modem"}, {"event", "hangup"}, {"reason", line}});
            }
            state_ = State::Command;
        } else if (c == 'O') {
            skipDigits();
            // Without a held call the break leaves the parsing loop, so the rest of the line is
            // not run.
            if (state_ != State::OnlineCommand) {
                result = "NO CARRIER";
                break;
            }
            state_ = State::Online;
            escape_.clear();
            Result(line, "CONNECT " + std::to_string(settings_.speed), out);
            return;
        } else if (c == 'E') {
            // "ATE0" turns echo off; "ATE" and "ATE1" turn it on.
            echo_ = i >= line.size() || line[i] != '0';
            skipDigits();
        } else if (c == '&') {
            if (i < line.size()) ++i;
            skipDigits();
        } else if (c == 'S') {
            // Steps over forms such as "S0=1" and "S7?" without storing or reporting a value.
            skipDigits();
            if (i < line.size() && line[i] == '?') ++i;
            if (i < line.size() && line[i] == '=') ++i;
            skipDigits();
        } else {
            skipDigits();
        }
    }
    Result(line, result, out);
}

HayesModem::Output HayesModem::Tick(Clock::time_point now) {
    Output out;
    if (state_ == State::Dialing && now >= dialEnd_) {
        // The fault is taken only when the dial delay is over, and it wins over the recorded dial
        // result.
        if (const std::optional<Strike> strike = faults_.TakePhase("dial")) {
            faults_.Report(*strike);
            state_ = State::Flooding;
            transcript_.Write(
                {{"role", "modem"}, {"command", dialCommand_}, {"fault", strike->what}});
        } else if (dialResult_.empty()) {
            state_ = State::Online;
            escape_.clear();
            // The guard time starts at the connection, so a "+++" within the first second is data.
            lastReceived_ = now;
            out.connected = true;
            Result(dialCommand_, "CONNECT " + std::to_string(settings_.speed), out);
        } else {
            state_ = State::Command;
            Result(dialCommand_, dialResult_, out);
        }
    } else if (state_ == State::Online && escape_ == "+++" && now - lastReceived_ >= kGuardTime) {
        // The pluses never reach the device, and the call is kept for ATO.
        escape_.clear();
        state_ = State::OnlineCommand;
        Result("+++", "OK", out);
    }
    return out;
}

HayesModem::Output HayesModem::DtrDropped() {
    Output out;
    if (state_ == State::Online || state_ == State::OnlineCommand) {
        out.hungUp = true;
        transcript_.Write({{"role", "modem"}, {"event", "hangup"}, {"reason", "DTR"}});
    }
    // Done in every state, so this also cancels a dial and ends a flood.
    state_ = State::Command;
    line_.clear();
    escape_.clear();
    return out;
}

HayesModem::Output HayesModem::CarrierLost() {
    Output out;
    // Without a call there is no carrier to lose; a dial under way goes on.
    if (state_ == State::Command || state_ == State::Dialing || state_ == State::Flooding)
        return out;
    out.hungUp = true;
    out.toLine = "\r\nNO CARRIER\r\n";
    transcript_.Write({{"role", "modem"}, {"event", "hangup"}, {"reason", "carrier lost"}});
    state_ = State::Command;
    line_.clear();
    escape_.clear();
    return out;
}

}  // namespace kviron::sim

// The web server's phase faults as its front meets them: which request of a stream a fault
// strikes, how much of it still reaches the device, and the answers it damages.
#include <gtest/gtest.h>

#include "platform/TextEncoding.h"
#include "sim/WebServer.h"

namespace kviron::sim {
namespace {

std::string Get(std::string_view request, std::string_view name = {}) {
    std::string target = "/crq?req=" + std::string(request);
    if (!name.empty()) target += "&name=" + std::string(name);
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string Put(std::string_view name, std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return "PUT \\crq?req=putfile&name=" + std::string(name) +
           " HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
}

// What the front does with one request: fed whole, then on after each strike as the front does.
struct Outcome {
    std::size_t forwarded = 0;
    bool close = false;
    std::string strikes;  // "where:what" (with "@body" when in the body), blank-separated
    std::string reply;
};

Outcome Send(RequestTracker& tracker, std::string_view bytes) {
    Outcome o;
    RequestTracker::Step step = tracker.Feed(bytes);
    for (int i = 0; i < 10; ++i) {
        o.forwarded += step.forward.size();
        o.reply += step.reply;
        if (step.strike) {
            if (!o.strikes.empty()) o.strikes += ' ';
            o.strikes +=
                step.strike->where + ":" + step.strike->what + (step.inBody ? "@body" : "");
        }
        if (step.close) o.close = true;
        if (step.close || (!step.strike && step.reply.empty()) ||
            (step.strike && step.strike->what == "silent")) {
            break;
        }
        step = tracker.Feed({});
    }
    return o;
}

TEST(WebFaults, EachPhaseStrikesItsRequest) {
    const std::string version = Get("version");
    const std::string bigPut = Put("%5Cflash%5Cboot%5Ckernel.gz", 8000);
    const std::string bigHead = bigPut.substr(0, bigPut.size() - 8000);
    struct Request {
        std::string bytes;
        std::size_t forwarded;  // bytes that reach the device
        bool close;
        const char* strikes;
        bool replied401 = false;
    };
    struct Case {
        const char* name;
        std::vector<PhaseFault> faults;
        std::vector<Request> requests;
    } const cases[] = {
        {"drop closes before the request goes on, once",
         {{"version", "drop", 1}},
         {{version, 0, true, "version:drop"}, {version, version.size(), false, ""}}},
        {"silent passes nothing on and keeps the connection",
         {{"dev_info", "silent", 1}},
         {{Get("dev_info"), 0, false, "dev_info:silent"}}},
        {"a storm of two 401s answered by the front, the body of a PUT read but not passed on",
         {{"putfile-first", "401", 2}},
         {{Put("a.gz", 100), 0, false, "putfile-first:401", true},
          {Put("a.gz", 100), 0, false, "putfile-first:401", true},
          {Put("a.gz", 100), Put("a.gz", 100).size(), false, ""}}},
        {"the answer faults let the request through",
         {{"getfile", "truncate", 0}, {"channels", "garble", 1}, {"file_info", "hold", 1}},
         {{Get("getfile", "x"), Get("getfile", "x").size(), false, "getfile:truncate"},
          {"GET /channels.htm HTTP/1.1\r\n\r\n", 30, false, "channels:garble"},
          {Get("file_info", "x"), Get("file_info", "x").size(), false, "file_info:hold"},
          {Get("getfile", "x"), Get("getfile", "x").size(), false, "getfile:truncate"}}},
        {"putfile-middle cuts the first big upload at half its body",
         {{"putfile-middle", "drop", 1}},
         {{Put("small.gz", 100), Put("small.gz", 100).size(), false, ""},
          {Put("\\tmp.tmp", 8000), Put("\\tmp.tmp", 8000).size(), false, ""},
          {bigPut, bigHead.size() + 4000, true, "putfile-middle:drop@body"}}},
        {"putfile-middle holds the rest of the body, which goes on after the hold",
         {{"putfile-middle", "hold", 1}},
         {{bigPut, bigPut.size(), false, "putfile-middle:hold@body"}}},
        {"putfile-first strikes each try of the first file only, never the scratch file",
         {{"putfile-first", "restart", 2}},
         {{Put("\\tmp.tmp", 10), Put("\\tmp.tmp", 10).size(), false, ""},
          {Put("first.gz", 10), 0, true, "putfile-first:restart"},
          {Put("first.gz", 10), 0, true, "putfile-first:restart"},
          {Put("second.gz", 10), Put("second.gz", 10).size(), false, ""}}},
        {"putfile-last strikes the package, the file the device installs",
         {{"putfile-last", "drop", 1}},
         {{Put("a.gz", 10), Put("a.gz", 10).size(), false, ""},
          {Put("%5Cpackage.tar", 10), 0, true, "putfile-last:drop"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultOptions options;
        options.phaseFaults = c.faults;
        Faults faults(options);
        // Each request on a connection of its own, as a closed connection is not used again.
        for (const Request& r : c.requests) {
            RequestTracker tracker(faults, false);
            const Outcome o = Send(tracker, r.bytes);
            EXPECT_EQ(o.forwarded, r.forwarded) << r.bytes.substr(0, 60);
            EXPECT_EQ(o.close, r.close) << r.bytes.substr(0, 60);
            EXPECT_EQ(o.strikes, r.strikes) << r.bytes.substr(0, 60);
            EXPECT_EQ(o.reply.starts_with("HTTP/1.1 401 "), r.replied401) << o.reply;
        }
    }
}

TEST(WebFaults, RequestsAfterAStruckOneOnTheSameConnectionGoOn) {
    FaultOptions options;
    options.phaseFaults = {{"version", "401", 1}};
    Faults faults(options);
    RequestTracker tracker(faults, false);
    // Both requests in one piece: the second reaches the device whole after the 401.
    const Outcome o = Send(tracker, Get("version") + Get("ident"));
    EXPECT_EQ(o.forwarded, Get("ident").size());
    EXPECT_TRUE(o.reply.starts_with("HTTP/1.1 401 "));
}

TEST(WebFaults, DamagedAnswers) {
    const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n";
    const std::string answer = head + "0123456789";
    ASSERT_EQ(AnswerLength(answer + "HTTP/1.1"), answer.size());
    EXPECT_FALSE(AnswerLength(answer.substr(0, answer.size() - 1)));

    const std::string truncated = DamageAnswer(answer, "truncate");
    EXPECT_EQ(truncated, head + "01234");  // the length still promises 10

    const std::string overlong = DamageAnswer(answer, "overlong");
    const std::size_t longer = 10 + 65536;
    EXPECT_EQ(AnswerLength(overlong), overlong.size());
    EXPECT_EQ(overlong.size(), head.size() + longer + 3);  // one digit more in the length
    EXPECT_NE(overlong.find("0123456789"), std::string::npos);

    const std::string garbled = DamageAnswer(answer, "garble");
    EXPECT_TRUE(garbled.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"));
    EXPECT_EQ(garbled.size(),
              answer.size() - std::string("404 Not Found").size() + std::string("200 OK").size());
    EXPECT_EQ(garbled.find("0123456789"), std::string::npos);
    EXPECT_EQ(garbled.find("\r\n", garbled.size() - 10), std::string::npos);

    // An empty body is promised more than it gets.
    EXPECT_EQ(DamageAnswer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "truncate"),
              "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n");
}

}  // namespace
}  // namespace kviron::sim

// The window operator's hand-off of session steps to the main thread: blocking steps, posted work,
// errors carried back, and a step dropped unrun while the program ends. Also run under
// ThreadSanitizer, where every hand-off must be seen as ordered.
#include <QApplication>
#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app/QtOperator.h"
#include "platform/Error.h"

using namespace kviron;

namespace {

// Processes events until the future is ready or ten seconds have passed.
template <typename T>
bool PumpUntilReady(std::future<T>& done) {
    for (int slice = 0; slice < 1000; ++slice) {
        if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

}  // namespace

class QtOperatorTest : public QObject {
    Q_OBJECT

  private slots:
    void stepsRunOnTheMainThreadInTheOrderGiven() {
        QtOperator ui;
        QThread* const mainThread = QThread::currentThread();
        // Plain data written by each side and read by the other after the hand-off.
        std::vector<int> order;
        int lastSeenBySession = -1;
        bool allOnMain = true;
        std::future<void> done = std::async(std::launch::async, [&] {
            for (int i = 0; i < 300; ++i) {
                ui.PostToMainThread([&, i] {
                    allOnMain = allOnMain && QThread::currentThread() == mainThread;
                    order.push_back(2 * i);
                });
                ui.RunOnMainThread([&, i] {
                    allOnMain = allOnMain && QThread::currentThread() == mainThread;
                    order.push_back(2 * i + 1);
                });
                lastSeenBySession = order.back();
            }
        });
        QVERIFY(PumpUntilReady(done));
        done.get();
        QVERIFY(allOnMain);
        QCOMPARE(order.size(), size_t(600));
        for (size_t i = 0; i < order.size(); ++i) QCOMPARE(order[i], int(i));
        QCOMPARE(lastSeenBySession, 599);
    }

    void anErrorOfAStepReachesTheSessionThread() {
        QtOperator ui;
        std::future<std::string> done = std::async(std::launch::async, [&]() -> std::string {
            try {
                ui.RunOnMainThread([] { throw Error(ErrorKind::Io, "step failed"); });
            } catch (const Error& e) {
                return e.what();
            }
            return "no error";
        });
        QVERIFY(PumpUntilReady(done));
        QCOMPARE(done.get(), std::string("step failed"));
    }

    void aStepAskedForOnTheMainThreadRunsAtOnce() {
        QtOperator ui;
        bool ran = false;
        ui.RunOnMainThread([&] { ran = true; });
        QVERIFY(ran);
    }

    // While the program ends, steps still queued are dropped: the session thread waiting for one
    // is let go instead of waiting for ever.
    void aDroppedStepLetsTheSessionThreadGo() {
        QtOperator ui;
        std::atomic<bool> ran{false};
        std::future<void> done = std::async(std::launch::async, [&] {
            ui.RunOnMainThread([&] { ran = true; });
        });
        bool released = false;
        for (int slice = 0; slice < 1000 && !released; ++slice) {
            QCoreApplication::removePostedEvents(nullptr, 0);
            released = done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
        }
        QVERIFY(released);
        QVERIFY(!ran);
    }
};

QTEST_MAIN(QtOperatorTest)
#include "QtOperator_test.moc"

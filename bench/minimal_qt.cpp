// The peer of the start-up benchmark: a minimal Qt Widgets program that shows a window, waits
// 100 ms on a timer and ends, as an unattended run that ends at once does.
#include <QApplication>
#include <QLabel>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel window("minimal");
    window.show();
    QTimer::singleShot(100, &application, &QApplication::quit);
    return application.exec();
}

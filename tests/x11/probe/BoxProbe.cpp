// A Qt plugin that the real-display tests load into the program they start (QT_PLUGIN_PATH names
// the folder above generic/, QT_QPA_GENERIC_PLUGINS=kvironboxprobe): each dialog the program shows
// is written as one line to the file named by KVIRON_BOX_PROBE, its title and then the texts of
// its push buttons as the screen shows them (left to right, without the accelerator marks),
// separated by TABs. It only watches: the program behaves as without it.
#include <QDialog>
#include <QEvent>
#include <QFile>
#include <QGenericPlugin>
#include <QGuiApplication>

#include "tests/support/ShownButtons.h"

namespace {

class BoxProbe : public QObject {
  public:
    explicit BoxProbe(QString file) : file_(std::move(file)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (event->type() == QEvent::Show && dialog != nullptr && dialog->isWindow()) {
            Write(*dialog);
        }
        return false;
    }

  private:
    void Write(const QDialog& dialog) const {
        const QString line =
            (QStringList{dialog.windowTitle()} + kviron::testing::ShownButtons(dialog)).join('\t');
        QFile out(file_);
        if (out.open(QIODevice::Append)) out.write((line + '\n').toUtf8());
    }

    QString file_;
};

class BoxProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "BoxProbe.json")

  public:
    QObject* create(const QString&, const QString&) override {
        return new BoxProbe(qEnvironmentVariable("KVIRON_BOX_PROBE"));
    }
};

}  // namespace

#include "BoxProbe.moc"

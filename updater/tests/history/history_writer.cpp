// Records steps into the history as a front end does, for the tests that need a program
// of their own: under a read-only or full file system, or several at once against one
// shared database. history_writer --db FILE [--url URL] [--retry MS] --batches N[,N...]
// [--gate FILE]...: records each batch, prints "recorded TOTAL", then waits for the next
// gate file (at most a minute) before the next batch; after the last batch it exits.
#include "history/recorder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption db("db", "file", "FILE");
    const QCommandLineOption url("url", "url", "URL");
    const QCommandLineOption retry("retry", "ms", "MS", "200");
    const QCommandLineOption batches("batches", "counts", "N,N", "1");
    const QCommandLineOption gate("gate", "file", "FILE");
    const QCommandLineOption serial("serial", "serial", "S", "3276365C3433");
    parser.addOptions({db, url, retry, batches, gate, serial});
    parser.process(app);

    History::Setup setup;
    setup.local_path = parser.value(db);
    setup.shared_url = parser.value(url);
    setup.retry_ms = parser.value(retry).toInt();
    setup.front_end = QStringLiteral("cli");
    setup.version = QStringLiteral("test");
    setup.image_sha256 = QString(64, QLatin1Char('a'));
    History::Recorder recorder(setup);

    const QStringList counts = parser.value(batches).split(QLatin1Char(','));
    const QStringList gates = parser.values(gate);
    int total = 0;
    for (int b = 0; b < counts.size(); ++b) {
        for (int i = 0; i < counts.at(b).toInt(); ++i) {
            History::Record record;
            record.serial = parser.value(serial);
            record.product = QStringLiteral("R6 or R6X");
            record.revision_before = QStringLiteral("D2");
            record.step = QString::fromLatin1(History::Step::judged);
            record.result = QStringLiteral("step %1").arg(++total);
            recorder.record(record);
        }
        std::printf("recorded %d\n", total);
        std::fflush(stdout);
        if (b + 1 == counts.size() || b >= gates.size())
            continue;
        QElapsedTimer waited;
        waited.start();
        while (!QFileInfo::exists(gates.at(b))) {
            if (waited.elapsed() > 60000)
                return 2;
            QThread::msleep(20);
        }
    }
    return 0;
}

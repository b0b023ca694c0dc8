// The yardstick for the tool's start: the least a Qt Widgets program does
// before its first frame, measured by the same rule as the tool.
//
// usage: bench_hello --result FILE
#include "bench_frame.h"
#include "bench_measure.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    const double main_ms = bench::monotonic_ms();
    if (argc != 3 || std::strcmp(argv[1], "--result") != 0) {
        std::fputs("usage: bench_hello --result FILE\n", stderr);
        return 64;
    }
    const QString result_path = QString::fromLocal8Bit(argv[2]);
    // Painting in software as the tool does: the least a widget program needs has no GL.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    bench::FirstFrameApplication app(argc, argv);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Hello")));
    int exit_code = 0;
    app.on_first_frame = [&] {
        const QJsonObject result{{QStringLiteral("ok"), true},
                                 {QStringLiteral("main_ms"), main_ms},
                                 {QStringLiteral("painted_ms"), app.first_frame_ms},
                                 {QStringLiteral("painted_cpu_ms"), app.first_frame_cpu_ms}};
        QFile out(result_path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(QJsonDocument(result).toJson()) < 0)
            exit_code = 1;
        app.quit();
    };
    window.show();
    const int loop = app.exec();
    return exit_code ? exit_code : loop;
}

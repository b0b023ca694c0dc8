// Linked into every test program: each run of a test gets runtime, data and config folders
// of its own below the one the build gives that test, made before the test starts and
// removed when it ends, so that nothing a run leaves (a lock, a record, a history, a
// process still at work) meets a later run.
#include <QByteArray>
#include <QDir>
#include <QString>

#include <cstdlib>

namespace
{

struct RunFolders {
    QByteArray dir;
    RunFolders()
    {
        const QByteArray base = qgetenv("XDG_RUNTIME_DIR");
        if (base.isEmpty() || !QDir(QString::fromLocal8Bit(base)).exists())
            return;
        QByteArray path = base + "/run-XXXXXX";
        if (!::mkdtemp(path.data()))
            return;
        dir = path;
        qputenv("XDG_RUNTIME_DIR", dir);
        qputenv("XDG_DATA_HOME", dir + "/data");
        qputenv("XDG_CONFIG_HOME", dir + "/config");
    }
    ~RunFolders()
    {
        if (!dir.isEmpty())
            QDir(QString::fromLocal8Bit(dir)).removeRecursively();
    }
};

const RunFolders run_folders;

} // namespace

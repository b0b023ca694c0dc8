#include "dfu/firmware_transfer.h"

#include "app/support_misc.h"
#include "dfu/dfu_command.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <limits>

namespace DFU
{

namespace
{

// The whole content, or false when the file cannot be opened or read to its end.
bool read_whole_file(const QString &path, QByteArray *content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *content = file.readAll();
    return file.error() == QFileDevice::NoError;
}

} // namespace

int download_FW_to_device(QString file)
{
    return run_command(download_FW, {file}).exit_code;
}

int upload_FW_from_device(QString file, int size)
{
    // dfu-util will not write over an existing file, and a read-back left from
    // an earlier verification must never be compared.
    support_misc::ensure_file_is_deleted(file);
    const QStringList extra{QStringLiteral("-s"),
                            QStringLiteral("0x08000000:") + QString::number(size),
                            QStringLiteral("-U"), file};
    return run_command(upload_FW, extra).exit_code;
}

bool upload_and_compare_FW_bin(QString desired, QString uploaded)
{
    const int size = size_of_binary_file(desired);
    if (size <= 0)
        return false;
    if (upload_FW_from_device(uploaded, size) != 0)
        return false;
    return compare_FW_bin_files(desired, uploaded);
}

int size_of_binary_file(QString file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // A size that does not fit would turn into a wrong byte count for dfu-util.
    const qint64 size = f.size();
    if (size > std::numeric_limits<int>::max())
        return -1;
    return int(size);
}

bool compare_FW_bin_files(QString a, QString b)
{
    const int size_a = size_of_binary_file(a);
    if (size_a <= 0)
        return false;
    if (size_of_binary_file(b) != size_a)
        return false;

    // The sizes were only a quick test: the contents read in full decide.
    QByteArray content_a;
    QByteArray content_b;
    if (!read_whole_file(a, &content_a) || !read_whole_file(b, &content_b))
        return false;
    return !content_a.isEmpty() && content_a == content_b;
}

} // namespace DFU

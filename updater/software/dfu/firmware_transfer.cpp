/*
 * Turns transfers of a firmware image into dfu-util runs, and reads from a finished run why it
 * failed or how far it got. Writing and reading share one helper, which parses the output as it
 * arrives when the caller wants progress. A verification is a chain: the image's size fixes how
 * much flash is read, the read-back must come out at that size, and only then are the bytes
 * compared. The read-back file on disk is what links the reading step to the comparison.
 */
#include "dfu/firmware_transfer.h"

#include "app/support_misc.h"
#include "dfu/dfu_command.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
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
    // readAll() hands back whatever it got and reports no error itself, so the file's error state
    // is what tells a read cut short from a complete one.
    return file.error() == QFileDevice::NoError;
}

CommandResult run_with_progress(const Runner &runner, CmdID id, const QString &serial,
                                const QStringList &extra, const ProgressSink &progress)
{
    if (!progress)
        return runner.run({id, serial, extra, OutputSink()});
    // The reader lives in this stack frame and the lambda holds it by reference, so the sink must
    // not be called once run() has returned.
    ProgressReader reader;
    return runner.run({id, serial, extra, [&reader, &progress](const QByteArray &chunk) {
                           if (feed_progress(&reader, chunk))
                               progress(reader.last);
                       }});
}

// Warnings 0.9 prints on every write of a raw image or read of the OTP area: never the
// reason a run failed.
bool is_harmless_warning(const QString &line)
{
    return line.startsWith(QLatin1String("Invalid DFU suffix signature")) ||
           line.startsWith(QLatin1String("A valid DFU suffix will be required")) ||
           line.startsWith(QLatin1String("Non-valid multiplier"));
}

} // namespace

QString failure_reason(const CommandResult &result)
{
    // A hung run counts as failed even if its exit code is 0.
    if (result.exit_code == 0 && !result.hung)
        return QString();
    const QStringList lines = result.error_output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString prefix = QStringLiteral("dfu-util: ");
    QString said;
    // Walks up from the last line and stops at the first that leaves some text. If the last line
    // is "dfu-util: Invalid DFU suffix signature" and the one above is "dfu-util: No such unit",
    // the result is "No such unit".
    for (auto line = lines.crbegin(); line != lines.crend() && said.isEmpty(); ++line) {
        said = line->trimmed();
        if (said.startsWith(prefix))
            said = said.mid(prefix.size());
        // Tested after the program name is cut off, because the warnings are recognised by how the
        // line starts.
        if (is_harmless_warning(said))
            said.clear();
    }
    // A hang is named before anything else, with dfu-util's last words in brackets, since those
    // words alone would hide that the run was ended from outside.
    if (result.hung || result.exit_code == hung_exit_code)
        return said.isEmpty()
                   ? QCoreApplication::translate("dfu", "dfu-util stopped responding and was ended")
                   : QCoreApplication::translate("dfu",
                                                 "dfu-util stopped responding and was ended (") +
                         said + QLatin1Char(')');
    if (!said.isEmpty())
        return said;
    switch (result.exit_code) {
    case crash_exit_code:
        return QCoreApplication::translate("dfu", "dfu-util crashed");
    case start_failed_exit_code:
        return QCoreApplication::translate("dfu", "dfu-util could not be started");
    default:
        return QCoreApplication::translate("dfu", "dfu-util ended with exit code %1")
            .arg(result.exit_code);
    }
}

int download_FW_to_device(const Runner &runner, QString file)
{
    // Passes on the exit code alone; a caller that needs the hang flag or the error text has to
    // use write_FW_to_device.
    return write_FW_to_device(runner, file, QString()).exit_code;
}

CommandResult write_FW_to_device(const Runner &runner, const QString &file, const QString &serial,
                                 const ProgressSink &progress)
{
    return run_with_progress(runner, download_FW, serial, {file}, progress);
}

DownloadReport read_download_report(const QString &output)
{
    DownloadReport report;
    bool done_line = false;
    static const QRegularExpression size_re(
        QStringLiteral("^Downloading to address = 0x[0-9a-fA-F]+, size = (\\d+)$"));
    // Splitting at carriage returns too makes each in-place update of the progress bar a piece of
    // its own.
    for (const QString &piece :
         output.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
        const QString line = piece.trimmed();
        const Progress progress = parse_progress_line(piece);
        if (progress.valid() && progress.phase == QLatin1String("Download")) {
            // Each report overwrites the one before, so the last one printed stands.
            report.sent = progress.bytes;
            continue;
        }
        const QRegularExpressionMatch size = size_re.match(line);
        // For "Downloading to address = 0x08000000, size = 98304" the size becomes 98304, and
        // sent_all() then needs a last report of exactly 98304 bytes.
        if (size.hasMatch())
            report.size = size.captured(1).toLongLong();
        else if (line == QLatin1String("Download done."))
            done_line = true;
        else if (line == QLatin1String("File downloaded successfully"))
            report.done = done_line;
    }
    return report;
}

int upload_FW_from_device(const Runner &runner, QString file, int size)
{
    return read_FW_from_device(runner, file, size, QString()).exit_code;
}

CommandResult read_FW_from_device(const Runner &runner, const QString &file, int size,
                                  const QString &serial, const ProgressSink &progress)
{
    // dfu-util will not write over an existing file, and a read-back left from
    // an earlier verification must never be compared.
    support_misc::ensure_file_is_deleted(file);
    // The length follows the start address in decimal: a size of 98304 gives "0x08000000:98304".
    const QStringList extra{QStringLiteral("-s"),
                            QStringLiteral("0x08000000:") + QString::number(size),
                            QStringLiteral("-U"), file};
    return run_with_progress(runner, upload_FW, serial, extra, progress);
}

bool upload_and_compare_FW_bin(const Runner &runner, QString desired, QString uploaded)
{
    return check_FW_on_device(runner, desired, uploaded, QString()).matches;
}

CheckResult check_FW_on_device(const Runner &runner, const QString &desired,
                               const QString &uploaded, const QString &serial,
                               const ProgressSink &progress)
{
    CheckResult check;
    const int size = size_of_binary_file(desired);
    // A missing, empty or oversized image starts no run, so `uploaded` is left untouched.
    if (size <= 0)
        return check;
    const CommandResult read = read_FW_from_device(runner, uploaded, size, serial, progress);
    if (read.exit_code != 0 || read.hung) {
        check.read_failed = true;
        check.hung = read.hung;
        check.reason = failure_reason(read);
        return check;
    }
    // dfu-util ends an upload at the first short block with success: what it did not read
    // was not compared, and tells nothing against the flash.
    const int got = size_of_binary_file(uploaded);
    // Also catches a run that succeeded without leaving a readable file, where `got` is -1.
    if (got != size) {
        check.read_failed = true;
        check.reason = QCoreApplication::translate("dfu", "dfu-util read back %1 of %2 bytes")
                           .arg(got)
                           .arg(size);
        return check;
    }
    check.matches = compare_FW_bin_files(desired, uploaded);
    return check;
}

int size_of_binary_file(QString file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // A size that does not fit would turn into a wrong byte count for dfu-util.
    const qint64 size = f.size();
    // The largest size accepted is 2147483647 bytes; one byte more gives -1, as for a file that
    // cannot be opened.
    if (size > std::numeric_limits<int>::max())
        return -1;
    return int(size);
}

bool compare_FW_bin_files(QString a, QString b)
{
    const int size_a = size_of_binary_file(a);
    // Two empty files do not count as equal, so an empty image can never pass as verified.
    if (size_a <= 0)
        return false;
    if (size_of_binary_file(b) != size_a)
        return false;

    // The sizes were only a quick test: the contents read in full decide.
    QByteArray content_a;
    QByteArray content_b;
    if (!read_whole_file(a, &content_a) || !read_whole_file(b, &content_b))
        return false;
    // The emptiness test is repeated on what was really read, since the files are opened again
    // after their sizes were taken.
    return !content_a.isEmpty() && content_a == content_b;
}

} // namespace DFU

#pragma once

#include "dfu/dfu_command.h"

#include "fake_program.h"
#include "file_io.h"
#include "log_capture.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Listing lines in the exact format of dfu-util 0.9 `-l`.
namespace listing
{

inline QString banner()
{
    return QStringLiteral("dfu-util 0.9\n"
                          "\n"
                          "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                          "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                          "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                          "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                          "\n");
}

inline QString alt_name(int alt)
{
    switch (alt) {
    case 0:
        return QStringLiteral("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg");
    case 1:
        return QStringLiteral("@Option Bytes  /0x1FFFC000/01*016 e");
    case 2:
        return QStringLiteral("@OTP Memory /0x1FFF7800/01*512 e,01*016 e");
    case 3:
        return QStringLiteral("@Device Feature/0xFFFF0000/01*004 e");
    default:
        return QStringLiteral("UNKNOWN");
    }
}

struct Line {
    QString serial = QStringLiteral("3276365C3433");
    int alt = 0;
    int devnum = 9;
    QString path = QStringLiteral("1-1");
    QString kind = QStringLiteral("DFU");
    QString id = QStringLiteral("0483:df11");
    QString release = QStringLiteral("2200");
};

inline QString line(const Line &l)
{
    return QString("Found %1: [%2] ver=%3, devnum=%4, cfg=1, intf=0, path=\"%5\", alt=%6, "
                   "name=\"%7\", serial=\"%8\"\n")
        .arg(l.kind, l.id, l.release)
        .arg(l.devnum)
        .arg(l.path)
        .arg(l.alt)
        .arg(alt_name(l.alt), l.serial);
}

// The alternate settings `from` down to `to`, as the bootloader lists them.
inline QString unit(const QString &serial, int devnum = 9, const QString &path = "1-1",
                    int from = 3, int to = 0)
{
    QString text;
    for (int alt = from; alt >= to; --alt) {
        Line l;
        l.serial = serial;
        l.alt = alt;
        l.devnum = devnum;
        l.path = path;
        text += line(l);
    }
    return text;
}

} // namespace listing

// A fake dfu-util for the transfers. Every run appends its arguments, one a
// line, and a line "--" to calls.txt. The area is told by the -s argument:
// otp (0x1FFF7800:512), fwinfo (0x08000000:2048), download (0x08000000:leave),
// fw (any other 0x08000000:N). For an upload (-U F) it refuses an existing F
// as dfu-util does (exit 74), otherwise writes the first N bytes of
// <area>.bin into F when that source exists. It exits with the number in
// <area>.exit, 0 when there is none.
class FakeDfuUtil
{
  public:
    explicit FakeDfuUtil(const QTemporaryDir &dir) : dir(dir)
    {
        const QByteArray d = dir.path().toUtf8();
        program = write_fake_program(dir, "dfu-util", R"(
dir=')" + d + R"('
for a in "$@"; do printf '%s\n' "$a" >> "$dir/calls.txt"; done
echo -- >> "$dir/calls.txt"
prev=''; out=''; addr=''
for a in "$@"; do
  case "$prev" in -U) out="$a";; -s) addr="$a";; esac
  prev="$a"
done
case "$addr" in
  0x1FFF7800:512) area=otp;;
  0x08000000:2048) area=fwinfo;;
  0x08000000:leave) area=download;;
  0x08000000:*) area=fw;;
  *) area=other;;
esac
code=0
[ -f "$dir/$area.exit" ] && code=$(cat "$dir/$area.exit")
echo 'Opening DFU capable USB device...'
echo 'ID 0483:df11'
if [ -n "$out" ]; then
  if [ -e "$out" ]; then
    echo "dfu-util: Cannot open file $out for writing: File exists" >&2
    exit 74
  fi
  if [ -f "$dir/$area.bin" ]; then
    head -c "${addr#*:}" "$dir/$area.bin" > "$out"
  fi
  echo 'Upload done.'
fi
exit $code
)");
        reset();
    }

    // Forgets earlier calls, sources and exit codes.
    void reset()
    {
        for (const char *area : {"otp", "fwinfo", "download", "fw", "other"}) {
            QFile::remove(dir.filePath(QString(area) + ".bin"));
            QFile::remove(dir.filePath(QString(area) + ".exit"));
        }
        QFile::remove(dir.filePath("calls.txt"));
    }

    void set_source(const QString &area, const QByteArray &content)
    {
        write_file(dir.filePath(area + ".bin"), content);
    }
    void set_exit(const QString &area, int code)
    {
        write_file(dir.filePath(area + ".exit"), QByteArray::number(code));
    }

    // Points every command of the table at the fake.
    void take_over_commands() const
    {
        for (auto &entry : DFU::commands)
            entry.second.program = program;
    }

    // Argument lists of the runs so far, in order.
    QList<QStringList> calls() const
    {
        QList<QStringList> runs;
        QStringList current;
        for (const QString &l :
             QString::fromUtf8(read_file(dir.filePath("calls.txt"))).split('\n')) {
            if (l == "--") {
                runs << current;
                current.clear();
            } else if (!l.isEmpty()) {
                current << l;
            }
        }
        return runs;
    }

    QString program;

  private:
    const QTemporaryDir &dir;
};

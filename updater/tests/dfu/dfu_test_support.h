/*
 * Builds the text that dfu-util prints for `-l`, so that tests can feed a listing to the code
 * without a device. banner() gives the program's opening lines, line() formats one "Found" entry
 * from a Line, and unit() joins the entries of one device. The functions are inline so that
 * several test sources can include them.
 */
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

// The defaults make a complete entry, so a test sets only the fields it cares about. The name is
// not a field: line() derives it from alt.
struct Line {
    QString serial = QStringLiteral("3276365C3433");
    int alt = 0;
    int devnum = 9;
    QString path = QStringLiteral("1-1");
    QString kind = QStringLiteral("DFU");
    QString id = QStringLiteral("0483:df11");
    QString release = QStringLiteral("2200");
};

// Each arg() call fills the lowest numbered places still open, so the calls must keep this order:
// %1 to %3, then devnum, path and alt, then %7 and %8.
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
    // Counts down with both ends included: 3 to 0 gives four lines, and `from` below `to` gives an
    // empty text.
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

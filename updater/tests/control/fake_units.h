#pragma once

// A stand-in for dfu-util and the units on the bus: a shell script written
// into a temporary directory, answering the worker's commands from files the
// test controls. Every command of the table is pointed at it. Like dfu-util it
// addresses only the unit named by -S, and refuses when that one is not listed.

#include "dfu/dfu_command.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>

#include <map>

class FakeUnits
{
  public:
    FakeUnits() : saved_commands(DFU::commands), saved_path(DFU::Command::path)
    {
        const QString script = dir.filePath(QStringLiteral("fake-dfu-util"));
        write(QStringLiteral("fake-dfu-util"), script_text().toUtf8());
        QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner);
        for (auto &entry : DFU::commands)
            entry.second.program = script;
        DFU::Command::path.clear();
        plug({});
    }

    ~FakeUnits()
    {
        DFU::commands = saved_commands;
        DFU::Command::path = saved_path;
    }

    bool ok() const { return dir.isValid(); }

    // The units listed from now on, in listing order.
    void plug(const QStringList &serials)
    {
        write(QStringLiteral("serials"), serials.join(' ').toUtf8() + '\n');
    }

    void set_otp(const QString &serial, const QByteArray &area) { write("otp_" + serial, area); }
    void set_flash(const QString &serial, const QByteArray &image)
    {
        write("flash_" + serial, image);
    }
    // The OTP read of this unit fails the way dfu-util fails.
    void fail_otp(const QString &serial) { write("fail_otp_" + serial, "1"); }
    // Writes, or full read-backs, of this unit end with exit 74 and `message` on standard error.
    void fail_download(const QString &serial, const QByteArray &message)
    {
        write("fail_download_" + serial, message + '\n');
    }
    void fail_readback(const QString &serial, const QByteArray &message)
    {
        write("fail_readback_" + serial, message + '\n');
    }
    // While held, a write starts but does not end.
    void hold_downloads(bool hold)
    {
        if (hold)
            write(QStringLiteral("hold"), "1");
        else
            QFile::remove(dir.filePath(QStringLiteral("hold")));
    }
    // Runs of this kind ("list", "download") hang until killed.
    void hang(const QString &kind, bool hang)
    {
        if (hang)
            write("hang_" + kind, "1");
        else
            QFile::remove(dir.filePath("hang_" + kind));
    }
    // What the listing writes on standard error.
    void set_listing_error(const QByteArray &text) { write(QStringLiteral("list_stderr"), text); }
    // The alternate settings this unit lists, e.g. "2 1 0" for a device that is not the bootloader.
    void set_alternates(const QString &serial, const QByteArray &alternates)
    {
        write("alts_" + serial, alternates);
    }

    // A unit of the given type whose flash holds `image`.
    void add_unit(const QString &serial, quint8 type, const QByteArray &image)
    {
        set_otp(serial, otp_area(type));
        set_flash(serial, image);
    }

    // One line per command run: the serial listed at the time, then the arguments.
    QStringList calls() const { return lines(QStringLiteral("calls")); }
    // The serials of the units that received a download.
    QStringList downloads() const { return lines(QStringLiteral("downloads")); }
    int list_calls() const { return calls().filter(QStringLiteral(" -l")).size(); }
    QByteArray flash(const QString &serial) const { return read("flash_" + serial); }

    QString path(const QString &name) const { return dir.filePath(name); }

    // A 512-byte OTP area holding one record of `type`.
    static QByteArray otp_area(quint8 type)
    {
        QByteArray area(512, char(0xFF));
        const QByteArray record = QByteArray::fromHex("11472301") + char(type) +
                                  QByteArray::fromHex("ffffff") +
                                  QByteArray::fromHex("0102030405060708");
        area.replace(0, record.size(), record);
        return area;
    }

    // A firmware image with its information block near the start.
    static QByteArray image(const QString &revision, quint8 type = 0x8C, int size = 4096)
    {
        QByteArray data(size, char(0x5A));
        QByteArray block = QByteArray::fromHex("00000220") + QByteArray(12, '\0');
        block += QByteArray::fromHex("12472301") + char(type) + QByteArray::fromHex("ffffff");
        block += field("R6") + field(revision.toUtf8());
        block += QByteArray::fromHex("13472301");
        data.replace(0, block.size(), block);
        return data;
    }

  private:
    static QByteArray field(const QByteArray &text)
    {
        return text + QByteArray(32 - text.size(), '\0');
    }

    void write(const QString &name, const QByteArray &data) const
    {
        // Replaced in one step, so the script never reads half a file.
        QSaveFile file(dir.filePath(name));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(data);
            file.commit();
        }
    }

    QByteArray read(const QString &name) const
    {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList lines(const QString &name) const
    {
        return QString::fromUtf8(read(name)).split('\n', Qt::SkipEmptyParts);
    }

    QString script_text() const
    {
        return QStringLiteral(R"sh(#!/bin/sh
state='%1'
read -r serials < "$state/serials"
echo "$serials:$*" >> "$state/calls"
mode=""; file=""; range=""; prev=""; wanted=""
for arg in "$@"; do
    case "$prev" in
    -U) mode=upload; file="$arg" ;;
    -D) mode=download; file="$arg" ;;
    -s) range="$arg" ;;
    -S) wanted="$arg" ;;
    esac
    [ "$arg" = "-l" ] && mode=list
    prev="$arg"
done
[ -f "$state/hang_$mode" ] && exec sleep 60
if [ "$mode" = list ]; then
    echo "dfu-util 0.9"
    [ -f "$state/list_stderr" ] && cat "$state/list_stderr" >&2
    for s in $serials; do
        alts="3 2 1 0"
        [ -f "$state/alts_$s" ] && alts=$(cat "$state/alts_$s")
        for alt in $alts; do
            echo "Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, path=\"1-1\", alt=$alt, name=\"@x\", serial=\"$s\""
        done
    done
    exit 0
fi
if [ -n "$wanted" ]; then
    set --
    for s in $serials; do [ "$s" = "$wanted" ] && set -- "$s"; done
else
    set -- $serials
fi
if [ $# -ne 1 ]; then echo "dfu-util: No DFU capable USB device available" >&2; exit 74; fi
unit=$1
case "$mode:$range" in
upload:0x1FFF7800:*)
    if [ -f "$state/fail_otp_$unit" ]; then echo "dfu-util: dfuse_upload: libusb_control_msg returned -4"; exit 74; fi
    cp "$state/otp_$unit" "$file" || exit 74 ;;
upload:0x08000000:2048)
    head -c "${range#*:}" "$state/flash_$unit" > "$file" || exit 74 ;;
upload:0x08000000:*)
    if [ -f "$state/fail_readback_$unit" ]; then cat "$state/fail_readback_$unit" >&2; exit 74; fi
    printf 'Upload\t[=========================] 100%%     %8d bytes\n' "${range#*:}"
    head -c "${range#*:}" "$state/flash_$unit" > "$file" || exit 74 ;;
download:*)
    while [ -f "$state/hold" ]; do sleep 0.01; done
    if [ -f "$state/fail_download_$unit" ]; then cat "$state/fail_download_$unit" >&2; exit 74; fi
    printf 'Download\t[=========================] 100%%     %8d bytes\n' "$(wc -c < "$file")"
    cp "$file" "$state/flash_$unit" || exit 74
    echo "$unit" >> "$state/downloads" ;;
*)
    exit 64 ;;
esac
exit 0
)sh")
            .arg(dir.path());
    }

    QTemporaryDir dir;
    std::map<DFU::CmdID, DFU::Command> saved_commands;
    QString saved_path;
};

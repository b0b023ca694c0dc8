#pragma once

// Records the worker's signals by name, in the order of emission, in
// whichever thread they are emitted. The worker may still be running when the
// recorder goes, so the record is shared with the connections and outlives
// a call in progress.

#include "control/sm_a.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <memory>
#include <vector>

class Recorder
{
  public:
    // With `with_states`, the A-state signals are recorded as "A0" ... "A7".
    explicit Recorder(SM_A *worker, bool with_states = false)
    {
        const auto on = [this, worker](void (SM_A::*signal)(), const char *name) {
            const QString text = QString::fromLatin1(name);
            const std::shared_ptr<Record> to = record;
            connections.push_back(QObject::connect(
                worker, signal, worker, [to, text] { to->add(text); }, Qt::DirectConnection));
        };
        on(&SM_A::sig_NoDevConn, "NoDevConn");
        on(&SM_A::sig_DevConn, "DevConn");
        on(&SM_A::sig_scanning, "scanning");
        on(&SM_A::sig_readingInfo, "readingInfo");
        connections.push_back(QObject::connect(
            worker, &SM_A::sig_DeviceError, worker,
            [to = record](const QString &) { to->add(QStringLiteral("DeviceError")); },
            Qt::DirectConnection));
        on(&SM_A::sig_FwDownloading, "FwDownloading");
        on(&SM_A::sig_FwDownloaded, "FwDownloaded");
        on(&SM_A::sig_FwUploading, "FwUploading");
        on(&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers");
        on(&SM_A::sig_FwUploadedMatches, "FwUploadedMatches");
        if (with_states) {
            on(&SM_A::sig_A0_entered, "A0");
            on(&SM_A::sig_A1_entered, "A1");
            on(&SM_A::sig_A2_entered, "A2");
            on(&SM_A::sig_A4_entered, "A4");
            on(&SM_A::sig_A5_entered, "A5");
            on(&SM_A::sig_A6_entered, "A6");
            on(&SM_A::sig_A7_entered, "A7");
        }
    }

    ~Recorder()
    {
        for (const QMetaObject::Connection &c : connections)
            QObject::disconnect(c);
    }

    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    QStringList names() const
    {
        QMutexLocker lock(&record->mutex);
        return record->names;
    }

    int count(const QString &name) const { return names().count(name); }

  private:
    struct Record {
        void add(const QString &name)
        {
            QMutexLocker lock(&mutex);
            names << name;
        }
        QMutex mutex;
        QStringList names;
    };

    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::vector<QMetaObject::Connection> connections;
};

/*
 * Connects plain functions to the worker's signals and appends to three string lists inside one
 * mutex-guarded record, which the read methods return as copies. Signals go to the names, the
 * details or both, and bus problems have a list of their own, so order is kept within a list but
 * not between lists. Recording starts in the constructor, so whatever the worker emitted earlier
 * is absent. Nothing clears the lists, so they grow until the record is freed.
 */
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
            // The direct connection runs the lambda inside the emit, so the entry exists before
            // the worker goes on, with no event loop needed. The lambda holds its own pointer to
            // the record and not `this`, which may be gone by then.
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
        // The name and the detail are added under separate locks, so a reader in another thread
        // can see the name before its reason.
        const auto with_reason = [this, worker](void (SM_A::*signal)(QString), const char *name) {
            const QString text = QString::fromLatin1(name);
            connections.push_back(QObject::connect(
                worker, signal, worker,
                [to = record, text](const QString &reason) {
                    to->add(text);
                    to->add_detail(text + ": " + reason);
                },
                Qt::DirectConnection));
        };
        with_reason(&SM_A::sig_FwDownloadFailed, "FwDownloadFailed");
        with_reason(&SM_A::sig_FwCheckFailed, "FwCheckFailed");
        connections.push_back(QObject::connect(
            worker, &SM_A::sig_BusProblem, worker,
            [to = record](int problem, const QString &detail) {
                to->add_problem(QString::number(problem) + " " + detail);
            },
            Qt::DirectConnection));
        // Progress stays out of names(). Phase "write" at 40 percent with 2048 bytes is stored as
        // "Progress: write 40 2048".
        connections.push_back(QObject::connect(
            worker, &SM_A::sig_Progress, worker,
            [to = record](int percent, const QString &phase, qint64 bytes) {
                to->add_detail(
                    QStringLiteral("Progress: %1 %2 %3").arg(phase).arg(percent).arg(bytes));
            },
            Qt::DirectConnection));
        on(&SM_A::sig_FwDownloading, "FwDownloading");
        on(&SM_A::sig_FwDownloaded, "FwDownloaded");
        on(&SM_A::sig_FwUploading, "FwUploading");
        on(&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers");
        on(&SM_A::sig_FwUploadedMatches, "FwUploadedMatches");
        // The states share the list with the other signals, so turning them on changes what an
        // exact comparison of names() must expect. A3 is not connected.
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
        // Disconnecting stops later calls but does not wait for one already running in another
        // thread.
        for (const QMetaObject::Connection &c : connections)
            QObject::disconnect(c);
    }

    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    QStringList names() const
    {
        // The copy is made before the lock is released, so the caller holds a snapshot that later
        // signals do not change.
        QMutexLocker lock(&record->mutex);
        return record->names;
    }

    int count(const QString &name) const { return names().count(name); }

    // "FwDownloadFailed: reason", "FwCheckFailed: reason", "Progress: phase percent bytes".
    QStringList details() const
    {
        QMutexLocker lock(&record->mutex);
        return record->details;
    }

    // Each sig_BusProblem as "problem detail".
    QStringList problems() const
    {
        QMutexLocker lock(&record->mutex);
        return record->problems;
    }

  private:
    struct Record {
        void add(const QString &name)
        {
            QMutexLocker lock(&mutex);
            names << name;
        }
        void add_detail(const QString &detail)
        {
            QMutexLocker lock(&mutex);
            details << detail;
        }
        void add_problem(const QString &problem)
        {
            QMutexLocker lock(&mutex);
            problems << problem;
        }
        QMutex mutex;
        QStringList names;
        QStringList details;
        QStringList problems;
    };

    // Initialised before the constructor body runs, so each lambda copies a pointer that is
    // already set.
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::vector<QMetaObject::Connection> connections;
};

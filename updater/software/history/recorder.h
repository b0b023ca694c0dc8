#pragma once

#include "history/record.h"

#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace History
{

struct Setup {
    QString local_path;   // the SQLite file; empty: default_local_path()
    QString shared_url;   // a PostgreSQL connection URI; empty: this machine only
    QString front_end;    // "window" or "cli"
    QString version;      // the program's
    QString image_sha256; // of the carried image, for the steps that write or compare it
    int retry_ms = 2000;  // between tries to reach the shared database
};

// The setting that names the shared database for both front ends: the key history/url in
// ~/.config/kelvora-updater/kelvora-updater.conf; empty when unset.
QString configured_shared_url();

// The setup of a front end ("window", "cli", or with "-simulator"): the shared database of
// `shared_url`, or of the setting when that is empty; `image` is the carried image.
Setup front_end_setup(const QString &front_end, const QString &shared_url, const QString &image);

// Where one program's records go. record() stores a record in the local file before it
// returns; a thread of its own sends the waiting ones to the shared database, so that no
// step ever waits for the server. A file that cannot be used stops nothing: the program
// is told once why nothing is recorded, and record() does nothing from then on.
class Recorder
{
  public:
    explicit Recorder(const Setup &setup);
    // Makes one last try to send what waits, unless the server could not be reached.
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Fills in host, front end, version (and the image's SHA-256 for writes and
    // verifications) and stores the record. Safe from any thread.
    void record(Record record);

    // The last record of the unit `serial` on this machine; false when there is none.
    bool last_record(const QString &serial, Record *record);

    // Why nothing is recorded, or empty.
    QString problem() const;
    QString local_path() const { return setup_.local_path; }

  private:
    void give_up(const QString &why);
    void send_loop();

    Setup setup_;
    QString host_;
    QString origin_;
    mutable std::mutex mutex_; // guards everything below and serialises the local writes
    QString problem_;
    bool stopping_ = false;
    bool wake_ = false;
    std::condition_variable wake_sender_;
    std::thread sender_;
};

} // namespace History

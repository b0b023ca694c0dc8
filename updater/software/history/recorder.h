#pragma once

#include "history/record.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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
    // Where it is, when image_sha256 is empty: hashed at the first step that needs it, so that
    // a start that records no write or comparison never reads the whole image.
    QString image_path;
    int retry_ms = 2000; // between tries to reach the shared database
    // False where the history is only looked up (list, info, dry runs): a file that is not
    // there yet is not made, and nothing is sent.
    bool records = true;
};

// The setting that names the shared database for both front ends: the key history/url in
// ~/.config/kelvora-updater/kelvora-updater.conf; empty when unset.
QString configured_shared_url();

// The setup of a front end ("window", "cli", or with "-simulator"): the shared database of
// `shared_url`, or of the setting when that is empty; `image` is the carried image.
// Simulator mode records into a file of its own and shares nothing.
Setup front_end_setup(const QString &front_end, const QString &shared_url, const QString &image);

// Where one program's records go. One thread of its own holds the program's one connection
// to the local file and writes each record there before record() returns; a step that
// cannot be written now (the file held by another program, a full disk) waits in memory and
// goes with the next one, a little later, or at the end. A damaged file is set aside and a
// new one started. Another thread sends what the file holds for the shared database, so that
// no step ever waits for the server.
class Recorder
{
  public:
    explicit Recorder(const Setup &setup);
    // Writes what still waits, and makes one last try to send, unless the server could not
    // be reached.
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Fills in host, front end, version (and the image's SHA-256 for writes and
    // verifications) and stores the record. Safe from any thread.
    void record(Record record);

    // The last record of the unit `serial` in the file; false when there is none.
    bool last_record(const QString &serial, Record *record);

    // Why the last steps could not be written (they wait), or empty.
    QString problem() const;
    // Steps not yet in the file.
    int waiting() const;
    QString local_path() const { return setup_.local_path; }

  private:
    struct Writer; // what only the writer thread touches

    void write_loop();
    void send_loop();
    void watch_sender();
    void note_problem(const QString &why);
    bool open_file(Writer *writer);
    void write_waiting(Writer *writer);
    void load_outbox(Writer *writer);

    Setup setup_;
    QString host_;
    std::once_flag image_hashed_;
    mutable std::mutex mutex_; // guards everything below
    std::condition_variable wake_writer_;
    std::condition_variable tried_;
    std::condition_variable wake_sender_;
    std::deque<Record> waiting_;                      // not yet in the file, oldest first
    std::deque<Record> to_send_;                      // in the file and its outbox, oldest first
    std::deque<qint64> sent_;                         // sent, still to be taken out of the outbox
    std::deque<std::function<void(Writer *)>> tasks_; // run by the writer, with its connection
    bool outbox_read_ = false; // to_send_ holds what the outbox held when last read
    quint64 asked_ = 0;        // records handed to record()
    quint64 attempted_ = 0;    // of those, the ones the writer has tried to write
    QString origin_;
    QString problem_;
    QString warned_;    // the last problem the log was told of
    bool open_ = false; // the writer's first try to open has been made
    bool stop_writer_ = false;
    bool stop_sender_ = false;
    bool sender_wake_ = false;
    // The sender's statement in flight, for the watchdog.
    bool sending_ = false;
    bool cut_ = false; // its connection was cut for being late
    int sending_socket_ = -1;
    std::chrono::steady_clock::time_point sending_since_;
    std::chrono::steady_clock::time_point stop_deadline_;
    bool sender_done_ = false;
    std::condition_variable wake_watchdog_;
    std::thread writer_;
    std::thread sender_;
    std::thread watchdog_;
};

} // namespace History

#pragma once

#include "dfu/dfu_command.h"

#include <QFile>
#include <QString>

// --log-dir: one file per unit session, with the unit's serial, the times, and each dfu-util
// command line with what it printed.
namespace Cli
{

// While it lives, the dfu-util runs of its runner (`base` with a log) are written to a file
// of its own in `dir` (nothing when `dir` is empty).
class SessionLog
{
  public:
    SessionLog(const QString &dir, const QString &serial, const DFU::Runner &base);
    ~SessionLog();
    SessionLog(const SessionLog &) = delete;
    SessionLog &operator=(const SessionLog &) = delete;

    QString path() const { return file_.fileName(); }
    // The runner the session's runs go through, for as long as this lives.
    const DFU::Runner &runner() const { return runner_; }

  private:
    void write(const QString &text);
    QFile file_;
    DFU::Runner runner_;
};

// Why `dir` cannot take the logs (it is made when missing), or empty.
QString log_dir_problem(const QString &dir);

} // namespace Cli

#pragma once

#include <QLockFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <vector>

// The carried files and the private working directory they are extracted into.
namespace Files
{

// A file in the working directory.
enum ID : int {
    dfu_util_executable = 0,
    libusb_dylib = 1,
    desired_FW_dfu = 2,
    desired_FW_bin = 3,
    uploaded_FW_bin = 4,
    uploaded_FW_info_bin = 5,
    uploaded_OTP_bin = 6,
    repair_sector_bin = 7, // one sector of the image, written by a repair
};

// A fresh private directory "upgrade_XXXXXX" under a base directory, holding a lock
// that tells later runs this one is alive (a lock of a crashed run reads as stale).
// Removed with its content when destroyed or made again elsewhere.
class WorkingDir
{
  public:
    explicit WorkingDir(const QString &base);
    ~WorkingDir();
    WorkingDir(const WorkingDir &) = delete;
    WorkingDir &operator=(const WorkingDir &) = delete;

    bool isValid() const;
    // Absolute, without a trailing slash; empty when no directory exists.
    QString path() const;
    QString filePath(const QString &name) const;
    QString errorString() const;

    // Replaces the directory by a fresh one under `base`; the old one and its content
    // are removed first. False (and no directory) when it cannot be made there.
    bool remake_under(const QString &base);
    // Removes the directory and its content now; for paths that end without destructors.
    void remove();

  private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QLockFile> lock;
    QString error;
};

// Made at program load under the temporary directory; start-up may move it (see
// DFU::dfu_util::set_up). Path empty when none could be made.
extern WorkingDir external_dir;

// File name of each ID in the working directory (and in the resources, for carried files).
extern std::map<ID, QString> basename;

extern const QString desired_FW_fileName_dfu;
extern const QString desired_FW_fileName_bin;
extern const QString uploaded_FW_fileName_bin;
extern const QString uploaded_FW_info_fileName_bin;
extern const QString uploaded_OTP_fileName_bin;
extern const QString repair_sector_fileName_bin;
extern const QString dfu_util_executable_fileName;
// The lock inside the working directory.
extern const QString lock_fileName;

// Copies the listed carried files into external_dir, read-only. A file already there that
// holds exactly the carried bytes is left as it is; any other is never overwritten and fails
// the extraction. With required false only a missing working directory makes the result false.
bool extract_resources(std::vector<ID> ids, bool required);

// The temporary directory, as TMPDIR names it also when it does not exist.
QString temp_base();

// Where a working directory may be made, in the order tried: the temporary directory,
// $XDG_RUNTIME_DIR (when set) and the user's cache directory.
QStringList working_dir_bases();

// The user's cache directory for both programs (kelvora-updater in $XDG_CACHE_HOME, else in
// ~/.cache), the last of working_dir_bases().
QString cache_base();

// Makes `base` (mode 0700) when it is missing; false when it cannot be made.
bool prepare_base(const QString &base);

// Removes the working directories under `base` left by earlier runs of this user whose
// program no longer runs. A directory with anything but the program's own files in it
// is left alone, and so is one whose recorded write still runs; all are left alone while
// the write records cannot be read (DFU::unit_guard_problem()). Returns the paths removed.
QStringList remove_stale_working_dirs(const QString &base);

// Installs `handler` (null: Qt's default) behind one that removes the working directory
// before a fatal message ends the program, which skips every destructor.
void install_message_handler(QtMessageHandler handler);

} // namespace Files

#pragma once

#include <QString>
#include <QTemporaryDir>
#include <map>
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
};

// Fresh per process run; removed with its content at exit. Path empty when not created.
extern QTemporaryDir external_dir;

// File name of each ID in the working directory (and in the resources, for carried files).
extern std::map<ID, QString> basename;

extern const QString desired_FW_fileName_dfu;
extern const QString desired_FW_fileName_bin;
extern const QString uploaded_FW_fileName_bin;
extern const QString uploaded_FW_info_fileName_bin;
extern const QString uploaded_OTP_fileName_bin;
extern const QString dfu_util_executable_fileName;

// Copies the listed carried files into external_dir, never overwriting. With required false
// only a missing working directory makes the result false.
bool extract_resources(std::vector<ID> ids, bool required);

} // namespace Files

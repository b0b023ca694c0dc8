#include "app/files.h"

#include <QDebug>
#include <QDir>
#include <QFile>

// Made by rcc from the three resource sets.
int qInitResources_fonts();
int qCleanupResources_fonts();
int qInitResources_dfu_util_linux();
int qCleanupResources_dfu_util_linux();
int qInitResources_resources();
int qCleanupResources_resources();

namespace
{

// Defined before the tables below, so the sets are registered first and in this order.
struct ResourceSets {
    ResourceSets()
    {
        qInitResources_fonts();
        qInitResources_dfu_util_linux();
        qInitResources_resources();
    }
    ~ResourceSets()
    {
        qCleanupResources_resources();
        qCleanupResources_dfu_util_linux();
        qCleanupResources_fonts();
    }
};
const ResourceSets resource_sets;

} // namespace

namespace Files
{

QTemporaryDir external_dir(QDir::tempPath() + "/upgrade_XXXXXX");

std::map<ID, QString> basename = {
    {dfu_util_executable, "dfu-util"},      {libusb_dylib, "libusb-1.0.so.0"},
    {desired_FW_dfu, "firmware.dfu"},       {desired_FW_bin, "firmware.bin"},
    {uploaded_FW_bin, "uploaded_FW.bin"},   {uploaded_FW_info_bin, "uploaded_FW_info.bin"},
    {uploaded_OTP_bin, "uploaded_OTP.bin"},
};

const QString desired_FW_fileName_dfu = "firmware.dfu";
const QString desired_FW_fileName_bin = "firmware.bin";
const QString uploaded_FW_fileName_bin = "uploaded_FW.bin";
const QString uploaded_FW_info_fileName_bin = "uploaded_FW_info.bin";
const QString uploaded_OTP_fileName_bin = "uploaded_OTP.bin";
const QString dfu_util_executable_fileName = "dfu-util";

bool extract_resources(std::vector<ID> ids, bool required)
{
    if (!external_dir.isValid()) {
        qInfo() << "Failed to create temporary directory:" << external_dir.errorString();
        return false;
    }
    bool all_copied = true;
    for (const ID id : ids) {
        const QString name = basename[id];
        const QString source = ":resources/" + name;
        const QString destination = external_dir.path() + "/" + name;
        // QFile::copy never overwrites; the copy of a resource is read-only.
        if (QFile::copy(source, destination)) {
            qDebug() << "Extracted " << name;
        } else {
            qInfo() << "Failed to extract " << name;
            all_copied = false;
        }
    }
    return required ? all_copied : true;
}

} // namespace Files

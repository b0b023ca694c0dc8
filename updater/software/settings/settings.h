#pragma once

#include <QColor>
#include <QDebug>
#include <QJsonObject>
#include <QPoint>
#include <QString>

#include <vector>

#include "device/product.h"

// The window layout and its wording, read from the layout file.
namespace Settings
{

struct LabelData {
    QString id;
    QPoint position{-1, -1}; // applied only when both coordinates are greater than 0
    qint32 size = -1;        // base font pixel size; applied only when greater than 0
    QString font;
    QString text;
    bool create = true;
    bool white = true;

    operator QString() const;
};

struct CircleData {
    QString name;
    QPoint center{0, 0};
    qint32 radius = 0;
    qint32 pen_width = 0;
    QColor color;

    operator QString() const;
};

struct GUI {
    GUI() = default;
    // Parses layout text (not a path); text that is not JSON gives empty lists.
    explicit GUI(const QString &json_text);

    bool valid = false;
    std::vector<CircleData> circles;
    std::vector<LabelData> labels;

    // First label with exactly this id, or nullptr (with a warning).
    const LabelData *label(const QString &id) const;
    // That label's text; for an id that has built-in wording (builtin_text) and
    // no label, that wording; otherwise an empty string.
    QString text(const QString &id) const;

    operator QString() const;
};

struct Settings {
    GUI gui;
    Device::Type desired_type = Device::Type::invalid;
    QString desired_revision;
};

// A text of the layout file in the user's language (the file's words are the source of the
// translation, context "settings_GUI"); unchanged where no translation has it.
QString layout_text(const QString &text);

// The wording used when a layout leaves out one of the texts added after the first
// layouts were written (the shipped layout holds the same words); empty for any other id.
QString builtin_text(const QString &id);

LabelData LabelData_factory(const QJsonObject &object);
CircleData CircleData_factory(const QJsonObject &object);

// Throws the loader's QString message when the file cannot be opened.
QString load_settings_file(const QString &path);
GUI make_GUI(const QString &path);

QDebug operator<<(QDebug dbg, const LabelData &label);
QDebug operator<<(QDebug dbg, const CircleData &circle);
QDebug operator<<(QDebug dbg, const GUI &gui);

} // namespace Settings

/*
 * Maps stored product bytes and codes to product types, and types to names, all through one
 * constant table. A record's word goes through make_ProductInfoRaw, which splits it into bytes,
 * and then make_ProductInfo, which turns the type byte into a Type by way of to_Type. A byte
 * without a row becomes unknown, while raw_type keeps it for the text form.
 */
#include "device/product.h"

#include <algorithm>

namespace Device
{

namespace
{

// A function-local table cannot be read before it is built, whatever the order of
// static initialisation in other units.
const Products &table()
{
    static const Products rows{
        {invalid, "invalid", "Invalid", "N/A", "N/A"},
        {undefined, "undefined", "Undefined", "?", "?"},
        {TRVK, "TRVK", "Tarvik", "Halo-7", "Halo-7 Vantix"},
        {MELN, "MELN", "Mellin", "Halo-8", "Kelvora Halo-8"},
        {BRSK, "BRSK", "Brosk", "K5", "K5 Vantix"},
        {K5I, "K5I", "K5i", "K5 Industrial", "K5 Industrial"},
        {QULM, "QULM", "Quelm", "M3X", "Kelvora M3 & M3X"},
        {FENN, "FENN", "Fenn", "M30", "Kelvora M30"},
        {SKRD, "SKRD", "Skarda", "R6 or R6X", "Kelvora R6X & R6 series"},
        {unknown, "unknown", "Unknown", "unknown", "unknown"},
    };
    return rows;
}

// The pointer stays good once the table is built, because the rows never change; null means that
// no row has this type.
const Product *row_of(Type type)
{
    const auto it = table().find(type);
    return it == table().end() ? nullptr : &*it;
}

} // namespace

const Products &products = table();

Products::const_iterator Products::find(Type type) const
{
    // The cast picks the byte overload; without it this function would call itself without end.
    return find(static_cast<unsigned char>(type));
}

Products::const_iterator Products::find(unsigned char type) const
{
    return std::find_if(begin(), end(), [type](const Product &p) { return p.type == type; });
}

Products::const_iterator Products::find(const QString &code) const
{
    return std::find_if(begin(), end(), [&code](const Product &p) { return p.code == code; });
}

bool is_valid(Type type)
{
    return type != invalid && type != undefined;
}

bool is_known(Type type)
{
    // Expects a type that came through to_Type: a byte merely cast to Type passes here even with
    // no row in the table.
    return is_valid(type) && type != unknown;
}

Type to_Type(unsigned char type)
{
    // 0x2B gives BRSK and 0x55 gives unknown; 0x00 and 0xFF have rows of their own, so they come
    // back as invalid and undefined.
    return table().find(type) == table().end() ? unknown : static_cast<Type>(type);
}

Type to_Type(const QString &code)
{
    if (code.isEmpty())
        return invalid;
    // The comparison heeds case, so "trvk" finds no row and gives unknown.
    const auto it = table().find(code);
    return it == table().end() ? unknown : it->type;
}

QString to_QString(Type type)
{
    const Product *row = row_of(type);
    return row ? row->code : QStringLiteral("impossible type");
}

std::string to_string(Type type)
{
    return to_QString(type).toStdString();
}

std::ostream &operator<<(std::ostream &os, Type type)
{
    return os << to_string(type);
}

QDebug operator<<(QDebug dbg, Type type)
{
    QDebugStateSaver saver(dbg);
    dbg.noquote() << to_QString(type);
    return dbg;
}

ProductInfoRaw make_ProductInfoRaw(quint32 word)
{
    ProductInfoRaw raw;
    raw.type = static_cast<unsigned char>(word & 0xFF);
    // 0x0102032B gives type 0x2B and the spare bytes 03, 02, 01, lowest first.
    for (std::size_t i = 0; i < raw.spare.size(); ++i)
        raw.spare[i] = static_cast<unsigned char>((word >> (8 * (i + 1))) & 0xFF);
    return raw;
}

ProductInfo make_ProductInfo(ProductInfoRaw raw)
{
    ProductInfo info;
    info.type = to_Type(raw.type);
    info.spare = raw.spare;
    info.raw_type = raw.type;
    return info;
}

ProductInfo::operator QString() const
{
    QString text = QStringLiteral("ProductInfo: %1 (%2)").arg(to_QString(type)).arg(int(type));
    const bool plain_spare =
        std::all_of(spare.begin(), spare.end(), [](unsigned char b) { return b == 0xFF; });
    // BRSK with all spare bytes 0xFF reads "ProductInfo: BRSK (43)"; a stored 0x55 reads
    // "ProductInfo: unknown (254) [55 ff ff ff]".
    if (type == unknown || !plain_spare) {
        const auto hex = [](int value) {
            return QStringLiteral("%1").arg(value, 2, 16, QChar('0'));
        };
        text += QStringLiteral(" [%1 %2 %3 %4]")
                    .arg(hex(raw_type), hex(spare[0]), hex(spare[1]), hex(spare[2]));
    }
    return text;
}

QString ProductInfo::product_name() const
{
    const Product *row = row_of(type);
    return row ? row->product_name : QString();
}

QString ProductInfo::product_name_full() const
{
    const Product *row = row_of(type);
    return row ? row->product_name_full : QString();
}

bool operator==(const ProductInfo &a, const ProductInfo &b)
{
    // Two different unlisted bytes, say 0x55 and 0x56, compare equal, as both became unknown.
    return a.type == b.type;
}

bool operator!=(const ProductInfo &a, const ProductInfo &b)
{
    return !(a == b);
}

QDebug operator<<(QDebug dbg, const ProductInfo &info)
{
    QDebugStateSaver saver(dbg);
    dbg.noquote() << QString(info);
    return dbg;
}

} // namespace Device

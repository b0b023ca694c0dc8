#include "dfu/dfu_progress.h"

namespace DFU
{

Progress parse_progress_line(const QString &line)
{
    (void)line;
    return Progress();
}

bool feed_progress(ProgressReader *reader, const QByteArray &chunk)
{
    (void)reader;
    (void)chunk;
    return false;
}

} // namespace DFU

/*
 * Builds the history record of a session's step, hands it to the session's recorder, and fetches a
 * unit's last record for the session and the log. A session without a recorder still works: its
 * steps are not stored and its last record stays blank. The lookup belongs before the session's
 * first stored step, since it is meant to find what earlier work left.
 */
#include "control/session_history.h"

#include "app/log.h"
#include "history/recorder.h"

#include <QDebug>
#include <QStringList>

namespace Upgrade
{

QString verdict_word(Verdict verdict)
{
    switch (verdict) {
    case other_revision:
        return QStringLiteral("other_revision");
    case Verdict::desired_revision:
        return QStringLiteral("desired_revision");
    case blank_record:
        return QStringLiteral("blank_record");
    case other_product:
        return QStringLiteral("other_product");
    case no_verdict:
        break;
    }
    // Shared by no_verdict and by a value outside the enum, so the word is never empty.
    return QStringLiteral("no_verdict");
}

History::Record history_record(const Session &session, const char *step, const QString &result,
                               const QString &reason, const QDateTime &started)
{
    History::Record record;
    record.serial = session.serial;
    record.product = session.info.OTP_info.product_name();
    record.revision_before = session.info.FW_revision;
    // A write that did not complete leaves no revision that can be named.
    if (QLatin1String(step) == QLatin1String(History::Step::write) &&
        result == QLatin1String("written"))
        record.revision_after = session.target.revision;
    record.step = QString::fromLatin1(step);
    record.result = result;
    record.reason = reason;
    record.started = started.toUTC();
    // The end time is the moment of this call, so the record has to be made as soon as the step
    // ends.
    record.ended = QDateTime::currentDateTimeUtc();
    return record;
}

void record_step(const Session &session, const char *step, const QString &result,
                 const QString &reason, const QDateTime &started)
{
    if (session.history && session.record_steps)
        session.history->record(history_record(session, step, result, reason, started));
}

void recall_last_record(Session *session)
{
    // Cleared first, so that a missing history or a failed lookup leaves no record of an earlier
    // unit behind.
    session->last_record = History::Record();
    if (!session->history || !session->history->last_record(session->serial, &session->last_record))
        return;
    qCInfo(Log::control).noquote() << "The last record of unit" << session->serial
                                   << "on this machine:" << record_text(session->last_record);
}

QString record_text(const History::Record &record)
{
    QStringList parts{History::utc_text(record.ended), record.step, record.result};
    QString text = parts.join(QLatin1Char(' '));
    // Revisions D2 and D3 give ", D2 -> D3"; with only D2 known the text is ", D2", and with
    // neither nothing is added.
    if (!record.revision_after.isEmpty())
        text += QStringLiteral(", %1 -> %2").arg(record.revision_before, record.revision_after);
    else if (!record.revision_before.isEmpty())
        text += QStringLiteral(", ") + record.revision_before;
    if (!record.reason.isEmpty())
        text += QStringLiteral(" (") + record.reason + QLatin1Char(')');
    // One arg call with three values fills the places in a single pass, so a percent sign in the
    // host name is not taken for a place.
    text += QStringLiteral(", on %1 (%2 %3)").arg(record.host, record.front_end, record.version);
    return text;
}

} // namespace Upgrade

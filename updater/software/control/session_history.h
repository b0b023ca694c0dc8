#pragma once

#include "control/unit_session.h"
#include "history/record.h"

#include <QDateTime>
#include <QString>

// What a unit session leaves in the history: one record per step, made when the step ends.
namespace Upgrade
{

// The word the history keeps for a verdict.
QString verdict_word(Verdict verdict);

// The record of `step` of `session`, begun at `started` and ended now.
History::Record history_record(const Session &session, const char *step, const QString &result,
                               const QString &reason, const QDateTime &started);

// Stores that record when the session has a history and records its steps.
void record_step(const Session &session, const char *step, const QString &result,
                 const QString &reason, const QDateTime &started);

// Looks up the unit's last record before a new one is made: into session->last_record,
// and into the log.
void recall_last_record(Session *session);

// One line for a person: "2026-12-18T23:40:12.345Z write written, D2 -> D3, on bench-3 (cli
// 1.0.0)".
QString record_text(const History::Record &record);

} // namespace Upgrade

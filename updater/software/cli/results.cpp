#include "cli/results.h"

#include <QCoreApplication>
#include <QStringList>

namespace Cli
{

const std::vector<ResultRow> &result_table()
{
    static const std::vector<ResultRow> table = {
        {Result::upgraded, "upgraded", done, QT_TRANSLATE_NOOP("cli", "done")},
        {Result::verified, "verified", done, QT_TRANSLATE_NOOP("cli", "done")},
        {Result::listed, "listed", done, QT_TRANSLATE_NOOP("cli", "done")},
        {Result::info, "info", done, QT_TRANSLATE_NOOP("cli", "done")},
        {Result::would_upgrade, "would_upgrade", done,
         QT_TRANSLATE_NOOP("cli", "--dry-run: what would be done")},
        {Result::would_verify, "would_verify", done,
         QT_TRANSLATE_NOOP("cli", "--dry-run: what would be done")},
        {Result::declined, "declined", usage, QT_TRANSLATE_NOOP("cli", "a write not confirmed")},
        {Result::no_unit, "no_unit", no_unit,
         QT_TRANSLATE_NOOP("cli", "no unit, or not the unit judged")},
        {Result::unit_changed, "unit_changed", no_unit,
         QT_TRANSLATE_NOOP("cli", "no unit, or not the unit judged")},
        {Result::several_units, "several_units", several_units,
         QT_TRANSLATE_NOOP("cli", "more than one unit")},
        {Result::refused, "refused", refused, QT_TRANSLATE_NOOP("cli", "not written")},
        {Result::write_failed, "write_failed", write_failed, ""},
        {Result::differs, "differs", check_failed, ""},
        {Result::check_failed, "check_failed", check_failed, ""},
        {Result::other_revision, "other_revision", check_failed,
         QT_TRANSLATE_NOOP("cli", "verify: another revision")},
        {Result::no_access, "no_access", no_access, ""},
        {Result::helper_failed, "helper_failed", no_access, ""},
        {Result::unreadable, "unreadable", unreadable, ""},
        {Result::not_answering, "not_answering", not_answering, ""},
        {Result::read_protected, "read_protected", read_protected, ""},
        {Result::not_verified, "not_verified", not_verified, ""},
        {Result::unit_busy, "unit_busy", unit_busy, ""},
        {Result::earlier_write, "earlier_write", unit_busy, ""},
        {Result::interrupted, "interrupted", interrupted, ""},
    };
    return table;
}

QString result_word(Result result)
{
    return QString::fromLatin1(result_table().at(size_t(result)).word);
}

ExitCode exit_code_of(Result result)
{
    return result_table().at(size_t(result)).exit_code;
}

const std::vector<ExitCodeRow> &exit_code_table()
{
    static const std::vector<ExitCodeRow> table = {
        {done, QT_TRANSLATE_NOOP("cli", "done: upgraded and verified, verified, listed or shown")},
        {usage, QT_TRANSLATE_NOOP("cli", "usage error, or a write that was not confirmed")},
        {no_unit, QT_TRANSLATE_NOOP("cli", "no unit, or the unit changed before its write")},
        {several_units, QT_TRANSLATE_NOOP("cli", "more than one unit")},
        {refused,
         QT_TRANSLATE_NOOP(
             "cli", "unit refused (blank product record, another product, another DFU device)")},
        {write_failed,
         QT_TRANSLATE_NOOP("cli", "the write did not complete: the unit must be written again")},
        {check_failed,
         QT_TRANSLATE_NOOP("cli",
                           "the verification failed (the read-back differs or could not be made,\n"
                           "or verify found another revision)")},
        {no_access,
         QT_TRANSLATE_NOOP("cli",
                           "the USB helper cannot run, or the unit cannot be opened (no access)")},
        {unreadable,
         QT_TRANSLATE_NOOP("cli", "unit unreadable: reconnect it while holding the left knob")},
        {not_verified,
         QT_TRANSLATE_NOOP("cli", "written, not verified: the unit did not come back in time")},
        {unit_busy,
         QT_TRANSLATE_NOOP("cli",
                           "unit busy: another program handles it, or a write left by an ended\n"
                           "program still ran on it when --timeout ran out")},
        {history_unusable,
         QT_TRANSLATE_NOOP("cli", "history: the history file cannot be read (a link, damaged, not\n"
                                  "an SQLite file)")},
        {not_answering,
         QT_TRANSLATE_NOOP("cli",
                           "the unit does not answer (a listing of the bus hung): reconnect it\n"
                           "while holding the left knob")},
        {shared_unreachable,
         QT_TRANSLATE_NOOP("cli",
                           "history --shared: the shared database cannot be reached or read")},
        {read_protected,
         QT_TRANSLATE_NOOP("cli",
                           "unit read-protected: it cannot be upgraded here (contact service)")},
        {interrupted, QT_TRANSLATE_NOOP("cli", "interrupted")},
    };
    return table;
}

QString results_help()
{
    const int column = 36;
    QString text;
    const std::vector<ResultRow> &table = result_table();
    for (size_t i = 0; i < table.size();) {
        const ResultRow &first = table[i];
        QStringList words;
        for (; i < table.size() && table[i].exit_code == first.exit_code &&
               qstrcmp(table[i].help, first.help) == 0;
             ++i)
            words << QString::fromLatin1(table[i].word);
        // The first line says what the number is.
        const QString code =
            QStringLiteral("(%1%2)")
                .arg(text.isEmpty() ? QCoreApplication::translate("cli", "exit ") : QString())
                .arg(int(first.exit_code));
        const QString help =
            *first.help ? QCoreApplication::translate("cli", first.help) : QString();
        text += QStringLiteral("  ") + words.join(QStringLiteral(", ")).leftJustified(column) +
                (help.isEmpty() ? code : help + QLatin1Char(' ') + code) + QLatin1Char('\n');
    }
    // The summary's word ends no command: watch exits with the code of its units.
    text += QStringLiteral("  ") + QStringLiteral("stopped").leftJustified(column) +
            QCoreApplication::translate("cli", "the end of watch (its summary)\n");
    return text;
}

QString exit_status_help()
{
    const int column = 5;
    QString text;
    for (const ExitCodeRow &row : exit_code_table()) {
        const QStringList lines =
            QCoreApplication::translate("cli", row.help).split(QLatin1Char('\n'));
        text += QStringLiteral("  ") + QString::number(int(row.code)).leftJustified(column) +
                lines.join(QLatin1Char('\n') + QString(2 + column, QLatin1Char(' '))) +
                QLatin1Char('\n');
    }
    return text;
}

} // namespace Cli

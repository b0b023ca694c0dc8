#include "cli/results.h"

#include <QStringList>

namespace Cli
{

const std::vector<ResultRow> &result_table()
{
    static const std::vector<ResultRow> table = {
        {Result::upgraded, "upgraded", done, "done"},
        {Result::verified, "verified", done, "done"},
        {Result::listed, "listed", done, "done"},
        {Result::info, "info", done, "done"},
        {Result::would_upgrade, "would_upgrade", done, "--dry-run: what would be done"},
        {Result::would_verify, "would_verify", done, "--dry-run: what would be done"},
        {Result::declined, "declined", usage, "a write not confirmed"},
        {Result::no_unit, "no_unit", no_unit, "no unit, or not the unit judged"},
        {Result::unit_changed, "unit_changed", no_unit, "no unit, or not the unit judged"},
        {Result::several_units, "several_units", several_units, "more than one unit"},
        {Result::refused, "refused", refused, "not written"},
        {Result::write_failed, "write_failed", write_failed, ""},
        {Result::differs, "differs", check_failed, ""},
        {Result::check_failed, "check_failed", check_failed, ""},
        {Result::other_revision, "other_revision", check_failed, "verify: another revision"},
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
        {done, "done: upgraded and verified, verified, listed or shown"},
        {usage, "usage error, or a write that was not confirmed"},
        {no_unit, "no unit, or the unit changed before its write"},
        {several_units, "more than one unit"},
        {refused, "unit refused (blank product record, another product, another DFU device)"},
        {write_failed, "the write did not complete: the unit must be written again"},
        {check_failed, "the verification failed (the read-back differs or could not be made,\n"
                       "or verify found another revision)"},
        {no_access, "the USB helper cannot run, or the unit cannot be opened (no access)"},
        {unreadable, "unit unreadable: reconnect it while holding the left knob"},
        {not_verified, "written, not verified: the unit did not come back in time"},
        {unit_busy, "unit busy: another program handles it, or a write left by an ended\n"
                    "program still ran on it when --timeout ran out"},
        {history_unusable, "history: the history file cannot be read (a link, damaged, not\n"
                           "an SQLite file)"},
        {not_answering, "the unit does not answer (a listing of the bus hung): reconnect it\n"
                        "while holding the left knob"},
        {shared_unreachable, "history --shared: the shared database cannot be reached or read"},
        {read_protected, "unit read-protected: it cannot be upgraded here (contact service)"},
        {interrupted, "interrupted"},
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
        const QString code = QStringLiteral("(%1%2)")
                                 .arg(text.isEmpty() ? QStringLiteral("exit ") : QString())
                                 .arg(int(first.exit_code));
        const QString help = QString::fromLatin1(first.help);
        text += QStringLiteral("  ") + words.join(QStringLiteral(", ")).leftJustified(column) +
                (help.isEmpty() ? code : help + QLatin1Char(' ') + code) + QLatin1Char('\n');
    }
    // The summary's word ends no command: watch exits with the code of its units.
    text += QStringLiteral("  ") + QStringLiteral("stopped").leftJustified(column) +
            QStringLiteral("the end of watch (its summary)\n");
    return text;
}

QString exit_status_help()
{
    const int column = 5;
    QString text;
    for (const ExitCodeRow &row : exit_code_table()) {
        const QStringList lines = QString::fromLatin1(row.help).split(QLatin1Char('\n'));
        text += QStringLiteral("  ") + QString::number(int(row.code)).leftJustified(column) +
                lines.join(QLatin1Char('\n') + QString(2 + column, QLatin1Char(' '))) +
                QLatin1Char('\n');
    }
    return text;
}

} // namespace Cli

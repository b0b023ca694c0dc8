// The front end's result words and exit codes: --help, the man page, the JSON Schema and
// the README say what the one table says, so that a script can trust any of them.
#include "cli/options.h"
#include "cli/results.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <map>
#include <set>

namespace
{

using WordCodes = std::map<QString, int>;

// "refused (4)" a word, so that a failed comparison shows the word that differs.
QStringList listed(const WordCodes &words)
{
    QStringList lines;
    // The map iterates in word order, so two maps with the same pairs give the same list, whatever
    // order their sources had.
    for (const auto &[word, code] : words)
        lines << QStringLiteral("%1 (%2)").arg(word).arg(code);
    return lines;
}

QStringList listed(const std::set<QString> &words)
{
    return QStringList(words.begin(), words.end());
}

QList<int> listed(const std::set<int> &codes)
{
    return QList<int>(codes.begin(), codes.end());
}

WordCodes table_words()
{
    WordCodes words;
    // A word that stood twice in the table would be overwritten here without notice;
    // table_is_whole is what catches that.
    for (const Cli::ResultRow &row : Cli::result_table())
        words[QString::fromLatin1(row.word)] = int(row.exit_code);
    return words;
}

std::set<int> table_codes()
{
    std::set<int> codes;
    for (const Cli::ExitCodeRow &row : Cli::exit_code_table())
        codes.insert(int(row.code));
    return codes;
}

QString text_of(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives the same empty string as an empty one, so callers that
    // need a clear message check for it before parsing.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The lines of `text` after the line `from` up to the first line that `to` matches.
QStringList section(const QString &text, const QString &from, const QRegularExpression &to)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    // `from` has to equal a whole line. A heading that was reworded gives an empty list, and the
    // comparison with the table then fails on it.
    const int start = int(lines.indexOf(from));
    if (start < 0)
        return QStringList();
    QStringList found;
    for (int i = start + 1; i < lines.size() && !to.match(lines[i]).hasMatch(); ++i)
        found << lines[i];
    return found;
}

// "  no_unit, unit_changed               no unit, or not the unit judged (2)"
WordCodes help_results(const QStringList &lines, QStringList *without_code)
{
    // The name column is everything from the third character up to the first run of two spaces, so
    // the single space in "no_unit, unit_changed" does not end it; the code is the number in the
    // closing parentheses, here 2, with or without "exit " before it.
    static const QRegularExpression row(
        QStringLiteral("^  (\\S.*?)\\s{2,}.*\\((?:exit )?(\\d+)\\)$"));
    // An entry without a code is still collected, so that the caller can check which words have
    // none. More deeply indented continuation lines match neither pattern.
    static const QRegularExpression other(QStringLiteral("^  (\\S+)\\s{2,}"));
    WordCodes words;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = row.match(line);
        if (match.hasMatch()) {
            for (const QString &word : match.captured(1).split(QStringLiteral(", ")))
                words[word] = match.captured(2).toInt();
        } else if (const QRegularExpressionMatch plain = other.match(line); plain.hasMatch()) {
            *without_code << plain.captured(1);
        }
    }
    return words;
}

// ".BR no_unit \", \" unit_changed" then "(2);": the words in bold, then their code.
WordCodes man_results(const QStringList &lines, QStringList *without_code)
{
    static const QRegularExpression code(QStringLiteral("(\\d+)\\);?$"));
    static const QRegularExpression quoted(QStringLiteral("\"[^\"]*\""));
    WordCodes words;
    QStringList pending;
    // The words begin after the sentence that introduces them.
    const int first = int(lines.indexOf(QRegularExpression(QStringLiteral(".*:$")))) + 1;
    // If no line ends in a colon, indexOf() gives -1 and the scan starts at the first line.
    for (int i = first; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (line.startsWith(QLatin1String(".B ")) || line.startsWith(QLatin1String(".BR "))) {
            const QString bold = line.mid(line.indexOf(QLatin1Char(' ')) + 1);
            // The quoted separators go before the split, since the space inside ", " would
            // otherwise cut them into stray words; the empty parts left by neighbouring spaces are
            // dropped below.
            for (const QString &word :
                 QString(bold).replace(quoted, QStringLiteral(" ")).split(QLatin1Char(' '))) {
                if (!word.isEmpty())
                    pending << word;
            }
        } else if (const QRegularExpressionMatch match = code.match(line); match.hasMatch()) {
            for (const QString &word : pending)
                words[word] = match.captured(1).toInt();
            // Words pile up over several bold lines until a line ends in a code, and all of them
            // get it. What is still pending at the end has no code, so "stopped" must come after
            // the last word that has one.
            pending.clear();
        }
    }
    *without_code = pending;
    return words;
}

// The codes of ".TP" / ".B N" entries.
std::set<int> man_codes(const QStringList &lines)
{
    static const QRegularExpression entry(QStringLiteral("^\\.B (\\d+)$"));
    std::set<int> codes;
    // Starts at 1 because an entry is judged together with the line before it: a ".B 2" that does
    // not follow ".TP" is bold text, not an entry.
    for (int i = 1; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = entry.match(lines[i]);
        if (match.hasMatch() && lines[i - 1] == QLatin1String(".TP"))
            codes.insert(match.captured(1).toInt());
    }
    return codes;
}

// "| 2 | no unit, ... | `no_unit`, `unit_changed` |"
WordCodes readme_results(const QString &text)
{
    // Only rows whose first cell is a bare number match, which leaves out the header and the rule
    // under it. For the row above, the last cell yields no_unit and unit_changed, both with code
    // 2.
    static const QRegularExpression row(QStringLiteral("^\\| (\\d+) \\|.*\\| ([^|]*) \\|$"));
    static const QRegularExpression word(QStringLiteral("`([a-z_]+)`"));
    WordCodes words;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch())
            continue;
        for (auto it = word.globalMatch(match.captured(2)); it.hasNext();)
            words[it.next().captured(1)] = match.captured(1).toInt();
    }
    return words;
}

// A JSON null and "" both come out as an empty string, and anything that is not an array as an
// empty set.
std::set<QString> strings(const QJsonValue &array)
{
    std::set<QString> found;
    for (const QJsonValue &value : array.toArray())
        found.insert(value.toString());
    return found;
}

} // namespace

class TestCliResults : public QObject
{
    Q_OBJECT

  private slots:
    void table_is_whole();
    void help_matches_table();
    void man_page_matches_table();
    void schema_matches_table();
    void readme_matches_table();
};

void TestCliResults::table_is_whole()
{
    std::set<QString> words;
    const std::set<int> codes = table_codes();
    for (size_t i = 0; i < Cli::result_table().size(); ++i) {
        const Cli::ResultRow &row = Cli::result_table()[i];
        // result_word() looks a result up by its place.
        QCOMPARE(size_t(row.result), i);
        QVERIFY2(words.insert(QString::fromLatin1(row.word)).second, row.word);
        // Checked from word to code only: a code that no word uses would pass.
        QVERIFY2(codes.count(int(row.exit_code)), row.word);
    }
    QCOMPARE(Cli::result_word(Cli::Result::earlier_write), QStringLiteral("earlier_write"));
    QCOMPARE(int(Cli::exit_code_of(Cli::Result::earlier_write)), int(Cli::unit_busy));
}

void TestCliResults::help_matches_table()
{
    const Cli::ParsedCommandLine parsed = Cli::parse_command_line({"cli", "--help"});
    static const QRegularExpression blank(QStringLiteral("^$"));
    QStringList without_code;
    const WordCodes words = help_results(
        section(parsed.text, QStringLiteral("Results (the result key of the last event):"), blank),
        &without_code);
    QCOMPARE(listed(words), listed(table_words()));
    // "stopped" is documented but not expected in the table, hence exactly this one word may lack
    // a code.
    QCOMPARE(without_code, QStringList{"stopped"});

    std::set<int> codes;
    // The code sits within the first seven characters; a continuation line is blank there and is
    // skipped.
    for (const QString &line : section(parsed.text, QStringLiteral("Exit status:"), blank)) {
        if (const QString code = line.left(7).trimmed(); !code.isEmpty())
            codes.insert(code.toInt());
    }
    QCOMPARE(listed(codes), listed(table_codes()));
}

void TestCliResults::man_page_matches_table()
{
    const QString page = text_of(QStringLiteral(CLI_MAN_PAGE));
    QVERIFY2(!page.isEmpty(), CLI_MAN_PAGE);
    static const QRegularExpression next_section(QStringLiteral("^\\.SH "));
    QStringList without_code;
    const WordCodes words =
        man_results(section(page, QStringLiteral(".SH RESULTS"), next_section), &without_code);
    QCOMPARE(listed(words), listed(table_words()));
    QCOMPARE(without_code, QStringList{"stopped"});
    QCOMPARE(listed(man_codes(section(page, QStringLiteral(".SH EXIT STATUS"), next_section))),
             listed(table_codes()));
}

void TestCliResults::schema_matches_table()
{
    const QJsonObject schema =
        QJsonDocument::fromJson(text_of(QStringLiteral(CLI_SCHEMA)).toUtf8()).object();
    // The rule by event has to stay the first in "allOf". Its branches nest: "then" holds the
    // table's words, "else" leads to "stopped", and the "else" of that to records and the other
    // events. A key missing on the way ends in an empty value, so the comparison fails.
    const QJsonObject by_event = schema.value("allOf").toArray().at(0).toObject();
    const std::set<QString> ending =
        strings(by_event["then"].toObject()["properties"].toObject()["result"].toObject()["enum"]);
    std::set<QString> words;
    for (const auto &[word, code] : table_words())
        words.insert(word);
    QCOMPARE(listed(ending), listed(words));

    const QJsonObject otherwise = by_event["else"].toObject();
    QCOMPARE(otherwise["then"].toObject()["properties"].toObject()["result"].toObject()["const"],
             QJsonValue("stopped"));
    // A record of the history carries the word it was recorded with; the other events carry
    // no word, or one of the table's while a unit waits.
    const QJsonObject not_summary = otherwise["else"].toObject();
    QCOMPARE(not_summary["if"].toObject()["properties"].toObject()["event"].toObject()["const"],
             QJsonValue("record"));
    const std::set<QString> others = strings(
        not_summary["else"].toObject()["properties"].toObject()["result"].toObject()["enum"]);
    QVERIFY(others.count(QString()));
    // A subset is enough here; the enum need not list every word of the table.
    for (const QString &word : others)
        QVERIFY2(word.isEmpty() || words.count(word), qPrintable(word));
}

void TestCliResults::readme_matches_table()
{
    const QString readme = text_of(QStringLiteral(README));
    QVERIFY2(!readme.isEmpty(), README);
    QCOMPARE(listed(readme_results(readme)), listed(table_words()));
}

QTEST_APPLESS_MAIN(TestCliResults)
#include "tst_cli_results.moc"

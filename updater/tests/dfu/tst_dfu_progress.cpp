// dfu-util 0.9's progress reports, read from transcripts of the carried binary
// against the virtual bootloader (standard output, raw bytes, carriage returns kept).

#include "dfu/dfu_progress.h"

#include "file_io.h"

#include <QtTest>

#include <vector>

namespace
{

// A missing transcript ends the program through qFatal. Were it read as empty output, a failed
// comparison would look like an error in the reader.
QByteArray transcript(const QString &name)
{
    const QString path = QFINDTESTDATA("transcripts/" + name);
    if (path.isEmpty())
        qFatal("transcript %s not found", qPrintable(name));
    return read_file(path);
}

// Ways of cutting the output into the pieces a pipe may deliver.
enum Cut { whole, byte_by_byte, inside_each_percentage, after_each_carriage_return, by_7_bytes };

// Collects the offsets where pieces end, then slices between them. The pieces joined together give
// the text again, byte for byte, and an empty text gives no pieces.
QList<QByteArray> cut(const QByteArray &text, Cut how)
{
    std::vector<int> ends;
    for (int i = 0; i < text.size(); ++i) {
        // The cut falls after byte i. For "45%" inside_each_percentage cuts between the 5 and the
        // percent sign, and by_7_bytes cuts first after i = 6, so at offset 7. `whole` matches no
        // condition and leaves the single end added below.
        const bool end =
            (how == byte_by_byte) ||
            (how == inside_each_percentage && i + 1 < text.size() && text.at(i + 1) == '%') ||
            (how == after_each_carriage_return && text.at(i) == '\r') ||
            (how == by_7_bytes && i % 7 == 6);
        if (end)
            ends.push_back(i + 1);
    }
    // The rest of the text always gets an end. If the last byte has already caused a cut, the same
    // offset stands twice, and the second one would make an empty piece, which the loop below
    // skips.
    ends.push_back(text.size());
    QList<QByteArray> pieces;
    int start = 0;
    for (int end : ends) {
        if (end > start)
            pieces << text.mid(start, end - start);
        start = end;
    }
    return pieces;
}

// The percentages of the reports that feed_progress announced, in order.
QList<int> announced(DFU::ProgressReader *reader, const QList<QByteArray> &pieces)
{
    // One call of feed_progress adds at most one entry, however many reports its piece holds, so
    // the length of this list depends on how the text was cut.
    QList<int> seen;
    for (const QByteArray &piece : pieces)
        if (DFU::feed_progress(reader, piece))
            seen << reader->last.percent;
    return seen;
}

// Gives 0, 4, 8 up to 100, which is 26 values. With {43} the list runs 40, 43, 44 and has 27
// values; an empty argument adds nothing.
QList<int> steps_of_four_to_100(QList<int> extra_before_44)
{
    QList<int> steps;
    for (int p = 0; p <= 100; p += 4) {
        if (p == 44)
            steps << extra_before_44;
        steps << p;
    }
    return steps;
}

} // namespace

// QtTest runs a slot named with `_data` first and then its partner once for each row. Column names
// and types must agree with the QFETCH lines in the partner, so change both together.
class TestDfuProgress : public QObject
{
    Q_OBJECT

  private slots:
    void parse_line_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<int>("percent");
        // The type of a streamed value is checked against its column, so a plain int literal would
        // not do here; hence the qint64(...) around the byte counts.
        QTest::addColumn<qint64>("bytes");

        QTest::newRow("download under way")
            << "Download\t[===========              ]  45%       282624 bytes"
            << "Download" << 45 << qint64(282624);
        QTest::newRow("upload at the start")
            << "Upload\t[                         ]   0%            0 bytes"
            << "Upload" << 0 << qint64(0);
        QTest::newRow("complete") << "Upload\t[=========================] 100%          512 bytes"
                                  << "Upload" << 100 << qint64(512);
        QTest::newRow("trailing blanks") << "Download\t[=] 4%  26624 bytes  "
                                         << "Download" << 4 << qint64(26624);
        // 12345678901234 does not fit in 32 bits, so this row fails if the count is ever narrowed
        // to int.
        QTest::newRow("more than the field width") << "Download\t[=] 100% 12345678901234 bytes"
                                                   << "Download" << 100 << qint64(12345678901234);

        // From here on the lines must be refused as a whole: no phase, and -1 for both numbers,
        // even where a part of the line could be read.
        QTest::newRow("done line") << "Download done." << QString() << -1 << qint64(-1);
        QTest::newRow("address line") << "Downloading to address = 0x08000000, size = 627548"
                                      << QString() << -1 << qint64(-1);
        QTest::newRow("empty") << "" << QString() << -1 << qint64(-1);
        // The digits 2273 would pass for a complete, far too small count. The absent word "bytes"
        // is what shows that the line has not fully arrived.
        QTest::newRow("cut inside the byte count")
            << "Download\t[===      ]  36%       2273" << QString() << -1 << qint64(-1);
        QTest::newRow("cut inside the percentage")
            << "Download\t[===      ]  3" << QString() << -1 << qint64(-1);
        QTest::newRow("no phase") << "\t[===      ]  36%       227328 bytes" << QString() << -1
                                  << qint64(-1);
        QTest::newRow("foreign characters in the bar")
            << "Download\t[##       ]  36%       227328 bytes" << QString() << -1 << qint64(-1);
        QTest::newRow("more than 100 %")
            << "Download\t[=========] 101%       227328 bytes" << QString() << -1 << qint64(-1);
        QTest::newRow("something after bytes")
            << "Download\t[===      ]  36%       227328 bytes left" << QString() << -1
            << qint64(-1);
        // Twenty digits exceed the largest qint64, about 9.22e18. The line must be refused, not
        // reported with a wrapped or clipped count.
        QTest::newRow("byte count too long to be real")
            << "Download\t[=] 100% 12345678901234567890 bytes" << QString() << -1 << qint64(-1);
    }

    void parse_line()
    {
        QFETCH(QString, line);
        QFETCH(QString, phase);
        QFETCH(int, percent);
        QFETCH(qint64, bytes);

        const DFU::Progress report = DFU::parse_progress_line(line);
        // A percentage of -1 marks the rows to be refused, so valid() is checked without a column
        // of its own.
        QCOMPARE(report.valid(), percent >= 0);
        QCOMPARE(report.phase, phase);
        QCOMPARE(report.percent, percent);
        QCOMPARE(report.bytes, bytes);
    }

    // dfu-util 0.9 reports no erase phase of its own for a DfuSe download: the
    // sectors are erased inside "Download", so only that phase appears.
    void transcripts_data()
    {
        QTest::addColumn<QString>("file");
        // The enum travels as an int because Cut is not registered as a metatype; transcripts()
        // casts it back.
        QTest::addColumn<int>("how");
        QTest::addColumn<QList<int>>("percents");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<qint64>("bytes");

        // Besides the steps of four, the recorded download also reports 43 %.
        const QList<int> download = steps_of_four_to_100({43});
        const QList<int> upload = steps_of_four_to_100({});
        // The last report is 36 %, although the run is named after 39 %: 227328 of 627548 bytes is
        // 36.2 %. An additional 10 % stands between 8 and 12.
        const QList<int> cut_short{0, 4, 8, 10, 12, 16, 20, 24, 28, 32, 36};
        const struct {
            const char *name;
            const char *file;
            QList<int> percents;
            const char *phase;
            qint64 bytes;
        } runs[] = {
            {"complete download", "download_complete.txt", download, "Download", 627548},
            {"download cut at 39 %", "download_cut_at_39.txt", cut_short, "Download", 227328},
            {"complete upload", "upload_complete.txt", upload, "Upload", 627548},
            {"OTP upload", "upload_otp.txt", {0, 100}, "Upload", 512},
        };
        const struct {
            const char *name;
            Cut how;
        } cuts[] = {
            {"in one piece", whole},
            {"byte by byte", byte_by_byte},
            {"cut inside each percentage", inside_each_percentage},
            {"cut between carriage return and text", after_each_carriage_return},
            {"in pieces of 7 bytes", by_7_bytes},
        };
        // Four runs times five cuts make 20 rows. Fed in one piece, a transcript is announced
        // once, with its latest report, so "OTP upload" expects {100} there and {0, 100} under the
        // other cuts.
        for (const auto &run : runs)
            for (const auto &c : cuts)
                QTest::addRow("%s, %s", run.name, c.name)
                    << run.file << int(c.how)
                    << (c.how == whole ? QList<int>{run.percents.last()} : run.percents)
                    << run.phase << run.bytes;
    }

    void transcripts()
    {
        QFETCH(QString, file);
        QFETCH(int, how);
        QFETCH(QList<int>, percents);
        QFETCH(QString, phase);
        QFETCH(qint64, bytes);

        // The reader keeps unfinished text and the last report between calls, so a row must start
        // with a new one.
        DFU::ProgressReader reader;
        QCOMPARE(announced(&reader, cut(transcript(file), Cut(how))), percents);
        QCOMPARE(reader.last.phase, phase);
        QCOMPARE(reader.last.bytes, bytes);
    }

    void feed_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QList<int>>("percents");

        QTest::newRow("report ended by a newline, no carriage return")
            << QList<QByteArray>{"Download\t[==  ]  45%  282624 bytes\n", "Download done.\n"}
            << QList<int>{45};
        // A carriage return comes before a report, not after it. Waiting for the line to end would
        // show each report only when the next one arrives.
        QTest::newRow("report that nothing ends yet is read at once")
            << QList<QByteArray>{"\rDownload\t[==  ]  45%  282624 bytes"} << QList<int>{45};
        // The first piece announces nothing, as "2826" may still grow. The reader holds it back
        // and joins it with "24 bytes" to 282624.
        QTest::newRow("report taken only once its byte count is whole")
            << QList<QByteArray>{"\rDownload\t[==  ]  45%  2826", "24 bytes\r"} << QList<int>{45};
        QTest::newRow("a repeated report is announced once")
            << QList<QByteArray>{"\rUpload\t[=] 4% 26624 bytes", "\rUpload\t[=] 4% 26624 bytes"}
            << QList<int>{4};
        // A report is compared with the last one by its byte count too: 26624 and 28672 both show
        // 4 %, yet both are announced.
        QTest::newRow("new bytes at the same percentage are news")
            << QList<QByteArray>{"\rUpload\t[=] 4% 26624 bytes", "\rUpload\t[=] 4% 28672 bytes"}
            << QList<int>{4, 4};
        // Both reports arrive in one piece, so 8 is announced and 4 is passed over.
        QTest::newRow("carriage return and newline both end a line")
            << QList<QByteArray>{"\rDownload\t[=] 4% 26624 bytes\r\n\rDownload\t[==] 8% 51200 "
                                 "bytes\r\n"}
            << QList<int>{8};
        // 200000 bytes arrive without a line end. They must not pile up in the reader, and
        // dropping them must not cost the report after the next carriage return.
        QTest::newRow("endless line without a report is dropped, the next report read")
            << QList<QByteArray>{QByteArray(100000, 'x'), QByteArray(100000, 'y'),
                                 "\rDownload\t[=] 4% 26624 bytes"}
            << QList<int>{4};
        QTest::newRow("other output only") << QList<QByteArray>{"Opening DFU capable USB device"
                                                                "...\nID 0483:df11\n"}
                                           << QList<int>{};
    }

    void feed()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QList<int>, percents);

        DFU::ProgressReader reader;
        QCOMPARE(announced(&reader, pieces), percents);
        // Checked for all rows, but it is the endless line that puts the limit of 4096 to the
        // test. A failure prints the size reached.
        QVERIFY2(reader.pending.size() <= 4096, qPrintable(QString::number(reader.pending.size())));
    }

    void output_for_log_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("logged");

        QTest::newRow("no carriage return: unchanged")
            << "Opening DFU capable USB device...\nID 0483:df11\n"
            << "Opening DFU capable USB device...\nID 0483:df11\n";
        // Within a line, the text after the last carriage return wins, as on a terminal: 0 %
        // vanishes and 100 % stays, while the lines around it are untouched.
        QTest::newRow("updated line in its last state")
            << "size = 4096\n\rDownload\t[ ]   0%  0 bytes\rDownload\t[=] 100%  4096 bytes\n"
               "Download done.\n"
            << "size = 4096\nDownload\t[=] 100%  4096 bytes\nDownload done.\n";
        // The text ends without a newline, and none is added.
        QTest::newRow("a write cut short keeps its last report")
            << "size = 4096\n\rDownload\t[ ]   0%  0 bytes\rDownload\t[=]  36%  1474 bytes"
            << "size = 4096\nDownload\t[=]  36%  1474 bytes";
        // This carriage return has nothing after it before the newline. Taking the text behind it
        // would log an empty line in place of "one".
        QTest::newRow("line ended by carriage return and newline") << "one\r\ntwo\r\n"
                                                                   << "one\ntwo\n";
        QTest::newRow("empty") << ""
                               << "";
    }

    void output_for_log()
    {
        QFETCH(QString, output);
        QFETCH(QString, logged);
        QCOMPARE(DFU::output_for_log(output), logged);
    }

    // The logged form of a real download: every line but the progress line as it
    // was, the progress line once, at 100 %.
    void output_for_log_of_a_transcript()
    {
        const QString output = QString::fromUtf8(transcript("download_complete.txt"));
        const QStringList logged = DFU::output_for_log(output).split('\n');
        const QStringList progress = logged.filter("Download\t[");
        // Must stand before the uses of first(): a failed QCOMPARE leaves the function, so an
        // empty list is never accessed.
        QCOMPARE(progress.size(), 1);
        QCOMPARE(DFU::parse_progress_line(progress.first()).percent, 100);
        QVERIFY(!logged.join('\n').contains('\r'));
        QStringList others = output.split('\n');
        // Split at newlines, the raw output holds all updates of the progress line in one long
        // element, so removing that element takes them all out.
        others.removeAll(others.filter("\rDownload\t[").value(0));
        QStringList logged_others = logged;
        logged_others.removeAll(progress.first());
        // With the progress line gone from both lists, the remainder must agree in content and
        // order, empty lines included.
        QCOMPARE(logged_others, others);
    }
};

QTEST_GUILESS_MAIN(TestDfuProgress)
#include "tst_dfu_progress.moc"

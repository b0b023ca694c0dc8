/*
 * Checks how fonts are registered and how one becomes the application default, using a real
 * QApplication. QtTest runs the slots in declaration order, and the first needs a process in which
 * the brand font is not loaded yet, so no slot that loads it may go before it. The others compare
 * against the state they find.
 */
#include <QApplication>
#include <QFontDatabase>
#include <QtTest>

#include "gui/fonts.h"

class TestFonts : public QObject
{
    Q_OBJECT

  private slots:
    void brandFontBecomesDefault();
    void unreadableFontFile_data();
    void unreadableFontFile();
    void emptyFamilyChangesNothing();
};

void TestFonts::brandFontBecomesDefault()
{
    QVERIFY(support::kelvora_font_name.isEmpty());
    support::setup_fonts();
    const QString name = support::kelvora_font_name;
    QVERIFY(!name.isEmpty());
    QCOMPARE(QApplication::font().family(), name);
    QCOMPARE(QApplication::font().pointSize(), 11);
    QCOMPARE(QApplication::font().italic(), false);
    QCOMPARE(QApplication::font().weight(), int(QFont::Normal));
    // Both faces are registered under the one family.
    QVERIFY(QFontDatabase().styles(name).size() >= 2);

    // Registered once per process: a second call only hands back the name.
    const int families = QFontDatabase().families().size();
    QCOMPARE(support::load_kelvora_fonts(), name);
    QCOMPARE(QFontDatabase().families().size(), families);
}

void TestFonts::unreadableFontFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing resource") << ":resources/NoSuchFace.otf";
    QTest::newRow("not a font") << ":resources/settings_GUI.json";
}

void TestFonts::unreadableFontFile()
{
    QFETCH(QString, path);
    // QtTest fails the test if an announced message never arrives, so each row checks the warning
    // as well as the empty result.
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QString("Unable to load font from \"%1\"").arg(path)));
    QCOMPARE(support::load_font(path), QString());
}

void TestFonts::emptyFamilyChangesNothing()
{
    const QFont before = QApplication::font();
    support::set_default_font(QString());
    QCOMPARE(QApplication::font(), before);
}

QTEST_MAIN(TestFonts)
#include "tst_fonts.moc"

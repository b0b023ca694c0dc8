// Every text of the window, with realistic values in its placeholders, fits its place on
// the screen this test runs on (CTest runs it on screens of several sizes and scales):
// measured as the widget lays it out, with its own font, width and height.

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTextDocument>
#include <QtTest>

#include <map>
#include <memory>

#include "app/i18n.h"
#include "gui/fonts.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "settings/settings.h"

namespace
{

const QString unit = QStringLiteral("R6 or R6X");

// Realistic values for each text's placeholders: the longest names and dfu-util's words.
const std::map<QString, QStringList> values{
    {"status_noDev", {}},
    {"status_devConn", {unit}},
    {"status_devRev", {unit, "D2"}},
    {"status_devRevUnknown", {unit}},
    {"status_noAccess", {}},
    {"status_severalUnits", {}},
    {"status_unreadable", {}},
    {"status_readProtected", {}},
    {"status_notThisBootloader", {}},
    {"status_helperCannotRun",
     {"No private working directory can be made (/tmp: Read-only file system; "
      "/run/user/1000: No space left on device; /home/maria-theresa/.cache/kelvora-updater: "
      "Permission denied)"}},
    {"status_runHung",
     {"dfu-util stopped responding and was ended (Error during download get_status)"}},
    {"status_otherProduct", {unit, "K5 Industrial"}},
    {"status_unknownProduct", {unit}},
    {"status_blankRecord", {}},
    {"status_written", {}},
    {"status_downloadFailed", {unit}},
    {"status_downloadFailedAway", {unit}},
    {"status_fwDiffers", {unit}},
    {"status_checkFailed", {unit, "dfuse_upload: libusb_control_msg returned -4"}},
    {"status_checkFailedFaulty", {unit, "12"}},
    {"status_mayBeFaulty", {unit, "12"}},
    {"status_stopped", {}},
    {"status_writing", {unit}},
    {"status_stoppingAfterWrite", {}},
    {"status_stoppedWritten", {}},
    {"status_stoppedWriteFailed", {unit}},
    {"status_earlierWrite", {"3276365C3433"}},
    {"status_earlierWriteEnded", {"3276365C3433"}},
    {"status_otherProgram", {"3276365C3433"}},
    {"bar_progress", {}},
    {"bar_progressTimeLeft", {}},
    {"bar_written", {}},
    {"bar_writtenNotChecked", {}},
};

// The values of a text's placeholders, in the language the test runs in.
QStringList values_of(const QString &id)
{
    // The bar's longer phase, as the program words it.
    const QString writing = QCoreApplication::translate("StatusPresenter", "Upgrading firmware");
    const QString checking =
        QCoreApplication::translate("StatusPresenter", "Uploading & verifying");
    const QString phase = writing.size() > checking.size() ? writing : checking;
    if (id == "bar_progress")
        return {phase, "100"};
    if (id == "bar_progressTimeLeft")
        return {phase, "99", "888"};
    return values.at(id);
}

QString filled(QString text, const QStringList &with)
{
    for (const QString &value : with)
        text = text.arg(value);
    return text;
}

Settings::Settings shipped_settings()
{
    Settings::Settings s;
    s.gui = Settings::make_GUI(":resources/settings_GUI.json");
    s.desired_type = Device::SKRD;
    s.desired_revision = "D3";
    return s;
}

// Why the label's text does not fit inside its label and the window; empty when it fits.
QString misfit(const QLabel &label, const QWidget &window)
{
    if (!window.rect().contains(label.geometry()))
        return QString("the label %1 reaches beyond the window %2")
            .arg(QVariant(label.geometry()).toString(), QVariant(window.rect()).toString());
    const QRect room = label.contentsRect();
    QSize needed;
    const bool rich = label.textFormat() == Qt::RichText ||
                      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
    if (rich) {
        // As the label lays it out: a document in the label's font, without margins.
        QTextDocument doc;
        doc.setDefaultFont(label.font());
        doc.setDocumentMargin(0);
        doc.setHtml(label.text());
        if (label.wordWrap())
            doc.setTextWidth(room.width());
        needed = QSize(qCeil(doc.idealWidth()), qCeil(doc.size().height()));
    } else {
        const int flags = int(label.alignment()) | (label.wordWrap() ? Qt::TextWordWrap : 0);
        needed = QFontMetrics(label.font()).boundingRect(room, flags, label.text()).size();
    }
    if (needed.width() > room.width() || needed.height() > room.height())
        return QString("needs %1 x %2, has %3 x %4")
            .arg(needed.width())
            .arg(needed.height())
            .arg(room.width())
            .arg(room.height());
    return QString();
}

} // namespace

class TestWindowTexts : public QObject
{
    Q_OBJECT

    Settings::Settings settings;
    std::unique_ptr<MainWindow> window;

  private slots:
    void initTestCase()
    {
        // In the language of the locale, as the program (LANG=de_DE.UTF-8: German).
        i18n::install_translations();
        settings = shipped_settings();
        support::setup_fonts();
        window.reset(MainWindow_factory(&settings, nullptr, true));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        qInfo().noquote() << "screen" << QVariant(available).toString() << "device pixel ratio"
                          << window->devicePixelRatioF() << "window scale" << window->scale
                          << "font scale" << window->font_scale;
        QVERIFY(available.contains(window->geometry()));
    }

    void cleanupTestCase() { window.reset(); }

    // Each status text of the layout, as the window shows it.
    void statusText_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("smallest"); // made long enough for the smallest font step
        for (const Settings::LabelData &label : settings.gui.labels)
            if (label.id.startsWith("status_"))
                QTest::newRow(qPrintable(label.id)) << label.id << false;
        QTest::newRow("status_helperCannotRun, a reason that needs the smallest font step")
            << "status_helperCannotRun" << true;
    }

    void statusText()
    {
        QFETCH(QString, id);
        QFETCH(bool, smallest);
        const auto known = values.find(id);
        QVERIFY2(known != values.end(), "no realistic values for this text: add them above");

        StatusLabel *status = window->status_label;
        QStringList with = known->second;
        // Steps of 0.93, the last of them below 0.8.
        const double smallest_step = 0.93 * 0.93 * 0.93 * 0.93;
        const auto step = [&] {
            return status->font().pointSizeF() / status->base_font.pointSizeF();
        };
        for (int words = 0;; ++words) {
            status->setText(filled(settings.gui.text(id), with));
            if (!smallest || step() < 0.8 || words > 2000)
                break;
            with.last() += QStringLiteral(" a");
        }
        if (!smallest) {
            const QString why = misfit(*status, *window);
            QVERIFY2(why.isEmpty(), qPrintable(why + ": " + status->accessibleName()));
            return;
        }
        QVERIFY2(qAbs(step() - smallest_step) < 0.005, qPrintable(QString::number(step())));
        // Longer still: the font goes no smaller, whether the text fits or not.
        for (int words = 0; words < 200; ++words)
            with.last() += QStringLiteral(" a");
        status->setText(filled(settings.gui.text(id), with));
        QVERIFY2(qAbs(step() - smallest_step) < 0.005, qPrintable(QString::number(step())));
    }

    // The labels the layout places, as they stand.
    void placedLabels()
    {
        QStringList misfits;
        for (const QLabel *label :
             window->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (label == window->status_label)
                continue;
            const QString why = misfit(*label, *window);
            if (!why.isEmpty())
                misfits << label->objectName() + ": " + why;
        }
        QVERIFY2(misfits.isEmpty(), qPrintable(misfits.join('\n')));
    }

    // The bar's texts and the button's, inside their frames.
    void barAndButton_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("bar");
        for (const Settings::LabelData &label : settings.gui.labels)
            if (label.id.startsWith("bar_"))
                QTest::newRow(qPrintable(label.id))
                    << filled(label.text, values.count(label.id) ? values_of(label.id)
                                                                 : QStringList{"?", "?", "?"})
                    << true;
        QTest::newRow("done") << QCoreApplication::translate("StatusPresenter",
                                                             "Done. Disconnect USB cable.")
                              << true;
        QTest::newRow("install") << settings.gui.text("8b2") << false;
        QTest::newRow("unavailable") << settings.gui.text("8b2_unavailable") << false;
    }

    void barAndButton()
    {
        QFETCH(QString, text);
        QFETCH(bool, bar);

        QWidget *widget = window->install_button;
        if (bar) {
            window->progress_bar->show_progress(50, text);
            widget = window->progress_bar;
        } else {
            window->install_button->setText(text);
        }
        QVERIFY(window->rect().contains(widget->geometry()));
        // The bar takes the button's place, all of it.
        QCOMPARE(window->progress_bar->geometry(), window->install_button->geometry());
        const QString shown = bar ? window->progress_bar->text() : window->install_button->text();
        QCOMPARE(shown, text);
        // Inside the frame: 2 pixels of border on each side, as their style sheets draw it.
        const QSize needed = QFontMetrics(widget->font()).size(Qt::TextSingleLine, shown);
        const QSize room = widget->size() - QSize(2 * 2, 2 * 2);
        QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(),
                 qPrintable(QString("needs %1 x %2, has %3 x %4")
                                .arg(needed.width())
                                .arg(needed.height())
                                .arg(room.width())
                                .arg(room.height())));
        window->progress_bar->hide();
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestWindowTexts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_texts.moc"

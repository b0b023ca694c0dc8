#include "gui/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopWidget>
#include <QFont>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

#include "app/log.h"
#include "app/support_misc.h"
#include "device/product.h"
#include "gui/circle.h"
#include "gui/progress_bar.h"

namespace
{

const int window_width = 665;
const int window_height = 517;
const int window_offset_top = 50;
const QRect button_rect(207, 417, 250, 40);
const int right_column_width = 228;

// What a screen reader should say for a label or button text that may be rich text.
QString plain_text(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toPlainText().simplified();
}

// Label pixel sizes follow the physical resolution of the primary screen, fixed
// at first use.
double label_font_factor()
{
    static const double factor = [] {
        const QScreen *screen = QGuiApplication::primaryScreen();
        double f = (screen ? screen->physicalDotsPerInch() : 110.0) / 110.0;
        if (support_misc::compiled_for_platform() == support_misc::Platform::windows)
            f *= 1.3;
        return f;
    }();
    return factor;
}

int scaled_int(int value, double scale)
{
    return int(value * scale);
}

QRect available_geometry()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QFont scaled_font(QFont font, double factor)
{
    if (factor == 1.0)
        return font;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else if (font.pixelSize() > 0)
        font.setPixelSize(std::max(1, qRound(font.pixelSize() * factor)));
    return font;
}

} // namespace

InstallButton::InstallButton(QWidget *parent) : QPushButton(parent)
{
    setFlat(false);
    setEnabled(true);
    setMinimumHeight(30);
    setObjectName("GUI_8");
    connect(this, &QPushButton::clicked, [] { qCInfo(Log::gui) << "Install clicked"; });
}

StatusLabel::StatusLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    base_font = font();
    setAccessibleDescription(tr("Connection status"));
    setAccessibleName(plain_text(text));
}

void StatusLabel::setText(const QString &text)
{
    setAccessibleName(plain_text(text));
    // A long text (a path, dfu-util's reason) must not lose its last line at the window's
    // edge: its fonts shrink a little instead.
    for (double shrink = 1.0;; shrink *= 0.93) {
        setFont(scaled_font(base_font, shrink));
        QLabel::setText(scale_font_sizes(text, font_scale * shrink));
        if (shrink < 0.75 || text_fits())
            return;
    }
}

bool StatusLabel::text_fits() const
{
    const QRect room = contentsRect();
    QTextDocument doc;
    doc.setDefaultFont(font());
    doc.setDocumentMargin(0);
    if (textFormat() == Qt::RichText ||
        (textFormat() == Qt::AutoText && Qt::mightBeRichText(text())))
        doc.setHtml(text());
    else
        doc.setPlainText(text());
    if (wordWrap())
        doc.setTextWidth(room.width());
    return doc.idealWidth() <= room.width() && doc.size().height() <= room.height();
}

QString scale_font_sizes(const QString &text, double factor)
{
    if (factor == 1.0 || !Qt::mightBeRichText(text))
        return text;
    static const QRegularExpression size(
        QStringLiteral("(font-size\\s*:\\s*)(\\d+(?:\\.\\d*)?)(pt|px)"),
        QRegularExpression::CaseInsensitiveOption);
    QString out;
    int done = 0;
    for (auto it = size.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const double value = m.captured(2).toDouble() * factor;
        // Rich text takes whole pixels only.
        const QString number = m.captured(3).compare(QLatin1String("px"), Qt::CaseInsensitive) == 0
                                   ? QString::number(std::max(1, qRound(value)))
                                   : QString::number(value, 'f', 2);
        out += text.mid(done, m.capturedStart() - done) + m.captured(1) + number + m.captured(3);
        done = m.capturedEnd();
    }
    return out + text.mid(done);
}

void preload_background()
{
    QPixmap picture(QString::fromLatin1(background_picture));
    if (picture.isNull())
        qCWarning(Log::gui) << "Cannot read the background picture" << background_picture;
}

double fitting_scale(double wanted, const QRect &available)
{
    if (available.isEmpty())
        return wanted;
    const double by_width = double(available.width()) / window_width;
    const double by_height = double(available.height()) / (window_height + window_offset_top);
    return std::min({wanted, by_width, by_height});
}

MainWindow::MainWindow(const Settings::Settings *settings, QWidget *parent)
    : QMainWindow(parent, Qt::WindowFlags())
{
    if (settings)
        unavailable_text = settings->gui.text("8b2_unavailable");
    central_widget = new QWidget(this);
    setStyleSheet("QMainWindow { border-image:url(\"" + QString(background_picture) +
                  "\") 0 0 0 0 "
                  "stretch stretch; }");
    double wanted = 1.0;
    if (support_misc::compiled_for_platform() != support_misc::Platform::macOS)
        wanted = QApplication::desktop()->logicalDpiX() / 96.0;
    // A window larger than the screen would hide its status line and button.
    scale = fitting_scale(wanted, available_geometry());
    // Fonts set in points grow with the DPI by themselves, but a window cut to fit the
    // screen must take its fonts along, or its texts no longer fit their places.
    if (wanted > 0)
        font_scale = scale / wanted;
    if (font_scale != 1.0)
        setFont(scaled_font(font(), font_scale));
    setCentralWidget(central_widget);
    setupGeometry();

    download_mode = false;
    // Connected only afterwards, so this first emission reaches nobody.
    emit downloadModeChanged();
    connect(this, &MainWindow::downloadModeChanged, this, &MainWindow::updateDownloadMode);
}

void MainWindow::setupGeometry()
{
    const QRect available = available_geometry();

    setFixedSize(scaled_int(window_width, scale), scaled_int(window_height, scale));
    QRect placed = QStyle::alignedRect(
        Qt::LeftToRight, Qt::AlignHCenter | Qt::AlignTop,
        QSize(qRound(window_width * scale), qRound(window_height * scale)), available);
    placed.translate(qRound(0 * scale), qRound(window_offset_top * scale));
    setGeometry(placed);

    const QRect bottom(scaled_int(button_rect.x(), scale), scaled_int(button_rect.y(), scale),
                       scaled_int(button_rect.width(), scale),
                       scaled_int(button_rect.height(), scale));
    if (install_button)
        install_button->setGeometry(bottom);
    if (progress_bar) {
        // The button keeps its minimum height at a small scale; the bar covers all of it.
        progress_bar->setGeometry(install_button ? install_button->geometry() : bottom);
        progress_bar->hide();
    }
}

void MainWindow::enableDownload()
{
    download_mode = true;
    emit downloadModeChanged();
}

void MainWindow::disableDownload()
{
    download_mode = false;
    emit downloadModeChanged();
}

void MainWindow::toggleDownload()
{
    download_mode = !download_mode;
    emit downloadModeChanged();
}

void MainWindow::updateDownloadMode()
{
    if (install_button) {
        qCInfo(Log::gui) << "MainWindow downloadMode: setEnabled" << download_mode;
        install_button->setEnabled(download_mode);
        // A greyed button must not invite a click it cannot take.
        const QString text = download_mode ? install_text : unavailable_text;
        install_button->setText(text);
        install_button->setAccessibleName(plain_text(text));
        install_button->setAccessibleDescription(
            download_mode ? tr("Installs the carried firmware on the connected unit")
                          : tr("Unavailable until a unit that can be upgraded is connected"));
    }
    qCInfo(Log::gui).nospace() << "Download " << (download_mode ? "enabled" : "disabled");
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (close_allowed && !close_allowed()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    // Closing asks first during a write, as the window's close button does.
    if (event->key() == Qt::Key_Q && (event->modifiers() & Qt::ControlModifier)) {
        close();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Outside a dialog a push button takes Space only; these press it too.
        if (auto *button = qobject_cast<QAbstractButton *>(focusWidget()))
            if (button->isEnabled() && button->isVisible())
                button->click();
        break;
    case Qt::Key_A:
        // Forcing the button on is a service tool: in a standard build it would let a
        // click write a unit that the rules refuse.
        if (have_service_build()) {
            download_mode = !download_mode;
            emit downloadModeChanged();
        }
        break;
    case Qt::Key_Q:
    case Qt::Key_Escape:
        emit finished();
        break;
    default:
        break;
    }
}

void add_labels(const Settings::Settings *settings, MainWindow *window, bool simulator)
{
    window->show();
    for (const Settings::LabelData &data : settings->gui.labels) {
        if (!data.create) {
            if (data.id == "8b2" && window->install_button) {
                window->install_text = data.text;
                continue;
            }
            if (!(data.id == "sim_mode" && simulator))
                continue;
        }
        if (data.text.isEmpty())
            continue;

        const bool status = data.id == "status_noDev";
        QLabel *label = status ? new StatusLabel(data.text, window) : new QLabel(window);
        label->setObjectName("label_" + data.id);
        QString text = data.text;
        if (data.id == "2") {
            Device::ProductInfo desired;
            desired.type = settings->desired_type;
            text = data.text.arg(desired.product_name_full());
        } else if (data.id == "4") {
            text = data.text.arg(settings->desired_revision);
        }

        if (data.id == "2" || data.id == "3")
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        else if (data.id == "4" || data.id == "4_hdr")
            label->setAlignment(Qt::AlignRight | Qt::AlignTop);

        // Under the window's style sheet a label does not take on the window's font.
        if (window->font_scale != 1.0)
            label->setFont(window->font());
        if (!data.font.isEmpty())
            label->setFont(scaled_font(QFont(data.font), window->font_scale));
        if (data.size > 0) {
            QFont font = label->font();
            font.setPixelSize(
                std::max(1, int(data.size * label_font_factor() * window->font_scale)));
            label->setFont(font);
        }

        label->setStyleSheet(
            data.white
                ? "QLabel { background-color : rgba(0,0,0,0%); color : rgba(175,175,175,100%); }"
                : "QLabel { background-color : rgba(0,0,0,0%); color : black; }");
        if (data.position.x() > 0 && data.position.y() > 0)
            label->move(qRound(data.position.x() * window->scale),
                        qRound(data.position.y() * window->scale));
        // What lies beyond the window's edges is cut.
        const int right = scaled_int(window_width, window->scale) - label->x();
        const int below = scaled_int(window_height, window->scale) - label->y();

        if (status) {
            // The room to the bottom edge, with the margin of its left side on the right;
            // the words wrap, since its texts name units and dfu-util's reasons.
            auto *status_label = static_cast<StatusLabel *>(label);
            window->status_label = status_label;
            status_label->setWordWrap(true);
            status_label->resize(std::max(1, right - label->x()), std::max(1, below));
            status_label->font_scale = window->font_scale;
            status_label->base_font = label->font();
            status_label->setText(text);
            label->show();
            continue;
        }

        label->setText(scale_font_sizes(text, window->font_scale));
        // Rich text is measured by its source, and every line break of the
        // layout text counts as a line, so the box is never too small.
        const QFontMetrics metrics(label->font());
        const QString shown = label->text();
        // A glyph may reach past the advance; at fractional sizes the bounds say by how much.
        int width =
            std::max(metrics.horizontalAdvance(shown), metrics.boundingRect(shown).right() + 1);
        const int lines = shown.count('\n') + 1;
        const int height = metrics.height() * lines;
        if (data.id == "4" || data.id == "4_hdr") {
            width = scaled_int(right_column_width, window->scale);
            qCInfo(Log::gui) << "Overriding width to" << width << "for text:" << shown;
        }
        label->resize(std::max(1, std::min(width, right)), std::max(1, std::min(height, below)));
        label->show();
    }
}

MainWindow *MainWindow_factory(const Settings::Settings *settings, QWidget *parent, bool simulator)
{
    if (settings->gui.text("status_noDev").isEmpty())
        qFatal("No message with id '%s' found, aborting", "status_noDev");

    auto *window = new MainWindow(settings, parent);
    window->install_button = new InstallButton(window);
    // Under the window's style sheet the button does not take on the window's font.
    if (window->font_scale != 1.0)
        window->install_button->setFont(window->font());
    add_labels(settings, window, simulator);
    window->updateDownloadMode();
    window->progress_bar = new ProgressBar(window);
    window->setupGeometry();

    std::vector<Settings::CircleData> circles = settings->gui.circles;
    for (Settings::CircleData &c : circles) {
        c.center =
            QPoint(qRound(c.center.x() * window->scale), qRound(c.center.y() * window->scale));
        c.radius = int(c.radius * window->scale);
        c.pen_width = int(c.pen_width * window->scale);
    }
    add_circles(circles, window);
    return window;
}

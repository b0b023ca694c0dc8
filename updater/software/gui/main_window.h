#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include <functional>

#include "settings/settings.h"

class ProgressBar;

// The button that starts the upgrade; the wiring connects its clicked signal.
class InstallButton : public QPushButton
{
    Q_OBJECT

  public:
    explicit InstallButton(QWidget *parent);
};

// The status line. Its accessible name follows the text, and the font sizes a rich
// text names follow font_scale, so set the text through a StatusLabel pointer.
class StatusLabel : public QLabel
{
    Q_OBJECT

  public:
    StatusLabel(const QString &text, QWidget *parent);

    double font_scale = 1.0; // see MainWindow::font_scale
    QFont base_font;         // the font of a text that fits without shrinking

  public slots:
    void setText(const QString &text);

  private:
    bool text_fits() const;
};

// The fixed-size upgrade window: background, layout labels, install button
// and the progress bar that takes the button's place.
class MainWindow : public QMainWindow
{
    Q_OBJECT

  public:
    MainWindow(const Settings::Settings *settings, QWidget *parent);

    // Sizes and places the window and, once they exist, the button and the bar.
    void setupGeometry();

    QWidget *central_widget = nullptr;
    StatusLabel *status_label = nullptr; // the "status_noDev" label; not owned
    bool download_mode = false;          // whether an upgrade may be started now
    double scale = 1.0;                  // layout pixels to screen pixels
    // What the fonts are scaled by: the part of `scale` that the screen's DPI does not
    // already give fonts set in points, below 1 where the window was cut to fit the screen.
    double font_scale = 1.0;
    InstallButton *install_button = nullptr; // not owned
    ProgressBar *progress_bar = nullptr;     // not owned
    // The button's text while a click can start an upgrade ("8b2"), and while it cannot.
    QString install_text;
    QString unavailable_text;
    // Asked when the user closes the window; false keeps it open. Unset: it closes.
    std::function<bool()> close_allowed;

  signals:
    void finished();
    void downloadModeChanged();

  public slots:
    void enableDownload();
    void disableDownload();
    void toggleDownload();
    void updateDownloadMode();

  protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
};

// The background picture as the window's style sheet names it.
constexpr const char *background_picture = "://resources/background.jpg";

// Decodes the background picture into the pixmap cache, where the window's style sheet finds
// it, so that the decoding can take place while other work of the start-up runs beside it.
void preload_background();

// The largest scale up to `wanted` at which the window, with its offset below the
// top edge, fits into `available`; `wanted` itself when there is no screen.
double fitting_scale(double wanted, const QRect &available);

// `text` with every font size a rich text names ("font-size:9pt", also in px) times `factor`.
QString scale_font_sizes(const QString &text, double factor);

// Builds the whole window from the layout; the caller owns it. A layout without
// a "status_noDev" text ends the program with a fatal message.
MainWindow *MainWindow_factory(const Settings::Settings *settings, QWidget *parent, bool simulator);

void add_labels(const Settings::Settings *settings, MainWindow *window, bool simulator);

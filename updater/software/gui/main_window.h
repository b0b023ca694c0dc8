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

// The status line. Its accessible name follows the text, so set the text
// through a StatusLabel pointer.
class StatusLabel : public QLabel
{
    Q_OBJECT

  public:
    StatusLabel(const QString &text, QWidget *parent);

  public slots:
    void setText(const QString &text);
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
    StatusLabel *status_label = nullptr;     // the "status_noDev" label; not owned
    bool download_mode = false;              // whether an upgrade may be started now
    double scale = 1.0;                      // layout pixels to screen pixels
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

// The largest scale up to `wanted` at which the window, with its offset below the
// top edge, fits into `available`; `wanted` itself when there is no screen.
double fitting_scale(double wanted, const QRect &available);

// Builds the whole window from the layout; the caller owns it. A layout without
// a "status_noDev" text ends the program with a fatal message.
MainWindow *MainWindow_factory(const Settings::Settings *settings, QWidget *parent, bool simulator);

void add_labels(const Settings::Settings *settings, MainWindow *window, bool simulator);

#pragma once

#include <QElapsedTimer>
#include <QProgressBar>
#include <QString>
#include <QTimer>

// Fills by time over an expected duration, or follows the progress a transfer
// reports (show_progress) when it reports any.
class ProgressBar : public QProgressBar
{
    Q_OBJECT

  public:
    explicit ProgressBar(QWidget *parent);

    void setup_GUI();

    // Also keeps the accessible name in step with the shown text; call it
    // through a ProgressBar pointer.
    void setFormat(const QString &format);

    qint32 steps = 1;
    qint32 minimum_interval_ms = 50;
    QTimer *timer = nullptr;
    QElapsedTimer clock; // monotonic: a wall-clock change cannot stall or end a run
    qint32 duration_ms = 10000;

  public slots:
    // duration in seconds; a negative value keeps the previous one.
    void startAutoProgress(QString format, double duration);
    void startAutoProgress(QString format);
    void startAutoProgress();
    void increase();
    // Stops the clock and shows `percent` with `text` as the bar's format.
    void show_progress(int percent, const QString &text);

  signals:
    void finished();

  protected:
    void resizeEvent(QResizeEvent *event) override;

  private:
    void update_accessible_text();
    void fit_text();
};

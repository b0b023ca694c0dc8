/*
 * Asks the user, in modal message boxes, what a close request should do during a firmware write,
 * and turns the clicked button into an Answer. ask_during_write shows the first box. Only its
 * "Close now" button leads on to confirm_close_now, and declining there counts as stay.
 */
#include "gui/close_prompt.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace close_prompt
{

namespace
{

// The rounded grey frame of the window's progress bar, on its buttons too.
const char *const box_style = "QPushButton {"
                              "    border: 2px solid grey;"
                              "    border-radius: 5px;"
                              "    padding: 4px 12px;"
                              "}"
                              "QPushButton:default { font-weight: bold; }";

// Both boxes are built with an empty title, so the window's title is filled in here. Without a
// window, title and font stay as they are and only the style sheet is set.
void style_like(QMessageBox &box, const QWidget *window)
{
    if (window) {
        box.setWindowTitle(window->windowTitle());
        box.setFont(window->font());
    }
    box.setStyleSheet(box_style);
}

bool confirm_close_now(QWidget *window)
{
    QMessageBox box(QMessageBox::Warning, QString(),
                    QCoreApplication::translate("close_prompt", "Stop the write and close now?"),
                    QMessageBox::NoButton, window);
    box.setInformativeText(QCoreApplication::translate(
        "close_prompt", "The unit will be left without complete firmware until it is "
                        "upgraded again."));
    QPushButton *keep = box.addButton(QCoreApplication::translate("close_prompt", "Keep writing"),
                                      QMessageBox::RejectRole);
    QPushButton *now = box.addButton(QCoreApplication::translate("close_prompt", "Close now"),
                                     QMessageBox::DestructiveRole);
    // Enter and Escape both choose to keep writing, so only a deliberate click or key on the other
    // button stops the write.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    style_like(box, window);
    box.exec();
    // Compared by pointer, because exec() returns no standard button value for custom buttons.
    // Without a click the pointer is null and the result is false.
    return box.clickedButton() == now;
}

} // namespace

Answer ask_during_write(QWidget *window)
{
    QMessageBox box(
        QMessageBox::Question, QString(),
        QCoreApplication::translate("close_prompt", "The firmware is being written to the unit."),
        QMessageBox::NoButton, window);
    box.setInformativeText(QCoreApplication::translate(
        "close_prompt", "Keep the unit connected. Should the program close once the write "
                        "has ended, or stay open?"));
    QPushButton *after =
        box.addButton(QCoreApplication::translate("close_prompt", "Close when the write has ended"),
                      QMessageBox::AcceptRole);
    QPushButton *stay_here =
        box.addButton(QCoreApplication::translate("close_prompt", "Stay"), QMessageBox::RejectRole);
    QPushButton *now = box.addButton(QCoreApplication::translate("close_prompt", "Close now"),
                                     QMessageBox::DestructiveRole);
    box.setDefaultButton(after);
    box.setEscapeButton(stay_here);
    style_like(box, window);
    box.exec();

    const QAbstractButton *answer = box.clickedButton();
    if (answer == after)
        return close_after_write;
    if (answer == now && confirm_close_now(window))
        return close_now;
    // Reached by Stay, by Escape, by a declined confirmation and when no button was clicked.
    return stay;
}

} // namespace close_prompt

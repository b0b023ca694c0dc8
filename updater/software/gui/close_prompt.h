#pragma once

class QWidget;

// The question asked when the main window is closed while the firmware is being written.
namespace close_prompt
{

enum Answer {
    close_after_write, // the default
    stay,
    close_now, // confirmed by a second question
};

// Asks over `window`, in its style, what to do with the close request. Answers stay
// when the question is left without an answer (its event loop ended).
Answer ask_during_write(QWidget *window);

} // namespace close_prompt

/*
 * Redirects descriptor 2 itself, so output of child processes started meanwhile is caught as well.
 */
#pragma once

#include <QByteArray>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Sends the process's standard error into a file until take() (or destruction).
class StderrCapture
{
  public:
    StderrCapture()
    {
        file.open();
        std::fflush(stderr);
        saved = ::dup(2);
        ::dup2(file.handle(), 2);
    }
    ~StderrCapture() { restore(); }

    QByteArray take()
    {
        restore();
        file.seek(0);
        return file.readAll();
    }

  private:
    void restore()
    {
        if (saved < 0)
            return;
        // Flushed while descriptor 2 still leads to the file, so buffered text lands there.
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        // Makes the destructor's call after take() do nothing.
        saved = -1;
    }

    QTemporaryFile file;
    int saved = -1;
};

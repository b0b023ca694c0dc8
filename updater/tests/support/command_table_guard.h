#pragma once

#include "dfu/dfu_command.h"

#include <map>

// Keeps the command table as it stood when the guard was made; restore() and the
// destructor put it back, so one test's rewritten programs never reach the next.
class CommandTableGuard
{
  public:
    CommandTableGuard() : saved(DFU::commands) {}
    ~CommandTableGuard() { restore(); }
    CommandTableGuard(const CommandTableGuard &) = delete;
    CommandTableGuard &operator=(const CommandTableGuard &) = delete;

    void restore() const { DFU::commands = saved; }

  private:
    const std::map<DFU::CmdID, DFU::Command> saved;
};

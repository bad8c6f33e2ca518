// What a board leaves behind when it goes: the --received, --image and --termios files.
//
//   WriteOutputs  writes the files the options ask for, for board `number` on `port`;
//                 settings absent: the line's could not be read, which the reader has
//                 reported.
//   TermiosText   a line's settings as the --termios file shows them.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

#include "sim/board.h"
#include "sim/options.h"

namespace boardsim {

bool WriteOutputs(const SimOptions& options, int port, long number, const Board& board,
                  const std::optional<termios>& settings);
std::string TermiosText(const termios& tio);

}  // namespace boardsim

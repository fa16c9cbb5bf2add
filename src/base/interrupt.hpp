#pragma once

#include <cstdint>
#include <string_view>

#include "base/process.hpp"

namespace davuriderivo::base {

/// Makes SIGINT, SIGTERM and SIGHUP end the command cleanly: they are blocked in every thread and
/// taken by a thread of their own, which passes the signal on to the running children and their
/// process groups, waits for them to end (10 s, then they are killed, and so is what they left
/// running in their groups), writes the one line kInterruptedMessage on standard error, waits for
/// the command to return (1 s at most; long loops over files stop at their next step, see
/// interrupted()), runs the commands kept by keep_interrupt_cleanup, removes the temporary files
/// and folders still there (remove_all_temp_paths)
/// and ends the process with 128 + the signal's number. Also ignores SIGTTIN and SIGTTOU, which
/// children outside the terminal's foreground group inherit (see spawn_capture). Call once, from
/// `main`, before any other thread starts.
void install_interrupt_handling();

/// Whether a signal is ending the command. A loop that writes file after file checks it at each
/// step and stops with kInterruptedMessage, so that what it made is removed by its own guards
/// rather than under its feet; from then on the command prints no result and no message of its
/// own (the one line above says what happened).
bool interrupted();

/// Keeps a command that an interrupted command's end must still run: the engine's removal of a
/// container the command made, which the signal may cut short or keep from starting (its own
/// start then fails). Those still kept then run (run_final_commands, 10 s at most) once the children have
/// ended and the command has returned or its grace is over, before the temporary paths are
/// removed. Returns what forget_interrupt_cleanup takes once the command ran to its end.
std::uint64_t keep_interrupt_cleanup(ProcessCommand command);

/// Forgets a command kept by keep_interrupt_cleanup.
void forget_interrupt_cleanup(std::uint64_t id);

/// The error of a step that stopped because the command was interrupted.
inline constexpr std::string_view kInterruptedMessage = "Interrupted";

/// Called by `main` when the command has returned: when a signal interrupted the command, waits
/// for the end of the process, so that the command's own exit status never wins over 128 +
/// signal; returns at once otherwise.
void wait_if_interrupted();

}  // namespace davuriderivo::base

#pragma once

namespace davuriderivo::base {

/// Makes SIGINT, SIGTERM and SIGHUP end the command cleanly: they are blocked in every thread and
/// taken by a thread of their own, which passes the signal on to the running children, waits for
/// them to end (10 s, then they are killed), removes the temporary files and folders the command
/// made (remove_all_temp_paths) and ends the process with 128 + the signal's number. Call once,
/// from `main`, before any other thread starts.
void install_interrupt_handling();

/// Waits for the end of the process when a signal interrupted the command, so that the command's
/// own exit status never wins over 128 + signal; returns at once otherwise.
void wait_if_interrupted();

}  // namespace davuriderivo::base

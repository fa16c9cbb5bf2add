#pragma once

namespace davuriderivo {

/// Process entry: dispatches the arguments after the program name; returns the exit status.
int run_main(int argc, char** argv);

}  // namespace davuriderivo

/*
 * Runs the dispatcher with interrupt handling installed, and returns its status after
 * wait_if_interrupted.
 */
#include "app/dispatch.hpp"
#include "base/interrupt.hpp"

int main(int argc, char** argv) {
  davuriderivo::base::install_interrupt_handling();
  const int status = davuriderivo::app::run_main(argc, argv);
  davuriderivo::base::wait_if_interrupted();
  return status;
}

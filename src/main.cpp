#include "app/lib.hpp"

int main(int argc, char** argv) { return davuriderivo::app::run_main(argc, argv); }

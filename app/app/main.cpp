/*
 * Runs the Qt application with the command line and returns its exit status.
 */
#include "qt/application.hpp"

int main(int argc, char** argv) { return tavik_app::qt::run_application(argc, argv); }

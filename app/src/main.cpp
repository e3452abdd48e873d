/*
 * Hands the command line to run_app and returns its exit code.
 */
#include "shell.hpp"

int main(int argc, char** argv) {
    return vellumtrack::app::run_app(argc, argv);
}

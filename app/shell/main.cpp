/*
 * Runs two process-wide preparations before the application; run_app's result becomes the exit
 * status.
 */
#include "inherited_children.hpp"
#include "shell.hpp"
#include "user_locale.hpp"

int main(int argc, char** argv) {
    vellumtrack::platform::reap_inherited_children();
    vellumtrack::platform::adopt_user_locale();
    return vellumtrack::app::run_app(argc, argv);
}

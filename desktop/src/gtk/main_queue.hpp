#pragma once

namespace vellumtrack::desktop::gtk {

// After the main loop: refuse new tasks and drop the queued ones (their waiters get an error).
void close_main_queue();
// Ends the process with the caller's name when not on the main thread.
void assert_main_thread(const char* caller);
// Runs what is queued now (used while tearing windows down).
void run_pending_main_tasks();

}  // namespace vellumtrack::desktop::gtk

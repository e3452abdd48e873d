// Child processes that this process has from before its program started: an update restarts the
// program in place (the same process executes the new program), and the helper processes of the
// old program's web views end once it is gone. Nobody in the new program knows them, so unless
// they are collected they stay behind as zombies for the program's whole life.
#pragma once

#include <sys/types.h>

#include <vector>

namespace vellumtrack::platform {

// The children of this process now, from /proc.
std::vector<pid_t> child_processes();

// Collects each child that exists now when it ends, on a thread of its own. Call first thing at
// start-up, before the program starts any child of its own: a fresh process has none, so every
// child found belongs to an earlier program of this process.
void reap_inherited_children();

}  // namespace vellumtrack::platform

// Defines a single global integer, zero at start, and no functions.
int unused_gui;

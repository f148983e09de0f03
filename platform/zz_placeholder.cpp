// Returns the constant zero; it takes no arguments and has no side effects.
int placeholder_platform() { return 0; }
